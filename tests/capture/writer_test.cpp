// The recording writer: the converter's arithmetic, the bytes on disk, the header refreshes.
#include "capture/writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "capture_support.hpp"
#include "reference_converter.hpp"

namespace talvenix::capture {
namespace {

using test::read_bytes;
using test::u32_at;

struct ConverterCase {
  const char* name;
  unsigned channels;
  std::uint32_t rate;
  std::vector<float> block;
  std::vector<std::int16_t> expected;
};

TEST(Converter, ConvertsBlocksToSixteenKilohertzMono) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<ConverterCase> cases = {
      {"empty block", 2, 48000, {}, {}},
      {"16 kHz mono is copied", 1, 16000, {0.0f, 0.25f, -0.25f}, {0, 8191, -8191}},
      {"full scale", 1, 16000, {1.0f, -1.0f, 0.5f, -0.5f}, {32767, -32767, 16383, -16383}},
      {"beyond full scale is clamped", 1, 16000, {2.0f, -3.0f, 1e30f}, {32767, -32767, 32767}},
      {"NaN becomes 0", 1, 16000, {nan, 0.5f}, {0, 16383}},
      {"a NaN spoils only its own output sample",
       1,
       48000,
       {0.5f, nan, 0.5f, 0.5f, 0.5f, 0.5f},
       {0, 16383}},
      {"channels are averaged", 2, 16000, {1.0f, 0.0f, -0.5f, -0.5f}, {16383, -16383}},
      {"trailing part frame is a frame of its own",
       2,
       16000,
       {0.5f, 0.5f, 0.0f, 1.0f, -1.0f},
       {16383, 16383, -32767}},
      {"48 kHz: mean over three frames",
       1,
       48000,
       {0.0f, 0.3f, 0.6f, 0.9f, 0.9f, 0.9f},
       {static_cast<std::int16_t>(0.3f * 32767.0f), 29490}},
      {"0 channels counts as 1", 0, 16000, {0.5f}, {16383}},
      {"8 kHz: each frame is held for two samples",
       1,
       8000,
       {0.5f, -0.5f},
       {16383, 16383, -16383, -16383}},
  };
  for (const auto& c : cases) {
    Converter converter(c.channels, c.rate);
    EXPECT_EQ(converter.push(c.block), c.expected) << c.name;
  }
}

TEST(Converter, KeepsItsStateAcrossBlocks) {
  // 48 kHz stereo, 960 samples per block: 160 samples each, the mean over 3 frames of the two
  // channels' mean; an empty block in between changes nothing.
  Converter converter(2, 48000);
  std::vector<float> block(960);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = float(i % 7) / 10.0f - 0.3f;
  auto first = converter.push(block);
  ASSERT_EQ(first.size(), 160u);
  for (std::size_t k = 0; k < 160; ++k) {
    float sum = 0.0f;
    for (std::size_t f = 3 * k; f < 3 * k + 3; ++f)
      sum += (block[2 * f] + block[2 * f + 1]) / 2.0f;
    EXPECT_EQ(first[k], static_cast<std::int16_t>(sum / 3.0f * 32767.0f)) << k;
  }
  EXPECT_TRUE(converter.push({}).empty());
  EXPECT_EQ(converter.push(block), first);

  // 44.1 kHz: two or three frames per sample; one second of frames gives one second of output,
  // whatever the block size.
  for (std::size_t block_frames : {441u, 900u, 4410u}) {
    Converter c(1, 44100);
    std::size_t out = 0;
    std::vector<float> frames(block_frames, 0.1f);
    for (std::size_t done = 0; done < 44100; done += block_frames)
      out += c.push(frames).size();
    EXPECT_EQ(out, 16000u) << block_frames;
  }
  // 8 kHz is brought up to 16,000 samples a second.
  Converter slow(1, 8000);
  std::vector<float> second(8000, 0.2f);
  EXPECT_EQ(slow.push(second).size(), 16000u);
}

// Rates that are whole multiples of 16 kHz take whole groups of frames at once; every output
// sample must still be the one the frame-by-frame converter gives, bit for bit.
TEST(Converter, WholeGroupsGiveTheSameSamplesAsFrameByFrame) {
  struct Case {
    unsigned channels;
    std::uint32_t rate;
    double seconds;
  };
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kLong = 240.0;  // four minutes: the sanitizers make every sample costly
#else
  constexpr double kLong = 3600.0;
#endif
  const std::vector<Case> cases = {
      {2, 48000, kLong}, {1, 48000, 60}, {1, 32000, 60}, {6, 16000, 30}, {3, 96000, 30},
      {2, 0, 30},        {0, 32000, 30}, {5, 44100, 30},  // and one that keeps the stepped path
  };
  // Block sizes as devices deliver them and odd ones that end in a part frame.
  const std::vector<std::size_t> sizes = {960, 1, 7, 4097, 479, 0, 2, 1023, 3, 9600, 5, 31};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.6f * std::sin(static_cast<float>(i) * 0.0575f);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz");
    Converter converter(c.channels, c.rate);
    test::ReferenceConverter reference(c.channels, c.rate);
    const std::size_t channels = c.channels == 0 ? 1 : c.channels;
    const auto total = static_cast<std::uint64_t>(c.seconds * (c.rate ? c.rate : 16000)) *
                       static_cast<std::uint64_t>(channels);
    std::uint32_t random = 0x9e3779b9u;
    std::vector<float> block;
    std::uint64_t done = 0, compared = 0;
    for (std::size_t k = 0; done < total; ++k) {
      block.resize(std::min<std::uint64_t>(sizes[k % sizes.size()], total - done));
      for (float& v : block) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        const float noise = static_cast<float>(random >> 8) * 0x1p-23f - 1.0f;  // -1 to 1
        switch (random % 4096) {
          case 0:
            v = nan;
            break;
          case 1:
            v = inf;
            break;
          case 2:
            v = -inf;
            break;
          case 3:
            v = -0.0f;
            break;
          case 4:
            v = 1e-42f;
            break;  // subnormal
          default:
            v = tone[done % tone.size()] +
                (random % 16 == 0 ? 4.0f : 0.7f) * noise;  // some beyond full scale
        }
        ++done;
      }
      const auto& expected = reference.push(block);
      const auto& got = converter.push(block);
      ASSERT_EQ(got, expected) << "block " << k << " of " << block.size() << " samples";
      compared += got.size();
    }
    // Part frames count as frames of their own, so a little more than the time comes out.
    EXPECT_GE(compared, static_cast<std::uint64_t>(c.seconds * 16000));
  }
}

// A writer on its own thread, fed through a channel like the capture feeds it.
class WriterRun {
 public:
  WriterRun(std::filesystem::path path, unsigned channels, std::uint32_t rate,
            std::uint64_t max_samples = kMaxSamples)
      : levels_(std::make_shared<Levels>()) {
    auto [tx, rx] = make_channel<Block>();
    sender_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx), path, channels, rate, max_samples]() mutable {
      result_ = detail::write_wav(std::move(rx), path, levels_, Source::System, channels, rate,
                                  max_samples);
    });
  }
  ~WriterRun() { finish(); }
  bool send(Block b) { return sender_.send(std::move(b)); }
  std::uint64_t written() const { return levels_->written[1].load(); }
  // Waits until `samples` have been written.
  bool reach(std::uint64_t samples) {
    return test::eventually([&] { return written() >= samples; });
  }
  Result<void> finish() {
    sender_.reset();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const Levels& levels() const { return *levels_; }

 private:
  std::shared_ptr<Levels> levels_;
  Sender<Block> sender_;
  std::thread thread_;
  Result<void> result_;
};

TEST(WriteWav, WritesTheExactBytesOfAFinalFile) {
  test::TempDir dir;
  const auto path = dir / "system.wav";
  WriterRun run(path, 1, 16000);
  run.send({0.5f, -0.5f, 1.0f});
  ASSERT_TRUE(run.finish());
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 42,  0,   0, 0,    'W',  'A', 'V',  'E',  'f',  'm',  't',  ' ', 16,
      0,   0,   0,   1,   0,   1,   0, 0x80, 0x3e, 0,   0,    0x00, 0x7d, 0,    0,    2,   0,
      16,  0,   'd', 'a', 't', 'a', 6, 0,    0,    0,   0xff, 0x3f, 0x01, 0xc0, 0xff, 0x7f};
  EXPECT_EQ(read_bytes(path), expected);
  EXPECT_EQ(run.levels().written[1].load(), 3u);
  EXPECT_EQ(run.levels().written[0].load(), 0u);
}

TEST(WriteWav, TheHeaderIsOnTheFileFromTheStartAndAnEmptyRecordingIsFortyFourBytes) {
  test::TempDir dir;
  const auto path = dir / "mic.wav";
  WriterRun run(path, 2, 48000);
  // Before any block: a process killed now leaves a header the start-up repair can mend.
  ASSERT_TRUE(test::eventually([&] { return read_bytes(path).size() == wav::kHeaderBytes; }))
      << read_bytes(path).size() << " bytes";
  const auto header = wav::start_header();
  EXPECT_TRUE(std::ranges::equal(read_bytes(path), header)) << "both sizes 0";
  EXPECT_EQ(run.levels().file_start[1].load(), Levels::FileStart::begun);
  EXPECT_EQ(run.levels().file_start[0].load(), Levels::FileStart::pending);
  ASSERT_TRUE(run.finish());
  auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(u32_at(bytes, 4), 36u);
  EXPECT_EQ(u32_at(bytes, 40), 0u);
  EXPECT_FALSE(run.levels().writer_stopped[1].load());
}

TEST(WriteWav, AFileThatExistsIsNeverReplaced) {
  test::TempDir dir;
  const auto path = dir / "mic.wav";
  const std::string older = "an older recording, longer than the new one will be";
  { std::ofstream(path) << older; }
  WriterRun run(path, 2, 48000);
  run.send(Block(960, 0.5f));
  auto result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), files::os_error_text(EEXIST));
  auto bytes = read_bytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), older);
  EXPECT_TRUE(run.levels().writer_stopped[1].load());
  EXPECT_FALSE(run.levels().writer_stopped[0].load());
  EXPECT_EQ(run.levels().file_start[1].load(), Levels::FileStart::failed);
}

TEST(WriteWav, ThreeSecondsAreNeverRefreshedBeforeTheEnd) {
  test::TempDir dir;
  const auto path = dir / "system.wav";
  WriterRun run(path, 1, 48000);
  for (int i = 0; i < 300; ++i)
    run.send(Block(480, 0.25f));  // 144,000 frames
  ASSERT_TRUE(run.reach(48000));
  auto partial = read_bytes(path);
  ASSERT_GE(partial.size(), 44u);  // the write buffer has gone out several times
  EXPECT_EQ(u32_at(partial, 4), 0u);
  EXPECT_EQ(u32_at(partial, 40), 0u);
  ASSERT_TRUE(run.finish());
  auto rec = test::read_final(path);
  EXPECT_EQ(rec.data_size, 96000u);
  EXPECT_EQ(rec.riff_size, 96036u);
  EXPECT_EQ(run.written(), 48000u);
}

TEST(WriteWav, RefreshesTheHeaderAtTheFirstBlockPastEightyThousandSamples) {
  // Blocks of 70,000 samples: refreshed after 140,000 (count back to 0, nothing carried over),
  // so at 210,000 the header still states 140,000; then again at 280,000.
  test::TempDir dir;
  const auto path = dir / "system.wav";
  WriterRun run(path, 1, 16000);
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> schedule = {
      {70000, 0}, {140000, 280000}, {210000, 280000}, {280000, 560000}};
  for (auto [samples, stated] : schedule) {
    run.send(Block(70000, 0.1f));
    ASSERT_TRUE(run.reach(samples));
    // The refresh happens after the counter is raised: give it the moment it needs.
    bool as_stated = test::eventually(
        [&, stated = stated] {
          auto b = read_bytes(path);
          return b.size() >= 44 && u32_at(b, 40) == stated;
        },
        std::chrono::seconds(2));
    auto b = read_bytes(path);
    EXPECT_TRUE(as_stated) << samples << ": " << u32_at(b, 40);
    if (stated) {
      EXPECT_EQ(u32_at(b, 4), stated + 36) << samples;
    }
  }
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(test::read_final(path).data_size, 560000u);
}

TEST(WriteWav, AFileThatCannotBeCreatedEndsTheWriterAtOnce) {
  test::TempDir dir;
  const auto path = dir / "missing-folder" / "mic.wav";
  WriterRun run(path, 1, 16000);
  auto result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), files::os_error_text(ENOENT));
  EXPECT_FALSE(run.send({0.5f}));  // the receiver is gone: later blocks are dropped
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(run.levels().writer_stopped[1].load());
}

// Files of this process may grow to `bytes` only; a write beyond fails with EFBIG (the signal
// that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// The capture waits for this answer before it reports ready: it comes without any block.
TEST(WriteWav, AHeaderThatCannotBeWrittenIsKnownBeforeAnyBlock) {
  test::TempDir dir;
  const auto path = dir / "mic.wav";
  std::optional<WriterRun> run;
  {
    FileSizeLimit limit(10);
    run.emplace(path, 1, 16000);
    auto& start = run->levels().file_start[1];
    start.wait(Levels::FileStart::pending);
    EXPECT_EQ(start.load(), Levels::FileStart::failed);
    EXPECT_TRUE(run->levels().writer_stopped[1].load());
  }
  auto result = run->finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), files::os_error_text(EFBIG));
}

TEST(WriteWav, AfterAFailedWriteTheHeaderCountsOnlyWhatReachedTheFile) {
  struct Case {
    const char* name;
    rlim_t limit;
  };
  const std::vector<Case> cases = {
      {"a buffer goes out in part", 20000},
      {"a buffer goes out in part, up to half a sample", 20001},
      {"the file is full at a buffer's end", 16384},
      {"not even the header fits", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "mic.wav";
    Result<void> result;
    bool stopped = false;
    {
      FileSizeLimit limit(c.limit);
      WriterRun run(path, 1, 16000);
      for (int i = 0; i < 40; ++i)
        run.send(Block(1000, 0.25f));  // 80,000 bytes, far beyond the limit
      result = run.finish();
      stopped = run.levels().writer_stopped[1].load();
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(stopped) << "the source must not look as if it still recorded";
    EXPECT_EQ(result.error().full(), files::os_error_text(EFBIG));
    auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), c.limit);
    const auto header = wav::start_header();
    if (c.limit < wav::kHeaderBytes) {
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), header.begin()));
      continue;
    }
    const std::uint32_t whole_samples = (c.limit - wav::kHeaderBytes) & ~1u;
    EXPECT_EQ(u32_at(bytes, 40), whole_samples);
    EXPECT_EQ(u32_at(bytes, 4), whole_samples + 36);
    EXPECT_TRUE(std::equal(header.begin() + 8, header.begin() + 40, bytes.begin() + 8));
    for (std::size_t i = wav::kHeaderBytes; i + 1 < bytes.size(); i += 2)
      ASSERT_EQ(bytes[i] | bytes[i + 1] << 8, 8191) << i;
  }
}

TEST(WriteWav, StopsAtTheSizeLimitWithAValidHeader) {
  test::TempDir dir;
  const auto path = dir / "mic.wav";
  WriterRun run(path, 1, 16000, 1000);
  run.send(Block(600, 0.5f));
  run.send(Block(600, 0.5f));
  auto result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), kSizeLimitText);
  auto rec = test::read_final(path);
  EXPECT_EQ(rec.samples.size(), 1000u);
  EXPECT_EQ(run.written(), 1000u);
  EXPECT_FALSE(run.send(Block(600, 0.5f)));
  EXPECT_TRUE(run.levels().writer_stopped[1].load());
}

TEST(WriteWav, TheRealLimitFitsTheThirtyTwoBitSizeFields) {
  EXPECT_LE(kMaxSamples * 2 + 36, std::numeric_limits<std::uint32_t>::max());
  EXPECT_GT((kMaxSamples + 1) * 2 + 36, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace talvenix::capture
