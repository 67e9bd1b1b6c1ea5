// The transcript as text: one "[time] speaker: text" line per segment.
#pragma once

#include <string>
#include <vector>

#include "processing/transcription.hpp"

namespace talvenix::processing {

// Lines joined by a single line feed, none after the last; an empty list gives "".
std::string transcript_text(const std::vector<TranscriptSegment>& segments);

// mm:ss below an hour, h:mm:ss from an hour on; negative values and NaN give 00:00.
std::string format_timestamp(double seconds);

}  // namespace talvenix::processing
