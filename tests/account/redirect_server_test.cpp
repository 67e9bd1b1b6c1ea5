#include "account/redirect_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "account_env.hpp"
#include "base/tasks.hpp"

namespace talvenix::account {
namespace {

using namespace std::chrono_literals;
using test::get_request;
using test::http_exchange;

constexpr std::string_view kState = "AbC-._~0123456789xyzXYZq";  // 24 characters

TEST(QueryParam, DecodesTheFirstMatchingPiece) {
  struct Case {
    std::string_view query, name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"state=abc&code=1", "state", "abc"},
      {"code=1&state=abc", "state", "abc"},
      {"state=first&state=second", "state", "first"},
      {"State=abc", "state", std::nullopt},    // keys keep their case
      {"st%61te=abc", "state", std::nullopt},  // keys are not decoded
      {"state", "state", std::nullopt},        // a piece without "=" is skipped
      {"state&state=x", "state", "x"},
      {"state=", "state", ""},  // empty value is present
      {"&&code=&", "code", ""},
      {"code==x", "code", "=x"},    // the value is everything after the first "="
      {"code=a+b", "code", "a+b"},  // "+" stays "+"
      {"code=a%2Bb", "code", "a+b"},
      {"code=%41%62%e2%82%ac", "code", "Ab€"},  // either case of hex digits
      {"code=%zz", "code", "%zz"},              // bad escapes stay as they are
      {"code=50%", "code", "50%"},
      {"code=%4", "code", "%4"},
      {"code=%%41", "code", "%A"},
      {"code=%ff", "code", ""},  // not UTF-8 once decoded: empty text
      {"code=%c3%a9", "code", "é"},
      {"", "code", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query_param(c.query, c.name), c.want) << c.query << " / " << c.name;
}

TEST(RedirectRequest, JudgesTheQueryOfTheTarget) {
  using Kind = RedirectRequest::Kind;
  std::string state(kState);
  std::string encoded;
  for (unsigned char ch : state)
    encoded += fmt::format("%{:02X}", ch);
  struct Case {
    std::string request;
    Kind kind;
    std::string code;
  };
  const Case cases[] = {
      {get_request("/favicon.ico"), Kind::not_redirect, ""},
      {get_request("/?code=abc"), Kind::not_redirect, ""},
      {"", Kind::not_redirect, ""},
      {"GET", Kind::not_redirect, ""},
      {get_request("/?state=" + state + "&code=4/0Ab+c"), Kind::proceed, "4/0Ab+c"},
      {get_request("/?code=x%2By&state=" + state), Kind::proceed, "x+y"},
      {get_request("/?state=" + state + "&code="), Kind::proceed, ""},
      {get_request("/?state=" + encoded + "&code=c"), Kind::proceed, "c"},
      {get_request("/?state=" + state + "&state=other&code=c"), Kind::proceed, "c"},
      {get_request("/?state=other&state=" + state + "&code=c"), Kind::cancel, ""},
      {get_request("/?error=access_denied"), Kind::cancel, ""},
      {get_request("/?state=" + state + "&error=access_denied"), Kind::cancel, ""},
      {get_request("/?state=" + state.substr(0, 23) + "&code=c"), Kind::cancel, ""},
      {get_request("/?state=" + state + "q&code=c"), Kind::cancel, ""},
      {get_request("/?state=abC-._~0123456789xyzXYZq&code=c"), Kind::cancel, ""},
      {get_request("/?STATE=" + state + "&code=c"), Kind::not_redirect, ""},
      {get_request("/?state=%ff&code=c"), Kind::cancel, ""},
      // Any white space separates words: tabs, runs, and U+3000 after decoding.
      {"GET\t\t/?state=" + state + "&code=c\tHTTP/1.1", Kind::proceed, "c"},
      {"GET\xE3\x80\x80/?state=" + state + "&code=c HTTP/1.1", Kind::proceed, "c"},
      // Invalid bytes become U+FFFD, which is no white space: the target runs on.
      {"GET\xFF/?state=" + state + "&code=c HTTP/1.1", Kind::not_redirect, ""},
      {"GET /?state=" + state + "&code=c\xFF HTTP/1.1", Kind::proceed, "c\xEF\xBF\xBD"},
      // Only the first "?" starts the query: the key here is "y?state".
      {get_request("/x?y?state=" + state + "&code=c"), Kind::not_redirect, ""},
      {get_request("/x?y=1?&state=" + state + "&code=c?"), Kind::proceed, "c?"},
  };
  for (const auto& c : cases) {
    auto got = read_redirect_request(c.request, kState);
    EXPECT_EQ(got.kind, c.kind) << c.request;
    EXPECT_EQ(got.code, c.code) << c.request;
  }
}

TEST(RedirectReplies, HaveTheirExactSizes) {
  EXPECT_EQ(not_found_reply(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  std::string ok = page_reply(true), cancel = page_reply(false);
  auto body_of = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
  EXPECT_TRUE(
      ok.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: 298\r\nConnection: close\r\n\r\n<!doctype html>"));
  EXPECT_EQ(body_of(ok).size(), 298u);
  EXPECT_TRUE(body_of(ok).ends_with("</style><p>로그인 완료. Talvenix 로 돌아가기</p>"));
  EXPECT_NE(cancel.find("Content-Length: 302\r\n"), std::string::npos);
  EXPECT_EQ(body_of(cancel).size(), 302u);
  EXPECT_TRUE(body_of(cancel).ends_with("<p>로그인 취소. Talvenix 에서 다시 시도</p>"));
  EXPECT_EQ(body_of(ok).find('\n'), std::string::npos);
}

// A server on a fresh listener, running on its own thread.
struct Server {
  explicit Server(std::chrono::milliseconds deadline = kRedirectDeadline)
      : Server(*platform::LoopbackListener::open(0, 128), deadline) {}
  Server(platform::LoopbackListener listener, std::chrono::milliseconds deadline)
      : port(listener.port()),
        result(tasks::spawn_joinable([l = std::move(listener), deadline]() mutable {
          return wait_for_redirect(std::move(l), std::string(kState), deadline);
        })) {}
  int port;
  tasks::Joinable<Result<std::string>> result;
};

TEST(WaitForRedirect, AnswersOtherRequestsWith404AndKeepsWaiting) {
  Server server;
  EXPECT_EQ(http_exchange(server.port, get_request("/favicon.ico")), not_found_reply());
  EXPECT_EQ(http_exchange(server.port, get_request("/?code=only")), not_found_reply());
  EXPECT_FALSE(server.result.ready());
  std::string page =
      http_exchange(server.port, get_request("/?state=" + std::string(kState) + "&code=4%2F0x"));
  EXPECT_EQ(page, page_reply(true));
  auto code = server.result.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "4/0x");
  // The listener is closed once the server returns.
  EXPECT_EQ(http_exchange(server.port, get_request("/")), "<connect failed>");
}

TEST(WaitForRedirect, CancelsOnErrorOrWrongState) {
  for (std::string target :
       {std::string("/?error=access_denied"), std::string("/?state=wrong&code=c"),
        "/?state=" + std::string(kState) + "&error=access_denied"}) {
    Server server;
    EXPECT_EQ(http_exchange(server.port, get_request(target)), page_reply(false)) << target;
    auto result = server.result.join();
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().full(), "로그인 취소");
  }
}

TEST(WaitForRedirect, SilentConnectionGets404AfterTheReceiveTimeout) {
  Server server;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_exchange(server.port, std::nullopt), not_found_reply());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_FALSE(server.result.ready());
  http_exchange(server.port, get_request("/?error=x"));
  EXPECT_FALSE(server.result.join());
}

// Connections that send nothing (a browser's spare connections, or anyone on the machine) do not
// hold up the redirect that arrives after them.
TEST(WaitForRedirect, IdleConnectionsDoNotHoldUpTheRedirect) {
  Server server;
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) {
    int fd = test::connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  std::string page =
      http_exchange(server.port, get_request("/?state=" + std::string(kState) + "&code=c"), 10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(page, page_reply(true));
  EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
  // A server that missed it is ended, so that the test ends too.
  for (int fd : idle)
    ::close(fd);
  if (!server.result.ready()) http_exchange(server.port, get_request("/?error=stop"), 10s);
  auto code = server.result.join();
  ASSERT_TRUE(code) << code.error().full();
  EXPECT_EQ(*code, "c");
}

TEST(WaitForRedirect, ReadsOnlyTheFirst4096Bytes) {
  Server server;
  // The target is cut at byte 4096: the code is what fits.
  std::string prefix = "GET /?state=" + std::string(kState) + "&code=";
  std::string request = prefix + std::string(6000, 'c') + " HTTP/1.1\r\n\r\n";
  std::string page = http_exchange(server.port, request);
  EXPECT_EQ(page, page_reply(true));
  auto code = server.result.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 4096 - prefix.size());
}

TEST(WaitForRedirect, TimesOutOnlyWhileNobodyWaits) {
  {
    Server server(300ms);
    auto start = std::chrono::steady_clock::now();
    auto result = server.result.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "로그인 시간 초과");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  {
    // Two browsers wait in the backlog before the server starts with a deadline already past:
    // both are served, the second with its code.
    auto listener = platform::LoopbackListener::open(0, 128);
    ASSERT_TRUE(listener);
    int port = listener->port();
    auto icon = std::async(std::launch::async,
                           [&] { return http_exchange(port, get_request("/favicon.ico")); });
    std::this_thread::sleep_for(100ms);
    auto redirect = std::async(std::launch::async, [&] {
      return http_exchange(port, get_request("/?state=" + std::string(kState) + "&code=late"));
    });
    std::this_thread::sleep_for(100ms);
    Server server(std::move(*listener), 0ms);
    auto result = server.result.join();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(*result, "late");
    EXPECT_EQ(icon.get(), not_found_reply());
    EXPECT_EQ(redirect.get(), page_reply(true));
  }
}

// The listening socket of a port as the system lists it: "0100007F" is 127.0.0.1 (the address
// in /proc/net/tcp is in host byte order), "00000000" a wildcard bind.
std::string listening_address(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (state == "0A" && colon != std::string::npos &&
        std::stoul(local.substr(colon + 1), nullptr, 16) == port)
      return local.substr(0, colon);
  }
  return "<not listening>";
}

TEST(LoopbackListener, BindsOnlyTheLoopbackAddress) {
  auto listener = platform::LoopbackListener::open(0, 128);
  ASSERT_TRUE(listener);
  EXPECT_GT(listener->port(), 0);
  EXPECT_EQ(listening_address(listener->port()), "0100007F");
  // Another loopback address of the same port is not served (a wildcard bind would be).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(listener->port());
  other.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ::close(fd);
  // A second listener on the same port fails with the system's text.
  auto again = platform::LoopbackListener::open(listener->port(), 128);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace talvenix::account
