// A device whose set-up hangs past the 15-second bound (its own program: it takes that long).
#include <gtest/gtest.h>

#include <latch>

#include "capture/capture.hpp"
#include "capture_support.hpp"
#include "fake_host.hpp"

namespace talvenix::capture {
namespace {

TEST(StartCapture, ADeviceThatHangsIsGivenUpAfterFifteenSecondsAndFinishesLater) {
  test::TempDir dir;
  auto release = std::make_shared<std::latch>(1);
  test::FakeDeviceSpec hanging;
  hanging.before_config = [release] { release->wait(); };
  auto host = std::make_shared<test::FakeHost>(hanging, test::FakeDeviceSpec{.present = false});

  const auto began = std::chrono::steady_clock::now();
  auto handle = start_capture(dir / "meeting", host);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(), "오디오 장치가 응답하지 않습니다");
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(16));
  EXPECT_FALSE(std::filesystem::exists(dir / "meeting/mic.wav"));

  // The set-up finishes: the thread finds nobody to report to and no stop sender, so it closes
  // its stream, finalises the file and ends by itself.
  release->count_down();
  ASSERT_TRUE(test::eventually([&] { return host.use_count() == 1; }));
  EXPECT_EQ(host->closed.load(), 1);
  auto mic = test::read_final(dir / "meeting/mic.wav");
  EXPECT_LT(mic.seconds(), 1.0);
  EXPECT_FALSE(std::filesystem::exists(dir / "meeting/system.wav"));
}

}  // namespace
}  // namespace talvenix::capture
