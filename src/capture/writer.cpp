#include "capture/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "capture/output_file.hpp"

namespace talvenix::capture {

namespace {

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

std::int16_t to_sample(float v) {
  if (std::isnan(v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  return static_cast<std::int16_t>(v * 32767.0f);  // truncates toward zero
}

// The file and the write buffer in front of it.
class WavFile {
 public:
  explicit WavFile(OutputFile file) : file_(std::move(file)) {
    constexpr wav::Header header = wav::start_header();
    std::memcpy(buffer_.data(), header.data(), header.size());
    used_ = header.size();
  }

  Result<void> append(std::span<const std::int16_t> samples) {
    while (!samples.empty()) {
      const std::size_t room = (buffer_.size() - used_) / 2;
      const std::size_t take = std::min(room, samples.size());
      std::uint8_t* at = buffer_.data() + used_;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, samples.data(), 2 * take);  // already the file's byte order
      } else {
        for (std::size_t i = 0; i < take; ++i)
          put_u16(at + 2 * i, static_cast<std::uint16_t>(samples[i]));
      }
      used_ += 2 * take;
      samples = samples.subspan(take);
      if (buffer_.size() - used_ < 2) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }

  // Writes out the buffer, then the sizes at offsets 4 and 40. The sizes count what reached
  // the file, so after a failed write they never announce samples that are not there.
  Result<void> refresh() {
    auto flushed = flush();
    auto sized = write_sizes();
    return flushed ? sized : flushed;
  }

  // The header goes to the file at once, so that a recording cut short in its first moments
  // still leaves a file the start-up repair can mend.
  Result<void> start() { return flush(); }

  Result<void> finish() {
    if (auto r = refresh(); !r) {
      (void)file_.close();
      return r;
    }
    if (auto r = file_.sync(); !r) return r;
    return file_.close();
  }

  // After a failure: the sizes and the buffered bytes once more, failures ignored.
  void abandon() {
    (void)refresh();
    (void)file_.sync();
    (void)file_.close();
  }

 private:
  // Whatever a failed write left behind stays in the buffer for one more try.
  Result<void> flush() {
    if (used_ == 0) return {};
    const std::uint64_t before = file_.appended();
    auto r = file_.write(std::span(buffer_.data(), used_));
    const auto gone = static_cast<std::size_t>(file_.appended() - before);
    std::memmove(buffer_.data(), buffer_.data() + gone, used_ - gone);
    used_ -= gone;
    return r;
  }

  // The whole samples on the file; nothing while the header itself has not all gone out (the
  // part in the buffer still says 0).
  Result<void> write_sizes() {
    const std::uint64_t on_file = file_.appended();
    if (on_file < wav::kHeaderBytes) return {};
    const auto data = static_cast<std::uint32_t>((on_file - wav::kHeaderBytes) & ~std::uint64_t{1});
    if (auto r = file_.write_at(wav::kRiffSizeAt, wav::u32_bytes(wav::riff_size(data))); !r)
      return r;
    return file_.write_at(wav::kDataSizeAt, wav::u32_bytes(data));
  }

  OutputFile file_;
  std::array<std::uint8_t, kWriteBufferBytes> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

Converter::Converter(unsigned channels, std::uint32_t rate)
    : channels_(channels == 0 ? 1 : channels),
      // A rate of 0 would never advance; such a device is taken to run at 16 kHz.
      group_(rate == 0 ? 1 : (rate % wav::kRate == 0 ? rate / wav::kRate : 0)),
      step_(rate == 0 ? 1.0 : static_cast<double>(rate) / wav::kRate),
      next_(step_) {
  out_.reserve(4096);
}

const std::vector<std::int16_t>& Converter::push(std::span<const float> block) {
  out_.clear();
  if (group_ != 0) {
    push_groups(block);
  } else {
    push_stepped(block);
  }
  return out_;
}

// The mean of one frame: its samples summed from 0.0 in order, divided by their count.
inline float Converter::frame_mean(const float* frame, std::size_t count) const {
  float sum = 0.0f;
  for (std::size_t c = 0; c < count; ++c)
    sum += frame[c];
  return sum / static_cast<float>(count);
}

namespace {

// The same value as to_sample, without branches, so that whole groups can go side by side.
inline std::int16_t to_sample_flat(float v) {
  v = v == v ? v : 0.0f;  // a NaN becomes 0
  v = std::min(v, 1.0f);
  v = std::max(v, -1.0f);
  return static_cast<std::int16_t>(v * 32767.0f);
}

// Whole groups of K frames of CH samples each (0: the given run-time count), each summed from
// 0.0 in frame order like the frame-by-frame path does, then divided by K. Dividing by a power
// of two gives exactly the product with its reciprocal, which is cheaper.
template <std::size_t CH, std::uint32_t K>
void sum_groups(const float* in, std::size_t groups, std::size_t channels, std::uint32_t k,
                std::int16_t* out) {
  const std::size_t ch = CH ? CH : channels;
  const std::uint32_t frames = K ? K : k;
  const float divisor = static_cast<float>(frames);
  for (std::size_t g = 0; g < groups; ++g) {
    const float* f = in + g * frames * ch;
    float sum = 0.0f;
    for (std::uint32_t j = 0; j < frames; ++j) {
      float frame = 0.0f;
      if constexpr (CH != 0) {
        for (std::size_t c = 0; c < CH; ++c)
          frame += f[j * CH + c];
        if constexpr ((CH & (CH - 1)) == 0) {
          frame *= 1.0f / static_cast<float>(CH);
        } else {
          frame /= static_cast<float>(CH);
        }
      } else {
        for (std::size_t c = 0; c < ch; ++c)
          frame += f[j * ch + c];
        frame /= static_cast<float>(ch);
      }
      sum += frame;
    }
    out[g] = to_sample_flat(sum / divisor);
  }
}

#if defined(__SSE2__)
// Groups of three frames (48 kHz) of CH = 1 or 2 channels, four groups side by side: each lane
// does the very operations of sum_groups<CH, 3> in the same order, so the samples are the same.
template <std::size_t CH>
std::size_t sum_groups_of_three(const float* in, std::size_t groups, std::int16_t* out) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 three = _mm_set1_ps(3.0f);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 minus_one = _mm_set1_ps(-1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  // The means of four frames from 4 × CH samples.
  auto means = [&](const float* f) {
    if constexpr (CH == 1) {
      return _mm_mul_ps(_mm_add_ps(zero, _mm_loadu_ps(f)), one);
    } else {
      const __m128 a = _mm_loadu_ps(f);
      const __m128 b = _mm_loadu_ps(f + 4);
      const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      return _mm_mul_ps(_mm_add_ps(_mm_add_ps(zero, left), right), half);
    }
  };
  std::size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const float* f = in + g * 3 * CH;
    const __m128 m0 = means(f);           // frames 0-3
    const __m128 m1 = means(f + 4 * CH);  // frames 4-7
    const __m128 m2 = means(f + 8 * CH);  // frames 8-11
    // The first, second and third frame of each of the four groups.
    const __m128 first = _mm_shuffle_ps(m0, _mm_shuffle_ps(m1, m2, _MM_SHUFFLE(1, 1, 2, 2)),
                                        _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 second =
        _mm_shuffle_ps(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(0, 0, 1, 1)),
                       _mm_shuffle_ps(m1, m2, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 third =
        _mm_shuffle_ps(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(1, 1, 2, 2)),
                       _mm_shuffle_ps(m2, m2, _MM_SHUFFLE(3, 3, 0, 0)), _MM_SHUFFLE(2, 0, 2, 0));
    __m128 v = _mm_add_ps(_mm_add_ps(_mm_add_ps(zero, first), second), third);
    v = _mm_div_ps(v, three);
    v = _mm_and_ps(v, _mm_cmpeq_ps(v, v));  // a NaN becomes 0
    v = _mm_max_ps(_mm_min_ps(v, one), minus_one);
    const __m128i samples = _mm_cvttps_epi32(_mm_mul_ps(v, scale));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + g), _mm_packs_epi32(samples, samples));
  }
  return g;
}
#endif

}  // namespace

void Converter::push_groups(std::span<const float> block) {
  const std::size_t ch = channels_;
  const float* f = block.data();
  std::size_t frames = block.size() / ch;
  auto take_frame = [&](const float* frame, std::size_t count) {
    sum_ += frame_mean(frame, count);
    if (++n_ == group_) {
      out_.push_back(to_sample(sum_ / static_cast<float>(n_)));
      sum_ = 0.0f;
      n_ = 0;
    }
  };
  // First the group that the previous block left open.
  for (; n_ != 0 && frames > 0; --frames, f += ch)
    take_frame(f, ch);

  const std::size_t groups = frames / group_;
  if (groups > 0) {
    const std::size_t at = out_.size();
    out_.resize(at + groups);
    std::int16_t* out = out_.data() + at;
    if (ch == 2 && group_ == 3) {
      std::size_t done = 0;
#if defined(__SSE2__)
      done = sum_groups_of_three<2>(f, groups, out);
#endif
      sum_groups<2, 3>(f + done * 6, groups - done, ch, group_, out + done);
    } else if (ch == 1 && group_ == 3) {
      std::size_t done = 0;
#if defined(__SSE2__)
      done = sum_groups_of_three<1>(f, groups, out);
#endif
      sum_groups<1, 3>(f + done * 3, groups - done, ch, group_, out + done);
    } else if (ch == 2) {
      sum_groups<2, 0>(f, groups, ch, group_, out);
    } else if (ch == 1) {
      sum_groups<1, 0>(f, groups, ch, group_, out);
    } else {
      sum_groups<0, 0>(f, groups, ch, group_, out);
    }
    f += groups * group_ * ch;
    frames -= groups * group_;
  }

  // Then the frames that open the next group, and a trailing part frame as a frame of its own.
  for (; frames > 0; --frames, f += ch)
    take_frame(f, ch);
  if (const std::size_t rest = block.size() % ch; rest != 0) take_frame(f, rest);
}

void Converter::push_stepped(std::span<const float> block) {
  // Frames are counted in an integer: the same values as adding 1.0 each time, without a
  // floating-point dependency from one frame to the next.
  std::uint64_t pos = pos_;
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
      // At or above 16 kHz this runs once at most; below it, the value is held.
      while (static_cast<double>(pos) >= next_) {
        out_.push_back(v);
        next_ += step_;
      }
      sum_ = 0.0f;
      n_ = 0;
    }
  }
  pos_ = pos;
}

Result<void> write_wav(Receiver<Block> receiver, const std::filesystem::path& path,
                       std::shared_ptr<Levels> levels, Source source, unsigned channels,
                       std::uint32_t rate) {
  return detail::write_wav(std::move(receiver), path, std::move(levels), source, channels, rate,
                           kMaxSamples);
}

Result<void> detail::write_wav(Receiver<Block> receiver, const std::filesystem::path& path,
                               std::shared_ptr<Levels> levels, Source source, unsigned channels,
                               std::uint32_t rate, std::uint64_t max_samples) {
  const auto index = static_cast<std::size_t>(source);
  auto file_start = [&levels, index](Levels::FileStart state) {
    auto& start = levels->file_start[index];
    auto pending = Levels::FileStart::pending;
    if (start.compare_exchange_strong(pending, state)) start.notify_all();
  };
  // However the writer stops early, `status` shows the source as not recording from then on.
  auto stopped = [&](Error error) -> Result<void> {
    levels->writer_stopped[index].store(true);
    file_start(Levels::FileStart::failed);  // when it stops before its file began
    return fail(std::move(error));
  };
  auto created = OutputFile::create(path);
  if (!created) {
    receiver.reset();
    return stopped(std::move(created.error()));
  }
  WavFile file(std::move(*created));
  Converter converter(channels, rate);
  auto& written = levels->written[index];
  std::uint64_t total = 0;
  std::uint64_t since_refresh = 0;

  auto failed = [&](Error error) -> Result<void> {
    receiver.reset();  // later blocks are discarded by their sender
    file.abandon();
    return stopped(std::move(error));
  };
  if (auto r = file.start(); !r) return failed(std::move(r.error()));
  file_start(Levels::FileStart::begun);

  while (auto block = receiver.recv()) {
    std::span<const std::int16_t> out = converter.push(*block);
    const bool at_limit = out.size() > max_samples - total;
    if (at_limit) out = out.first(max_samples - total);
    if (auto r = file.append(out); !r) return failed(std::move(r.error()));
    written.fetch_add(out.size());
    total += out.size();
    if (at_limit) {
      receiver.reset();
      if (auto r = file.finish(); !r) return stopped(std::move(r.error()));
      return stopped(Error(kSizeLimitText));
    }
    since_refresh += out.size();
    if (since_refresh >= kRefreshSamples) {
      if (auto r = file.refresh(); !r) return failed(std::move(r.error()));
      since_refresh = 0;
    }
  }
  receiver.reset();
  return file.finish();
}

}  // namespace talvenix::capture
