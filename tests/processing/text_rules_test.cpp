// The pure rules of processing: timestamps, transcript lines, glossary terms and prompt,
// the phrase filter, echo test and merge, and the base64 of piece bodies.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "processing/glossary.hpp"
#include "processing/merge.hpp"
#include "processing/transcript.hpp"
#include "processing/transcription.hpp"

namespace talvenix::processing {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(FormatTimestamp, Table) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "00:00"},
      {59.999, "00:59"},
      {61.5, "01:01"},
      {3599.9, "59:59"},
      {3600, "1:00:00"},
      {3720, "1:02:00"},
      {36000, "10:00:00"},
      {360000, "100:00:00"},
      {-5, "00:00"},
      {-0.0, "00:00"},
      {std::nan(""), "00:00"},
      {1e30, "5124095576030431:00:15"},  // saturates at 2^64 - 1 seconds
  };
  // Minutes and seconds below an hour, unpadded hours from 3600 s; fractions are cut off (59.999
  // gives 00:59), and negative or NaN input gives 00:00.
  for (const auto& c : cases)
    EXPECT_EQ(format_timestamp(c.seconds), c.text) << c.seconds;
}

TEST(TranscriptText, LinesJoinedWithoutFinalLineFeed) {
  // Each line is [time] speaker: text, joined by line feeds; a line feed inside a text is kept as
  // it is.
  EXPECT_EQ(transcript_text({}), "");
  TranscriptSegment one{"나", "안녕하세요", 125.7, 127.0};
  EXPECT_EQ(transcript_text({one}), "[02:05] 나: 안녕하세요");
  TranscriptSegment two{"상대", "네\n반갑습니다", 3600.0, 3602.0};
  EXPECT_EQ(transcript_text({one, two}), "[02:05] 나: 안녕하세요\n[1:00:00] 상대: 네\n반갑습니다");
}

TEST(GlossaryTerms, Table) {
  struct Case {
    std::string text;
    TermList terms;
  } cases[] = {
      {"A,B\n\n  C  \n# word\n#D", {"A", "B", "C"}},
      {"# word, second", {"second"}},
      {"A,B\r\n\r\n  C  \r\n# word\r\n#D", {"A", "B", "C"}},
      {"", {}},
      {" ,\n,, \n\n ", {}},
      {"C#, x", {"C#", "x"}},
      {"A, A, a", {"A", "A", "a"}},
      {"\u3000회의\u00a0,\t예산 ", {"회의", "예산"}},
  };
  // Terms split on commas and line feeds and are trimmed of Unicode white space; a term starting
  // with # is dropped, but only that term ("# word, second" keeps second), and duplicates and case
  // variants stay.
  for (const auto& c : cases)
    EXPECT_EQ(glossary_terms(c.text), c.terms) << c.text;
}

TEST(MergeTerms, LocalTermsGoInFrontOnce) {
  // Local terms not in the shared list go in front, last first, each once: against {A, B}, A is
  // already shared, so D then C come before A and B; the comparison is case-sensitive.
  EXPECT_EQ(merge_terms({"A", "B"}, {"C", "A", "D", "C"}), (TermList{"D", "C", "A", "B"}));
  EXPECT_EQ(merge_terms({"A", "A"}, {"a"}), (TermList{"a", "A", "A"}));
  EXPECT_EQ(merge_terms({}, {}), TermList{});
}

TEST(BuildPrompt, CountsCharactersNotBytes) {
  std::string hundred = repeat("가", 100);
  // Limited to 200 characters of terms, separators not counted: 100 + 100 = 200 is kept although
  // the prompt is 202.
  EXPECT_EQ(text::count_chars(build_prompt({hundred, hundred})), 202u);
  EXPECT_EQ(build_prompt({hundred, hundred}), hundred + ", " + hundred);
  // The first term alone is too long: nothing later is tried.
  EXPECT_EQ(build_prompt({repeat("a", 201), "b"}), "");
  // 150 + 60 = 210 exceeds the limit, and the terms stop there, so c is never tried even though it
  // would fit.
  EXPECT_EQ(build_prompt({repeat("a", 150), repeat("b", 60), "c"}), repeat("a", 150));
  EXPECT_EQ(build_prompt({repeat("a", 200)}), repeat("a", 200));
  EXPECT_EQ(build_prompt({}), "");
  EXPECT_EQ(build_prompt({"회의", "예산"}), "회의, 예산");
}

TEST(KeepSegmentText, PhraseFilter) {
  std::string long_text = "구독과 좋아요 " + repeat("x", 21);  // 19 + 1 + 21 = 41 bytes
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {" 감사합니다. ", false},
      {"네 감사합니다.", true},
      {"구독과 좋아요 눌러주세요", false},
      {long_text, true},
      {"시청해 주셔서 감사합니다", false},
      {"시청해주셔서 감사합니다!", false},
      {"MBC 뉴스입니다", false},
      {"자막 제공: 누구", false},
      {"", false},
      {"네", false},
      {"  네 \n", false},
      {"네네", true},
      {"ok", true},
  };
  // Filtered phrases alone are dropped but kept inside other text; a lone 네 is dropped while 네네 is
  // kept.
  for (const auto& c : cases)
    EXPECT_EQ(keep_segment_text(c.text), c.kept) << c.text;
}

TEST(Bigrams, SkipWhiteSpaceAndAsciiPunctuation) {
  // Distinct pairs of adjacent characters after skipping white space and ASCII punctuation: five
  // characters give 4 pairs, and with 여러분 eight characters give 7.
  EXPECT_EQ(bigrams("안녕하세요").size(), 4u);
  EXPECT_EQ(bigrams("안녕하세요 여러분").size(), 7u);
  EXPECT_EQ(bigrams("안녕, 하세요!"), bigrams("안녕하세요"));
  // One character is left once the ! is skipped, so there is no pair.
  EXPECT_TRUE(bigrams("네!").empty());
  EXPECT_TRUE(bigrams("").empty());
  EXPECT_EQ(bigrams("aaa").size(), 1u);  // equal pairs count once
  EXPECT_FALSE(is_bigram_char(U' '));
  EXPECT_FALSE(is_bigram_char(U'\u3000'));
  EXPECT_FALSE(is_bigram_char(U'~'));
  EXPECT_FALSE(is_bigram_char(U'@'));
  EXPECT_TRUE(is_bigram_char(U'7'));
  EXPECT_TRUE(is_bigram_char(U'\u2026'));  // ellipsis
  EXPECT_TRUE(is_bigram_char(U'\u3002'));  // ideographic full stop
}

TranscriptSegment seg(const char* speaker, const char* text, double start, double end) {
  return TranscriptSegment{speaker, text, start, end};
}

TEST(IsEcho, OverlapAndSharedPairs) {
  auto mic = seg("나", "안녕하세요", 10.0, 12.0);
  // The system segment lies within 2 s of the microphone segment in time, and all of the
  // microphone segment's pairs are shared.
  EXPECT_TRUE(is_echo(mic, {seg("상대", "안녕하세요 여러분", 10.5, 13.0)}));
  EXPECT_FALSE(is_echo(mic, {}));
  // Two of four pairs shared: exactly 0.5 is not above the ratio.
  auto half = seg("나", "가나다라마", 0, 1);
  // 가나다라마 has the pairs 가나, 나다, 다라, 라마; 가나다바사 shares 가나 and 나다, which is 2 of 4.
  EXPECT_FALSE(is_echo(half, {seg("상대", "가나다바사", 0, 1)}));
  // 가나다라사 shares three of the four pairs.
  EXPECT_TRUE(is_echo(half, {seg("상대", "가나다라사", 0, 1)}));
  // Starting 2.0 s after the microphone segment ends is too late; 1.9 s is not.
  EXPECT_FALSE(is_echo(mic, {seg("상대", "안녕하세요", 14.0, 15.0)}));
  EXPECT_TRUE(is_echo(mic, {seg("상대", "안녕하세요", 13.9, 15.0)}));
  // And the other side: a system segment that ended 2.0 s before the microphone one started.
  EXPECT_FALSE(is_echo(mic, {seg("상대", "안녕하세요", 5.0, 8.0)}));
  EXPECT_TRUE(is_echo(mic, {seg("상대", "안녕하세요", 5.0, 8.1)}));
  // Neither side has a pair, so equal text is not an echo.
  EXPECT_FALSE(is_echo(seg("나", "네!", 0, 1), {seg("상대", "네!", 0, 1)}));
  // A later matching segment is found after a non-matching one.
  EXPECT_TRUE(
      is_echo(mic, {seg("상대", "전혀 다른 말", 10, 12), seg("상대", "안녕하세요", 10, 12)}));
}

TEST(MergeSegments, DropsEchoesAndSortsStably) {
  // The microphone 안녕하세요 is dropped as an echo; the rest sort by start, ties keeping their order
  // with the microphone before the system sound.
  auto merged = merge_segments({seg("나", "안녕하세요", 10.0, 12.0), seg("나", "첫째", 1.0, 2.0),
                                seg("나", "같은시각", 5.0, 6.0)},
                               {seg("상대", "안녕하세요 여러분", 10.5, 13.0),
                                seg("상대", "동시에", 5.0, 6.0), seg("상대", "처음", 0.5, 1.0)});
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0].text, "처음");
  EXPECT_EQ(merged[1].text, "첫째");
  EXPECT_EQ(merged[2].text, "같은시각");  // microphone first on equal start
  EXPECT_EQ(merged[3].text, "동시에");
  EXPECT_EQ(merged[4].text, "안녕하세요 여러분");

  auto system_only = merge_segments({}, {seg("상대", "둘", 2, 3), seg("상대", "하나", 1, 2)});
  ASSERT_EQ(system_only.size(), 2u);
  EXPECT_EQ(system_only[0].text, "하나");
  auto mic_only = merge_segments({seg("나", "하나", 1, 2), seg("나", "둘", 1, 2)}, {});
  ASSERT_EQ(mic_only.size(), 2u);
  // Equal starts keep their input order.
  EXPECT_EQ(mic_only[0].text, "하나");
  EXPECT_TRUE(merge_segments({}, {}).empty());
}

TEST(Base64, StandardAlphabetPadded) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
  // Every length remainder and byte value, from any alignment, against libsodium's encoder:
  // short texts, texts around the 12-byte steps of the fast path, and long random ones.
  std::mt19937 random(7);
  std::string bytes(200'003, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i < 600 ? (i * 97 + 13) & 0xFF : random() & 0xFF);
  auto sodium = [](std::string_view in) {
    std::size_t size = sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string expected(size, '\0');
    sodium_bin2base64(expected.data(), size, reinterpret_cast<const unsigned char*>(in.data()),
                      in.size(), sodium_base64_VARIANT_ORIGINAL);
    // libsodium's length counts a closing NUL, which is removed here.
    expected.resize(size - 1);
    return expected;
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 64; ++n)
    lengths.push_back(n);
  for (std::size_t n : {255u, 256u, 257u, 600u, 49'151u, 49'152u, 199'999u, 200'000u})
    lengths.push_back(n);
  std::string text;
  // Offsets 1 and 3 read the input from unaligned positions.
  for (std::size_t from : {0u, 1u, 3u})
    for (std::size_t n : lengths) {
      std::string_view in = std::string_view(bytes).substr(from, n);
      const std::string expected = sodium(in);
      EXPECT_EQ(base64_encode(in), expected) << from << " " << n;
      // Written at an odd place, with the memory after it untouched.
      text.assign(expected.size() + 2, '#');
      // base64_encode_to returns the end of what it wrote.
      EXPECT_EQ(base64_encode_to(in, text.data() + 1), text.data() + 1 + expected.size());
      EXPECT_EQ(text, "#" + expected + "#") << from << " " << n;
    }
}

}  // namespace
}  // namespace talvenix::processing
