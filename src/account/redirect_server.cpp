/*
 * Serves the sign-in's loopback listener until one request looks like the browser's redirect.
 * Accepted connections are kept in arrival order, each with its own 5 s limit, and wait_for_input
 * watches them together with the listener. Each connection that has input or has run out of time
 * gets one receive. The request is judged by request_target, query_param and
 * read_redirect_request. A request that is not the redirect gets the 404 reply and is dropped, and
 * the first redirect gets the page and ends the loop.
 */
#include "account/redirect_server.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace talvenix::account {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><title>Talvenix</title><style>body{font:16px "
    "-apple-system,'Apple SD Gothic Neo','Malgun "
    "Gothic',sans-serif;display:grid;place-items:center;height:90vh;color:#1d1d1b;background:#"
    "f6f5f2;word-break:keep-all}</style>";
constexpr std::string_view kSuccessParagraph = "<p>로그인 완료. Talvenix 로 돌아가기</p>";
constexpr std::string_view kCancelParagraph = "<p>로그인 취소. Talvenix 에서 다시 시도</p>";
// These pin the exact byte lengths of the replies: editing any reply text breaks the build until
// the matching number is updated.
static_assert(kNotFound.size() == 45);
static_assert(kPageHead.size() == 248);
static_assert(kSuccessParagraph.size() == 50 && kCancelParagraph.size() == 54);

// Only one receive is read per connection, so a longer request is judged on its first 4096 bytes.
constexpr std::size_t kReceiveLimit = 4096;
constexpr auto kReceiveTimeout = 5s;
// Beyond this many connections served at once, further ones wait in the listener's backlog: the
// descriptors of the process are not the sign-in's to use up.
constexpr std::size_t kMaxOpenConnections = 256;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Requires two characters after '%': "%41" becomes "A", while "%4G" and a trailing "%4" stay
    // as written.
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  // A value that decodes to invalid UTF-8, such as "%FF", becomes the empty text.
  return text::is_valid_utf8(out) ? out : std::string();
}

// The second word of the text, words being runs of anything but Unicode white space.
std::string request_target(std::string_view received) {
  // For "GET /cb?code=x&state=y HTTP/1.1" the second word is "/cb?code=x&state=y"; invalid bytes
  // become U+FFFD before splitting.
  std::u32string chars = text::decode_lossy(received);
  std::size_t i = 0, word = 0;
  while (i < chars.size()) {
    while (i < chars.size() && text::is_white_space(chars[i]))
      ++i;
    std::size_t start = i;
    while (i < chars.size() && !text::is_white_space(chars[i]))
      ++i;
    // An empty word only happens at the end of the text, so fewer than two words give the empty
    // target.
    if (i == start) break;
    if (++word == 2) return text::encode(std::u32string_view(chars).substr(start, i - start));
  }
  return {};
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t amp = query.find('&', pos);
    // With no '&' left, substr(pos, npos) takes the rest of the query; a piece without '=' never
    // matches.
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name)
      return percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    pos = amp + 1;
  }
}

RedirectRequest read_redirect_request(std::string_view received, std::string_view expected_state) {
  std::string target = request_target(received);
  auto q = target.find('?');
  std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  auto state = query_param(query, "state");
  // Neither "state" nor "error": the default not_redirect.
  if (!state && !query_param(query, "error")) return {};
  auto code = query_param(query, "code");
  // A wrong state, an "error" such as "?error=access_denied", or a missing code all count as
  // cancel.
  if (state && *state == expected_state && code)
    return RedirectRequest{RedirectRequest::Kind::proceed, std::move(*code)};
  return RedirectRequest{RedirectRequest::Kind::cancel, {}};
}

std::string_view not_found_reply() {
  return kNotFound;
}

std::string page_reply(bool success) {
  std::string page = std::string(kPageHead).append(success ? kSuccessParagraph : kCancelParagraph);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
}

Result<std::string> wait_for_redirect(platform::LoopbackListener listener,
                                      std::string expected_state,
                                      std::chrono::milliseconds deadline_after) {
  using Clock = std::chrono::steady_clock;
  // The listener becomes non-blocking so try_accept can drain it. Each connection becomes blocking
  // with a receive timeout, so receive_once waits at most 5 s.
  if (auto r = listener.set_nonblocking(); !r) return fail(std::move(r.error()));
  const auto deadline = Clock::now() + deadline_after;
  // Connections are served side by side: one that sends nothing waits out its own 5 s while the
  // others, the browser's redirect among them, are answered as soon as they send.
  struct Open {
    platform::LoopbackConnection connection;
    Clock::time_point gives_up;
  };
  // All entries get the same 5 s on arrival and are appended in order, so the front always gives
  // up first.
  std::vector<Open> open;
  for (;;) {
    while (open.size() < kMaxOpenConnections) {
      auto accepted = listener.try_accept();
      if (!accepted) return fail(std::move(accepted.error()));
      // An empty result means no connection is pending.
      if (!*accepted) break;
      platform::LoopbackConnection connection = std::move(**accepted);
      if (auto r = connection.set_blocking(); !r) return fail(std::move(r.error()));
      if (auto r = connection.set_receive_timeout(kReceiveTimeout); !r)
        return fail(std::move(r.error()));
      open.push_back(Open{std::move(connection), Clock::now() + kReceiveTimeout});
    }
    // The deadline counts only while nobody is waiting or being served: a redirect in the backlog
    // is served.
    auto now = Clock::now();
    // The deadline is only tested with nothing open, so an open or backlogged connection is still
    // served after it.
    if (open.empty() && now > deadline) return fail(std::string(kSignInTimedOut));

    // The oldest connection gives up first.
    auto until = open.empty() ? deadline + 1ms : open.front().gives_up;
    std::vector<const platform::LoopbackConnection*> watched;
    for (const Open& o : open)
      watched.push_back(&o.connection);
    // When full, the listener is not watched, so pending connections it cannot take do not keep
    // waking the wait.
    const bool room = open.size() < kMaxOpenConnections;
    auto input =
        platform::wait_for_input(room ? &listener : nullptr, watched,
                                 std::chrono::ceil<std::chrono::milliseconds>(until - now));
    if (!input) return fail(std::move(input.error()));

    now = Clock::now();
    for (std::size_t i = 0; i < open.size();) {
      // input->connections runs in step with watched, and so with open, by index.
      const bool has_input = input->connections[i];
      if (!has_input && now < open[i].gives_up) {
        ++i;
        continue;
      }
      std::array<char, kReceiveLimit> buffer{};
      // A failed receive, and a connection that sent nothing in its time, read as an empty
      // request.
      std::size_t n = has_input ? open[i].connection.receive_once(buffer).value_or(0) : 0;
      RedirectRequest request =
          read_redirect_request(std::string_view(buffer.data(), n), expected_state);
      if (request.kind == RedirectRequest::Kind::not_redirect) {
        (void)open[i].connection.send_all(kNotFound);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        // Erased together with open so both indices stay aligned.
        input->connections.erase(input->connections.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      bool proceed = request.kind == RedirectRequest::Kind::proceed;
      (void)open[i].connection.send_all(page_reply(proceed));
      // The listener and every other open connection go out of scope with this return.
      return proceed ? Result<std::string>(std::move(request.code))
                     : fail(std::string(kSignInCancelled));
    }
  }
}

}  // namespace talvenix::account
