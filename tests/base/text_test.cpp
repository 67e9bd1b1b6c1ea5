/*
 * Checks the Unicode text helpers against fixed expectations: the White_Space table, UTF-8
 * encoding and decoding with strict and lossy handling of bad bytes, trimming, character counting,
 * full lower-casing, and conversion between UTF-8 strings and filesystem paths. Each test calls
 * the helpers directly with literal inputs. The last test creates a folder in a temporary
 * directory and reads its name back from the disk listing.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace talvenix::text {
namespace {

using namespace std::string_literals;

TEST(Text, WhiteSpaceIsExactlyTheUnicodeTable) {
  // The set samples every White_Space range by its ends and an inner point, e.g. 0x2000, 0x2005
  // and 0x200A for the run of spaces, so a range that is cut short or shifted fails here.
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                       0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<int>(c);
  // Neighbours of every range, and look-alikes that are not White_Space.
  const std::vector<char32_t> other = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,
                                       0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x200D,
                                       0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060,
                                       0x2FFF, 0x3001, 0xFEFF, 'a',    0};
  for (char32_t c : other)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<int>(c);
}

TEST(Text, DecodeAndEncodeRoundTripEveryLength) {
  // Each pair of values sits at the two ends of one UTF-8 length: up to 0x7F one byte, 0x80 to
  // 0x7FF two, 0x800 to 0xFFFF three, 0x10000 to 0x10FFFF four, so every length boundary of
  // encoder and decoder is hit.
  const std::u32string chars = {U'a',  0x7F,   0x80,   0x7FF,   0x800,
                                U'한', 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  std::string utf8 = encode(chars);
  EXPECT_EQ(utf8,
            "a\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80한\xef\xbf\xbd\xef\xbf\xbf\xf0\x90\x80\x80"
            "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(decode(utf8), chars);
  EXPECT_TRUE(is_valid_utf8(utf8));
  // count_chars counts code points, ten here, not the bytes of utf8.
  EXPECT_EQ(count_chars(utf8), chars.size());
}

TEST(Text, InvalidSequencesAreRefusedOrReplaced) {
  struct Case {
    std::string bytes;
    std::u32string lossy;
  };
  // The lossy form gives one U+FFFD per maximal subpart: a byte that cannot start or continue the
  // sequence at hand ends it, so 0xC0, or 0xED before 0xA0, stands alone and every following byte
  // gets its own replacement, while a valid but cut-off start such as E2 82 collapses into one.
  const std::vector<Case> cases = {
      {"\x80", U"\uFFFD"},                                // lone continuation
      {"\xc0\xaf", U"\uFFFD\uFFFD"},                      // overlong
      {"\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf5", U"\uFFFD"},
      {"\xff", U"\uFFFD"},
      {"\xe2\x82", U"\uFFFD"},  // truncated: one maximal subpart
      {"a\xe2\x82z", U"a\uFFFDz"},
      {"\xf0\x9f\x98", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode(c.bytes)) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    EXPECT_EQ(to_valid_utf8(c.bytes), encode(c.lossy));
    // count_chars agrees with the lossy decode, counting each replacement as one character.
    EXPECT_EQ(count_chars(c.bytes), c.lossy.size());
  }
  // pos starts at the bad continuation byte after 'a'.
  std::size_t pos = 1;
  EXPECT_FALSE(decode_next("a\x80", pos));
  EXPECT_EQ(pos, 1u) << "a failed decode leaves the position";
  // The s suffix keeps the trailing NUL inside the string, so valid input must come back byte for
  // byte, NUL included.
  EXPECT_EQ(to_valid_utf8("ok 한\0"s), "ok 한\0"s);
}

TEST(Text, TrimAndCount) {
  EXPECT_EQ(trim(" \t\n a b \u3000\u00a0"), "a b");
  EXPECT_EQ(trim("\u2028\u2029\u205f"), "");
  EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b") << "zero width space is not White_Space";
  // Only White_Space is stripped, so an invalid byte at an end stays where it is.
  EXPECT_EQ(trim("\xff "), "\xff");
  EXPECT_EQ(count_chars("회의록"), 3u);
  EXPECT_EQ(count_chars(""), 0u);
}

TEST(Text, LowerCaseIsTheFullRootMapping) {
  // The last sigma of a word takes the final form, the others plain σ.
  EXPECT_EQ(to_lower("ÀB ΣΑΣ ÉCOLE"), "àb σας école") << "final sigma";
  EXPECT_EQ(to_lower("İ"), "i\u0307") << "full mapping grows the text";
  // Hangul has no case and stays; a four-byte letter outside the Basic Multilingual Plane is
  // lowered too.
  EXPECT_EQ(to_lower("회의 ABC 𐐀"), "회의 abc 𐐨");
}

TEST(Text, PathsAreReadAndShownAsUtf8) {
  // Names as the program makes them: ids from a title, the recordings, the fixed Korean file
  // names, a decomposed Hangul syllable (kept as it is, not normalised), and bytes that are not
  // UTF-8, which a system whose names are bytes hands over as they are.
  const std::vector<std::string> names = {"2026-12-15 1922 회의", "회의록.md",
                                          "받아쓰기.txt",         "mic.wav",
                                          "\u1112\u116c",         "Ünïcödé (2) 🎙",
                                          "bad \xff\xc3(",        ""};
  for (const std::string& name : names) {
    std::filesystem::path path = path_from_utf8(name);
    EXPECT_EQ(utf8_of(path), name);
    // The checked form fails only where names are UTF-16 and the text is not UTF-8.
    auto checked = checked_path_from_utf8(name);
    ASSERT_EQ(checked.has_value(), kNamesAreBytes || is_valid_utf8(name)) << name;
    if (checked) {
      EXPECT_EQ(*checked, path) << name;
    }
    // For valid text the conversion must read the bytes as UTF-8, which the u8string constructor
    // of std::filesystem::path does whatever the local narrow encoding is.
    if (is_valid_utf8(name)) {
      const std::u8string u8(name.begin(), name.end());
      EXPECT_EQ(path, std::filesystem::path(u8)) << "read as UTF-8: " << name;
    }
  }
  // A path joined from converted parts comes back with "/" between them.
  EXPECT_EQ(utf8_of(path_from_utf8("회의") / path_from_utf8("회의록.md")), "회의/회의록.md");
}

TEST(Text, AUtf8NamedFolderIsFoundAgainOnDisk) {
  test::TempDir tmp("talvenix-text");
  const std::filesystem::path& root = tmp.path();
  const std::string id = "2026-12-15 1922 주간 회의 (2)";
  // The directory is made through the converted path and must then be the only entry the listing
  // returns, its name read back to the same UTF-8.
  ASSERT_TRUE(std::filesystem::create_directory(root / path_from_utf8(id)));
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    listed.push_back(utf8_of(entry.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{id});
}

}  // namespace
}  // namespace talvenix::text
