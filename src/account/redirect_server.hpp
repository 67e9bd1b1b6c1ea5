// The one-shot HTTP server on the sign-in's loopback listener: it reads the browser's redirect,
// answers it with a small page and hands back the authorization code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/loopback.hpp"

namespace talvenix::account {

// How long the server waits for the redirect.
inline constexpr std::chrono::milliseconds kRedirectDeadline = std::chrono::seconds(300);

inline constexpr std::string_view kSignInTimedOut = "로그인 시간 초과";
inline constexpr std::string_view kSignInCancelled = "로그인 취소";

// Serves connections side by side (each gets one receive of at most 4096 bytes, within 5 s of its
// arrival; a connection that sends nothing then gets the 404 reply) until one carries "state" or
// "error" in its query, the deadline passes while none is waiting or open, or a socket fails.
// Returns the code when that request has the expected state and a code; otherwise "로그인 취소".
// "로그인 시간 초과" after the deadline, the socket's error text on a socket failure. Closes the
// listener on every return. Blocks; cannot be cancelled. Only tests pass a deadline other than 300
// seconds.
Result<std::string> wait_for_redirect(platform::LoopbackListener listener,
                                      std::string expected_state,
                                      std::chrono::milliseconds deadline = kRedirectDeadline);

// The decoded value of the first `name=value` piece of the query, nullopt when none. "%XX"
// decodes, a bad escape stays as it is, "+" stays "+"; a value that is not UTF-8 once decoded
// is the empty text.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// What one received request asks for.
struct RedirectRequest {
  enum class Kind {
    not_redirect,  // neither "state" nor "error": answer 404 and keep waiting
    proceed,       // the expected state and a code
    cancel,        // anything else with "state" or "error"
  };
  Kind kind = Kind::not_redirect;
  std::string code;  // for proceed
};

// Judges the bytes of one receive (at most 4096), decoded as UTF-8 with U+FFFD replacement.
RedirectRequest read_redirect_request(std::string_view received, std::string_view expected_state);

// The replies, exactly as written to the browser.
std::string_view not_found_reply();
std::string page_reply(bool success);

}  // namespace talvenix::account
