// Dropping the microphone's echo of the other side, and merging both speakers in time order.
#pragma once

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/transcription.hpp"

namespace talvenix::processing {

// How far apart two segments may lie and still count as overlapping.
inline constexpr double kEchoMargin = 2.0;
// Share of common character pairs above which a microphone segment is an echo.
inline constexpr double kEchoRatio = 0.5;

using Bigram = std::pair<char32_t, char32_t>;
using BigramSet = std::set<Bigram>;

// False for White_Space and ASCII punctuation, true for everything else.
bool is_bigram_char(char32_t c);
// The set of neighbouring pairs of the characters that is_bigram_char keeps.
BigramSet bigrams(std::string_view text);
// True when `mic` overlaps in time and mostly shares its pairs with some system segment.
bool is_echo(const TranscriptSegment& mic, const std::vector<TranscriptSegment>& system);
// Non-echo microphone segments and all system segments, stably sorted by start (mic first on ties).
std::vector<TranscriptSegment> merge_segments(std::vector<TranscriptSegment> mic,
                                              std::vector<TranscriptSegment> system);

}  // namespace talvenix::processing
