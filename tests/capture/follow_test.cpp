// A recording follows its devices: the default output or input changes, a device goes away, the
// sound server goes and comes back. Each case plays one tone into both sources at once (a
// combined sink) after the change: it must be in both files, at the same time.
#include <cstdio>
#include <functional>
#include <thread>

#include "pulse_test.hpp"

namespace talvenix::test {
namespace {

using capture::Source;
using capture::start_capture;
using capture::stop_capture;
using capture::Warnings;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* server_name() {
  return default_sound_server_kind() == SoundServerKind::pipewire ? "pipewire" : "pulseaudio";
}

struct FollowCase {
  const char* name;
  std::function<void(PulseCapture&)> before;             // devices added before the recording
  std::function<void(PulseCapture&, Playback&)> change;  // what happens during it
  std::string tone_sinks;  // where the tone plays: one sink per source
  std::string playing;     // the new device's sink, sound playing into it from the start (if any)
  // A null sink made a moment before starts to deliver up to 2 s late, and a combined sink plays
  // into it that much late: there the tone only has to be in the new device's recording, and
  // that start may be a gap.
  bool aligned = true;
};

TEST_F(PulseCapture, EachSourceFollowsItsDefaultDevice) {
  auto load_sink = [](const char* name,
                      const char* channels) -> std::function<void(PulseCapture&)> {
    return [=](PulseCapture& t) {
      t.pactl({"load-module", "module-null-sink", std::string("sink_name=") + name,
               std::string("channels=") + channels});
    };
  };
  const std::vector<FollowCase> cases = {
      {"the default output switched to another sink", load_sink("headphones", "2"),
       [](PulseCapture& t, Playback&) {
         t.pactl({"set-default-sink", "headphones"});
       },
       "headphones,mic_feed", "headphones"},
      {"a new sink appears and becomes the default", nullptr,
       [&](PulseCapture& t, Playback& playing) {
         load_sink("headset", "2")(t);
         playing = t.keep_playing("headset");
         t.pactl({"set-default-sink", "headset"});
       },
       "headset,mic_feed", "", false},
      {"the default sink removed", load_sink("headphones", "2"),
       [](PulseCapture& t, Playback&) {
         const auto module = t.module_of(SoundServer::kSpeakers);
         ASSERT_FALSE(module.empty());
         t.pactl({"unload-module", module});
         t.pactl({"set-default-sink", "headphones"});
       },
       "headphones,mic_feed", "headphones"},
      {"the microphone removed and another made the default", load_sink("mic_feed2", "1"),
       [](PulseCapture& t, Playback&) {
         const auto module = t.module_of(SoundServer::kMicFeed);
         ASSERT_FALSE(module.empty());
         t.pactl({"unload-module", module});
         t.pactl({"set-default-source", "mic_feed2.monitor"});
       },
       "speakers,mic_feed2", "mic_feed2"},
  };
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The microphone is a sink's monitor, as the system sound is: a remapped source would add a
    // block of its own (50 ms) to the microphone's way.
    serve({.microphone_is_monitor = true});
    std::filesystem::remove_all(folder());
    if (c.before) c.before(*this);
    Playback playing;
    if (!c.playing.empty()) playing = keep_playing(c.playing);
    const auto before_start = Clock::now();
    auto handle = start_capture(folder(), host());
    ASSERT_TRUE(handle) << handle.error().full();
    const auto t0 = Clock::now();
    auto levels = handle->levels;
    ASSERT_TRUE(flowing(*levels));
    const auto change_at = Clock::now() + 300ms;
    std::this_thread::sleep_until(change_at);
    c.change(*this, playing);
    std::this_thread::sleep_until(change_at + 400ms);
    combine(c.tone_sinks);
    ASSERT_TRUE(
        run_program({"paplay", "-d", "both", sound("a4.wav").string()}, server().environment()));
    std::this_thread::sleep_for(c.aligned ? 300ms : 2000ms);
    EXPECT_TRUE(levels->recording(Source::Mic));
    EXPECT_TRUE(levels->recording(Source::System));
    const double elapsed = since(t0);
    const auto warnings = stop_capture(std::move(*handle));
    const double whole = since(before_start);
    if (c.aligned) {
      EXPECT_EQ(warnings, Warnings{});
    } else {
      EXPECT_LE(warnings.size(), 1u);
      for (const auto& w : warnings)
        EXPECT_TRUE(w.starts_with("시스템 소리 녹음 끊김: ")) << w;
    }

    auto mic = read_final(file("mic.wav"));
    auto system = read_final(file("system.wav"));
    const double changed = std::chrono::duration<double>(change_at - t0).count();
    const double in_mic = first_loud(mic, 3000);
    const double in_system = first_loud(system, 3000);
    EXPECT_GT(in_mic, changed);
    EXPECT_GT(in_system, changed);
    if (c.aligned) {
      // pipewire-pulse states the latency of a new stream less exactly: up to 0.12 s seen there.
      EXPECT_NEAR(in_mic, in_system, server().kind() == SoundServerKind::pipewire ? 0.15 : 0.1);
    }
    // The tone itself, not a click. (Its pitch is not checked: on PipeWire, once in a few runs,
    // about 10 ms of silence has been seen inside the tone while the graph changes.)
    EXPECT_GT(rms(mic, in_mic + 0.05, in_mic + 0.3), 5000.0);
    EXPECT_GT(rms(system, in_system + 0.05, in_system + 0.3), 5000.0);
    for (const auto* rec : {&mic, &system}) {
      EXPECT_GE(rec->seconds(), elapsed - 0.05);
      EXPECT_LE(rec->seconds(), whole + 0.05);
    }
    std::printf(
        "[measured] %s, %s: tone system - mic %+.3f s; mic %.3f s, system %.3f s for "
        "%.3f-%.3f s of wall time\n",
        server_name(), c.name, in_system - in_mic, mic.seconds(), system.seconds(), elapsed, whole);
    server_.reset();
  }
}

TEST_F(PulseCapture, ARestartedServerIsFoundAgainAndItsAbsenceIsSilence) {
  // The microphone is a sink's monitor, as the system sound is: a remapped source would add a
  // block of its own (50 ms) to the microphone's way.
  serve({.microphone_is_monitor = true});
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  const auto before_start = Clock::now();
  auto handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  const auto t0 = Clock::now();
  auto levels = handle->levels;
  ASSERT_TRUE(flowing(*levels));
  std::this_thread::sleep_until(t0 + 2s);
  testing::internal::CaptureStderr();
  const double gone_at = since(t0);
  server().stop();
  // While it is gone, neither source records, and status says so.
  EXPECT_TRUE(eventually([&] { return levels->lost[0].load() && levels->lost[1].load(); }, 2s));
  EXPECT_FALSE(levels->recording(Source::Mic));
  EXPECT_FALSE(levels->recording(Source::System));
  std::this_thread::sleep_until(t0 + 4s);
  auto again = server().start_again();
  ASSERT_TRUE(again) << again.error().full();
  auto playing = keep_playing(SoundServer::kSpeakers);
  auto speaking = keep_playing(SoundServer::kMicFeed);
  // Found again about a second after the server answers (on PipeWire a stream made while its
  // session manager still sets the devices up may take a second try).
  EXPECT_TRUE(eventually([&] { return levels->recording(Source::Mic); }, 6s));
  EXPECT_TRUE(eventually([&] { return levels->recording(Source::System); }, 6s));
  const double back_at = since(t0);
  combine("speakers,mic_feed");
  const double tone_at = since(t0);
  ASSERT_TRUE(
      run_program({"paplay", "-d", "both", sound("a4.wav").string()}, server().environment()));
  std::this_thread::sleep_for(300ms);
  const double elapsed = since(t0);
  auto warnings = stop_capture(std::move(*handle));
  const double whole = since(before_start);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[Mic] Connection terminated\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[System] Connection terminated\n"), std::string::npos) << errors;

  // One warning per source, each for the whole absence.
  ASSERT_EQ(warnings.size(), 2u) << testing::PrintToString(warnings);
  std::set<std::string> labels;
  for (const auto& w : warnings) {
    auto gap = parse_gap(w);
    ASSERT_TRUE(gap) << w;
    labels.insert(gap->label);
    EXPECT_EQ(gap->start, static_cast<int>(gone_at)) << w;
    EXPECT_GE(gap->length, 2) << w;
    // Until the server answers again, and then until its new sinks deliver (a null sink starts
    // up to 2 s late).
    EXPECT_LE(gap->length, static_cast<int>(back_at - gone_at + 2.5)) << w;
  }
  EXPECT_EQ(labels, (std::set<std::string>{"마이크", "시스템 소리"}));

  auto mic = read_final(file("mic.wav"));
  auto system = read_final(file("system.wav"));
  for (const auto* rec : {&mic, &system}) {
    EXPECT_GE(rec->seconds(), elapsed - 0.05);
    EXPECT_LE(rec->seconds(), whole + 0.05);
    EXPECT_LT(rms(*rec, gone_at + 0.1, 4.0), 30.0);  // the absence is silence
  }
  const double in_mic = first_loud(mic, 3000);
  const double in_system = first_loud(system, 3000);
  EXPECT_GE(in_mic, tone_at - 0.05);
  EXPECT_GE(in_system, tone_at - 0.05);
  // pipewire-pulse states the latency of new streams less exactly: up to 0.12 s seen there.
  EXPECT_NEAR(in_mic, in_system, server().kind() == SoundServerKind::pipewire ? 0.15 : 0.1);
  std::printf(
      "[measured] %s, server restarted: tone system - mic %+.3f s, %.3f s after it "
      "was played; mic %.3f s, system %.3f s for %.3f-%.3f s of wall time\n",
      server_name(), in_system - in_mic, in_mic - tone_at, mic.seconds(), system.seconds(), elapsed,
      whole);
}

}  // namespace
}  // namespace talvenix::test
