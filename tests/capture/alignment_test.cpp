// The two recordings share one time line: a sound that starts 8 s into the recording lies at
// 8 s in its file, and both files are as long as the recording, also when a source stalls.
#include <thread>

#include "pulse_test.hpp"

namespace talvenix::test {
namespace {

using Clock = std::chrono::steady_clock;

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
  // behind the clock, or the tone lands earlier in its file than in the other.
  serve();
  ASSERT_TRUE(make_tone(sound("a4.wav"), 440.0, 0.5));
  auto handle = capture::start_capture(folder(), host());
  ASSERT_TRUE(handle) << handle.error().full();
  const auto t0 = Clock::now();
  ASSERT_TRUE(flowing(*handle->levels));
  const std::vector<std::pair<const char*, double>> stalls = {{SoundServer::kSpeakers, 1.0},
                                                              {SoundServer::kMicFeed, 4.0}};
  for (auto [sink, at] : stalls) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at));
    ASSERT_TRUE(server().pactl({"suspend-sink", sink, "1"}));
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at + 2.5));
    ASSERT_TRUE(server().pactl({"suspend-sink", sink, "0"}));
  }
  // Loaded only now: PipeWire drops a combined sink's link to a device that was suspended.
  ASSERT_TRUE(server().pactl(
      {"load-module", "module-combine-sink", "sink_name=both",
       std::string("slaves=") + SoundServer::kSpeakers + "," + SoundServer::kMicFeed}));
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(7500));
  ASSERT_TRUE(
      run_program({"paplay", "-d", "both", sound("a4.wav").string()}, server().environment()));
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(9000));
  const double elapsed = since(t0);
  EXPECT_EQ(capture::stop_capture(std::move(*handle)), capture::Warnings{});

  auto mic = read_final(file("mic.wav"));
  auto system = read_final(file("system.wav"));
  EXPECT_NEAR(mic.seconds(), elapsed, 0.2);
  EXPECT_NEAR(system.seconds(), elapsed, 0.2);
  const double in_mic = onset(mic, 1000.0);
  const double in_system = onset(system, 1000.0);
  ASSERT_GT(in_mic, 7.0);
  ASSERT_GT(in_system, 7.0);
  EXPECT_NEAR(in_mic, in_system, 0.2);
}

}  // namespace
}  // namespace talvenix::test
