/*
 * Implements the helpers behind the application state: the keep-awake request, the poison-checked
 * lock, the fatal stop and the text of the status answer. lock_or_die pairs AppState::lock with
 * fatal, and status_json writes both levels through peak_json.
 */
#include "shell/state.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "store/settings.hpp"

namespace talvenix::shell {

std::optional<AwakeRequest> request_keep_awake() {
  AwakeRequest request;
  request.lock = platform::request_keep_awake(request.app_name, request.reason);
  if (!request.lock) return std::nullopt;
  request.app_identifier = kAppIdentifier;
  return request;
}

// The guard takes the mutex first; on a poisoned state it is dropped on return, so the mutex is
// released and never poisoned again by this call.
std::optional<AppState::Guard> AppState::lock() {
  Guard guard(*this);
  if (poisoned_) return std::nullopt;
  return guard;
}

// Standard output is flushed first so that earlier lines come before the report; _Exit runs no
// destructors or exit handlers.
void fatal(std::string_view report) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
  std::fflush(stderr);
  std::_Exit(101);
}

AppState::Guard lock_or_die(AppState& state) {
  auto guard = state.lock();
  if (!guard) fatal("Talvenix: 앱 상태 잠금이 손상되었습니다 (an earlier holder ended abnormally)");
  return std::move(*guard);
}

std::string peak_json(float peak) {
  if (!std::isfinite(peak)) return "null";
  std::string text = fmt::format("{}", peak);
  // fmt writes exponents as "e-05"; the shortest form is "e-5".
  if (auto e = text.find('e'); e != text.npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    // At least one digit stays: "00" becomes "0".
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  if (text.find('.') == text.npos) text += ".0";
  return text;
}

std::string status_json(const RecordingStatus& s) {
  std::string out;
  out.reserve(128);
  out += s.recording ? "{\"recording\":true" : "{\"recording\":false";
  json::Value seconds = json::Value::object();
  store::add_seconds_entry(seconds, s.seconds);
  std::string seconds_text = json::compact(seconds);  // {"seconds":N}
  out += ',';
  // Drops the braces of {"seconds":N}, leaving "seconds":N.
  out.append(seconds_text, 1, seconds_text.size() - 2);
  out += ",\"mic\":" + peak_json(s.mic);
  out += ",\"sys\":" + peak_json(s.sys);
  out += s.mic_ok ? ",\"mic_ok\":true" : ",\"mic_ok\":false";
  out += s.sys_ok ? ",\"sys_ok\":true}" : ",\"sys_ok\":false}";
  return out;
}

}  // namespace talvenix::shell
