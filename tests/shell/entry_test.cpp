// The command line, the start-up repair, the self-test's warning list, the status text and the
// application state's lock.
#include "shell/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "base/tasks.hpp"
#include "shell/core.hpp"
#include "shell/shell_env.hpp"
#include "shell/state.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"

namespace talvenix::shell {
namespace {

// Self-test mode only when the first argument is exactly "--selftest"; the next is the seconds,
// unsigned decimal with at most one leading plus and leading zeros allowed, falling back to 8 on a
// sign, space, suffix, exponent, empty text or a value past 2^64-1; the one after is the token,
// and any further argument is ignored.
TEST(CommandLineTest, ModeSecondsAndToken) {
  struct Case {
    std::vector<std::string> args;  // after the program's path
    bool self_test;
    std::uint64_t seconds;
    std::string token;
  };
  const Case cases[] = {
      {{}, false, 8, ""},
      {{"--SELFTEST"}, false, 8, ""},
      {{"--selftest=3"}, false, 8, ""},
      {{"x", "--selftest"}, false, 8, ""},
      {{"--selftest"}, true, 8, ""},
      {{"--selftest", "+5"}, true, 5, ""},
      {{"--selftest", "0"}, true, 0, ""},
      {{"--selftest", "007"}, true, 7, ""},
      {{"--selftest", "-5"}, true, 8, ""},
      {{"--selftest", ""}, true, 8, ""},
      {{"--selftest", "+"}, true, 8, ""},
      {{"--selftest", "++5"}, true, 8, ""},
      {{"--selftest", "5s"}, true, 8, ""},
      {{"--selftest", " 5"}, true, 8, ""},
      {{"--selftest", "1e3"}, true, 8, ""},
      {{"--selftest", "18446744073709551616"}, true, 8, ""},
      {{"--selftest", "18446744073709551615"}, true, 18446744073709551615ull, ""},
      {{"--selftest", "2", "abc"}, true, 2, "abc"},
      {{"--selftest", "x", "abc", "ignored"}, true, 8, "abc"},
  };
  for (const auto& c : cases) {
    // read_command_line expects the program's path first, as the real arguments carry it.
    std::vector<std::string> args = {"talvenix"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto line = read_command_line(args);
    std::string shown;
    for (auto& a : c.args)
      shown += "[" + a + "]";
    EXPECT_EQ(line.self_test, c.self_test) << shown;
    EXPECT_EQ(line.seconds, c.seconds) << shown;
    EXPECT_EQ(line.token, c.token) << shown;
  }
}

// Private home for each test, so repair works only on meetings written here.
class Repair : public test::ShellTest {};

// Only "recording" and "processing" records become "error" with the interrupted stage and message;
// title, time, seconds and warnings stay, and finished or failed records are left alone.
TEST_F(Repair, OnlyRecordingAndProcessingMeetingsAreMarkedInterrupted) {
  auto make = [](std::string id, std::string status, std::string stage, std::string error) {
    store::Meta meta{.id = id,
                     .title = id,
                     .started = "2026-03-05T09:30:00+09:00",
                     .seconds = 42,
                     .status = status,
                     .stage = stage,
                     .error = error,
                     .warnings = {"w1", "w2"}};
    store::write_meta(meta);
    return meta;
  };
  auto recording = make("a", "recording", "", "");
  auto processing = make("b", "processing", "받아쓰는 중", "");
  auto done = make("c", "done", "", "");
  auto failed = make("d", "error", "받아쓰기 실패", "서버 503: Service Unavailable");
  auto mtime = [](const std::string& id) {
    return std::filesystem::last_write_time(store::meeting_dir(id) / "meta.json");
  };
  auto done_time = mtime("c"), failed_time = mtime("d");
  auto done_text = test::slurp(store::meeting_dir("c") / "meta.json");
  auto failed_text = test::slurp(store::meeting_dir("d") / "meta.json");
  // The pause makes any rewrite show up as a later modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  repair_interrupted_meetings();

  for (auto meta : {recording, processing}) {
    meta.status = "error";
    meta.stage = "정리 안 됨";
    meta.error = "앱이 중간에 꺼졌습니다";
    EXPECT_EQ(store::read_meta(meta.id), meta) << meta.id;
  }
  // The others are not even written again.
  EXPECT_EQ(test::slurp(store::meeting_dir("c") / "meta.json"), done_text);
  EXPECT_EQ(test::slurp(store::meeting_dir("d") / "meta.json"), failed_text);
  EXPECT_EQ(mtime("c"), done_time);
  EXPECT_EQ(mtime("d"), failed_time);

  // A second start finds nothing more to repair.
  auto repaired_time = mtime("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  repair_interrupted_meetings();
  EXPECT_EQ(mtime("a"), repaired_time);
}

// Repair does not create a missing data root.
TEST_F(Repair, AMissingDataRootIsNothingToRepair) {
  repair_interrupted_meetings();
  EXPECT_FALSE(std::filesystem::exists(data_root()));
}

TEST(SelfTestWarnings, ListForm) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]"},
      {{"a", "b"}, R"(["a", "b"])"},
      {{"마이크 녹음 안 됨: 장치 없음"}, R"(["마이크 녹음 안 됨: 장치 없음"])"},
      {{"say \"hi\" \\ there"}, R"(["say \"hi\" \\ there"])"},
      {{"a\nb\rc\td"}, R"(["a\nb\rc\td"])"},
      {{std::string("nul\0esc\x1b del\x7f", 13)}, R"(["nul\u{0}esc\u{1b} del\u{7f}"])"},
  };
  for (const auto& [warnings, text] : cases)
    EXPECT_EQ(warnings_text(warnings), text);
}

// Each peak in the fewest digits that read back to the same float, always with a decimal point or
// exponent, and null when not finite; the loop checks that stof gives the same value back.
TEST(StatusText, PeaksInTheirShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {0.33333334f, "0.33333334"},
      {1.0f / 32768.0f, "3.0517578e-5"},
      {2.0f, "2.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (auto [peak, text] : cases) {
    EXPECT_EQ(peak_json(peak), text);
    if (std::isfinite(peak)) {
      EXPECT_EQ(std::stof(text), peak) << text;
    }
  }
  EXPECT_EQ(
      status_json({.recording = true,
                   .seconds = 59,
                   .mic = 0.25f,
                   .sys = std::nanf(""),
                   .mic_ok = true,
                   .sys_ok = false}),
      R"({"recording":true,"seconds":59,"mic":0.25,"sys":null,"mic_ok":true,"sys_ok":false})");
}

// A guard unwound by an exception poisons the lock: later lock calls give a falsy result, and
// lock_or_die ends the process with code 101.
TEST(AppStateLock, AHolderThatThrowsPoisonsTheLockForEveryLaterTaker) {
  AppState state;
  ASSERT_TRUE(state.lock());
  try {
    auto guard = state.lock();
    throw std::runtime_error("a holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.lock());
  EXPECT_FALSE(state.lock());
  // On the main thread that ends the program.
  EXPECT_EXIT(lock_or_die(state), ::testing::ExitedWithCode(101), "");
}

// The failures the task layer reported, for the tests below.
std::mutex reported_mutex;
std::vector<std::string> reported;
// Failure reporter for the task layer; the mutex guards the list, since reports come from task
// threads.
void keep_report(std::string_view what) {
  std::lock_guard lock(reported_mutex);
  reported.emplace_back(what);
}

// Throwing tasks end alone: the third still runs, both messages are reported, and a throw while
// holding the state lock poisons it as on the main thread.
TEST(TaskBoundary, AnExceptionEndsItsTaskOnlyAndIsReported) {
  tasks::set_failure_reporter(&keep_report);
  {
    std::lock_guard lock(reported_mutex);
    reported.clear();
  }
  test::RecordingHost host;
  auto app = make_app(host);
  AppState& state = app->core->state;
  // Two tasks that throw, one of them while it holds the state lock; one that ends well.
  std::atomic<bool> third_ran{false};
  app->core->task_group.spawn([] { throw std::runtime_error("처리 중 실패"); });
  app->core->task_group.spawn([&state] {
    auto guard = state.lock();
    throw std::logic_error("잠금 중 실패");
  });
  app->core->task_group.spawn([&third_ran] { third_ran = true; });
  // wait_for_tasks returns once every task is counted off, even one that threw.
  wait_for_tasks(*app);  // every task is counted off, however it ended
  EXPECT_TRUE(third_ran);
  // The boundary reports just after the task's count went off.
  auto two_reports = [] {
    std::lock_guard lock(reported_mutex);
    return reported.size() >= 2;
  };
  // Reports arrive just after the count goes off, so this polls for up to four seconds.
  for (int i = 0; i < 400 && !two_reports(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(reported_mutex);
    // Sorted, since the two tasks may fail in either order.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"잠금 중 실패", "처리 중 실패"}));
  }
  // The holder that failed poisoned the lock: a task meets that as its own end, the main thread
  // as a fatal stop.
  EXPECT_FALSE(state.lock());
  EXPECT_EXIT(lock_or_die(state), ::testing::ExitedWithCode(101), "");
  // Cleared so later tests do not report into this list.
  tasks::set_failure_reporter(nullptr);
}

}  // namespace
}  // namespace talvenix::shell
