/*
 * Drops microphone segments that repeat the system's audio, then merges what is left with the
 * system segments in start order. A microphone segment counts as an echo when it lies within
 * kEchoMargin of a system segment and most of its character pairs from bigrams also occur in that
 * segment's text.
 */
#include "processing/merge.hpp"

#include <algorithm>
#include <iterator>

#include "base/text.hpp"

namespace talvenix::processing {

bool is_bigram_char(char32_t c) {
  if (text::is_white_space(c)) return false;
  // These ranges are ASCII punctuation only, so digits, letters and all non-ASCII characters are
  // kept.
  bool ascii_punct = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
                     (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  return !ascii_punct;
}

BigramSet bigrams(std::string_view text) {
  BigramSet set;
  bool have_prev = false;
  char32_t prev = 0;
  // Texts come from the backend's JSON reader, so they are valid UTF-8; any stray byte still
  // counts as one replacement character.
  for (char32_t c : text::decode_lossy(text)) {
    // Skipped characters do not break neighbourhood: "ab, c" gives {(a,b), (b,c)}.
    if (!is_bigram_char(c)) continue;
    if (have_prev) set.emplace(prev, c);
    prev = c;
    have_prev = true;
  }
  return set;
}

bool is_echo(const TranscriptSegment& mic, const std::vector<TranscriptSegment>& system) {
  for (const auto& s : system) {
    // With the 2-second margin, mic 10–12 and system 13.5–15 overlap, because 13.5 < 14 and 10 <
    // 17.
    if (!(s.start < mic.end + kEchoMargin && mic.start < s.end + kEchoMargin)) continue;
    BigramSet a = bigrams(mic.text);
    BigramSet b = bigrams(s.text);
    // A text with fewer than two kept characters has no pairs and never counts as an echo.
    if (a.empty() || b.empty()) continue;
    std::size_t shared = 0;
    for (const auto& pair : a)
      shared += b.count(pair);
    // The ratio is taken over the smaller set. Mic {ab,bc} against system {ab,bc,cd,de} gives 2/2
    // = 1.0, an echo; exactly 0.5 is not one.
    double ratio = static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size()));
    if (ratio > kEchoRatio) return true;
  }
  return false;
}

std::vector<TranscriptSegment> merge_segments(std::vector<TranscriptSegment> mic,
                                              std::vector<TranscriptSegment> system) {
  std::vector<TranscriptSegment> merged;
  merged.reserve(mic.size() + system.size());
  for (auto& m : mic) {
    if (!is_echo(m, system)) merged.push_back(std::move(m));
  }
  // The system segments are moved only after the loop, because is_echo reads them for every
  // microphone segment.
  std::move(system.begin(), system.end(), std::back_inserter(merged));
  // Microphone segments are appended first, so the stable sort keeps them ahead of system segments
  // that start at the same time.
  std::stable_sort(
      merged.begin(), merged.end(),
      [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start < b.start; });
  return merged;
}

}  // namespace talvenix::processing
