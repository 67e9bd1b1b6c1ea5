// The recording writer: blocks of device-rate float frames in, one 16 kHz mono 16-bit PCM WAV
// file out, with a header that stays valid while the file grows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/wav_format.hpp"
#include "capture/capture.hpp"

namespace talvenix::capture {

inline constexpr std::size_t kWriteBufferBytes = 8192;
// The header's sizes are brought up to date at the first block boundary at or after this many
// samples since the previous update (5 s of output).
inline constexpr std::uint64_t kRefreshSamples = 80000;
// The 32-bit size fields hold at most this many samples (about 37 h 17 min).
inline constexpr std::uint64_t kMaxSamples = 2147483629;

// Turns interleaved frames at the device's rate into 16 kHz mono samples: each output sample is
// the mean of the frame values since the previous one. Below 16 kHz a value is repeated so that
// the output keeps 16,000 samples per second.
class Converter {
 public:
  Converter(unsigned channels, std::uint32_t rate);
  // The output samples of one block; valid until the next call.
  const std::vector<std::int16_t>& push(std::span<const float> block);

 private:
  // Rates that are whole multiples of 16 kHz: every output sample is the mean of exactly
  // group_ frames, so whole groups are summed without tracking the frame position.
  void push_groups(std::span<const float> block);
  // Any other rate: the position is followed frame by frame.
  void push_stepped(std::span<const float> block);
  float frame_mean(const float* frame, std::size_t count) const;

  std::size_t channels_;
  std::uint32_t group_;  // frames per output sample when the rate is a multiple of 16 kHz, or 0
  double step_;
  std::uint64_t pos_ = 0;  // input frames consumed so far
  double next_;
  float sum_ = 0.0f;
  std::uint32_t n_ = 0;
  std::vector<std::int16_t> out_;
};

// Creates `path` (never replacing a file that exists), writes the header with both sizes 0 at
// once, then the blocks of `receiver` until every sender is gone, and finalises the file. Errors
// are the file system's; a recording that reaches the size limit is kept up to the limit and
// ends the writer with an error that says so. A writer that stops early sets its source's
// `writer_stopped` in `levels`. Its `file_start` says, as soon as it is known, whether the file
// and its header could be written.
Result<void> write_wav(Receiver<Block> receiver, const std::filesystem::path& path,
                       std::shared_ptr<Levels> levels, Source source, unsigned channels,
                       std::uint32_t rate);

namespace detail {
// write_wav with a smaller size limit, so that reaching it can be tried in a test.
Result<void> write_wav(Receiver<Block> receiver, const std::filesystem::path& path,
                       std::shared_ptr<Levels> levels, Source source, unsigned channels,
                       std::uint32_t rate, std::uint64_t max_samples);
}  // namespace detail

// The warning text of a writer that stopped at the size limit.
inline constexpr const char* kSizeLimitText =
    "녹음이 WAV 파일의 최대 길이(37시간 17분)에 이르러 그 뒤는 저장되지 않았습니다";

}  // namespace talvenix::capture
