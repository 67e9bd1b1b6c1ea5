// A piece transcription against replies that break off, a proxy whose tunnel breaks and a
// backend that stalls; the phrase filter's byte bound; the glossary fetch without a client.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "backend_env.hpp"
#include "meeting_fixture.hpp"
#include "piece_images.hpp"
#include "processing/glossary.hpp"
#include "processing/processing.hpp"
#include "processing/transcription.hpp"
#include "recording_sink.hpp"
#include "store/meta.hpp"
#include "support/connect_proxy.hpp"
#include "support/env_guard.hpp"
#include "support/test_certificates.hpp"
#include "wav_fixture.hpp"

namespace talvenix::processing {
namespace {

using talvenix::test::Reply;
using namespace std::chrono_literals;

// One segment, so a successful parse gives a result of size 1.
constexpr const char* kSegments = R"({"segments":[{"start":0,"end":1,"text":"하나 둘"}]})";

// 100 samples keep the request body small.
PieceView small_piece() {
  return test::piece_of(test::tone(100));
}

class PieceRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the proxy variables and the stall override, so the host's settings cannot route or
    // slow requests.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "TALVENIX_TEST_STALL_SECONDS"})
      env_.set(name, std::nullopt);
  }
  // Builds the client on each call; the tunnel test changes https_proxy between calls and expects
  // the new proxy to be used.
  Result<Segments> run() {
    auto client = net::http_client();
    EXPECT_TRUE(client) << client.error().full();
    // Empty prompt; the noted sleeper records the waits instead of sleeping.
    return transcribe_view(*client, "tok", "", small_piece(), sleeps_.sleeper());
  }

  test::EnvGuard env_;
  test::NotedSleeps sleeps_;
};

TEST_F(PieceRetryTest, ABodyThatBreaksOffEndsA2xxAtOnceAndRetriesAnyOther) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::vector<long> waits;
    std::string error;  // the full text, or its beginning when it ends with "..."; empty: success
  } cases[] = {
      {"2xx cut off",
       {Reply(200, kSegments).with_drop(Reply::Drop::mid_body), Reply(200, kSegments)},
       1,
       {},
       "error decoding response body: ..."},
      {"503 cut off, then a good reply",
       {Reply(503, std::string(4000, 'b')).with_drop(Reply::Drop::mid_body), Reply(200, kSegments)},
       2,
       {2000},
       ""},
      {"503 cut off three times",
       {Reply(503, std::string(4000, 'b')).with_drop(Reply::Drop::mid_body)},
       3,
       {2000, 4000},
       "서버 503 Service Unavailable: "},
  };
  for (const auto& c : cases) {
    // A fresh backend and fresh sleeps for each case, so the counts do not carry over.
    test::BackendEnv backend;
    test::NotedSleeps sleeps;
    backend.backend.script("/transcribe", c.replies);
    auto client = net::http_client();
    ASSERT_TRUE(client);
    auto result = transcribe_view(*client, "tok", "", small_piece(), sleeps.sleeper());
    EXPECT_EQ(backend.backend.requests("/transcribe").size(), c.requests) << c.name;
    EXPECT_EQ(sleeps.waits(), c.waits) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().full();
      EXPECT_EQ(result->size(), 1u);
    } else if (c.error.ends_with("...")) {
      ASSERT_FALSE(result) << c.name;
      // Only the beginning of the error text is compared.
      EXPECT_TRUE(result.error().full().starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.name << ": " << result.error().full();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().full(), c.error) << c.name;
    }
  }
}

TEST_F(PieceRetryTest, ATunnelThatBreaksIsAFailedSendTriedThreeTimes) {
  talvenix::test::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  talvenix::test::TestBackend backend(certs.good());
  // A proxy that accepts CONNECT and then breaks the tunnel.
  talvenix::test::ConnectProxy proxy(talvenix::test::ConnectProxy::Tunnel::breaks);
  env_.set("TALVENIX_BACKEND_URL", backend.base_url());
  env_.set("TALVENIX_TEST_CA_FILE", certs.ca_file().string());
  env_.set("https_proxy", proxy.url());

  auto result = run();
  ASSERT_FALSE(result);
  // outer() is the outermost error text, which names the URL with its query.
  EXPECT_TRUE(result.error().outer().starts_with("error sending request for url (" +
                                                 backend.base_url() + "/transcribe?"))
      << result.error().full();
  // Three attempts, each opening a new CONNECT, with waits of 2 s then 4 s; the backend never sees
  // a request.
  EXPECT_EQ(proxy.connects().size(), 3u);
  EXPECT_EQ(sleeps_.waits(), (std::vector<long>{2000, 4000}));
  EXPECT_TRUE(backend.requests().empty());

  // Through a working tunnel the backend's reply arrives.
  talvenix::test::ConnectProxy working;
  env_.set("https_proxy", working.url());
  backend.script("/transcribe", {Reply(200, kSegments)});
  auto through = run();
  ASSERT_TRUE(through) << through.error().full();
  EXPECT_EQ(through->size(), 1u);
  EXPECT_EQ(working.connects().size(), 1u);
}

TEST_F(PieceRetryTest, AStalledAttemptIsAFailedSendAndIsRetried) {
  // Lowers the stall limit to 1 s, so a stalled attempt gives up quickly.
  env_.set("TALVENIX_TEST_STALL_SECONDS", "1");
  test::BackendEnv backend;
  // The first reply is delayed far past the limit, the second stalls mid-body, and the third is
  // good.
  backend.backend.script(
      "/transcribe", {Reply(200, kSegments).with_delay(5min),
                      Reply(200, std::string(10000, ' ')).with_drop(Reply::Drop::stall_mid_body),
                      Reply(200, kSegments)});
  auto result = run();
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->size(), 1u);
  EXPECT_EQ(backend.backend.requests("/transcribe").size(), 3u);
  EXPECT_EQ(sleeps_.waits(), (std::vector<long>{2000, 4000}));
}

TEST(KeepSegmentText, TheContainsTestStopsAtFortyBytes) {
  // "구독과 좋아요" is 19 bytes; with a space and n letters the text is 20 + n bytes.
  auto text = [](std::size_t n) { return "구독과 좋아요 " + std::string(n, 'x'); };
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {text(19), false},                 // 39 bytes
      {text(20), true},                  // 40 bytes
      {text(21), true},                  // 41 bytes
      {"  " + text(19) + " \n", false},  // 39 bytes once trimmed
      {" " + text(20), true},
      {"MBC 뉴스 " + std::string(28, 'y'), false},  // 10 + 1 + 28 = 39
      {"MBC 뉴스 " + std::string(29, 'y'), true},
  };
  // A trimmed text of 40 bytes or more is kept even when it contains a filtered phrase.
  for (const auto& c : cases)
    EXPECT_EQ(keep_segment_text(c.text), c.kept) << c.text.size() << " bytes: " << c.text;
}

TEST(SharedGlossary, NoClientStopsTheFetchAndTheSelfTest) {
  test::TempHome home;
  test::BackendEnv backend;
  test::EnvGuard env;
  // A CA file path that does not exist makes building the client fail.
  env.set("TALVENIX_TEST_CA_FILE", (home.root() / "missing-ca.pem").string());
  auto terms = fetch_shared_glossary("tok");
  ASSERT_FALSE(terms);
  EXPECT_EQ(terms.error().kind(), ErrorKind::client_build);
  EXPECT_EQ(terms.error().outer(), "http client");

  std::ostringstream out;
  auto ran = self_test("tok", home.root(), out, [](std::chrono::milliseconds) {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), ErrorKind::client_build);
  // The self-test fails before printing anything.
  EXPECT_EQ(out.str(), "");

  // A processing run stops before it touches the record: no stage, no event, nothing sent.
  home.write_settings("tok", "");
  store::Meta before = test::meta("2026-11-10 0930 회의", "회의", "2026-11-10T09:30:00+09:00");
  before.error = "이전 오류";
  store::write_meta(before);
  test::write_wav(home.meeting(before.id) / "mic.wav", test::tone(16'000));
  test::RecordingSink sink;
  // The run stops before touching the record, so the status and the old error stay as written.
  process_meeting(sink, before.id, [](std::chrono::milliseconds) {});
  EXPECT_TRUE(sink.events().empty());
  auto after = store::read_meta(before.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "done");
  EXPECT_EQ(after->error, "이전 오류");
  EXPECT_TRUE(backend.backend.requests().empty());
}

}  // namespace
}  // namespace talvenix::processing
