// The converter as it worked frame by frame for every rate, kept as the reference that the
// writer's converter must match bit for bit (tests) and beat (benchmark).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvenix::test {

// Turns interleaved float frames at any rate into 16 kHz mono int16 samples. step_ is the number
// of input frames per output sample, and next_ is the frame position at which the next output is
// due. At 48 kHz, step_ is 3, so frames 1 to 3 give one sample at position 3 and next_ moves to 6.
// At 8 kHz, step_ is 0.5, so frame 1 passes both 0.5 and 1.0 and gives two equal samples.
class ReferenceConverter {
 public:
  ReferenceConverter(unsigned channels, std::uint32_t rate)
      : channels_(channels == 0 ? 1 : channels),
        step_(rate == 0 ? 1.0 : static_cast<double>(rate) / 16000),
        next_(step_) {
    out_.reserve(4096);
  }

  const std::vector<std::int16_t>& push(std::span<const float> block) {
    out_.clear();
    std::uint64_t pos = pos_;
    // With a power-of-two channel count the reciprocal is exact, so multiplying by it gives the
    // same float as dividing.
    const bool power_of_two = (channels_ & (channels_ - 1)) == 0;
    const float full = static_cast<float>(channels_);
    const float inverse = 1.0f / full;
    for (std::size_t start = 0; start < block.size(); start += channels_) {
      const std::size_t count = std::min(channels_, block.size() - start);
      float frame = 0.0f;
      for (std::size_t c = 0; c < count; ++c)
        frame += block[start + c];
      if (count == channels_) {
        sum_ += power_of_two ? frame * inverse : frame / full;
      } else {
        sum_ += frame / static_cast<float>(count);
      }
      n_ += 1;
      pos += 1;
      if (static_cast<double>(pos) >= next_) {
        const std::int16_t v = to_sample(sum_ / static_cast<float>(n_));
        while (static_cast<double>(pos) >= next_) {
          out_.push_back(v);
          next_ += step_;
        }
        // Resetting the sum here means a NaN or infinity spoils only the output sample it fell
        // into.
        sum_ = 0.0f;
        n_ = 0;
      }
    }
    pos_ = pos;
    return out_;
  }

 private:
  static std::int16_t to_sample(float v) {
    if (std::isnan(v)) return 0;
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    // The cast truncates toward zero, so 0.5 becomes 16383 and -1.0 becomes -32767.
    return static_cast<std::int16_t>(v * 32767.0f);
  }

  std::size_t channels_;
  double step_;
  std::uint64_t pos_ = 0;
  double next_;
  float sum_ = 0.0f;
  std::uint32_t n_ = 0;
  std::vector<std::int16_t> out_;
};

}  // namespace talvenix::test
