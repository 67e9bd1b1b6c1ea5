// Sending one piece to the backend for transcription, with retries, and reading its segments.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/tasks.hpp"
#include "net/http_client.hpp"
#include "processing/pieces.hpp"

namespace talvenix::processing {

// One timed line of the transcript, in seconds from the start of the recording.
struct TranscriptSegment {
  std::string speaker;  // "나" (microphone) or "상대" (system sound)
  std::string text;
  double start = 0.0;
  double end = 0.0;

  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// One segment of a reply, in seconds from the start of the piece.
struct Seg {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

// The reply of POST /transcribe.
struct TranscribeOut {
  std::vector<Seg> segments;
};

// Texts the recogniser makes up from silence or music.
inline constexpr std::array<std::string_view, 6> kInventedPhrases = {
    "시청해 주셔서 감사합니다", "구독과 좋아요", "MBC 뉴스", "자막 제공", "감사합니다.",
    "시청해주셔서 감사합니다",
};

using Segments = std::vector<TranscriptSegment>;

// "나" for the microphone, "상대" for the system sound.
const char* speaker_of(Source source);

// False for texts shorter than two characters and for the invented phrases (see above).
bool keep_segment_text(std::string_view text);

// Sends one piece: up to three attempts, 2 s and then 4 s apart (through `sleep`); 401 and
// undecodable replies end at once. The piece's body is made from its recording while it is sent,
// at every attempt; a body that cannot be made (the recording can no longer be read as it was
// cut) ends the attempts with that error.
Result<Segments> transcribe_view(const net::HttpClient& client, const std::string& token,
                                 const std::string& prompt, const PieceView& piece,
                                 const tasks::Sleeper& sleep);

}  // namespace talvenix::processing
