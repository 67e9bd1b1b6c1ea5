/*
 * Pins the 44-byte WAV header that recordings begin with, spelled out byte by byte, and checks
 * that the fixed-field test accepts any size values but rejects a change to any other byte or a
 * header that is too short.
 */
#include "base/wav_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvenix::wav {
namespace {

using namespace std::string_literals;

std::string as_text(const Header& h) {
  return std::string(h.begin(), h.end());
}

// The layout written out by hand, so that a slip in the one definition shows here.
TEST(WavFormat, HeaderIsTheRecordingLayoutWithBothSizes) {
  const std::string fixed_fmt = "WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0"s;
  // The RIFF size is the data size plus 36: 0 gives 0x24, and 0x01020304 gives 0x01020328, stored
  // little-endian as 28 03 02 01.
  EXPECT_EQ(as_text(header(0)), "RIFF\x24\0\0\0"s + fixed_fmt + "data\0\0\0\0"s);
  EXPECT_EQ(as_text(header(0x01020304)),
            "RIFF\x28\x03\x02\x01"s + fixed_fmt + "data\x04\x03\x02\x01"s);
  EXPECT_EQ(as_text(start_header()), "RIFF\0\0\0\0"s + fixed_fmt + "data\0\0\0\0"s);
  EXPECT_TRUE(has_fixed_fields(as_text(start_header())));
  EXPECT_EQ(riff_size(static_cast<std::uint32_t>(kMaxDataBytes)), 0xFFFFFFFFu);
}

TEST(WavFormat, FixedFieldsIgnoreTheSizesOnly) {
  const std::string good = as_text(header(1000));
  EXPECT_TRUE(has_fixed_fields(good));
  EXPECT_TRUE(has_fixed_fields(good + "samples"));
  EXPECT_FALSE(has_fixed_fields(good.substr(0, kHeaderBytes - 1)));
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    std::string changed = good;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    // Bytes 4 to 7 hold the RIFF size and 40 to 43 the data size; flipping the low bit of any
    // other byte must fail the check.
    const bool size_field = (i >= 4 && i < 8) || i >= 40;
    EXPECT_EQ(has_fixed_fields(changed), size_field) << "byte " << i;
  }
}

}  // namespace
}  // namespace talvenix::wav
