// The client against real network parts: a TLS backend with certificates made for the test, a
// CONNECT proxy in front of it, backends that stall, and replies past the size limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "net/http_client.hpp"
#include "support/connect_proxy.hpp"
#include "support/env_guard.hpp"
#include "support/test_backend.hpp"
#include "support/test_certificates.hpp"

namespace talvenix::net {
namespace {

using test::ConnectProxy;
using test::Reply;
using test::TestBackend;

// The outer text every failed send is expected to carry, with the URL as the request gave it.
std::string send_error_context(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// No proxy from the machine's environment; the test CA trusted unless a test says otherwise.
class NetworkTest : public ::testing::Test {
 protected:
  // Clears each proxy variable and the stall override, so the machine's settings can neither route
  // nor time these requests. Then points TALVENIX_TEST_CA_FILE at the test CA.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "TALVENIX_TEST_STALL_SECONDS"})
      env_.set(name, std::nullopt);
    env_.set("TALVENIX_TEST_CA_FILE", certs_.ca_file().string());
  }

  // Built from the current environment, so a variable a test changes affects only clients built
  // after the change.
  HttpClient client() {
    auto c = http_client();
    EXPECT_TRUE(c) << c.error().full();
    return *c;
  }

  test::TestCertificates certs_;
  test::EnvGuard env_;
};

TEST_F(NetworkTest, OnlyACertificateOfTheTrustedCaForTheHostIsAccepted) {
  struct Case {
    const char* name;
    test::ServerCertificate cert;
    std::string curl_text;  // empty: accepted
  } cases[] = {
      {"signed by the CA for 127.0.0.1", certs_.good(), ""},
      {"signed by the CA for another host", certs_.wrong_host(),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"self-signed", certs_.self_signed(), "SSL certificate problem: self-signed certificate"},
  };
  // Each case starts its own TLS backend serving that case's certificate.
  for (const auto& c : cases) {
    TestBackend backend(c.cert);
    std::string url = backend.base_url() + "/check";
    ASSERT_TRUE(url.starts_with("https://"));
    auto reply = client().send(Request::post(url).bearer("tok"));
    if (c.curl_text.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().full();
      EXPECT_EQ(reply->status(), 200) << c.name;
      EXPECT_EQ(backend.requests("/check").size(), 1u) << c.name;
      continue;
    }
    // A refused certificate gives a two-level error chain: the send context outside and curl's
    // text at the root. The backend records no request, because the handshake failed first.
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), ErrorKind::failure) << c.name;
    ASSERT_EQ(reply.error().chain().size(), 2u) << c.name;
    EXPECT_EQ(reply.error().outer(), send_error_context(url)) << c.name;
    EXPECT_EQ(reply.error().root(), c.curl_text) << c.name;
    EXPECT_TRUE(backend.requests().empty()) << c.name;
  }
}

TEST_F(NetworkTest, WithoutTheTestCaTheSystemRootsDecide) {
  TestBackend backend(certs_.good());
  // Unset after the backend started; the client then trusts only the system roots, which do not
  // include the test CA.
  env_.set("TALVENIX_TEST_CA_FILE", std::nullopt);
  auto reply = client().send(Request::post(backend.base_url() + "/check"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().root(),
            "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(NetworkTest, AnUnreadableCaFileFailsTheClientBuild) {
  // A CA path with no file behind it fails the client build itself, not a later send, and the path
  // appears in the full error text.
  env_.set("TALVENIX_TEST_CA_FILE", (certs_.ca_file().parent_path() / "missing.pem").string());
  auto c = http_client();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::client_build);
  EXPECT_EQ(c.error().outer(), kClientBuildFailure);
  EXPECT_TRUE(contains(c.error().full(), "missing.pem")) << c.error().full();
}

TEST_F(NetworkTest, ThroughAWorkingTunnelTheCallerSeesOnlyTheBackend) {
  TestBackend backend(certs_.good());
  ConnectProxy proxy;
  env_.set("https_proxy", proxy.url());
  // A 401 with its own body and header, so the backend's reply can be told apart from the proxy's
  // reply to CONNECT.
  backend.script("/check", {Reply(401, "refused", "text/plain").with_header("X-Backend", "yes")});
  std::string url = backend.base_url() + "/check";
  auto c = client();

  // send_for_status yields just the status; a 401 is still a successful call.
  auto status = c.send_for_status(Request::post(url).bearer("tok"));
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(*status, 401);

  auto reply = c.send(Request::post(url).bearer("tok"));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status(), 401);
  EXPECT_EQ(*reply->text(), "refused");
  EXPECT_EQ(reply->header("X-Backend"), "yes");
  // No header name or value may carry the "established" text of the proxy's tunnel reply.
  for (const auto& [name, value] : reply->headers())
    EXPECT_FALSE(contains(name + value, "established")) << name;

  // Both calls reached the backend, and the first CONNECT targeted the backend's loopback host and
  // port.
  EXPECT_EQ(backend.requests("/check").size(), 2u);
  ASSERT_FALSE(proxy.connects().empty());
  EXPECT_EQ(proxy.connects()[0], "127.0.0.1:" + std::to_string(backend.port()));
}

TEST_F(NetworkTest, ATunnelThatBreaksAfterItsReplyIsASendFailure) {
  TestBackend backend(certs_.good());
  // The proxy answers CONNECT and then breaks the tunnel, so the only reply the client gets is the
  // proxy's own.
  ConnectProxy proxy(ConnectProxy::Tunnel::breaks);
  env_.set("https_proxy", proxy.url());
  std::string url = backend.base_url() + "/check";
  auto c = client();

  auto status = c.send_for_status(Request::post(url).bearer("tok"));
  ASSERT_FALSE(status) << "the proxy's own 200 reached the caller: " << *status;
  EXPECT_EQ(status.error().outer(), send_error_context(url));

  auto reply = c.send(Request::post(url).bearer("tok"));
  ASSERT_FALSE(reply) << "the proxy's own reply reached the caller: " << reply->status();
  EXPECT_EQ(reply.error().outer(), send_error_context(url));

  // One CONNECT per request: each attempt opened its own tunnel, and neither reached the backend.
  EXPECT_EQ(proxy.connects().size(), 2u);
  EXPECT_TRUE(backend.requests().empty());
}

// A listener that never accepts: the system completes the connection and buffers what it can
// of the request, then nothing moves.
class SilentListener {
 public:
  // Binds loopback port 0 so the system picks a free port, then reads that port back with
  // getsockname. If any step fails, port_ stays 0.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 8) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(NetworkTest, ARequestInWhichNothingMovesFailsAsASendFailure) {
  // Ten minutes in the program; the development build lets this test wait one second.
  EXPECT_EQ(kStallLimit, std::chrono::minutes(10));
  // Lets the development build use a one-second stall limit instead of ten minutes.
  env_.set("TALVENIX_TEST_STALL_SECONDS", "1");
  TestBackend backend;
  SilentListener silent;
  // Each reply would come, whole, when the backend stops at the end of the test.
  backend.script("/check", {Reply(200).with_delay(std::chrono::minutes(5))});
  backend.script("/transcribe",
                 {Reply(200, std::string(200000, 'x')).with_drop(Reply::Drop::stall_mid_body)});
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> body;
    bool status_only;
  } cases[] = {
      {"accepts and never answers", backend.base_url() + "/check", std::nullopt, false},
      {"never answers a status request", backend.base_url() + "/check", std::nullopt, true},
      {"stops in the middle of its body", backend.base_url() + "/transcribe", "x", false},
      {"never reads the body", silent.base_url() + "/transcribe", std::string(16 << 20, 'b'),
       false},
  };
  // The 16 << 20 byte (16 MiB) upload is more than a never-accepted connection buffers, so the
  // write stalls. Here the stall is in sending, not in waiting.
  auto c = client();
  for (const auto& c_ : cases) {
    Request request = Request::post(c_.url);
    if (c_.body) request.body(*c_.body, "text/plain");
    std::optional<Error> error;
    // Status-only cases go through send_for_status, the rest through send; either path must fail.
    if (c_.status_only) {
      auto status = c.send_for_status(request);
      if (!status) error = status.error();
    } else {
      auto reply = c.send(request);
      if (!reply) error = reply.error();
    }
    ASSERT_TRUE(error) << c_.name;
    EXPECT_EQ(error->outer(), send_error_context(c_.url)) << c_.name;
    // Whether the stall is in waiting, reading or writing, the root must say "too slow" under the
    // send context.
    EXPECT_TRUE(contains(error->root(), "too slow")) << c_.name << ": " << error->root();
  }
}

TEST_F(NetworkTest, AReplyPastTheLimitIsAFailedReadWithAClearText) {
  TestBackend backend;
  // One byte past the limit. The send succeeds with status 200; only reading the body fails.
  backend.script("/transcribe", {Reply(200, std::string(kReplyLimit + 1, 'x'))});
  auto reply = client().send(Request::post(backend.base_url() + "/transcribe"));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status(), 200);
  ASSERT_FALSE(reply->bytes());
  EXPECT_EQ(reply->bytes().error().full(),
            std::string(Response::kReadError) + ": reply body larger than 64 MiB");

  struct Rec {
    std::string token;
  };
  json::RecordReader<Rec> reader("Rec");
  reader.text("token", &Rec::token);
  // JSON decoding fails for the same size reason, under the decode prefix instead of the read
  // prefix.
  auto record = reply->json(reader);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().full(),
            std::string(Response::kDecodeError) + ": reply body larger than 64 MiB");
}

TEST_F(NetworkTest, AFailedReplyCanEndAtItsStatus) {
  // The body never completes: reading it would stall until the limit.
  env_.set("TALVENIX_TEST_STALL_SECONDS", "2");
  TestBackend backend;
  backend.script(
      "/glossary",
      {Reply(500, std::string(100000, 'x'), "text/plain").with_drop(Reply::Drop::stall_mid_body)});
  std::string url = backend.base_url() + "/glossary";
  auto c = client();
  // only_on_success returns the 500 at its status without reading the stalled body, so text() is
  // an error instead of a wait.
  auto reply = c.send(Request::get(url), ReadBody::only_on_success);
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status(), 500);
  EXPECT_FALSE(reply->text());

  // With a 200 reply, the same client does read the body.
  backend.script("/glossary", {Reply(200, "A, B", "text/plain")});
  auto good = c.send(Request::get(url), ReadBody::only_on_success);
  ASSERT_TRUE(good) << good.error().full();
  EXPECT_EQ(*good->text(), "A, B");
}

TEST_F(NetworkTest, HeadersThatWouldChangeTheRequestAreRefusedBeforeSending) {
  TestBackend backend;
  using namespace std::string_literals;
  // Each case puts CR, LF, CRLF or NUL into a value, or NUL or a colon into a name. Each of these
  // could add a header line or cut the request.
  struct Case {
    std::string name;
    std::string value;
  } cases[] = {
      {"Authorization", "Bearer t\r\nX-Evil: 1"},
      {"Authorization", "Bearer t\rX"},
      {"Authorization", "Bearer t\nX"},
      {"Authorization", "Bearer t\0rest"s},
      {"X-Name\0Cut"s, "v"},
      {"X-Name:", "v"},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto reply = c.send(Request::post(backend.base_url() + "/check").header(k.name, k.value));
    ASSERT_FALSE(reply) << k.value;
    EXPECT_TRUE(reply.error().root().starts_with("invalid header")) << reply.error().root();
    // The error text carries no NUL, even when the input did.
    EXPECT_EQ(reply.error().root().find('\0'), std::string::npos);
  }
  // No refused request reached the backend.
  EXPECT_TRUE(backend.requests().empty());
  // A tab inside a value is accepted and arrives unchanged.
  ASSERT_TRUE(c.send(Request::post(backend.base_url() + "/check").header("X-Tab", "a\tb")));
  EXPECT_EQ(backend.requests("/check").at(0).header("X-Tab"), "a\tb");
}

}  // namespace
}  // namespace talvenix::net
