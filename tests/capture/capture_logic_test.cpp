// The capture's own logic on fake devices: stream callbacks, set-up failures and their warnings,
// the hand-shake, and a capture thread that dies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/files.hpp"
#include "capture/capture.hpp"
#include "capture_support.hpp"
#include "fake_host.hpp"

namespace talvenix::capture {
namespace {

using test::FakeDeviceSpec;
using test::FakeHost;
namespace fs = std::filesystem;

// Runs one block through a source's data callback; the block the writer would get.
Block through_callback(const InputBlock& input, Levels& levels_out, float peak_before = 0.0f) {
  // A fresh Levels with the system peak preset stands in for the caller's, whose peaks are copied
  // back field by field afterwards; only peak[1] belongs to Source::System, so peak[0] must stay
  // 0.
  auto levels = std::make_shared<Levels>();
  levels->peak[1].store(peak_before);
  auto [tx, rx] = make_channel<Block>();
  auto callback = make_data_callback(std::move(tx), levels, Source::System);
  callback(input);
  callback = nullptr;  // releases the sender
  levels_out.peak[1].store(levels->peak[1].load());
  levels_out.peak[0].store(levels->peak[0].load());
  // With the callback gone the channel holds just what the one call sent, so recv returns that
  // block and then reports the end.
  auto block = rx.recv();
  EXPECT_TRUE(block);
  EXPECT_FALSE(rx.recv());  // one block per call
  return block.value_or(Block{});
}

TEST(DataCallback, ConvertsEveryFormatAndRaisesThePeak) {
  const std::vector<std::int16_t> i16 = {-32768, 0, 16384, 32767};
  const std::vector<std::uint16_t> u16 = {0, 32768, 65535};
  const std::vector<std::int32_t> i32 = {std::numeric_limits<std::int32_t>::min(), 0, 1 << 30};
  const std::vector<double> f64 = {0.1, -1.5, 1e-50};
  const std::vector<float> f32 = {0.25f, -0.75f};

  struct Case {
    const char* name;
    InputBlock input;
    Block expected;
    float peak;
  };
  // Integers are scaled to -1..1: I16 divides by 32768, so 16384 gives 0.5; U16 first subtracts
  // 32768, so 0 gives -1 and 65535 gives 32767/32768; I32 divides by 2^31, so 1<<30 gives 0.5. F64
  // is only rounded to float: 1e-50 becomes 0 and -1.5 is not clipped, so the peak, the largest
  // absolute value, is 1.5.
  const std::vector<Case> cases = {
      {"I16", std::span(i16), {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}, 1.0f},
      {"U16", std::span(u16), {-1.0f, 0.0f, 32767.0f / 32768.0f}, 1.0f},
      {"I32", std::span(i32), {-1.0f, 0.0f, 0.5f}, 1.0f},
      {"F64 rounds to nearest", std::span(f64), {0.1f, -1.5f, 0.0f}, 1.5f},
      {"F32 unchanged", std::span(f32), {0.25f, -0.75f}, 0.75f},
  };
  for (const auto& c : cases) {
    Levels levels;
    EXPECT_EQ(through_callback(c.input, levels), c.expected) << c.name;
    EXPECT_EQ(levels.peak[1].load(), c.peak) << c.name;
    EXPECT_EQ(levels.peak[0].load(), 0.0f) << c.name << ": only its own source";
  }
}

TEST(DataCallback, RaisesThePeakOnlyWhenTheBlockIsLouder) {
  const std::vector<std::int32_t> zeros(64, 0);
  const std::vector<float> with_nan = {0.1f, std::numeric_limits<float>::quiet_NaN(), -0.2f};
  const std::vector<float> empty;
  struct Case {
    const char* name;
    InputBlock input;
    float before, after;
  };
  // The block's peak is its largest absolute value, 0.2 from -0.2 here, and replaces the stored
  // peak only when larger; a NaN neither raises nor spoils it.
  const std::vector<Case> cases = {
      {"I32 zeros leave the peak", std::span(zeros), 0.0f, 0.0f},
      {"a quieter block leaves it", std::span(with_nan), 0.5f, 0.5f},
      {"a NaN is passed over", std::span(with_nan), 0.0f, 0.2f},
      {"an empty block has the peak 0", std::span(empty), 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    Levels levels;
    through_callback(c.input, levels, c.before);
    EXPECT_EQ(levels.peak[1].load(), c.after) << c.name;
  }
}

TEST(DataCallback, ABlockForAWriterThatIsGoneIsDropped) {
  auto levels = std::make_shared<Levels>();
  auto [tx, rx] = make_channel<Block>();
  auto callback = make_data_callback(std::move(tx), levels, Source::Mic);
  // Dropping the receiver stands for a writer that has ended; the callback must neither fail nor
  // stop metering.
  rx.reset();
  const std::vector<float> block = {0.5f};
  callback(InputBlock(std::span(block)));
  EXPECT_EQ(levels->peak[0].load(), 0.5f);  // the meter still moves
}

TEST(ErrorCallback, WritesOneLineWithTheSourceName) {
  testing::internal::CaptureStderr();
  make_error_callback(Source::Mic)("Connection terminated");
  make_error_callback(Source::System)("Entity killed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Mic] Connection terminated\n[System] Entity killed\n");
}

// One way the microphone's set-up can fail, with the warnings stop_capture then returns; the
// system source is always a working default device.
struct SetupCase {
  const char* name;
  FakeDeviceSpec mic;
  std::vector<std::string> warnings;
  bool mic_file;  // a 44-byte mic.wav is left
};

TEST(CaptureThread, AFailedSourceIsSkippedWithItsWarning) {
  FakeDeviceSpec u8;
  u8.config.format = SampleFormat::U8;
  FakeDeviceSpec i24;
  i24.config.format = SampleFormat::I24;
  FakeDeviceSpec no_config;
  no_config.config_error = "Device does not support input";
  FakeDeviceSpec no_build;
  no_build.fail_build = true;
  no_build.build_error = Error("Invalid argument").with_context("Stream could not be built");
  FakeDeviceSpec no_play;
  no_play.play_error = "Device is busy";

  // A mic.wav is left only where the failure comes after a configuration was found: a missing
  // device or a failed lookup creates no file, while an unsupported format or a stream that cannot
  // be built or played leaves a header alone.
  const std::vector<SetupCase> cases = {
      {"no device", {.present = false}, {"마이크 녹음 안 됨: 장치 없음"}, false},
      {"no configuration", no_config, {"마이크 녹음 안 됨: Device does not support input"}, false},
      {"U8", u8, {"마이크 녹음 안 됨: 지원하지 않는 형식 U8"}, true},
      {"I24", i24, {"마이크 녹음 안 됨: 지원하지 않는 형식 I24"}, true},
      {"stream not built (outer text only)",
       no_build,
       {"마이크 녹음 안 됨: Stream could not be built"},
       true},
      {"stream not started", no_play, {"마이크 녹음 안 됨: Device is busy"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto host = std::make_shared<FakeHost>(c.mic, FakeDeviceSpec{});
    auto handle = start_capture(dir / "meeting", host);
    ASSERT_TRUE(handle) << handle.error().full();
    auto levels = handle->levels;
    // Index 0 is the microphone and 1 the system sound; the failed microphone never turns active.
    EXPECT_FALSE(levels->active[0].load());
    EXPECT_TRUE(levels->active[1].load());
    // Waiting for system samples makes sure its file has data before the stop.
    ASSERT_TRUE(test::eventually([&] { return levels->written[1].load() > 0; }));
    EXPECT_EQ(stop_capture(std::move(*handle)), c.warnings);
    EXPECT_EQ(levels->peak[0].load(), 0.0f);
    EXPECT_GT(test::read_final(dir / "meeting/system.wav").samples.size(), 0u);
    EXPECT_EQ(fs::exists(dir / "meeting/mic.wav"), c.mic_file);
    if (c.mic_file) {
      auto mic = test::read_final(dir / "meeting/mic.wav");
      // A header-only file: RIFF size 36 and data size 0, the sizes of an empty header.
      EXPECT_EQ(mic.riff_size, 36u);
      EXPECT_EQ(mic.data_size, 0u);
    }
    // Only built streams are closed: the system stream always, the microphone's as well when it
    // was built but could not play.
    EXPECT_EQ(host->closed.load(), c.name == std::string("stream not started") ? 2 : 1);
  }
}

TEST(CaptureThread, SourceFailuresComeBeforeWriterFailures) {
  test::TempDir dir;
  // A directory in place of system.wav makes the writer's create fail with EEXIST.
  fs::create_directories(dir / "meeting/system.wav");  // the writer cannot create its file
  FakeDeviceSpec mic;
  mic.config_error = "Device does not support input";
  auto host = std::make_shared<FakeHost>(mic, FakeDeviceSpec{});
  // A recording whose file cannot begin records nothing: the start fails with both warnings.
  auto handle = start_capture(dir / "meeting", host);
  ASSERT_FALSE(handle);
  // Source warnings come first and the writer's error follows, joined by " · ".
  EXPECT_EQ(handle.error().full(),
            "마이크 녹음 안 됨: Device does not support input · 파일 쓰기: " +
                files::os_error_text(EEXIST));
  EXPECT_EQ(host->closed.load(), 1) << "the stream that started is closed";
}

TEST(StartCapture, FailsWithTheJoinedWarningsWhenNothingRecords) {
  test::TempDir dir;
  FakeDeviceSpec f64_mic;  // accepted format, but the stream cannot start
  f64_mic.config.format = SampleFormat::F64;
  f64_mic.play_error = "Device is busy";
  FakeDeviceSpec u8;
  u8.config.format = SampleFormat::U8;
  auto host = std::make_shared<FakeHost>(f64_mic, u8);
  // The nested folders a/b are created as needed.
  auto handle = start_capture(dir / "a/b/meeting", host);
  ASSERT_FALSE(handle);
  // With no source recording the start fails, the warnings joined in microphone then system order.
  EXPECT_EQ(handle.error().full(),
            "마이크 녹음 안 됨: Device is busy · 시스템 소리 녹음 안 됨: 지원하지 않는 형식 U8");
  // Both writers had started: each leaves a final 44-byte file by the time the call returns.
  for (auto name : {"mic.wav", "system.wav"}) {
    auto rec = test::read_final(dir / "a/b/meeting" / name);
    EXPECT_EQ(rec.data_size, 0u) << name;
  }
}

TEST(StartCapture, ACaptureThreadThatDiesBeforeReportingIsNoAnswer) {
  test::TempDir dir;
  FakeDeviceSpec crash;
  // The fake host throws while the capture thread looks up the microphone, so the thread ends
  // without reporting back; start_capture must give up on its answer instead of waiting, which the
  // five-second bound checks.
  crash.throw_on_lookup = true;
  auto host = std::make_shared<FakeHost>(crash, FakeDeviceSpec{});
  const auto began = std::chrono::steady_clock::now();
  auto handle = start_capture(dir / "meeting", host);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(), "오디오 장치가 응답하지 않습니다");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // The folder is made before the thread runs, so it is left behind.
  EXPECT_TRUE(fs::is_directory(dir / "meeting"));
}

TEST(StartCapture, AFolderThatCannotBeCreatedIsTheFileSystemsError) {
  test::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  auto handle = start_capture(dir / "file/meeting",
                              std::make_shared<FakeHost>(FakeDeviceSpec{}, FakeDeviceSpec{}));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(), files::os_error_text(ENOTDIR));
}

TEST(StopCapture, DroppingTheHandleEndsTheCaptureByItself) {
  test::TempDir dir;
  auto host = std::make_shared<FakeHost>(FakeDeviceSpec{}, FakeDeviceSpec{});
  {
    auto handle = start_capture(dir / "meeting", host);
    ASSERT_TRUE(handle);
    // Waiting for mic samples makes sure the streams are running before the handle is dropped at
    // the end of this scope.
    ASSERT_TRUE(test::eventually([&] { return handle->levels->written[0].load() > 0; }));
  }
  // The thread holds the host until it has closed both streams and joined both writers.
  ASSERT_TRUE(test::eventually([&] { return host.use_count() == 1; }));
  // Both streams were closed and both files were finished with samples in them.
  EXPECT_EQ(host->closed.load(), 2);
  EXPECT_GT(test::read_final(dir / "meeting/mic.wav").samples.size(), 0u);
  EXPECT_GT(test::read_final(dir / "meeting/system.wav").samples.size(), 0u);
}

TEST(StopCapture, AHandleWithoutThreadGivesNoWarnings) {
  CaptureHandle handle;
  // A default-constructed handle has no thread to join, so stopping it returns no warnings.
  EXPECT_TRUE(stop_capture(std::move(handle)).empty());
}

}  // namespace
}  // namespace talvenix::capture

namespace talvenix::capture {
namespace {

TEST(GapWarning, NamesTheSourceItsStartAndItsWholeSeconds) {
  struct Case {
    Source source;
    Gap gap;
    const char* text;
  };
  // Start and length round to the nearest second: 65.9 gives 1:06 and 65.4 gives 1:05, 2.4 gives 2
  // and 2.6 gives 3. The time is m:ss below an hour and h:mm:ss from then on, so 3599.9 rounds to
  // 3600 and shows as 1:00:00, and 37230.5 rounds up to 37231, shown as 10:20:31.
  const std::vector<Case> cases = {
      // The moment to the nearest second: a gap from 65.9 s is not named a second early.
      {Source::Mic, {.start = 65.9, .length = 2.4}, "마이크 녹음 끊김: 1:06부터 2초"},
      {Source::Mic, {.start = 65.4, .length = 2.6}, "마이크 녹음 끊김: 1:05부터 3초"},
      {Source::System, {.start = 0.2, .length = 1.01}, "시스템 소리 녹음 끊김: 0:00부터 1초"},
      {Source::System, {.start = 599.0, .length = 1.6}, "시스템 소리 녹음 끊김: 9:59부터 2초"},
      {Source::Mic, {.start = 3599.4, .length = 30.0}, "마이크 녹음 끊김: 59:59부터 30초"},
      {Source::Mic, {.start = 3599.9, .length = 4.0}, "마이크 녹음 끊김: 1:00:00부터 4초"},
      {Source::System,
       {.start = 37230.5, .length = 125.4},
       "시스템 소리 녹음 끊김: 10:20:31부터 125초"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gap_warning(c.source, c.gap), c.text);
}

// Gaps that a stream reports: silence in its recording, the source's lost flag, and warnings at
// stop for the gaps over 1 s, in the order of time, after the other warnings.
TEST(CaptureThread, ReportedGapsAreSilenceAndWarningsInTheOrderOfTime) {
  // Gap lengths count frames at 16 kHz, so 8000 is half a second.
  test::TempDir dir;
  test::FakeDeviceSpec mic, system;
  mic.on_play = [](StreamCallbacks& s) {
    std::vector<float> block(16000, 0.25f);  // 1 s at 16 kHz mono
    s.on_data(InputBlock(std::span<const float>(block)));
    s.on_presence(false);
    s.on_gap(16000 * 61);  // a minute without a device
    s.on_presence(true);
    s.on_data(InputBlock(std::span<const float>(block)));
    s.on_gap(8000);  // half a second: no warning
    // Ending absent leaves the lost flag set, so the microphone then reports that it is not
    // recording.
    s.on_presence(false);
  };
  // Two channels: 64000 samples are 32000 frames, 2 s, and 3200 samples are 0.1 s.
  system.config.channels = 2;
  system.on_play = [](StreamCallbacks& s) {
    std::vector<float> block(64000, 0.5f);  // 2 s of stereo
    s.on_data(InputBlock(std::span<const float>(block)));
    s.on_gap(24000);  // 1.5 s, 0.1 s of data, 1 s more: one gap of 2.6 s
    s.on_data(InputBlock(std::span<const float>(block).first(3200)));
    s.on_gap(16000);
  };
  auto host = std::make_shared<test::FakeHost>(mic, system);
  auto handle = start_capture(dir / "meeting", host);
  ASSERT_TRUE(handle) << handle.error().full();
  auto levels = handle->levels;
  ASSERT_TRUE(test::eventually([&] { return levels->lost[0].load(); }));
  EXPECT_FALSE(levels->recording(Source::Mic));
  EXPECT_TRUE(levels->recording(Source::System));
  EXPECT_EQ(stop_capture(std::move(*handle)),
            (Warnings{"마이크 녹음 끊김: 0:01부터 61초", "시스템 소리 녹음 끊김: 0:02부터 3초"}));
  auto mic_file = test::read_final(dir / "meeting/mic.wav");
  // 1 s + 61 s + 1 s + 0.5 s of gap make at least 63.5 s.
  ASSERT_GE(mic_file.seconds(), 63.5);
  EXPECT_LT(test::rms(mic_file, 1.01, 61.99), 1.0);  // the gap is silence
  // The thresholds sit just under the block values on a 16-bit scale, 8192 for 0.25 and 16384 for
  // 0.5, so they separate the data from the silence of the gaps.
  EXPECT_GT(test::rms(mic_file, 62.01, 62.99), 8000.0);
  auto system_file = test::read_final(dir / "meeting/system.wav");
  // Each window stays 0.01 s inside its part's edges; 3.5 to 3.6 s holds the 0.1 s of system data.
  EXPECT_LT(test::rms(system_file, 2.01, 3.49), 1.0);
  EXPECT_GT(test::rms(system_file, 3.51, 3.59), 16000.0);
}

}  // namespace
}  // namespace talvenix::capture
