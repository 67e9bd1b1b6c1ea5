// Whole processing runs on meeting folders under a private home, against a backend on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "backend_env.hpp"
#include "base/base64.hpp"
#include "meeting_fixture.hpp"
#include "piece_backend.hpp"
#include "piece_images.hpp"
#include "processing/pieces.hpp"
#include "processing/processing.hpp"
#include "recording_sink.hpp"
#include "store/meta.hpp"
#include "support/temp_home.hpp"
#include "wav_fixture.hpp"

namespace talvenix::processing {
namespace {

using talvenix::test::Reply;
using namespace std::chrono_literals;

// Meeting id used as the folder name under the data root; it holds spaces and non-ASCII text, so
// events and paths must carry it unchanged.
constexpr const char* kId = "2026-11-10 0930 주간 회의";
// Expected tail of a piece error when the backend answers 401, as the error texts below show.
constexpr const char* kSignIn = "브레비노스탈 구글 계정으로 다시 로그인";

// Builds a transcribe reply body holding one segment; the default start of 1.0 s is shown in the
// transcript as [00:01].
std::string seg_reply(const std::string& text, double start = 1.0, double end = 2.0) {
  nlohmann::json j;
  j["segments"] = nlohmann::json::array({{{"start", start}, {"end", end}, {"text", text}}});
  return j.dump();
}

// No real waits between attempts; captures nothing, so tasks let go may outlive the test.
void no_wait(std::chrono::milliseconds) {}

// Fixture: each test gets its own home, with settings holding the token "tok" and an empty local
// glossary, and a sink that records every emitted event for the helpers below to filter.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.write_settings("tok", ""); }

  // Writes a record in status processing with 42 seconds and one warning, so tests can check that
  // a run keeps fields it has no reason to change; error seeds an old error that a successful run
  // must clear.
  store::Meta add_meeting(const std::string& title = "주간 회의", const std::string& error = "") {
    auto m = test::meta(kId, title, "2026-11-10T09:30:00+09:00", "processing");
    m.seconds = 42;
    m.warnings = {"경고 하나"};
    m.error = error;
    store::write_meta(m);
    return m;
  }
  std::filesystem::path folder() const { return home_.meeting(kId); }
  // Processes by id, so the record is read back from meta.json; no_wait removes the delays between
  // retries.
  void run() { process_meeting(sink_, kId, no_wait); }
  // Dereferences without a check, so call it only after a record for kId has been written.
  store::Meta record() const { return *store::read_meta(kId); }

  // (status, stage, error) of every "meeting" event.
  std::vector<std::vector<std::string>> stages() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : sink_.named("meeting")) {
      auto j = e.json();
      // Each meeting event must carry all three keys as strings, empty ones included; a null value
      // would throw on conversion to std::string.
      out.push_back({j["status"], j["stage"], j["error"]});
    }
    return out;
  }
  // Raw progress payloads, compared as exact text, so the key order done, id, total matters.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.named("progress"))
      out.push_back(e.payload);
    return out;
  }

  // Built before the sink and destroyed after it; its destructor removes the whole temporary tree.
  test::TempHome home_;
  test::RecordingSink sink_;
};

// Adds a scripted backend whose /summarize answers by default with a one-heading minutes text;
// tests script /transcribe and /glossary themselves.
class BackendRunTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    env_.backend.script("/summarize", {Reply(200, R"({"markdown":"# 회의록"})")});
  }
  test::BackendEnv env_;
};

// With neither mic.wav nor system.wav there are no pieces, yet the run still fetches the glossary
// and reports 0 of 0 before it ends in error.
TEST_F(BackendRunTest, NeitherRecording) {
  add_meeting();
  run();
  auto events = sink_.events();
  // Three events: the processing meeting event, one progress event and the error meeting event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "meeting");
  EXPECT_EQ(events[1].name, "progress");
  EXPECT_EQ(events[1].payload, std::string(R"({"done":0,"id":")") + kId + R"(","total":0})");
  EXPECT_EQ(stages(), (std::vector<std::vector<std::string>>{
                          {"processing", "받아쓰는 중", ""},
                          {"error", "받아쓰기 실패", "들린 말이 없습니다"}}));
  // The glossary is fetched once even though nothing is then transcribed.
  EXPECT_EQ(env_.backend.requests("/glossary").size(), 1u);
  EXPECT_TRUE(env_.backend.requests("/transcribe").empty());
  EXPECT_TRUE(env_.backend.requests("/summarize").empty());
  EXPECT_FALSE(std::filesystem::exists(folder() / kTranscriptFile));
  auto final_record = record();
  EXPECT_EQ(final_record.status, "error");
  // An error ending leaves the record's seconds and warnings as they were.
  EXPECT_EQ(final_record.seconds, 42u);
  EXPECT_EQ(final_record.warnings, std::vector<std::string>{"경고 하나"});
}

TEST_F(BackendRunTest, MicOnlyRunEndsDoneWithFilesAndClearedError) {
  // The local terms are "로컬" and "예산"; the shared list also has "예산", so the merge must keep it
  // only once.
  home_.write_settings("tok", "로컬, 예산");
  env_.backend.script("/glossary", {Reply(200, "공유\n예산", "text/plain")});
  env_.backend.script("/transcribe", {Reply(200, seg_reply("안녕하세요 여러분", 1.0, 2.5))});
  env_.backend.script("/summarize",
                      {Reply(200, R"({"markdown":"# 다른 제목\n## 할 일\n- 없음"})")});
  // An earlier finished meeting of the same title leaves its to-dos.
  auto earlier = test::meta("2026-11-03 0930 주간 회의", "주간 회의", "2026-11-03T09:30:00+09:00");
  // An earlier finished meeting with the same title, whose minutes supply the previous to-dos.
  store::write_meta(earlier);
  // The to-do lines are sent as previous with the heading dropped and no final line feed.
  test::write_text(home_.meeting(earlier.id) / kMinutesFile,
                   "## 할 일\n- [ ] 포스터\n- [ ] 견적\n");
  // Seeds an old error that the done run must clear.
  add_meeting("주간 회의", "지난번 오류");
  // 3 × 16,000 samples is 3 s, which makes a single piece, so the total is 1.
  test::write_wav(folder() / "mic.wav", test::tone(16'000 * 3));
  run();

  EXPECT_EQ(stages(), (std::vector<std::vector<std::string>>{{"processing", "받아쓰는 중", ""},
                                                             {"processing", "회의록 정리 중", ""},
                                                             {"done", "", ""}}));
  std::string id = kId;
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"done":0,"id":")" + id + R"(","total":1})",
                                                  R"({"done":1,"id":")" + id + R"(","total":1})"}));
  // The 1.0 s start becomes [00:01]; microphone lines carry the speaker 나, and the file ends
  // without a line feed.
  EXPECT_EQ(test::read_text(folder() / kTranscriptFile), "[00:01] 나: 안녕하세요 여러분");
  EXPECT_EQ(test::read_text(folder() / kMinutesFile), "# 다른 제목\n## 할 일\n- 없음");
  auto final_record = record();
  EXPECT_EQ(final_record.status, "done");
  EXPECT_EQ(final_record.error, "");
  EXPECT_EQ(final_record.title, "주간 회의");  // a titled meeting keeps its title
  EXPECT_EQ(final_record.started, "2026-11-10T09:30:00+09:00");

  auto transcribe = env_.backend.requests("/transcribe");
  ASSERT_EQ(transcribe.size(), 1u);
  // Terms: new local terms in front (last first), then the shared list.
  EXPECT_EQ(transcribe[0].params.find("prompt")->second, "로컬, 공유, 예산");
  auto summarize = env_.backend.requests("/summarize");
  ASSERT_EQ(summarize.size(), 1u);
  // Compared as exact text: keys are sorted, glossary terms are joined by line feeds, and
  // previousDate comes from the earlier meeting.
  EXPECT_EQ(
      summarize[0].body,
      R"({"date":"2026-11-10","glossary":"로컬\n공유\n예산","previous":"- [ ] 포스터\n- [ ] 견적",)"
      R"("previousDate":"2026-11-03","title":"주간 회의","transcript":"[00:01] 나: 안녕하세요 여러분"})");
  // Every request, the glossary fetch included, carries the token from settings.
  for (const auto& r : env_.backend.requests())
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
}

TEST_F(BackendRunTest, BothSourcesMergeInTimeOrder) {
  // The two replies are handed out in the order the requests arrive, so which piece gets which
  // text is only known after the run.
  env_.backend.script("/transcribe", {Reply(200, seg_reply("마이크 쪽 말", 5.0, 6.0)),
                                      Reply(200, seg_reply("상대편 말", 1.0, 2.0))});
  add_meeting();
  // The tones' second arguments differ, so the two piece bodies differ and can be told apart.
  test::write_wav(folder() / "mic.wav", test::tone(16'000, 500));
  test::write_wav(folder() / "system.wav", test::tone(16'000, 700));
  run();
  auto transcribe = env_.backend.requests("/transcribe");
  ASSERT_EQ(transcribe.size(), 2u);
  // The microphone's piece goes first; only one chunk, so both are in flight together and the
  // replies are matched to pieces by their bodies.
  auto mic_body = base64_encode(test::piece_images(folder(), Source::Mic).at(0).wav);
  // If the first request carried the microphone piece, that piece received the first scripted
  // reply.
  bool mic_first = transcribe[0].body == mic_body;
  std::string mic_text = mic_first ? "마이크 쪽 말" : "상대편 말";
  std::string sys_text = mic_first ? "상대편 말" : "마이크 쪽 말";
  double mic_start = mic_first ? 5.0 : 1.0;
  // Whichever source got the 1.0 s segment comes first, and each line uses its source's speaker
  // label.
  std::string expected = mic_start < 2.0
                             ? "[00:01] 나: " + mic_text + "\n[00:05] 상대: " + sys_text
                             : "[00:01] 상대: " + sys_text + "\n[00:05] 나: " + mic_text;
  EXPECT_EQ(test::read_text(folder() / kTranscriptFile), expected);
  EXPECT_EQ(record().status, "done");
}

TEST_F(BackendRunTest, SixPiecesInTwoChunks) {
  std::vector<Reply> replies;
  for (int i = 1; i <= 6; ++i)
    replies.push_back(Reply(200, seg_reply("말 " + std::to_string(i))));
  env_.backend.script("/transcribe", replies);
  add_meeting();
  // Microphone: 120 s, 120 s, 120 s and 1 s; system sound: 120 s and 1 s.
  test::write_wav(folder() / "mic.wav", test::tone(3 * kPieceSamples + 16'000));
  test::write_wav(folder() / "system.wav", test::tone(kPieceSamples + 16'000));
  std::vector<std::size_t> sent_at_progress;
  // Notes how many transcribe requests had been sent when each progress event was emitted.
  sink_.on_emit = [&](const test::Event& e) {
    if (e.name == "progress")
      sent_at_progress.push_back(env_.backend.requests("/transcribe").size());
  };
  run();
  std::vector<std::string> expected;
  // Progress runs from 0 of 6 to 6 of 6: the initial report plus one per collected piece.
  for (int done = 0; done <= 6; ++done)
    expected.push_back(fmt::format(R"({{"done":{},"id":"{}","total":6}})", done, kId));
  EXPECT_EQ(progress(), expected);
  // Seven progress events; index 4 is the event for done 4.
  ASSERT_EQ(sent_at_progress.size(), 7u);
  // When the fourth piece is collected, the second chunk has not been sent yet.
  EXPECT_EQ(sent_at_progress[4], 4u);
  EXPECT_EQ(env_.backend.requests("/transcribe").size(), 6u);
  EXPECT_EQ(record().status, "done");
  auto lines = test::read_text(folder() / kTranscriptFile);
  // Each text such as "말 1" forms one bigram, 말1, which differs from the others, so no system line
  // counts as an echo and all six lines remain: five line feeds.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);
}

TEST_F(RunTest, PieceTwoFailsWhileThreeAndFourSucceed) {
  add_meeting();
  std::vector<std::int16_t> mic;
  // Four full windows, each at its own level, so every piece body is unique.
  for (int w = 0; w < 4; ++w)
    mic = test::concat(mic, test::tone(kPieceSamples, static_cast<std::int16_t>(1000 + w)));
  test::write_wav(folder() / "mic.wav", mic);
  test::write_wav(folder() / "system.wav", test::tone(2 * kPieceSamples, 2000));
  std::vector<std::string> bodies;
  // Bodies in piece order: microphone pieces 1 to 4, then system pieces 5 and 6.
  for (Source s : {Source::Mic, Source::System})
    for (const auto& p : test::piece_images(folder(), s))
      bodies.push_back(base64_encode(p.wav));
  ASSERT_EQ(bodies.size(), 6u);
  test::PieceBackend backend([&bodies](const std::string& body) -> test::PieceBackend::Answer {
    // Only the second piece is refused with 401.
    if (body == bodies[1]) return {401, "{}"};
    return {200, seg_reply("괜찮은 말")};
  });
  run();
  std::string id = kId;
  // Piece 1 is collected, then piece 2's failure ends the run, so no later progress is reported.
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"done":0,"id":")" + id + R"(","total":6})",
                                                  R"({"done":1,"id":")" + id + R"(","total":6})"}));
  auto final_record = record();
  EXPECT_EQ(final_record.status, "error");
  EXPECT_EQ(final_record.stage, "받아쓰기 실패");
  // The failed piece is named by its start: 120 s formats as 02:00.
  EXPECT_EQ(final_record.error, std::string("02:00 조각 받아쓰기: ") + kSignIn);
  EXPECT_FALSE(std::filesystem::exists(folder() / kTranscriptFile));
  // Pieces 3 and 4 run on unheard; 5 and 6 are never sent.
  ASSERT_TRUE(backend.wait_for(4, 60s));
  // Gives any further send time to arrive before counting, so a fifth body would show up.
  std::this_thread::sleep_for(200ms);
  auto seen = backend.bodies();
  EXPECT_EQ(seen.size(), 4u);
  for (const auto& b : seen) {
    EXPECT_NE(b, bodies[4]);
    EXPECT_NE(b, bodies[5]);
  }
}

TEST_F(BackendRunTest, LatePieceIsNamedWithHours) {
  // A sparse recording: 31 silent windows, then a loud one starting at 3,720 s.
  auto path = home_.root() / "late" / "mic.wav";
  // 31 silent windows that are not written byte by byte; a seek leaves them as a gap read back as
  // zeros.
  std::uint64_t silent = 31 * kPieceSamples;
  auto loud = test::tone(16'000);
  // A header announcing the full data size in bytes, 2 per sample, with no samples of its own.
  std::string header =
      test::wav_bytes({}, test::announcing(static_cast<std::uint32_t>(2 * (silent + loud.size()))));
  {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << header;
    // Skips past the silent samples to where the loud second begins.
    out.seekp(static_cast<std::streamoff>(header.size() + 2 * silent));
    out.write(reinterpret_cast<const char*>(loud.data()),
              static_cast<std::streamsize>(2 * loud.size()));
  }
  // The single piece sent is refused.
  env_.backend.script("/transcribe", {Reply(401)});
  std::vector<std::uint64_t> reports;
  // Called directly with an empty term list; each progress call appends its done count.
  auto result = transcribe_folder(
      path.parent_path(), "tok", {},
      [&](std::uint64_t done, std::uint64_t) { reports.push_back(done); }, no_wait);
  ASSERT_FALSE(result);
  // 31 × 120 s = 3,720 s, which takes the hours form 1:02:00.
  EXPECT_EQ(result.error().full(), std::string("1:02:00 조각 받아쓰기: ") + kSignIn);
  // Only the initial report of 0 is made before the one piece fails.
  EXPECT_EQ(reports, std::vector<std::uint64_t>{0});
}

TEST_F(BackendRunTest, RetriedPieceErrorKeepsItsWholeChain) {
  // The one scripted 503 answers each of the three attempts.
  env_.backend.script("/transcribe", {Reply(503, "busy", "text/plain")});
  add_meeting();
  test::write_wav(folder() / "mic.wav", test::tone(16'000));
  run();
  // The error keeps the piece time, the step, and the server's status line and body.
  EXPECT_EQ(record().error, "00:00 조각 받아쓰기: 서버 503 Service Unavailable: busy");
  EXPECT_EQ(env_.backend.requests("/transcribe").size(), 3u);
}

TEST_F(BackendRunTest, EverySegmentFilteredMeansNothingHeard) {
  // This text alone is dropped by the phrase filter, leaving no segment.
  env_.backend.script("/transcribe", {Reply(200, seg_reply("감사합니다."))});
  add_meeting();
  test::write_wav(folder() / "mic.wav", test::tone(16'000));
  run();
  EXPECT_EQ(record().error, "들린 말이 없습니다");
  EXPECT_TRUE(env_.backend.requests("/summarize").empty());
}

TEST_F(BackendRunTest, UntitledMeetingTakesTheMinutesHeading) {
  env_.backend.script("/transcribe", {Reply(200, seg_reply("안녕하세요"))});
  env_.backend.script("/summarize",
                      {Reply(200, R"({"markdown":"## 요약\n# 겨울 캠프: 준비\n본문"})")});
  add_meeting("");
  test::write_wav(folder() / "mic.wav", test::tone(16'000));
  run();
  auto final_record = record();
  EXPECT_EQ(final_record.title, "겨울 캠프 준비");
  // The id stays as it was; only the title changes.
  EXPECT_EQ(final_record.id, kId);
  EXPECT_EQ(final_record.status, "done");
  // The final meeting event already carries the new title.
  EXPECT_EQ(sink_.named("meeting").back().json()["title"], "겨울 캠프 준비");
  // An untitled meeting sends an empty title and no previous to-dos.
  auto body = nlohmann::json::parse(env_.backend.requests("/summarize").at(0).body);
  EXPECT_EQ(body["title"], "");
  EXPECT_TRUE(body["previous"].is_null());
}

TEST_F(BackendRunTest, TranscriptReplacedEvenWhenMinutesFail) {
  env_.backend.script("/transcribe", {Reply(200, seg_reply("새 받아쓰기"))});
  // A 500 status fails the summary even with a usable body.
  env_.backend.script("/summarize", {Reply(500, R"({"markdown":"# 쓸 만함"})")});
  add_meeting();
  test::write_text(folder() / kTranscriptFile, "예전 받아쓰기");
  test::write_wav(folder() / "mic.wav", test::tone(16'000));
  run();
  // The transcript is replaced before the summary step, so it stays when the summary fails.
  EXPECT_EQ(test::read_text(folder() / kTranscriptFile), "[00:01] 나: 새 받아쓰기");
  EXPECT_FALSE(std::filesystem::exists(folder() / kMinutesFile));
  EXPECT_EQ(stages().back(), (std::vector<std::string>{"error", "회의록 정리 실패", "요약 실패"}));
}

TEST_F(BackendRunTest, IdWithoutRecordOnlyFetchesTheGlossary) {
  // An id with no record, and one that climbs out of the data root, both emit nothing; only the
  // glossary fetch happens for each.
  process_meeting(sink_, "없는 회의", no_wait);
  process_meeting(sink_, "../escape", no_wait);
  EXPECT_TRUE(sink_.events().empty());
  auto all = env_.backend.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/glossary");
  EXPECT_EQ(all[1].path, "/glossary");
  // No folder is created for an unknown id.
  EXPECT_FALSE(std::filesystem::exists(home_.meeting("없는 회의")));
}

TEST_F(BackendRunTest, FailedFileWritesEndTheRunAsErrors) {
  env_.backend.script("/transcribe", {Reply(200, seg_reply("안녕하세요"))});
  env_.backend.script("/summarize", {Reply(200, R"({"markdown":"# 회의록"})")});
  struct Case {
    const char* blocked;
    const char* stage;
    std::size_t summaries;
  } cases[] = {{kTranscriptFile, "받아쓰기 실패", 0}, {kMinutesFile, "회의록 정리 실패", 1}};
  for (const auto& c : cases) {
    // Each case starts from an empty folder and cleared requests, so the counts are per case.
    std::filesystem::remove_all(folder());
    env_.backend.clear_requests();
    add_meeting();
    test::write_wav(folder() / "mic.wav", test::tone(16'000));
    // A folder in the file's place: the replacement cannot land.
    std::filesystem::create_directories(folder() / c.blocked / "inside");
    run();
    auto final_record = record();
    EXPECT_EQ(final_record.status, "error") << c.blocked;
    EXPECT_EQ(final_record.stage, c.stage);
    // The error text names the blocked path and says it is a folder.
    EXPECT_NE(final_record.error.find((folder() / c.blocked).string() + " is a folder"),
              std::string::npos)
        << final_record.error;
    EXPECT_EQ(env_.backend.requests("/summarize").size(), c.summaries);
    // The run leaves the blocking folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(folder() / c.blocked));
  }
}

// After a stop the run gets the record as the program holds it: a meta.json that could not be
// written (a full disk) neither stops the run nor puts an older record into its events.
TEST_F(BackendRunTest, TheHeldRecordIsUsedWhateverMetaJsonHolds) {
  env_.backend.script("/transcribe", {Reply(200, seg_reply("안녕하세요"))});
  auto stale = add_meeting();  // as written at the start: no seconds, no warnings
  stale.status = "recording";
  stale.seconds = 0;
  stale.warnings.clear();
  // meta.json now holds the stale version.
  store::write_meta(stale);
  test::write_wav(folder() / "mic.wav", test::tone(16'000));
  // The record as held in memory; every event must show these values.
  store::Meta held = stale;
  held.status = "processing";
  held.seconds = 61;
  held.warnings = {"파일 쓰기: No space left on device (os error 28)"};
  // meta.json cannot be replaced from here on.
  std::filesystem::remove(folder() / "meta.json");
  std::filesystem::create_directories(folder() / "meta.json" / "inside");
  // The run is given the held record itself, not an id.
  process_meeting(sink_, held, no_wait);

  EXPECT_EQ(stages(), (std::vector<std::vector<std::string>>{{"processing", "받아쓰는 중", ""},
                                                             {"processing", "회의록 정리 중", ""},
                                                             {"done", "", ""}}));
  for (const auto& e : sink_.named("meeting")) {
    auto j = e.json();
    EXPECT_EQ(j["seconds"], 61) << e.payload;
    EXPECT_EQ(j["warnings"], nlohmann::json::array({held.warnings[0]})) << e.payload;
    EXPECT_EQ(j["id"], kId);
  }
  // The transcript is still written while meta.json is a folder.
  EXPECT_EQ(test::read_text(folder() / kTranscriptFile), "[00:01] 나: 안녕하세요");
}

// Fixture for the self-test: a private home, a scripted backend and a separate temporary folder
// for the recordings.
class SelfTestRun : public ::testing::Test {
 protected:
  test::TempHome home_;
  test::BackendEnv env_;
  test::TempDir tmp_{"talvenix-selftest"};
  // Refers into tmp_, which is declared first and so already exists when this is bound.
  const std::filesystem::path& folder_ = tmp_.path();
};

TEST_F(SelfTestRun, PrintsCountsTranscriptAndMinutesWithFixedInputs) {
  env_.backend.script("/glossary", {Reply(200, "공유 용어", "text/plain")});
  std::vector<Reply> replies;
  for (int i = 1; i <= 3; ++i)
    replies.push_back(Reply(200, seg_reply("말 " + std::to_string(i), i, i + 1)));
  env_.backend.script("/transcribe", replies);
  env_.backend.script("/summarize", {Reply(200, R"({"markdown":"# 시험 회의록"})")});
  // Two microphone pieces plus one system piece make a total of 3.
  test::write_wav(folder_ / "mic.wav", test::tone(2 * kPieceSamples));
  test::write_wav(folder_ / "system.wav", test::tone(16'000));
  std::ostringstream out;
  auto ok = self_test("tok", folder_, out, no_wait);
  ASSERT_TRUE(ok) << ok.error().full();
  std::string printed = out.str();
  EXPECT_TRUE(printed.starts_with("조각 0/3\n조각 1/3\n조각 2/3\n조각 3/3\n")) << printed;
  EXPECT_TRUE(printed.ends_with("\n# 시험 회의록\n")) << printed;
  // 4 progress lines, 3 transcript lines and 1 minutes line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 4 + 3 + 1);
  auto summarize = env_.backend.requests("/summarize");
  ASSERT_EQ(summarize.size(), 1u);
  auto body = nlohmann::json::parse(summarize[0].body);
  // Title, date and previous to-dos are fixed inputs of the self-test, not taken from the folder.
  EXPECT_EQ(body["title"], "시험");
  EXPECT_EQ(body["date"], "2026-11-10");
  EXPECT_EQ(body["previous"],
            "- [ ] 겨울 캠프 포스터 시안 — 나 · 수요일\n- [ ] 인쇄소 견적 세 곳 비교");
  // Measured in UTF-8 bytes, which is more than the number of characters.
  EXPECT_EQ(std::string(body["previous"]).size(), 95u);
  EXPECT_EQ(body["previousDate"], "2026-11-03");
  EXPECT_EQ(body["glossary"], "공유 용어");
  EXPECT_EQ(env_.backend.requests("/transcribe").at(0).params.find("prompt")->second, "공유 용어");
  // Nothing is kept: no record under the data root, no file in the folder.
  EXPECT_FALSE(std::filesystem::exists(home_.data_root()));
  // Only the two WAV files remain in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 2);
}

TEST_F(SelfTestRun, SilentRecordingPrintsAnEmptyTranscript) {
  // All-zero samples: no piece is sent.
  test::write_wav(folder_ / "mic.wav", std::vector<std::int16_t>(16'000, 0));
  std::ostringstream out;
  ASSERT_TRUE(self_test("", folder_, out, no_wait));
  // Progress 0/0, then an empty transcript line.
  EXPECT_EQ(out.str(), "조각 0/0\n\n");
  auto all = env_.backend.requests();
  // Only the glossary is fetched, here with an empty token.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/glossary");
}

TEST_F(SelfTestRun, FailuresAreFatalReports) {
  test::write_wav(folder_ / "mic.wav", test::tone(16'000));
  env_.backend.script("/transcribe", {Reply(401)});
  std::ostringstream out;
  auto refused = self_test("", folder_, out, no_wait);
  ASSERT_FALSE(refused);
  // The step name is put in front of the piece error.
  EXPECT_EQ(refused.error().full(), std::string("받아쓰기: 00:00 조각 받아쓰기: ") + kSignIn);
  // After the initial progress line nothing more is printed once a piece fails.
  EXPECT_EQ(out.str(), "조각 0/1\n");

  env_.backend.script("/transcribe", {Reply(200, seg_reply("안녕하세요"))});
  // Minutes that are only white space count as a failed summary.
  env_.backend.script("/summarize", {Reply(200, R"({"markdown":" "})")});
  std::ostringstream again;
  auto no_minutes = self_test("tok", folder_, again, no_wait);
  ASSERT_FALSE(no_minutes);
  EXPECT_EQ(no_minutes.error().full(), "요약: 요약 실패");
  // The transcript is printed before the summary fails.
  EXPECT_EQ(again.str(), "조각 0/1\n조각 1/1\n[00:01] 나: 안녕하세요\n");
}

}  // namespace
}  // namespace talvenix::processing
