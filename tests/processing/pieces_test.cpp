// Cutting recordings into pieces, from WAV files written by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "piece_images.hpp"
#include "processing/pieces.hpp"
#include "support/temp_home.hpp"
#include "wav_fixture.hpp"

namespace talvenix::processing {
namespace {

using test::concat;
using test::piece_images;
using test::tone;
using test::write_wav;

class PiecesTest : public ::testing::Test {
 protected:
  // Writes the samples as mic.wav in the test's folder and returns the pieces a run would cut from
  // it.
  std::vector<test::PieceImage> mic(const std::vector<std::int16_t>& samples,
                                    const test::WavLayout& layout = {}) {
    write_wav(dir_ / "mic.wav", samples, layout);
    return piece_images(dir_, Source::Mic);
  }

  test::TempDir tmp_{"talvenix-pieces"};
  // Bound to the path tmp_ holds; this works because tmp_ is declared first and so is built before
  // the reference is bound.
  const std::filesystem::path& dir_ = tmp_.path();
};

// Reads a four-byte header field in host byte order; WAV fields are little-endian, so the expected
// values assume a little-endian host.
std::uint32_t field32(const std::string& wav, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, wav.data() + at, 4);
  return v;
}

TEST_F(PiecesTest, OneFullWindowIsACompleteImage) {
  auto samples = tone(kPieceSamples, 1234);
  auto pieces = mic(samples);
  ASSERT_EQ(pieces.size(), 1u);
  const test::PieceImage& p = pieces[0];
  EXPECT_EQ(p.start, 0.0);
  EXPECT_EQ(p.source, Source::Mic);
  // 44 header bytes plus 2 per sample give 3,840,044, so a window is 1,920,000 samples, 120 s at
  // 16,000 a second; offset 4 holds the size less 8, offset 40 the sample bytes.
  ASSERT_EQ(p.wav.size(), 3'840'044u);
  EXPECT_EQ(field32(p.wav, 4), 3'840'036u);
  EXPECT_EQ(field32(p.wav, 40), 3'840'000u);
  EXPECT_EQ(p.wav.substr(0, 44), test::wav_header(kPieceSamples));
  // The header is byte for byte the recorder's layout; the samples follow unchanged.
  EXPECT_EQ(p.wav, test::wav_bytes(samples));
}

TEST_F(PiecesTest, RemainderShorterThanOneSecondIsDropped) {
  struct Case {
    std::size_t extra;
    std::size_t pieces;
  } cases[] = {{15'999, 1}, {16'000, 2}};
  for (const auto& c : cases) {
    auto pieces = mic(tone(kPieceSamples + c.extra));
    ASSERT_EQ(pieces.size(), c.pieces) << c.extra;
    if (c.pieces == 2) {
      EXPECT_EQ(pieces[1].start, 120.0);
      EXPECT_EQ(pieces[1].wav.size(), 44u + 2 * 16'000);
      EXPECT_EQ(field32(pieces[1].wav, 40), 32'000u);
    }
  }
  // The same one-second rule holds for a recording shorter than one window.
  EXPECT_TRUE(mic(tone(15'999)).empty());
  EXPECT_EQ(mic(tone(16'000)).size(), 1u);
}

TEST_F(PiecesTest, QuietWindowsAreSkippedButKeepTheirPlace) {
  // A silent first window gives no piece, and the tone after it still starts at 120 s, not 0.
  auto samples = concat(std::vector<std::int16_t>(kPieceSamples, 0), tone(kPieceSamples));
  auto pieces = mic(samples);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].start, 120.0);

  EXPECT_EQ(mic(tone(20'000, 60)).size(), 1u);  // rms exactly 60.0 stays
  EXPECT_TRUE(mic(tone(20'000, 59)).empty());
  // A constant −60 also has an rms of 60, so the sign of the samples does not matter.
  EXPECT_EQ(mic(std::vector<std::int16_t>(20'000, -60)).size(), 1u);
}

TEST_F(PiecesTest, UnreadableFilesGiveNoPieces) {
  EXPECT_TRUE(piece_images(dir_, Source::Mic).empty());  // missing
  EXPECT_TRUE(mic({}).empty());                          // empty data chunk
  test::write_bytes(dir_ / "mic.wav", "this is not a WAV file at all, not even close.....");
  EXPECT_TRUE(piece_images(dir_, Source::Mic).empty());
  test::write_bytes(dir_ / "mic.wav", "");
  EXPECT_TRUE(piece_images(dir_, Source::Mic).empty());
  EXPECT_TRUE(mic(tone(20'000), test::with_format(3)).empty());  // float samples
  // A folder bearing the recording's name is no file and gives nothing.
  std::filesystem::create_directories(dir_ / "folder" / "mic.wav");
  EXPECT_TRUE(piece_images(dir_ / "folder", Source::Mic).empty());
}

TEST_F(PiecesTest, DataChunkLengthRules) {
  // Announces more than the file holds: the samples present are cut.
  auto more = mic(tone(20'000), test::announcing(4'000'000));
  ASSERT_EQ(more.size(), 1u);
  // 40,000 bytes are the 20,000 samples the file actually holds.
  EXPECT_EQ(more[0].wav.size(), 44u + 40'000);
  // Announces fewer: samples beyond the announced length are not read.
  auto fewer =
      mic(concat(tone(16'000), std::vector<std::int16_t>(30'000, 9'999)), test::announcing(32'000));
  ASSERT_EQ(fewer.size(), 1u);
  EXPECT_EQ(fewer[0].wav, test::wav_bytes(tone(16'000)));
}

TEST_F(PiecesTest, OtherLayoutsOfSixteenBitPcm) {
  // Two channels: the interleaved values are one signal.
  auto stereo = mic(tone(2 * 16'000), test::with_channels(2));
  ASSERT_EQ(stereo.size(), 1u);
  // The image equals wav_bytes of the same values, so the 32,000 interleaved values become 32,000
  // samples of one piece.
  EXPECT_EQ(stereo[0].wav, test::wav_bytes(tone(2 * 16'000)));
  // An unknown chunk of odd length before the data is skipped with its pad byte.
  std::string list = "LIST";
  // The chunk announces 3 bytes; the NUL after abc is the pad byte that keeps the next chunk at an
  // even offset.
  test::put32(list, 3);
  list += "abc";
  list.push_back('\0');
  auto with_list = mic(tone(16'000), test::with_chunk(list));
  ASSERT_EQ(with_list.size(), 1u);
  EXPECT_EQ(with_list[0].wav, test::wav_bytes(tone(16'000)));
}

TEST_F(PiecesTest, SystemRecordingIsReadFromItsOwnFile) {
  write_wav(dir_ / "system.wav", tone(16'000));
  auto pieces = piece_images(dir_, Source::System);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].source, Source::System);
  // With only system.wav present, a mic cut finds nothing.
  EXPECT_TRUE(piece_images(dir_, Source::Mic).empty());
}

}  // namespace
}  // namespace talvenix::processing
