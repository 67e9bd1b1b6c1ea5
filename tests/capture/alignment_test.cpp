// The two recordings share one time line: a sound that starts 8 s into the recording lies at
// 8 s in its file, and both files are as long as the recording, also when a source stalls.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pulse_test.hpp"

namespace talvenix::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_of(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The recorder as a process of its own, so that the test can stop it (SIGSTOP) as a busy or
// suspended machine does. Runs only when started by the test below; it waits until both
// sources deliver, says so with the file "ready", records for TALVENIX_RECORD_SECONDS more and
// writes the steady-clock moments (seconds) of start, started, stop and stopped to "times".
TEST(RecorderProcess, RecordsForTheGivenTime) {
  const char* folder = std::getenv("TALVENIX_RECORD_FOLDER");
  if (!folder) GTEST_SKIP() << "started by StoppedRecorderOrServer only";
  const double seconds = std::atof(std::getenv("TALVENIX_RECORD_SECONDS"));
  const std::filesystem::path dir(folder);
  const auto a = Clock::now();
  auto handle = capture::start_capture(
      dir, platform::pulse::make_host({.server = std::getenv("TALVENIX_RECORD_SERVER")}));
  ASSERT_TRUE(handle) << handle.error().full();
  const auto b = Clock::now();
  auto levels = handle->levels;
  ASSERT_TRUE(
      eventually([&] { return levels->written[0].load() > 0 && levels->written[1].load() > 0; }));
  std::ofstream(dir / "ready") << "ready\n";
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto c = Clock::now();
  const auto warnings = capture::stop_capture(std::move(*handle));
  const auto d = Clock::now();
  std::ofstream out(dir / "times");
  out.precision(17);
  out << seconds_of(a) << " " << seconds_of(b) << " " << seconds_of(c) << " " << seconds_of(d)
      << " " << warnings.size() << "\n";
}

struct StopCase {
  const char* name;
  bool server;  // the server is stopped, else the recorder
  double seconds;
};

TEST_F(PulseCapture, AStoppedRecorderOrServerAddsNothing) {
  const std::vector<StopCase> cases = {
      {"recorder stopped for 0.5 s", false, 0.5},
      {"recorder stopped for 1.5 s", false, 1.5},
      {"server stopped for 0.5 s", true, 0.5},
      {"server stopped for 1.5 s", true, 1.5},
  };
  // The microphone is a sink's monitor, as the system sound is: a remapped source would add a
  // block of its own (50 ms) to the microphone's way.
  serve({.microphone_is_monitor = true});
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  combine("speakers,mic_feed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    // Stop 0.3 s after both deliver; the tone 0.5 s after the end of the stop; then 1.2 s more.
    auto env = server().environment();
    env.push_back({"TALVENIX_RECORD_FOLDER", folder().string()});
    env.push_back({"TALVENIX_RECORD_SERVER", server().address()});
    env.push_back({"TALVENIX_RECORD_SECONDS", std::to_string(0.3 + c.seconds + 0.5 + 1.2)});
    auto recorder = start_program(
        {"/proc/self/exe", "--gtest_filter=RecorderProcess.RecordsForTheGivenTime"}, env);
    ASSERT_TRUE(recorder) << recorder.error().full();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("ready")); }));
    const auto ready = Clock::now();
    std::this_thread::sleep_until(ready + 300ms);
    const pid_t stopped = c.server ? server().pid() : recorder->pid();
    ::kill(stopped, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
    ::kill(stopped, SIGCONT);
    std::this_thread::sleep_for(500ms);
    const double tone_at = seconds_of(Clock::now());
    ASSERT_TRUE(
        run_program({"paplay", "-d", "both", sound("a4.wav").string()}, server().environment()));
    EXPECT_TRUE(recorder->wait());

    std::ifstream in(file("times"));
    double a = 0, b = 0, stop_at = 0, d = 0;
    std::size_t warnings = 0;
    in >> a >> b >> stop_at >> d >> warnings;
    ASSERT_GT(d, 0.0);
    // Nothing was lost, except on PipeWire, whose graph goes on without a stopped
    // pipewire-pulse: the time it was stopped is a gap, warned of when it is longer than 1 s.
    const bool lost = c.server && c.seconds > 1.0 && server().kind() == SoundServerKind::pipewire;
    EXPECT_LE(warnings, lost ? 2u : 0u);
    auto mic = read_final(file("mic.wav"));
    auto system = read_final(file("system.wav"));
    // Each recording runs from its stream's start inside start_capture to the stop.
    for (const auto* rec : {&mic, &system}) {
      EXPECT_GE(rec->seconds(), stop_at - b - 0.05);
      EXPECT_LE(rec->seconds(), d - a + 0.05);
    }
    const double in_mic = first_loud(mic, 3000);
    const double in_system = first_loud(system, 3000);
    EXPECT_GE(in_mic, tone_at - b - 0.05);
    // Each stream's lead-in is measured against a server that renders a null sink up to one
    // 50 ms block ahead of the clock, so the two may stand up to that far apart; PipeWire's graph
    // adds its own quantum on a loaded machine.
    EXPECT_NEAR(in_mic, in_system, server().kind() == SoundServerKind::pipewire ? 0.15 : 0.1);
    std::printf(
        "[measured] %s, %s: tone system - mic %+.3f s; mic %+.3f s, system %+.3f s "
        "against the wall clock (%.3f s from start_capture's return to the stop, which "
        "took %.3f s)\n",
        default_sound_server_kind() == SoundServerKind::pipewire ? "pipewire" : "pulseaudio",
        c.name, in_system - in_mic, mic.seconds() - (stop_at - b), system.seconds() - (stop_at - b),
        stop_at - b, b - a);
  }
}

struct TimerCase {
  const char* name;
  bool restart;  // the server is restarted in the middle
};

// A source driven by a timer hands its audio over in large blocks (module-sine-source: 2 s
// each), late by up to a block: the recording is still as long as the meeting, and the tone
// has no holes but where nothing was captured.
TEST_F(PulseCapture, ATimerDrivenMicrophoneIsAsLongAsTheRecording) {
  if (default_sound_server_kind() == SoundServerKind::pipewire)
    GTEST_SKIP() << "pipewire-pulse has no timer-driven source (module-sine-source)";
  const std::vector<TimerCase> cases = {
      {"a plain recording", false},
      {"the server restarted in the middle", true},
  };
  auto sine = [&] {
    ASSERT_TRUE(server().pactl({"load-module", "module-sine-source", "source_name=sine"}));
    ASSERT_TRUE(server().pactl({"set-default-source", "sine"}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.with_microphone = false});
    std::filesystem::remove_all(folder());
    sine();
    const auto before_start = Clock::now();
    auto handle = capture::start_capture(folder(), host());
    ASSERT_TRUE(handle) << handle.error().full();
    const auto t0 = Clock::now();
    auto levels = handle->levels;
    double gone_at = 0.0;
    double back_at = 0.0;
    if (c.restart) {
      std::this_thread::sleep_until(t0 + 3s);
      gone_at = since(t0);
      server().stop();
      std::this_thread::sleep_until(t0 + 4s);
      auto again = server().start_again();
      ASSERT_TRUE(again) << again.error().full();
      sine();
      EXPECT_TRUE(eventually([&] { return levels->recording(capture::Source::Mic); }, 6s));
      back_at = since(t0);
    }
    std::this_thread::sleep_until(t0 + 8s);
    const double elapsed = since(t0);
    const auto warnings = capture::stop_capture(std::move(*handle));
    const double whole = since(before_start);
    EXPECT_EQ(warnings.size(), c.restart ? 2u : 0u) << testing::PrintToString(warnings);

    auto mic = read_final(file("mic.wav"));
    auto system = read_final(file("system.wav"));
    for (const auto* rec : {&mic, &system}) {
      EXPECT_GE(rec->seconds(), elapsed - 0.05);
      EXPECT_LE(rec->seconds(), whole + 0.05);
    }
    // The tone runs on from its first block up to the last one handed over before the stop (at
    // most a block before it), but for the time the server was gone (and the block it held).
    const double tone_from = onset(mic, 1000.0);
    EXPECT_GE(tone_from, 0.0);
    EXPECT_LE(tone_from, 0.1);
    double holes = 0.0;
    for (double t = tone_from; t + 0.1 <= mic.seconds() - 2.1; t += 0.1) {
      if (c.restart && t + 0.1 > gone_at - 2.1 && t < back_at + 2.1) continue;
      if (rms(mic, t, t + 0.1) < 1000.0) holes += 0.1;
    }
    EXPECT_EQ(holes, 0.0);
    std::printf(
        "[measured] pulseaudio, timer-driven microphone, %s: mic %+.3f s, system %+.3f s against "
        "%.3f-%.3f s of wall time\n",
        c.name, mic.seconds() - elapsed, system.seconds() - elapsed, elapsed, whole);
    server_.reset();
  }
}

TEST_F(PulseCapture, BothRecordingsKeepTheSameTimeLine) {
  serve();
  ASSERT_TRUE(make_speech(sound("speech.wav"), "Two seconds at the end."));
  auto handle = capture::start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::seconds(8));
  auto playback = server().play_async(SoundServer::Target::speakers, sound("speech.wav"));
  ASSERT_TRUE(playback);
  std::this_thread::sleep_until(t0 + std::chrono::seconds(10));
  EXPECT_EQ(capture::stop_capture(std::move(*handle)), capture::Warnings{});
  playback->kill();

  auto mic = read_final(file("mic.wav"));
  auto system = read_final(file("system.wav"));
  EXPECT_NEAR(mic.seconds(), 10.0, 0.2);
  EXPECT_NEAR(system.seconds(), 10.0, 0.2);
  EXPECT_NEAR(mic.seconds(), system.seconds(), 0.2);
  EXPECT_LT(rms(system, 0.0, 7.9), 30.0);
  // A recording that lost its idle lead-in puts the speech 0.7 s to 2 s early. paplay itself
  // needs a moment to start and connect: about 40 ms on an idle machine, up to 0.6 s seen while
  // other suites ran beside this one. So late is looser than early.
  const double speech_at = onset(system, 1000.0);
  EXPECT_GE(speech_at, 7.8);
  EXPECT_LE(speech_at, 9.0);
}

TEST_F(PulseCapture, AStalledSourceIsFilledSoBothStayOnTheWallClock) {
  // One tone reaches both recordings at once through a combined sink, after each source's
  // device has been suspended for a while: a source that stopped delivering must not fall
  // behind the clock, or the tone lands earlier in its file than in the other. Each stall is an
  // interruption that the warnings name. On PulseAudio sound plays into both devices
  // throughout, as into a real device: an idle null sink starts to deliver to a new stream up to
  // 2 s late. (PipeWire then leaves the combined sink's tone out of the speakers.)
  serve();
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  std::vector<Playback> playing;
  if (server().kind() == SoundServerKind::pulseaudio) {
    playing.push_back(keep_playing(SoundServer::kSpeakers));
    playing.push_back(keep_playing(SoundServer::kMicFeed));
  }
  const auto before_start = Clock::now();
  auto handle = capture::start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  const auto t0 = Clock::now();
  ASSERT_TRUE(flowing(*handle->levels));
  const double first = since(t0) + 0.3;
  const std::vector<std::pair<const char*, double>> stalls = {{SoundServer::kSpeakers, first},
                                                              {SoundServer::kMicFeed, first + 0.6}};
  for (auto [sink, at] : stalls) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at));
    ASSERT_TRUE(server().pactl({"suspend-sink", sink, "1"}));
  }
  for (auto [sink, at] : stalls) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at + 1.6));
    ASSERT_TRUE(server().pactl({"suspend-sink", sink, "0"}));
  }
  // Loaded only now: PipeWire drops a combined sink's link to a device that was suspended.
  combine(std::string(SoundServer::kSpeakers) + "," + SoundServer::kMicFeed);
  std::this_thread::sleep_until(t0 + std::chrono::duration<double>(first + 2.8));
  ASSERT_TRUE(
      run_program({"paplay", "-d", "both", sound("a4.wav").string()}, server().environment()));
  std::this_thread::sleep_for(300ms);
  const double elapsed = since(t0);
  const auto warnings = capture::stop_capture(std::move(*handle));
  // The recordings start inside start_capture, which took a while on a loaded machine.
  const double whole = std::chrono::duration<double>(Clock::now() - before_start).count();

  // (PipeWire goes on delivering silence from a suspended device: no gap there.)
  if (server().kind() == SoundServerKind::pipewire)
    EXPECT_EQ(warnings, capture::Warnings{});
  else
    ASSERT_EQ(warnings.size(), 2u) << testing::PrintToString(warnings);
  const std::vector<std::string> labels = {"시스템 소리", "마이크"};  // in the order of time
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    auto gap = parse_gap(warnings[i]);
    ASSERT_TRUE(gap) << warnings[i];
    EXPECT_EQ(gap->label, labels[i]);
    EXPECT_NEAR(gap->start, stalls[i].second, 1.0) << warnings[i];
    // 1.6 s, less what a sink rendered ahead before it was suspended (a starved server catches
    // up at once).
    EXPECT_GE(gap->length, 1) << warnings[i];
    EXPECT_LE(gap->length, 2) << warnings[i];
  }
  auto mic = read_final(file("mic.wav"));
  auto system = read_final(file("system.wav"));
  for (const auto* rec : {&mic, &system}) {
    EXPECT_GE(rec->seconds(), elapsed - 0.2);
    EXPECT_LE(rec->seconds(), whole + 0.2);
  }
  const double in_mic = onset(mic, 1000.0);
  const double in_system = onset(system, 1000.0);
  ASSERT_GT(in_mic, first + 2.0);
  ASSERT_GT(in_system, first + 2.0);
  EXPECT_NEAR(in_mic, in_system, 0.2);
  std::printf(
      "[measured] %s, both devices suspended for 1.6 s: tone system - mic %+.3f s; mic "
      "%+.3f s, system %+.3f s against the wall clock\n",
      server().kind() == SoundServerKind::pipewire ? "pipewire" : "pulseaudio", in_system - in_mic,
      mic.seconds() - elapsed, system.seconds() - elapsed);
}

}  // namespace
}  // namespace talvenix::test
