// Recording from a real PulseAudio server: both sources, their formats, missing and failing
// devices, a server that dies or hangs.
#include "pulse_test.hpp"

#include <thread>

#include "base/files.hpp"

namespace talvenix::test {
namespace {

using capture::start_capture;
using capture::stop_capture;
using capture::Warnings;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kToneRms = 0.5 / std::sqrt(2.0) * 32767.0;  // a sine of amplitude 0.5

TEST_F(PulseCapture, RecordsTheMicrophoneAndTheSystemSoundEachAtItsTime) {
  serve();
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 1.0));
  ASSERT_TRUE(make_speech(sound("speech.wav"), "This is the other side of the call."));
  std::filesystem::create_directories(folder());

  const auto before_start = Clock::now();
  auto handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  const auto t0 = Clock::now();
  auto levels = handle->levels;
  EXPECT_TRUE(levels->active[0].load());
  EXPECT_TRUE(levels->active[1].load());
  ASSERT_TRUE(flowing(*levels));

  auto names = thread_names();
  EXPECT_EQ(names.count("talvenix-captur"), 1u);  // the system keeps 15 bytes of a name
  EXPECT_EQ(names.count("talvenix-write-"), 2u);

  std::this_thread::sleep_for(300ms);
  const double tone_at = since(t0);
  ASSERT_TRUE(server().play(SoundServer::Target::microphone, sound("a4.wav")));
  EXPECT_GT(levels->peak[0].exchange(0.0f), 0.4f);
  EXPECT_LT(levels->peak[1].exchange(0.0f), 0.01f);

  std::this_thread::sleep_for(300ms);
  const double speech_at = since(t0);
  ASSERT_TRUE(server().play(SoundServer::Target::speakers, sound("speech.wav")));
  const double speech_end = since(t0);
  EXPECT_GT(levels->peak[1].load(), 0.05f);
  std::this_thread::sleep_for(300ms);

  const double elapsed = since(t0);
  EXPECT_TRUE(stop_capture(std::move(*handle)).empty());
  const double whole = since(before_start);

  // A recording runs from its streams' start, somewhere inside start_capture, to the stop.
  auto mic = read_final(file("mic.wav"));
  auto system = read_final(file("system.wav"));
  for (const auto* rec : {&mic, &system}) {
    EXPECT_GE(rec->seconds(), elapsed - 0.3);
    EXPECT_LE(rec->seconds(), whole + 0.3);
  }
  EXPECT_EQ(levels->written[0].load(), mic.samples.size());
  EXPECT_EQ(levels->written[1].load(), system.samples.size());

  // paplay's own start-up makes a sound late, by up to about 0.6 s on a busy machine; it never
  // makes it early.
  const double tone_onset = onset(mic, 1000.0);
  EXPECT_GE(tone_onset, tone_at - 0.05);
  EXPECT_LE(tone_onset, tone_at + 0.9);
  EXPECT_NEAR(frequency(mic, tone_onset + 0.1, tone_onset + 0.9), 440.0, 3.0);
  EXPECT_NEAR(rms(mic, tone_onset + 0.1, tone_onset + 0.9), kToneRms, kToneRms * 0.1);
  EXPECT_LT(rms(system, tone_onset, tone_onset + 1.0), 30.0);  // no cross-talk

  const double speech_onset = onset(system, 1000.0);
  EXPECT_GE(speech_onset, speech_at - 0.05);
  EXPECT_LE(speech_onset, speech_at + 0.9);
  EXPECT_GT(rms(system, speech_onset, speech_end), 1000.0);
  EXPECT_LT(rms(mic, speech_onset, speech_end), 30.0);
}

struct FormatCase {
  SinkSpec spec;
  std::string name;
};

TEST_F(PulseCapture, RecordsEveryAcceptedFormatAtAnyChannelCountAndRate) {
  const std::vector<FormatCase> cases = {
      {{"s16le", 48000, 2}, "s16le stereo 48 kHz"},
      {{"s32le", 44100, 1}, "s32le mono 44.1 kHz"},
      {{"float32le", 48000, 6}, "float32le 6 channels 48 kHz"},
      {{"s16le", 8000, 1}, "s16le mono 8 kHz (brought up to 16 kHz)"},
  };
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 1.0));
  ASSERT_TRUE(make_tone(sound("e5.wav"), 660.0, 1.0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.speakers = c.spec, .microphone = c.spec});
    std::filesystem::remove_all(folder());
    const auto before_start = Clock::now();
    auto handle = start_capture(folder(), host());
    ASSERT_TRUE(handle) << handle.error().full();
    const auto t0 = Clock::now();
    ASSERT_TRUE(flowing(*handle->levels));
    auto mic_play = server().play_async(SoundServer::Target::microphone, sound("a4.wav"));
    auto sys_play = server().play_async(SoundServer::Target::speakers, sound("e5.wav"));
    ASSERT_TRUE(mic_play && sys_play);
    EXPECT_TRUE(mic_play->wait());
    EXPECT_TRUE(sys_play->wait());
    std::this_thread::sleep_for(200ms);
    const double elapsed = since(t0);
    EXPECT_TRUE(stop_capture(std::move(*handle)).empty());
    const double whole = since(before_start);

    for (auto [name, hz] : {std::pair{"mic.wav", 440.0}, std::pair{"system.wav", 660.0}}) {
      auto rec = read_final(file(name));
      EXPECT_GE(rec.seconds(), elapsed - 0.3) << name;
      EXPECT_LE(rec.seconds(), whole + 0.3) << name;
      const double t = onset(rec, 1000.0);
      ASSERT_GE(t, 0.0) << name;
      EXPECT_NEAR(frequency(rec, t + 0.1, t + 0.9), hz, 3.0) << name;
      EXPECT_NEAR(rms(rec, t + 0.1, t + 0.9), kToneRms, kToneRms * 0.1) << name;
    }
    server_.reset();
  }
}

TEST_F(PulseCapture, RefusesFormatsOutsideTheAcceptedSet) {
  if (default_sound_server_kind() == SoundServerKind::pipewire)
    GTEST_SKIP() << "pipewire-pulse shows every device as float32le: no other format to refuse";
  // Neither source: start_capture fails, each leaves a header-only file.
  serve({.speakers = {"u8", 48000, 2}, .microphone = {"s24le", 48000, 1}});
  auto handle = start_capture(folder(), host());
  ASSERT_FALSE(handle);
  EXPECT_EQ(
      handle.error().full(),
      "마이크 녹음 안 됨: 지원하지 않는 형식 I24 · 시스템 소리 녹음 안 됨: 지원하지 않는 형식 U8");
  for (auto name : {"mic.wav", "system.wav"}) {
    EXPECT_EQ(read_bytes(file(name)).size(), 44u) << name;
    EXPECT_EQ(read_final(file(name)).riff_size, 36u) << name;
  }

  // One source: the recording goes on with the other, the refusal comes at stop.
  server_.reset();
  serve({.speakers = {"u8", 48000, 2}, .microphone = {"s16le", 48000, 1}});
  std::filesystem::remove_all(folder());
  handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  auto levels = handle->levels;
  EXPECT_FALSE(levels->active[1].load());
  ASSERT_TRUE(eventually([&] { return levels->written[0].load() > 0; }));
  EXPECT_EQ(stop_capture(std::move(*handle)),
            Warnings{"시스템 소리 녹음 안 됨: 지원하지 않는 형식 U8"});
  EXPECT_EQ(read_bytes(file("system.wav")).size(), 44u);
  EXPECT_GT(read_final(file("mic.wav")).samples.size(), 0u);
}

TEST_F(PulseCapture, WithoutAMicrophoneOnlyTheSystemSoundRecords) {
  // The server falls back to the sink's monitor as its default source: no microphone for us.
  serve({.with_microphone = false});
  auto handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  auto levels = handle->levels;
  EXPECT_FALSE(levels->active[0].load());
  EXPECT_TRUE(levels->active[1].load());
  ASSERT_TRUE(eventually([&] { return levels->written[1].load() >= 8000; }));
  EXPECT_EQ(stop_capture(std::move(*handle)), Warnings{"마이크 녹음 안 됨: 장치 없음"});
  EXPECT_FALSE(std::filesystem::exists(file("mic.wav")));
  EXPECT_GE(read_final(file("system.wav")).samples.size(), 8000u);
  EXPECT_EQ(levels->peak[0].load(), 0.0f);
}

TEST_F(PulseCapture, AnotherSinksMonitorAsTheDefaultSourceIsTheMicrophone) {
  // A virtual microphone made of a null sink: its monitor is the default source. Only the
  // default sink's own monitor is the system sound.
  serve({.microphone_is_monitor = true});
  auto info = server().pactl({"info"});
  ASSERT_TRUE(info) << info.error().full();
  ASSERT_NE(info->find("Default Source: mic_feed.monitor"), std::string::npos) << *info;
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 1.0));

  auto handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  auto levels = handle->levels;
  EXPECT_TRUE(levels->active[0].load());
  EXPECT_TRUE(levels->active[1].load());
  ASSERT_TRUE(flowing(*levels));
  ASSERT_TRUE(server().play(SoundServer::Target::microphone, sound("a4.wav")));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stop_capture(std::move(*handle)).empty());

  auto mic = read_final(file("mic.wav"));
  auto system = read_final(file("system.wav"));
  const double t = onset(mic, 1000.0);
  ASSERT_GE(t, 0.0);
  EXPECT_NEAR(frequency(mic, t + 0.1, t + 0.9), 440.0, 3.0);
  EXPECT_NEAR(rms(mic, t + 0.1, t + 0.9), kToneRms, kToneRms * 0.1);
  EXPECT_LT(rms(system, t, t + 1.0), 30.0);  // the tone is not the system sound
}

TEST_F(PulseCapture, WithNoServerNothingRecordsAndTheFailureIsQuick) {
  // The system's own host, finding its server through the environment as a user's would.
  std::ofstream(home_ / "client.conf") << "autospawn = no\n";
  ::setenv("PULSE_CLIENTCONFIG", (home_ / "client.conf").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (home_ / "no-server").string()).c_str(), 1);
  const auto began = Clock::now();
  auto handle = start_capture(folder());
  const double took = since(began);
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(),
            "마이크 녹음 안 됨: 장치 없음 · 시스템 소리 녹음 안 됨: 장치 없음");
  EXPECT_LT(took, 1.0);
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

TEST_F(PulseCapture, AServerThatHangsIsGivenUpWithinTheBound) {
  serve();
  server().freeze();  // accepts the connection, never answers
  const auto began = Clock::now();
  auto handle = start_capture(folder(), host());
  const double took = since(began);
  server().thaw();
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(),
            "마이크 녹음 안 됨: 장치 없음 · 시스템 소리 녹음 안 됨: 장치 없음");
  EXPECT_LT(took, 12.0);
}

TEST_F(PulseCapture, AServerThatHangsDuringARecordingLeavesFinalFilesAtOnce) {
  // (A server that dies is found again: follow_test.cpp.)
  serve();
  auto handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  ASSERT_TRUE(flowing(*handle->levels));
  std::this_thread::sleep_for(300ms);
  server().freeze();
  const auto began = Clock::now();
  auto warnings = stop_capture(std::move(*handle));
  EXPECT_LT(since(began), 2.0);
  EXPECT_TRUE(warnings.empty());
  EXPECT_GT(read_final(file("mic.wav")).seconds(), 0.2);
  EXPECT_GT(read_final(file("system.wav")).seconds(), 0.2);
  server().thaw();
}

// A recording that cannot get its file is known before the start answers: the start refuses with
// the file system's text, and nothing of it goes on recording.
TEST_F(PulseCapture, AWriterThatCannotCreateItsFileRefusesTheStart) {
  serve();
  std::filesystem::create_directories(file("mic.wav"));  // a folder where the file should be
  auto handle = start_capture(folder(), host());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(), "파일 쓰기: " + files::os_error_text(EEXIST));
  EXPECT_TRUE(std::filesystem::is_directory(file("mic.wav")));
}

TEST_F(PulseCapture, StopRightAfterStartLeavesTwoFinalFiles) {
  serve();
  auto handle = start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  auto levels = handle->levels;
  EXPECT_TRUE(stop_capture(std::move(*handle)).empty());
  for (auto [name, source] : {std::pair{"mic.wav", 0}, std::pair{"system.wav", 1}}) {
    auto rec = read_final(file(name));
    EXPECT_EQ(rec.samples.size(), levels->written[source].load()) << name;
    EXPECT_LT(rec.seconds(), 0.5) << name;
  }
}

}  // namespace
}  // namespace talvenix::test
