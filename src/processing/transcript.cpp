#include "processing/transcript.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace talvenix::processing {

std::string format_timestamp(double seconds) {
  // `!(x > 0)` also catches NaN and negative zero.
  double s = seconds > 0 ? seconds : 0.0;
  std::uint64_t w;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (s >= 18446744073709551616.0) {
    w = std::numeric_limits<std::uint64_t>::max();
  } else {
    w = static_cast<std::uint64_t>(s);
  }
  if (w < 3600) return fmt::format("{:02}:{:02}", w / 60, w % 60);
  return fmt::format("{}:{:02}:{:02}", w / 3600, (w / 60) % 60, w % 60);
}

std::string transcript_text(const std::vector<TranscriptSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const auto& seg = segments[i];
    out += fmt::format("[{}] {}: {}", format_timestamp(seg.start), seg.speaker, seg.text);
  }
  return out;
}

}  // namespace talvenix::processing
