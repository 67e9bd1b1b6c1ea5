// A recording follows its devices: the default output or input changes, a device goes away, the
// sound server goes and comes back. Each case plays one tone into both sources at once (a
// combined sink) after the change: it must be in both files, at the same time.
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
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

// Both files within this of each other for a sound both sources hear, and each within this of
// the recording's length on the wall clock.
constexpr double kOneClock = 0.05;
// On pipewire-pulse the test's combined sink ("both") plays into its two sinks up to about half
// a quantum apart on a loaded machine: that skew is the setup's, and the tone's offset allows it.
constexpr double kCombinedSinkSkew = 0.025;

struct FollowCase {
  const char* name;
  std::function<void(PulseCapture&)> before;             // devices added before the recording
  std::function<void(PulseCapture&, Playback&)> change;  // what happens during it
  std::string tone_sinks;            // where the tone plays: one sink per source
  std::vector<std::string> playing;  // sinks with sound playing into them from the start
  // A null sink made a moment before starts to deliver up to 2 s late, and a combined sink plays
  // into it that much late: there the tone only has to be in the new device's recording, and
  // that start may be a gap.
  bool aligned = true;
  // The microphone is a source of its own ("mic", remapped from mic_feed's monitor), not a
  // monitor: a monitor that was not the microphone at the start never becomes one.
  bool own_microphone = false;
};

void load_sink(PulseCapture& t, const char* name, const char* channels) {
  t.pactl({"load-module", "module-null-sink", std::string("sink_name=") + name,
           std::string("channels=") + channels});
}
void load_microphone(PulseCapture& t, const char* name, const char* feed) {
  t.pactl({"load-module", "module-remap-source", std::string("source_name=") + name,
           std::string("master=") + feed + ".monitor"});
}
void unload(PulseCapture& t, const char* name) {
  const auto module = t.module_of(name);
  ASSERT_FALSE(module.empty()) << name;
  t.pactl({"unload-module", module});
}

TEST_F(PulseCapture, EachSourceFollowsItsDefaultDevice) {
  const std::vector<FollowCase> cases = {
      {"the default output switched to another sink",
       [](PulseCapture& t) { load_sink(t, "headphones", "2"); },
       [](PulseCapture& t, Playback&) {
         t.pactl({"set-default-sink", "headphones"});
       },
       "headphones,mic_feed",
       {"headphones"}},
      {"the default output switched 6 times",
       [](PulseCapture& t) { load_sink(t, "headphones", "2"); },
       [](PulseCapture& t, Playback&) {
         for (int i = 0; i < 6; ++i) {
           t.pactl({"set-default-sink", i % 2 == 0 ? "headphones" : "speakers"});
           std::this_thread::sleep_for(500ms);
         }
       },
       "speakers,mic_feed",
       {"speakers", "headphones"}},
      {"a new sink appears and becomes the default",
       nullptr,
       [&](PulseCapture& t, Playback& playing) {
         load_sink(t, "headset", "2");
         playing = t.keep_playing("headset");
         t.pactl({"set-default-sink", "headset"});
       },
       "headset,mic_feed",
       {},
       false},
      {"the default sink removed",
       [](PulseCapture& t) { load_sink(t, "headphones", "2"); },
       [](PulseCapture& t, Playback&) {
         unload(t, SoundServer::kSpeakers);
         t.pactl({"set-default-sink", "headphones"});
       },
       "headphones,mic_feed",
       {"headphones"}},
      {"the default output changed twice within 50 ms",
       [](PulseCapture& t) {
         load_sink(t, "headphones", "2");
         load_sink(t, "headset", "2");
       },
       [](PulseCapture& t, Playback&) {
         t.pactl({"set-default-sink", "headphones"});
         t.pactl({"set-default-sink", "headset"});
       },
       "headset,mic_feed",
       {"headphones", "headset"}},
      {"the microphone removed and another made the default",
       [](PulseCapture& t) {
         load_sink(t, "mic_feed2", "1");
         load_microphone(t, "mic2", "mic_feed2");
       },
       [](PulseCapture& t, Playback&) {
         unload(t, SoundServer::kMicrophone);
         t.pactl({"set-default-source", "mic2"});
       },
       "speakers,mic_feed2",
       {"mic_feed2"},
       true,
       true},
      {"the microphone swapped for another and back",
       [](PulseCapture& t) {
         load_sink(t, "mic_feed2", "1");
         load_microphone(t, "mic2", "mic_feed2");
       },
       [](PulseCapture& t, Playback&) {
         unload(t, SoundServer::kMicrophone);
         t.pactl({"set-default-source", "mic2"});
         std::this_thread::sleep_for(1s);
         load_microphone(t, SoundServer::kMicrophone, SoundServer::kMicFeed);
         t.pactl({"set-default-source", SoundServer::kMicrophone});
       },
       "speakers,mic_feed",
       {"mic_feed", "mic_feed2"},
       true,
       true},
  };
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.microphone_is_monitor = !c.own_microphone});
    std::filesystem::remove_all(folder());
    if (c.before) c.before(*this);
    std::vector<Playback> playing;
    for (const auto& sink : c.playing)
      playing.push_back(keep_playing(sink));
    Playback appeared;
    const auto before_start = Clock::now();
    auto handle = start_capture(folder(), host());
    ASSERT_TRUE(handle) << handle.error().full();
    const auto t0 = Clock::now();
    auto levels = handle->levels;
    ASSERT_TRUE(flowing(*levels));
    const auto change_at = Clock::now() + 300ms;
    std::this_thread::sleep_until(change_at);
    c.change(*this, appeared);
    const auto changed_at = Clock::now();
    std::this_thread::sleep_until(changed_at + 400ms);
    combine(c.tone_sinks);
    ASSERT_TRUE(
        run_program({"paplay", "-d", "both", sound("a4.wav").string()}, server().environment()));
    std::this_thread::sleep_for(c.aligned ? 300ms : 2000ms);
    EXPECT_TRUE(levels->recording(Source::Mic));
    EXPECT_TRUE(levels->recording(Source::System));
    const double elapsed = since(t0);
    const auto warnings = stop_capture(std::move(*handle));
    const double whole = since(before_start);
    if (c.aligned && c.own_microphone) {
      // The removed microphone is really absent until the next one delivers, and a new source
      // on a loaded machine may take over a second to start: that may be one true gap.
      EXPECT_LE(warnings.size(), 1u);
      for (const auto& w : warnings)
        EXPECT_TRUE(w.starts_with("마이크 녹음 끊김: ")) << w;
    } else if (c.aligned) {
      EXPECT_EQ(warnings, Warnings{});
    } else {
      EXPECT_LE(warnings.size(), 1u);
      for (const auto& w : warnings)
        EXPECT_TRUE(w.starts_with("시스템 소리 녹음 끊김: ")) << w;
    }

    auto mic = read_final(file("mic.wav"));
    auto system = read_final(file("system.wav"));
    const double changed = std::chrono::duration<double>(changed_at - t0).count();
    const double in_mic = first_loud(mic, 3000);
    const double in_system = first_loud(system, 3000);
    EXPECT_GT(in_mic, changed);
    EXPECT_GT(in_system, changed);
    if (c.aligned) {
      const bool pipewire = default_sound_server_kind() == SoundServerKind::pipewire;
      EXPECT_NEAR(in_mic, in_system, kOneClock + (pipewire ? kCombinedSinkSkew : 0.0));
    }
    // The tone itself, not a click. (Its pitch is not checked: on PipeWire, once in a few runs,
    // about 10 ms of silence has been seen inside the tone while the graph changes.)
    EXPECT_GT(rms(mic, in_mic + 0.05, in_mic + 0.3), 5000.0);
    EXPECT_GT(rms(system, in_system + 0.05, in_system + 0.3), 5000.0);
    // Each recording runs from its stream's start, inside start_capture, to the stop.
    for (const auto* rec : {&mic, &system}) {
      EXPECT_GE(rec->seconds(), elapsed - kOneClock);
      EXPECT_LE(rec->seconds(), whole + kOneClock);
    }
    std::printf(
        "[measured] %s, %s: tone system - mic %+.3f s; mic %.3f s, system %.3f s for "
        "%.3f-%.3f s of wall time\n",
        server_name(), c.name, in_system - in_mic, mic.seconds(), system.seconds(), elapsed, whole);
    server_.reset();
  }
}

// Each gap warning of `source` names a run of zeros in its file (the sources hum otherwise): it
// starts at that run's start and lasts its length, each to the nearest second.
void expect_gaps_in_file(const Warnings& warnings, const std::string& label, const Recording& rec) {
  const auto runs = zero_runs(rec, 0.5);
  for (const auto& w : warnings) {
    auto gap = parse_gap(w);
    ASSERT_TRUE(gap) << w;
    if (gap->label != label) continue;
    const Run* run = nullptr;
    for (const auto& r : runs)
      if (std::abs(r.start - gap->start) <= 0.55) run = &r;
    ASSERT_TRUE(run) << w << ": no silence there in the file";
    EXPECT_NEAR(gap->length, run->length, 0.55) << w;
    std::printf("[measured] %s: silence from %.3f s for %.3f s in the file\n", w.c_str(),
                run->start, run->length);
  }
}

// The pw-link links from a port whose name starts with `from` into Talvenix's streams.
std::vector<std::string> links_into_recorder(const std::string& listing, const std::string& from) {
  std::vector<std::string> ids;
  std::istringstream in(listing);
  bool wanted = false;
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find("|->");
    if (arrow == std::string::npos) {
      std::istringstream words(line);
      std::string id, port;
      words >> id >> port;
      wanted = port.starts_with(from);
    } else if (wanted && line.find("Talvenix:") != std::string::npos) {
      std::istringstream words(line.substr(0, arrow));
      std::string id;
      words >> id;
      ids.push_back(id);
    }
  }
  return ids;
}

struct LossCase {
  const char* name;
  std::optional<SoundServerKind> only;  // a case that one server alone can show
  SoundServerOptions options;
  std::function<void(PulseCapture&, std::vector<Playback>&)> before;  // before the recording
  std::function<void(PulseCapture&)> lose;  // the source goes during the recording (if it had one)
  Source source;                            // the source that goes or is missing
  std::function<void(PulseCapture&, std::vector<Playback>&)> find;  // one appears (if any)
  std::string tone_sinks;  // a tone at the end that both sources hear, or only the other one
};

TEST_F(PulseCapture, ALostOrMissingSourceIsSilenceUntilARealOneRecords) {
  const std::vector<LossCase> cases = {
      {"the only microphone unplugged while a headset is the default output",
       std::nullopt,
       {},
       [](PulseCapture& t, std::vector<Playback>& playing) {
         load_sink(t, "headset", "2");
         t.pactl({"set-default-sink", "headset"});
         for (const char* sink : {"headset", SoundServer::kMicFeed, SoundServer::kSpeakers})
           playing.push_back(t.keep_humming(sink));
       },
       [](PulseCapture& t) { unload(t, SoundServer::kMicrophone); },
       Source::Mic,
       nullptr,
       // The speakers play, the headset does not: neither may reach the microphone's track.
       "headset,speakers"},
      {"no output at the start; a headset appears and becomes the default",
       SoundServerKind::pulseaudio,
       {.with_microphone = false},
       [](PulseCapture& t, std::vector<Playback>&) {
         t.pactl({"load-module", "module-sine-source", "source_name=sine"});
         t.pactl({"set-default-source", "sine"});
         unload(t, SoundServer::kSpeakers);
       },
       nullptr,
       Source::System,
       [](PulseCapture& t, std::vector<Playback>& playing) {
         load_sink(t, "headset", "2");
         playing.push_back(t.keep_humming("headset"));
         t.pactl({"set-default-sink", "headset"});
       },
       "headset"},
      {"the microphone's links removed",
       SoundServerKind::pipewire,
       {.microphone_is_monitor = true},
       [](PulseCapture& t, std::vector<Playback>& playing) {
         for (const char* sink : {SoundServer::kMicFeed, SoundServer::kSpeakers})
           playing.push_back(t.keep_humming(sink));
       },
       [](PulseCapture& t) {
         auto listing = run_program({"pw-link", "-l", "-I"}, t.pipewire_environment());
         ASSERT_TRUE(listing) << listing.error().full();
         const auto ids = links_into_recorder(*listing, "mic_feed:monitor");
         ASSERT_FALSE(ids.empty()) << *listing;
         for (const auto& id : ids)
           ASSERT_TRUE(run_program({"pw-link", "-d", id}, t.pipewire_environment()));
       },
       Source::Mic,
       nullptr,
       "speakers,mic_feed"},
  };
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.only && *c.only != default_sound_server_kind()) {
      std::printf("[skipped] %s: shown on %s only\n", c.name,
                  *c.only == SoundServerKind::pipewire ? "pipewire" : "pulseaudio");
      continue;
    }
    serve(c.options);
    std::filesystem::remove_all(folder());
    std::vector<Playback> playing;
    c.before(*this, playing);
    const auto i = static_cast<std::size_t>(c.source);
    const auto other = static_cast<std::size_t>(1 - i);
    const auto before_start = Clock::now();
    auto handle = start_capture(folder(), host());
    ASSERT_TRUE(handle) << handle.error().full();
    const auto t0 = Clock::now();
    auto levels = handle->levels;
    ASSERT_TRUE(eventually([&] { return levels->written[other].load() > 0; }));
    if (c.lose) {
      ASSERT_TRUE(eventually([&] { return levels->written[i].load() > 0; }));
      std::this_thread::sleep_for(1s);
      c.lose(*this);
    }
    // Gone, or never there: status says so (a source that stays silent is given up after 1 s,
    // and opened anew).
    EXPECT_TRUE(eventually([&] { return !levels->recording(c.source); }, 3s));
    const bool reopened = c.only == SoundServerKind::pipewire;
    if (!reopened) {
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(levels->recording(c.source));
    }
    levels->peak[i].exchange(0.0f);
    if (c.find) c.find(*this, playing);
    const bool back = c.find || !c.lose || reopened;
    if (back) {
      EXPECT_TRUE(eventually([&] { return levels->recording(c.source); }, 6s));
    } else {
      std::this_thread::sleep_for(1s);
    }
    combine(c.tone_sinks);
    const double tone_at = since(t0);
    ASSERT_TRUE(
        run_program({"paplay", "-d", "both", sound("a4.wav").string()}, server().environment()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(levels->recording(c.source), back);
    if (!back) {
      EXPECT_EQ(levels->peak[i].load(), 0.0f);  // the level of a gone source is null
    }
    const double elapsed = since(t0);
    const auto warnings = stop_capture(std::move(*handle));
    const double whole = since(before_start);

    const std::string label(capture::source_label(c.source));
    ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with(label + " 녹음 끊김: ")) << warnings[0];
    auto mic = read_final(file("mic.wav"));
    auto system = read_final(file("system.wav"));
    const auto& lost = c.source == Source::Mic ? mic : system;
    expect_gaps_in_file(warnings, label, lost);
    if (!c.lose) {
      EXPECT_EQ(parse_gap(warnings[0])->start, 0) << warnings[0];
    }
    for (const auto* rec : {&mic, &system}) {
      EXPECT_GE(rec->seconds(), elapsed - kOneClock);
      EXPECT_LE(rec->seconds(), whole + kOneClock);
    }
    const double in_mic = first_loud(mic, 3000);
    const double in_system = first_loud(system, 3000);
    EXPECT_GE(in_system, tone_at - kOneClock);
    if (!back) {
      EXPECT_LT(rms(mic, elapsed - 2.0, elapsed), 1.0);  // nothing at all, not the speakers
    } else if (c.source == Source::Mic || c.options.with_microphone) {
      const bool pipewire = default_sound_server_kind() == SoundServerKind::pipewire;
      EXPECT_NEAR(in_mic, in_system, kOneClock + (pipewire ? kCombinedSinkSkew : 0.0));
    }
    std::printf(
        "[measured] %s, %s: tone system - mic %+.3f s; mic %.3f s, system %.3f s for "
        "%.3f-%.3f s of wall time\n",
        server_name(), c.name, in_system - in_mic, mic.seconds(), system.seconds(), elapsed, whole);
    playing.clear();
    server_.reset();
  }
}

TEST_F(PulseCapture, ARestartedServerIsFoundAgainAndItsAbsenceIsSilence) {
  serve({.microphone_is_monitor = true});
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  // Both sources hum: the absence is then the only silence in each file.
  auto hum_speakers = keep_humming(SoundServer::kSpeakers);
  auto hum_mic = keep_humming(SoundServer::kMicFeed);
  const auto before_start = Clock::now();
  auto handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  const auto t0 = Clock::now();
  auto levels = handle->levels;
  ASSERT_TRUE(flowing(*levels));
  // Stopped well inside a second of the recording: a start rounded down would name the second
  // before.
  std::this_thread::sleep_until(t0 + 2700ms);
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
  hum_speakers = keep_humming(SoundServer::kSpeakers);
  hum_mic = keep_humming(SoundServer::kMicFeed);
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

  // One warning per source, each for the whole absence: from the moment the server went, as
  // long as each file is silent there.
  ASSERT_EQ(warnings.size(), 2u) << testing::PrintToString(warnings);
  std::set<std::string> labels;
  for (const auto& w : warnings) {
    auto gap = parse_gap(w);
    ASSERT_TRUE(gap) << w;
    labels.insert(gap->label);
    EXPECT_GE(gap->start, static_cast<int>(std::lround(gone_at - kOneClock))) << w;
    EXPECT_GE(gap->length, 1) << w;
    EXPECT_LE(gap->length, static_cast<int>(std::lround(back_at - gone_at + 0.5))) << w;
  }
  EXPECT_EQ(labels, (std::set<std::string>{"마이크", "시스템 소리"}));
  auto mic = read_final(file("mic.wav"));
  auto system = read_final(file("system.wav"));
  expect_gaps_in_file(warnings, "마이크", mic);
  expect_gaps_in_file(warnings, "시스템 소리", system);
  for (const auto* rec : {&mic, &system}) {
    EXPECT_GE(rec->seconds(), elapsed - kOneClock);
    EXPECT_LE(rec->seconds(), whole + kOneClock);
    EXPECT_LT(rms(*rec, gone_at + 0.1, 4.0), 30.0);  // the absence is silence
  }
  const double in_mic = first_loud(mic, 3000);
  const double in_system = first_loud(system, 3000);
  EXPECT_GE(in_mic, tone_at - 0.05);
  EXPECT_GE(in_system, tone_at - 0.05);
  EXPECT_NEAR(in_mic, in_system, kOneClock);
  std::printf(
      "[measured] %s, server restarted: tone system - mic %+.3f s, %.3f s after it "
      "was played; mic %.3f s, system %.3f s for %.3f-%.3f s of wall time\n",
      server_name(), in_system - in_mic, in_mic - tone_at, mic.seconds(), system.seconds(), elapsed,
      whole);
}

}  // namespace
}  // namespace talvenix::test
