// Cutting a recording into two-minute pieces, each a complete WAV image ready to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file_view.hpp"
#include "capture/capture.hpp"
#include "net/http_client.hpp"

namespace talvenix::processing {

// The recorded source a piece comes from (mic.wav or system.wav).
using Source = capture::Source;

inline constexpr std::uint64_t kPieceSamples = 1'920'000;  // 120 s at 16 kHz
inline constexpr std::uint64_t kMinPieceSamples = 16'000;  // one second
inline constexpr double kMinPieceRms = 60.0;               // in 16-bit sample units

// A piece as the processing run holds it: where its samples are, not a copy of them. A run holds
// every piece of a meeting for the whole transcription and makes the text of a piece's body
// only while it sends it, a few kilobytes at a time.
struct PieceView {
  // The samples are 2 * count bytes at `offset` of the recording, or of `samples` where the
  // window is not one range of the file (a recording with unreadable samples).
  std::shared_ptr<const files::FileView> file;
  std::shared_ptr<const std::string> samples;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  double start = 0.0;
  Source source = Source::Mic;

  // Writes the piece's complete WAV image (the recorder's 44-byte header, 16 kHz mono 16-bit,
  // then the samples) over `image`, reusing its memory. Fails only when the
  // recording can no longer be read as it was when it was cut.
  Result<void> image_into(std::string& image) const;
  // The base64 text of that image, made while it is sent; it reads the recording again from
  // the piece's first sample at every start. Its start fails, before anything is sent, when
  // the recording no longer holds the piece's samples, and its reads fail as image_into does.
  std::shared_ptr<net::BodySource> body_source() const;
  // The whole text of body_source() over `body`, reusing its memory. Fails as image_into does.
  Result<void> body_into(std::string& body) const;
};

// The pieces of folder/mic.wav or folder/system.wav, in time order, as views of the recording.
// Windows shorter than one second at the end, and windows quieter than kMinPieceRms, are left
// out. A missing or unreadable file gives no pieces; a data chunk that claims more than the file
// holds gives the pieces of what is there. A sample that cannot be read is left out and reading
// goes on, so the windows are cut from the samples that were read.
std::vector<PieceView> cut_into_pieces(const std::filesystem::path& folder, Source source);

// The pieces of both recordings of a meeting folder, cut side by side: mic.wav's, then
// system.wav's.
std::vector<PieceView> cut_meeting(const std::filesystem::path& folder);

}  // namespace talvenix::processing
