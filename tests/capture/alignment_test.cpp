// The two recordings share one time line: a sound that starts 8 s into the recording lies at
// 8 s in its file, and both files are as long as the recording.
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
  EXPECT_TRUE(capture::stop_capture(std::move(*handle)).empty());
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

}  // namespace
}  // namespace talvenix::test
