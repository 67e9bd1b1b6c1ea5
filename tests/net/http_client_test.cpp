/*
 * Tests of the HTTP client against a scripted local backend that records every request it
 * receives. Each test scripts replies per path, sends through a client from http_client(), then
 * checks both the reply or error on the client side and the recorded requests: method, headers,
 * body, query and remote port. Streamed bodies come from StringSource, a BodySource over a string
 * whose start and read can be made to fail. One test replaces the backend with a raw loopback
 * listener that closes a kept connection after taking a request. The last three tests cover
 * form_urlencoded, status_text and size_text.
 */
#include "net/http_client.hpp"
#include "net/http_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "support/loopback_socket.hpp"
#include "support/test_backend.hpp"

namespace talvenix::net {
namespace {

using test::Reply;
using test::TestBackend;

// Builds a new client on each call; tests that need several sends to share connections keep one
// returned value, as `c`.
HttpClient client() {
  auto c = http_client();
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpClient, SendsConventionHeadersAndJsonBody) {
  TestBackend backend;
  backend.script("/summarize", {{200, R"({"markdown":"# 회의"})"}});
  json::Value body = json::Value::object();
  body["b"] = "\"나\"";
  body["a"] = 1;
  auto reply =
      client().send(Request::post(backend.base_url() + "/summarize").bearer("tok").json(body));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(*reply->text(), R"({"markdown":"# 회의"})");
  EXPECT_EQ(reply->header("content-type"), "application/json");

  auto seen = backend.requests("/summarize");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // Keys are written in insertion order (b before a), not sorted, and the quotes inside the value
  // are escaped.
  EXPECT_EQ(seen[0].body, R"({"b":"\"나\"","a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The header counts catch a header sent twice, which a plain value check would miss.
  EXPECT_EQ(seen[0].header_count("Authorization"), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header_count("User-Agent"), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Talvenix/" TALVENIX_TEST_VERSION);
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header_count("Expect"), 0u);
}

TEST(HttpClient, PostWithoutBodyHasNoContentTypeAndGetKeepsQuery) {
  TestBackend backend;
  auto c = client();
  // A POST with no body still sends Content-Length 0 but no Content-Type.
  ASSERT_TRUE(c.send(Request::post(backend.base_url() + "/check").bearer("t")));
  // The query, with its empty trailing value, must reach the backend unchanged.
  ASSERT_TRUE(c.send(Request::get(backend.base_url() + "/glossary?lang=ko&prompt=")));
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header_count("Content-Type"), 0u);
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].query, "lang=ko&prompt=");
}

TEST(HttpClient, NonSuccessStatusIsAReplyNotAnError) {
  TestBackend backend;
  // A 503 comes back as a Response with ok() false, not as an error result, and its body stays
  // readable.
  backend.script("/transcribe", {{503, "busy", "text/plain"}});
  auto reply =
      client().send(Request::post(backend.base_url() + "/transcribe").body("x", "text/plain"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 503);
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(*reply->text(), "busy");
}

TEST(HttpClient, NoReplyIsASendErrorNamingTheUrl) {
  TestBackend backend;
  backend.script("/check", {Reply(200).with_drop(Reply::Drop::before_reply)});
  std::string url = backend.base_url() + "/check";
  // A new client has no kept connection, so the dropped reply is not retried on a fresh one and
  // surfaces as the send error.
  auto dropped = client().send(Request::post(url));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().outer(), "error sending request for url (" + url + ")");
  // The chain holds at least the outer message and one cause beneath it.
  EXPECT_GE(dropped.error().chain().size(), 2u);

  // With the backend stopped nothing listens, so the connection is refused; "onnect" matches both
  // "Connect" and "connect" in the cause.
  backend.stop();
  auto refused = client().send(Request::post(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "error sending request for url (" + url + ")");
  EXPECT_NE(refused.error().full().find("onnect"), std::string::npos) << refused.error().full();
}

// Record filled by json::RecordReader in the decoding tests; both fields are read as text, so a
// reply lacking either one fails to decode.
struct Rec {
  std::string token;
  std::string email;
};

TEST(HttpClient, BodyBrokenOffKeepsStatusAndFailsEveryRead) {
  TestBackend backend;
  // mid_body lets the status and headers arrive, then cuts the body off.
  backend.script("/auth/google",
                 {Reply(200, R"({"token":"t","email":"e@x"})").with_drop(Reply::Drop::mid_body)});
  auto reply = client().send(Request::post(backend.base_url() + "/auth/google"));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status(), 200);
  // Every later read fails: bytes() with kReadError, text(), and json() with kDecodeError over a
  // two-link chain.
  ASSERT_FALSE(reply->bytes());
  EXPECT_EQ(reply->bytes().error().outer(), Response::kReadError);
  ASSERT_FALSE(reply->text());

  json::RecordReader<Rec> reader("Login");
  reader.text("token", &Rec::token).text("email", &Rec::email);
  auto record = reply->json(reader);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().outer(), Response::kDecodeError);
  EXPECT_EQ(record.error().chain().size(), 2u);
}

TEST(HttpClient, JsonDecodingErrorCarriesTheReadersMessage) {
  TestBackend backend;
  // The reply lacks "email", so the reader fails; the chain's root is the reader's own message,
  // naming the record and the missing field.
  backend.script("/auth/google", {{200, R"({"token":"t"})"}});
  auto reply = client().send(Request::post(backend.base_url() + "/auth/google"));
  ASSERT_TRUE(reply);
  json::RecordReader<Rec> reader("Login");
  reader.text("token", &Rec::token).text("email", &Rec::email);
  auto record = reply->json(reader);
  ASSERT_FALSE(record);
  ASSERT_EQ(record.error().chain().size(), 2u);
  EXPECT_EQ(record.error().outer(), "error decoding response body");
  EXPECT_NE(record.error().root().find("Login"), std::string::npos);
  EXPECT_NE(record.error().root().find("email"), std::string::npos);
}

TEST(HttpClient, StatusOnlyDoesNotWaitForTheBody) {
  TestBackend backend;
  // The body never completes: a reader of the body would fail, the status still arrives.
  backend.script("/check", {Reply(401, std::string(100000, 'x')).with_drop(Reply::Drop::mid_body)});
  // send_for_status returns once the status is known, so the 100000-byte body that never completes
  // does not turn the result into an error.
  auto status = client().send_for_status(Request::post(backend.base_url() + "/check"));
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(*status, 401);
}

TEST(HttpClient, InvalidUtf8TextIsReplaced) {
  TestBackend backend;
  // 0xff is not valid UTF-8: text() puts the Unicode replacement character in its place, while
  // bytes() returns the raw bytes.
  backend.script("/glossary", {{200,
                                "a\xff"
                                "b",
                                "text/plain"}});
  auto reply = client().send(Request::get(backend.base_url() + "/glossary"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->text(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(*reply->bytes(),
            "a\xff"
            "b");
}

TEST(HttpClient, HeaderWithLineBreakIsRefusedBeforeSending) {
  TestBackend backend;
  // The CR LF inside the bearer value makes send fail before anything goes out, so the backend
  // records no request at all.
  auto reply = client().send(Request::post(backend.base_url() + "/check").bearer("t\r\nX-Evil: 1"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(backend.requests().empty());
}

// A streamed body over a string: it hands out at most `step` bytes a read, counts its starts,
// and fails where a test says.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string text, std::size_t step = 1000)
      : text_(std::move(text)), step_(step) {}
  std::uint64_t size() const override { return text_.size(); }
  // Each start rewinds to offset 0, so a body sent again begins from its first byte; `starts`
  // counts these restarts.
  Result<void> start() override {
    ++starts;
    at_ = 0;
    if (fail_start) return fail("the recording is gone");
    return {};
  }
  Result<std::size_t> read(std::span<char> out) override {
    // Fails once the position has reached fail_after; with the default step of 1000 and 300000,
    // the 301st read fails.
    if (fail_after && at_ >= *fail_after) return fail("the disk failed");
    // Hands out the least of the buffer, the step and what remains, so it returns 0 once the whole
    // text is out.
    std::size_t n = std::min({out.size(), step_, text_.size() - at_});
    std::memcpy(out.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

  // Read by the tests after send returns: 1 for a plain send, 2 when the body had to be sent
  // again.
  std::atomic<int> starts{0};
  bool fail_start = false;
  std::optional<std::size_t> fail_after;

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Worked values: i = 1 gives index 31, 'f'; i = 7 gives (217 + 1) % 64 = 26, 'a'. The i / 7 term
// keeps the pattern from repeating every 64 bytes, so a chunk placed at the wrong offset makes the
// comparison fail.
std::string sample_text(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    text[i] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 31 + i / 7) % 64];
  return text;
}

TEST(HttpClient, AStreamedBodyArrivesWholeWithItsLength) {
  TestBackend backend;
  const std::string text = sample_text(700'001);
  // 4093 does not divide 700001: 171 full reads carry 699903 bytes and the last one carries 98.
  auto source = std::make_shared<StringSource>(text, 4093);
  auto reply = client().send(
      Request::post(backend.base_url() + "/transcribe").bearer("tok").body(source, "text/plain"));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status(), 200);
  auto seen = backend.requests("/transcribe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == text);
  // The source reports its size, so the length goes out as Content-Length rather than chunked,
  // with no Expect header.
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(text.size()));
  EXPECT_EQ(seen[0].header_count("Transfer-Encoding"), 0u);
  EXPECT_EQ(seen[0].header_count("Expect"), 0u);
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(source->starts, 1);
}

TEST(HttpClient, AStreamedBodyThatCannotBeMadeEndsTheRequestWithItsOwnError) {
  struct Case {
    const char* what;
    bool fail_start;
    std::optional<std::size_t> fail_after;
    const char* error;
  } cases[] = {
      {"at its start: nothing is sent", true, std::nullopt, "the recording is gone"},
      {"half-way", false, 300'000, "the disk failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestBackend backend;
    auto source = std::make_shared<StringSource>(sample_text(600'000));
    source->fail_start = c.fail_start;
    source->fail_after = c.fail_after;
    auto reply =
        client().send(Request::post(backend.base_url() + "/transcribe").body(source, "text/plain"));
    // In both cases send returns an unreadable_body error whose full text is the source's own
    // message with nothing wrapped around it.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::unreadable_body);
    EXPECT_EQ(reply.error().full(), c.error);
    // Even the half-way case leaves the backend with no recorded request for the path.
    EXPECT_TRUE(backend.requests("/transcribe").empty());
  }
}

// A request read whole off a connection: its head and its body (by Content-Length).
std::optional<std::pair<std::string, std::string>> read_request(int fd) {
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  while (true) {
    if (head_end == std::string::npos) {
      // The head ends at the first blank line; Content-Length is taken only if it appears before
      // that point, so a body containing the text is ignored.
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = data.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so stoul starts at the digits.
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
      }
    }
    // The whole request is in once the head, the 4-byte separator and `length` body bytes have
    // arrived.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length)
      return std::pair{data.substr(0, head_end), data.substr(head_end + 4, length)};
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A closed connection or a failed recv yields nullopt instead of a partial request.
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(HttpClient, AStreamedBodyIsSentAgainWholeWhenAKeptConnectionTurnsOutDead) {
  // Bound below to port 0 (addr is zeroed), so the system picks a free port, which getsockname
  // then reads back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The first connection answers one request, then takes the second whole and closes without a
  // word, as a server does that ends an idle connection just as a request comes; the second
  // connection answers.
  std::string second_try;
  std::thread server([&] {
    const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    int first = ::accept(listener, nullptr, nullptr);
    if (read_request(first)) test::send_all(first, ok);
    // Takes the streamed request whole and then closes without any reply.
    read_request(first);
    ::close(first);
    int second = ::accept(listener, nullptr, nullptr);
    if (auto request = read_request(second)) {
      second_try = request->second;
      test::send_all(second, ok);
    }
    ::close(second);
  });

  auto c = client();
  // This first request leaves a kept connection in the client for the streamed send to reuse.
  ASSERT_TRUE(c.send(Request::post(base + "/check")));
  const std::string text = sample_text(200'000);
  auto source = std::make_shared<StringSource>(text);
  auto reply = c.send(Request::post(base + "/transcribe").body(source, "text/plain"));
  server.join();
  ::close(listener);
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status(), 200);
  // Two starts show the client rewound the source for its fresh attempt, and the second connection
  // received the whole text, not a remainder.
  EXPECT_EQ(source->starts, 2);
  EXPECT_TRUE(second_try == text);
}

TEST(HttpClient, OneClientServesConcurrentRequestsOverSharedConnections) {
  TestBackend backend;
  backend.script("/transcribe",
                 {Reply(200, R"({"segments":[]})").with_delay(std::chrono::milliseconds(20))});
  auto c = client();
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = c.send(Request::post(backend.base_url() + "/transcribe")
                              .bearer("tok")
                              .body(std::string(5000, static_cast<char>('a' + t)), "text/plain"));
          if (r && r->status() == 200 && r->text() && *r->text() == R"({"segments":[]})") ++good;
        }
      });
  }
  EXPECT_EQ(good, kThreads * kEach);
  auto seen = backend.requests("/transcribe");
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<int> connections;
  for (const auto& r : seen) {
    EXPECT_EQ(r.body.size(), 5000u);
    // Each thread sends a single repeated letter, so any mixed body means two requests shared
    // bytes on one connection.
    EXPECT_EQ(r.body.find_first_not_of(r.body[0]), std::string::npos);
    // The remote port identifies the connection a request arrived on.
    connections.insert(r.remote_port);
  }
  // Connections are reused: about one per thread, certainly far fewer than requests.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kThreads * 2));
}

TEST(FormUrlencoded, UrlStandardSerialiser) {
  // Spaces become '+', and UTF-8 bytes and the comma are percent-escaped.
  EXPECT_EQ(form_urlencoded({{"lang", "ko"}, {"prompt", "회의, 예산"}}),
            "lang=ko&prompt=%ED%9A%8C%EC%9D%98%2C+%EC%98%88%EC%82%B0");
  EXPECT_EQ(form_urlencoded({{"lang", "ko"}, {"prompt", ""}}), "lang=ko&prompt=");
  // Only '*', '-', '.' and '_' stay as they are; even '~' is escaped.
  EXPECT_EQ(form_urlencoded({{"a", "*-._~!'()&=+/%"}}), "a=*-._%7E%21%27%28%29%26%3D%2B%2F%25");
}

TEST(StatusText, RegisteredPhrases) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(300), "300 Multiple Choices");
  EXPECT_EQ(status_text(413), "413 Content Too Large");
  // Codes without a registered phrase get "<unknown status code>".
  EXPECT_EQ(status_text(418), "418 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(SizeText, WholeUnitsOnly) {
  EXPECT_EQ(size_text(std::size_t{64} << 20), "64 MiB");
  EXPECT_EQ(size_text(4 * 1024), "4 KiB");
  // 1536 is 1.5 KiB, not a whole unit, so it stays in bytes.
  EXPECT_EQ(size_text(1536), "1536 bytes");
  EXPECT_EQ(size_text(0), "0 bytes");
}

}  // namespace
}  // namespace talvenix::net
