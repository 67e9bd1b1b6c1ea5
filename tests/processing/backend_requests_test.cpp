// The three backend requests of processing against the test backend: a piece transcription with
// its retries, the shared glossary and the minutes.
#include <gtest/gtest.h>

#include <chrono>

#include "backend_env.hpp"
#include "base/base64.hpp"
#include "piece_images.hpp"
#include "processing/glossary.hpp"
#include "processing/minutes.hpp"
#include "processing/transcription.hpp"
#include "wav_fixture.hpp"

namespace talvenix::processing {
namespace {

using talvenix::test::Reply;
using namespace std::chrono_literals;

// The whole error text expected once the backend answers 401; the retry cases below end on it
// whether the 401 comes first or after a 500.
constexpr const char* kSignIn = "브레비노스탈 구글 계정으로 다시 로그인";

// A short tone piece placed at `start` seconds on the recording clock; it comes from the mic
// unless another source is given.
PieceView small_piece(double start = 0.0, Source source = Source::Mic) {
  return test::piece_of(test::tone(100), start, source);
}

class TranscribePieceTest : public ::testing::Test {
 protected:
  // The client is built after env_ has set TALVENIX_BACKEND_URL, so the request reaches the test
  // backend. Waits are only noted in sleeps_, so retries take no real time.
  Result<Segments> run(const PieceView& piece, const std::string& prompt = "회의, 예산") {
    auto client = net::http_client();
    EXPECT_TRUE(client);
    return transcribe_view(*client, "tok", prompt, piece, sleeps_.sleeper());
  }
  // Counts every /transcribe request the backend has kept since its last clear_requests.
  std::size_t sent() const { return env_.backend.requests("/transcribe").size(); }

  test::BackendEnv env_;
  test::NotedSleeps sleeps_;
};

TEST_F(TranscribePieceTest, RequestCarriesQueryTokenAndBase64Body) {
  auto piece = small_piece();
  ASSERT_TRUE(run(piece));
  auto seen = env_.backend.requests("/transcribe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The prompt is form-encoded in the query: its UTF-8 bytes as %XX, the comma as %2C and the
  // space as +.
  EXPECT_EQ(seen[0].query, "lang=ko&prompt=%ED%9A%8C%EC%9D%98%2C+%EC%98%88%EC%82%B0");
  EXPECT_EQ(seen[0].header_count("Authorization"), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].header("User-Agent"), "Talvenix/" TALVENIX_TEST_VERSION);
  // The body is the piece's WAV bytes in Base64, even though the type says text/plain.
  EXPECT_EQ(seen[0].body, base64_encode(test::wav_bytes(test::tone(100))));

  // An empty prompt still sends the prompt key, with no value.
  ASSERT_TRUE(run(piece, ""));
  EXPECT_EQ(env_.backend.requests("/transcribe").back().query, "lang=ko&prompt=");
}

// The reply mixes an object with an unknown field "x" and a segment written as an array; both
// decode.
TEST_F(TranscribePieceTest, SegmentsMoveToTheRecordingClockAndPassTheFilter) {
  env_.backend.script(
      "/transcribe",
      {Reply(200, R"({"segments":[{"start":1.5,"end":3.0,"text":" 안녕하세요 ","x":1},)"
                  R"({"start":4,"end":5,"text":"감사합니다."},)"
                  R"([6e0,1,"끝이 먼저"]]})")});
  // The piece starts at 240 s, so 1.5–3.0 becomes 241.5–243.0 and the array's 6e0–1 becomes
  // 246–241. A System piece labels its text "상대", and the text keeps its spaces.
  auto segments = run(small_piece(240.0, Source::System));
  ASSERT_TRUE(segments) << segments.error().full();
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0], (TranscriptSegment{"상대", " 안녕하세요 ", 241.5, 243.0}));
  // Times are not checked: an end before its start passes through.
  EXPECT_EQ((*segments)[1], (TranscriptSegment{"상대", "끝이 먼저", 246.0, 241.0}));
}

// An empty object or array, or an empty segment list, gives no segments. A null list, a missing or
// mistyped field, a duplicate key or trailing data gives a decode error.
TEST_F(TranscribePieceTest, ReplyBodies) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"segments": []})", true},
      {"[]", true},
      {R"({"segments": null})", false},
      {"", false},
      {"not json", false},
      {R"({"segments":[{"start":0,"end":1}]})", false},
      {R"({"segments":[{"start":"0","end":1,"text":"말"}]})", false},
      {R"({"segments":[],"segments":[]})", false},
      {R"({"segments":[]} {})", false},
  };
  for (const auto& c : cases) {
    env_.backend.clear_requests();
    env_.backend.script("/transcribe", {Reply(200, c.body)});
    auto result = run(small_piece());
    EXPECT_EQ(result.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_TRUE(result->empty());
    } else {
      EXPECT_EQ(result.error().outer(), net::Response::kDecodeError) << c.body;
      EXPECT_GE(result.error().chain().size(), 2u);
    }
    EXPECT_EQ(sent(), 1u) << "a decoding error is not retried: " << c.body;
  }
  // No case waited, since none was retried.
  EXPECT_TRUE(sleeps_.waits().empty());
  // A segment without text names the missing field in the error text.
  env_.backend.script("/transcribe", {Reply(200, R"({"segments":[{"start":0,"end":1}]})")});
  EXPECT_NE(run(small_piece()).error().full().find("text"), std::string::npos);
}

// Waits double from 2000 ms, and there are at most three requests. A 401 ends at once, even after
// a retried 500. 299 counts as success and 300 is retried. An unknown status is written as
// "<unknown status code>".
TEST_F(TranscribePieceTest, RetriesAndTheirEnd) {
  struct Case {
    std::vector<Reply> replies;
    std::vector<long> waits;
    std::size_t requests;
    std::string error;  // empty: success
  } cases[] = {
      {{Reply(503, "busy 1", "text/plain"), Reply(503, "busy 2", "text/plain"),
        Reply(503, "busy 3", "text/plain")},
       {2000, 4000},
       3,
       "서버 503 Service Unavailable: busy 3"},
      {{Reply(500, "oops"), Reply(401, "no")}, {2000}, 2, kSignIn},
      {{Reply(401)}, {}, 1, kSignIn},
      {{Reply(299, "{}")}, {}, 1, ""},
      {{Reply(300, "move"), Reply(200, "{}")}, {2000}, 2, ""},
      {{Reply(418, ""), Reply(418, ""), Reply(418, "")},
       {2000, 4000},
       3,
       "서버 418 <unknown status code>: "},
  };
  for (const auto& c : cases) {
    // A fresh recorder per case, so each case's waits are compared on their own.
    test::NotedSleeps sleeps;
    env_.backend.clear_requests();
    env_.backend.script("/transcribe", c.replies);
    auto client = net::http_client();
    ASSERT_TRUE(client);
    auto result = transcribe_view(*client, "tok", "", small_piece(), sleeps.sleeper());
    EXPECT_EQ(sleeps.waits(), c.waits) << c.error;
    EXPECT_EQ(sent(), c.requests) << c.error;
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().full();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), c.error);
    }
  }
}

TEST_F(TranscribePieceTest, ConnectionFailuresAreRetriedAndPassedOn) {
  // The one scripted reply serves every attempt. Each time the connection closes before a reply.
  env_.backend.script("/transcribe", {Reply(200).with_drop(Reply::Drop::before_reply)});
  auto result = run(small_piece());
  ASSERT_FALSE(result);
  // A dropped connection is retried like a 5xx: three attempts with waits of 2000 and 4000 ms.
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(sleeps_.waits(), (std::vector<long>{2000, 4000}));
  EXPECT_FALSE(result.error().full().empty());
}

// With real sleeps the two waits last at least 2 s and 4 s, so the whole call takes at least 6 s.
TEST_F(TranscribePieceTest, RealWaitsBetweenAttempts) {
  env_.backend.script("/transcribe", {Reply(503, "busy", "text/plain")});
  std::vector<std::chrono::steady_clock::duration> slept;
  tasks::Sleeper timed = [&](std::chrono::milliseconds d) {
    auto before = std::chrono::steady_clock::now();
    tasks::real_sleeper()(d);
    slept.push_back(std::chrono::steady_clock::now() - before);
  };
  auto client = net::http_client();
  ASSERT_TRUE(client);
  auto before = std::chrono::steady_clock::now();
  auto result = transcribe_view(*client, "tok", "", small_piece(), timed);
  auto elapsed = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(result);
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_GE(slept[0], 2s);
  EXPECT_GE(slept[1], 4s);
  EXPECT_GE(elapsed, 6s);
}

// A run sends each piece from a task of its own and joins it.
TEST_F(TranscribePieceTest, ResultOfATaskArrivesThroughJoin) {
  env_.backend.script("/transcribe",
                      {Reply(200, R"({"segments":[{"start":0,"end":1,"text":"하나 둘"}]})")});
  auto client = net::http_client();
  ASSERT_TRUE(client);
  // The task holds its own client, piece and sleeper, and join hands back the Result it returned.
  auto task = tasks::spawn_joinable(
      [client = *client, piece = small_piece(10), sleep = sleeps_.sleeper()]() -> Result<Segments> {
        return transcribe_view(client, "tok", "", piece, sleep);
      });
  auto result = task.join();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  // A mic piece at 10 s: the label is "나" and 0–1 becomes 10–11.
  EXPECT_EQ((*result)[0], (TranscriptSegment{"나", "하나 둘", 10.0, 11.0}));
}

class GlossaryFetchTest : public ::testing::Test {
 protected:
  test::BackendEnv env_;
};

TEST_F(GlossaryFetchTest, TermsOnlyFromSuccessfulReplies) {
  // Commas and newlines split terms, a line starting with # is dropped and surrounding spaces are
  // trimmed, so the list is A, B, C.
  env_.backend.script("/glossary", {Reply(200, "A, B\n# 주석\n  C  ", "text/plain")});
  EXPECT_EQ(fetch_shared_glossary("tok").value(), (TermList{"A", "B", "C"}));
  auto seen = env_.backend.requests("/glossary");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("User-Agent"), "Talvenix/" TALVENIX_TEST_VERSION);

  // A status other than 200 gives an empty list rather than an error, whatever the body holds.
  for (int status : {401, 404, 500}) {
    env_.backend.script("/glossary", {Reply(status, "A, B", "text/plain")});
    EXPECT_TRUE(fetch_shared_glossary("tok").value().empty()) << status;
  }
  env_.backend.script("/glossary", {Reply(200, "", "text/plain")});
  EXPECT_TRUE(fetch_shared_glossary("").value().empty());
  // Sent even for an empty token (the server's parser trims the trailing space).
  EXPECT_EQ(env_.backend.requests("/glossary").back().header_count("Authorization"), 1u);
  EXPECT_EQ(env_.backend.requests("/glossary").back().header("Authorization"), "Bearer");
  // With the backend stopped, the fetch still succeeds with an empty list.
  env_.backend.stop();
  EXPECT_TRUE(fetch_shared_glossary("tok").value().empty());
}

class SummarizeTest : public ::testing::Test {
 protected:
  // Fixed transcript, token, title, date and glossary terms; only the previous minutes vary.
  Result<std::string> run(std::optional<Previous> previous = std::nullopt) {
    return summarize("[00:01] 나: 안녕", "tok", "주간 회의", "2026-11-10", {"가", "나"}, previous);
  }
  test::BackendEnv env_;
};

TEST_F(SummarizeTest, RequestBody) {
  env_.backend.script("/summarize", {Reply(200, R"({"markdown":"  # 회의록\n"})")});
  auto minutes = run(Previous{"- A", "2026-11-03"});
  ASSERT_TRUE(minutes) << minutes.error().full();
  EXPECT_EQ(*minutes, "  # 회의록\n");  // as received, untrimmed
  auto seen = env_.backend.requests("/summarize");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  // Keys come out in alphabetical order, with the glossary terms joined by newlines and the
  // previous minutes beside their date.
  EXPECT_EQ(
      seen[0].body,
      R"({"date":"2026-11-10","glossary":"가\n나","previous":"- A","previousDate":"2026-11-03",)"
      R"("title":"주간 회의","transcript":"[00:01] 나: 안녕"})");
}

// Blank markdown gives "요약 실패" unless the reply carries an error text. That text wins even on a
// 500 with usable markdown, and an empty one stays empty. Undecodable bodies give a decode error
// that names SummaryOut.
TEST_F(SummarizeTest, Failures) {
  struct Case {
    Reply reply;
    std::string error;  // the full text, or its beginning when it ends with "..."
  } cases[] = {
      {Reply(200, R"({"markdown":"   "})"), "요약 실패"},
      {Reply(200, R"({"markdown":" \n","error":"너무 짧음"})"), "너무 짧음"},
      {Reply(200, R"({"markdown":null,"error":""})"), ""},
      {Reply(500, R"({"markdown":"# 쓸 만한 회의록"})"), "요약 실패"},
      {Reply(500, R"({"markdown":"# 쓸 만한 회의록","error":"서버 오류"})"), "서버 오류"},
      {Reply(401, R"({"error":"만료"})"), "만료"},
      {Reply(500, "Internal error", "text/plain"), "요약 응답: error decoding response body: ..."},
      {Reply(200, R"({"markdown":"a","markdown":"b"})"),
       "요약 응답: error decoding response body: ..."},
      {Reply(200, ""), "요약 응답: error decoding response body: ..."},
  };
  for (const auto& c : cases) {
    env_.backend.script("/summarize", {c.reply});
    auto minutes = run();
    ASSERT_FALSE(minutes) << c.reply.body;
    std::string full = minutes.error().full();
    // Only the prefix is checked, since the rest of the text comes from the decoder.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(full.starts_with(c.error.substr(0, c.error.size() - 3))) << full;
      EXPECT_NE(full.find("SummaryOut"), std::string::npos) << full;
    } else {
      EXPECT_EQ(full, c.error) << c.reply.body;
    }
  }
  // A dropped connection gives the client's own error, without the summary prefix.
  env_.backend.script("/summarize", {Reply(200).with_drop(Reply::Drop::before_reply)});
  auto dropped = run();
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().full().starts_with("요약"));
  // Nine scripted cases plus the dropped one make ten requests, so a failed summary is never
  // retried.
  EXPECT_EQ(env_.backend.requests("/summarize").size(), 10u);  // one attempt each
}

}  // namespace
}  // namespace talvenix::processing
