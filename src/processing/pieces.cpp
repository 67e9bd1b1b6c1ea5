#include "processing/pieces.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/base64.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "base/wav_format.hpp"
#include "capture/capture.hpp"

namespace talvenix::processing {

namespace {

using files::FileView;
using wav::kHeaderBytes;

constexpr const char* kReadAgainFailure = "녹음 파일을 다시 읽지 못했습니다";
constexpr const char* kShorterThanCut = "the file is shorter than when it was cut";

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void write_header(char* h, std::uint32_t samples) {
  const wav::Header header = wav::header(samples * wav::kSampleBytes);
  std::memcpy(h, header.data(), header.size());
}

// Sum of the squares of n little-endian 16-bit samples.
std::uint64_t sum_of_squares(const char* data, std::uint64_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(data);
  std::uint64_t total = 0;
  std::uint64_t i = 0;
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight samples a step: one multiply-add gives four sums of two squares. Each is at most
  // 2 * 32768^2 = 2^31, exact as an unsigned 32-bit value, and is widened before it is added.
  const __m128i zero = _mm_setzero_si128();
  __m128i low = zero;
  __m128i high = zero;
  for (; i + 8 <= n; i += 8) {
    __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * i));
    __m128i pairs = _mm_madd_epi16(samples, samples);
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(pairs, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(pairs, zero));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(low, high));
  total = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) {
    std::int32_t v = static_cast<std::int16_t>(le16(b + 2 * i));
    total += static_cast<std::uint32_t>(v * v);
  }
  return total;
}

bool read_exact(const FileView& f, std::uint64_t at, void* buf, std::size_t n) {
  auto got = f.read_at(at, std::span(static_cast<char*>(buf), n));
  return got && *got == n;
}

// Where the samples are: the data chunk's offset and announced length.
struct DataChunk {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

// Walks the RIFF chunks: integer PCM (plain or extensible) with 16-bit samples is accepted, any
// channel count or rate; everything else is refused.
std::optional<DataChunk> read_header(const FileView& f) {
  unsigned char riff[12];
  if (!read_exact(f, 0, riff, 12)) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::uint64_t at = 12;
  bool have_fmt = false;
  while (true) {
    unsigned char head[8];
    if (!read_exact(f, at, head, 8)) return std::nullopt;
    at += 8;
    std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16 || size > 1024) return std::nullopt;
      unsigned char fmt[1024];
      if (!read_exact(f, at, fmt, size)) return std::nullopt;
      std::uint16_t tag = le16(fmt);
      std::uint16_t channels = le16(fmt + 2);
      std::uint16_t align = le16(fmt + 12);
      std::uint16_t bits = le16(fmt + 14);
      if (tag == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the plain format tag.
        if (size < 40 || le16(fmt + 24) != 1) return std::nullopt;
      } else if (tag != 1) {
        return std::nullopt;
      }
      if (channels == 0 || bits != 16 || align != channels * 2) return std::nullopt;
      at += size + (size & 1);
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return std::nullopt;
      return DataChunk{at, size};
    } else {
      at += std::uint64_t{size} + (size & 1);
      if (at > f.size()) return std::nullopt;
    }
  }
}

// Reads go through one small buffer, so cutting a recording touches no new memory per window.
constexpr std::size_t kBlockSamples = 60 * 1024;

// Every sample that can be read, in file order, in memory: the careful way, taken only when a
// read has failed. A block that fails is read again sample by sample and only the samples that
// still fail are left out.
std::shared_ptr<const std::string> read_readable_samples(const FileView& f, std::uint64_t offset,
                                                         std::uint64_t total) {
  auto out = std::make_shared<std::string>();
  std::string block(2 * kBlockSamples, '\0');
  for (std::uint64_t first = 0; first < total; first += kBlockSamples) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, total - first));
    std::uint64_t at = offset + 2 * first;
    auto got = f.read_at(at, std::span(block.data(), 2 * n));
    if (got) {
      out->append(block.data(), *got & ~std::size_t{1});
      if (*got < 2 * n) break;  // the file ends here
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      char sample[2];
      auto one = f.read_at(at + 2 * i, std::span(sample, 2));
      if (!one) continue;  // unreadable: skipped
      if (*one < 2) return out;
      out->append(sample, 2);
    }
  }
  return out;
}

// Whether a window of `count` samples whose squares sum to `sum` becomes a piece. `last` says
// that no samples follow it.
bool keep_window(std::uint64_t count, std::uint64_t sum, bool last) {
  if (count == 0) return false;
  if (last && count < kMinPieceSamples) return false;
  // Each square is below 2^31 and a window holds under 2^21 samples, so every running total
  // stays below 2^53: summing in integers gives exactly the double that summing the squares
  // one by one in floating point gives, only faster.
  double rms = std::sqrt(static_cast<double>(sum) / static_cast<double>(count));
  return rms >= kMinPieceRms;
}

double window_start(std::uint64_t index) {
  return static_cast<double>(index * kPieceSamples) / double{wav::kRate};
}

// Windows cut from samples already in memory.
void cut_samples(std::shared_ptr<const std::string> samples, Source source,
                 std::vector<PieceView>& pieces) {
  std::uint64_t total = samples->size() / 2;
  std::uint64_t remaining = total;
  for (std::uint64_t index = 0; remaining > 0; ++index) {
    std::uint64_t n = std::min(remaining, kPieceSamples);
    std::uint64_t first = total - remaining;
    std::uint64_t sum = sum_of_squares(samples->data() + 2 * first, n);
    if (keep_window(n, sum, n == remaining)) {
      PieceView piece;
      piece.samples = samples;
      piece.offset = 2 * first;
      piece.count = static_cast<std::uint32_t>(n);
      piece.start = window_start(index);
      piece.source = source;
      pieces.push_back(std::move(piece));
    }
    remaining -= n;
  }
}

// Bytes [from, from + n) of a piece's samples, as they were when it was cut.
Result<void> read_samples(const PieceView& piece, std::uint64_t from, char* out, std::size_t n) {
  if (piece.samples) {
    std::memcpy(out, piece.samples->data() + piece.offset + from, n);
    return {};
  }
  auto got = piece.file->read_at(piece.offset + from, std::span(out, n));
  if (!got) return fail(std::move(got.error()).with_context(kReadAgainFailure));
  if (*got != n) return fail(Error(kShorterThanCut).with_context(kReadAgainFailure));
  return {};
}

}  // namespace

Result<void> PieceView::image_into(std::string& image) const {
  std::optional<Error> failure;
  // The length kept is the one asked for, never the size handed to the operation: when the
  // string grows, g++ 12 hands it the new capacity instead.
  const std::size_t size = kHeaderBytes + 2 * std::size_t{count};
  image.resize_and_overwrite(size, [&](char* out, std::size_t) {
    write_header(out, count);
    if (auto read = read_samples(*this, 0, out + kHeaderBytes, size - kHeaderBytes); !read) {
      failure = std::move(read.error());
      return std::size_t{0};
    }
    return size;
  });
  if (failure) return fail(std::move(*failure));
  return {};
}

namespace {

// The base64 text of a piece's image, encoded straight into the reader's buffer from a small
// block of the image. Every block but the last is a multiple of 3 bytes, so the text of each
// joins onto the text of the one before and only the end may carry padding.
class PieceBody final : public net::BodySource {
 public:
  explicit PieceBody(PieceView piece) : piece_(std::move(piece)) {
    write_header(header_, piece_.count);
  }

  std::uint64_t size() const override { return (image_bytes() + 2) / 3 * 4; }

  Result<void> start() override {
    taken_ = 0;
    carry_size_ = 0;
    // The last sample must still be there: a recording cut short since is found before any
    // byte is sent.
    if (piece_.file && piece_.count > 0) {
      char last[2];
      if (auto read = copy_image(image_bytes() - 2, last, 2); !read) return read;
    }
    return {};
  }

  Result<std::size_t> read(std::span<char> out) override {
    std::size_t written = std::min(carry_size_, out.size());
    std::memcpy(out.data(), carry_, written);
    std::memmove(carry_, carry_ + written, carry_size_ - written);
    carry_size_ -= written;
    while (written < out.size() && taken_ < image_bytes()) {
      const std::size_t room = out.size() - written;
      const std::uint64_t left = image_bytes() - taken_;
      if (room < 4) {
        // Less room than one group of text: the rest of the group waits for the next read.
        const std::size_t raw = static_cast<std::size_t>(std::min<std::uint64_t>(3, left));
        char group[3];
        if (auto copied = copy_image(taken_, group, raw); !copied) return fail(copied.error());
        taken_ += raw;
        char text[4];
        base64_encode_to(std::string_view(group, raw), text);
        std::memcpy(out.data() + written, text, room);
        carry_size_ = 4 - room;
        std::memcpy(carry_, text + room, carry_size_);
        return out.size();
      }
      const std::size_t raw =
          static_cast<std::size_t>(std::min<std::uint64_t>({room / 4 * 3, kBlock, left}));
      if (auto copied = copy_image(taken_, block_, raw); !copied) return fail(copied.error());
      char* end = base64_encode_to(std::string_view(block_, raw), out.data() + written);
      written = static_cast<std::size_t>(end - out.data());
      taken_ += raw;
    }
    return written;
  }

 private:
  static constexpr std::size_t kBlock = 3 * 16 * 1024;

  std::uint64_t image_bytes() const { return kHeaderBytes + 2 * std::uint64_t{piece_.count}; }

  // Bytes [at, at + n) of the image: the header, then the samples.
  Result<void> copy_image(std::uint64_t at, char* out, std::size_t n) const {
    if (at < kHeaderBytes) {
      const std::size_t head =
          static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderBytes - at, n));
      std::memcpy(out, header_ + at, head);
      out += head;
      n -= head;
      at += head;
    }
    if (n == 0) return {};
    return read_samples(piece_, at - kHeaderBytes, out, n);
  }

  PieceView piece_;
  char header_[kHeaderBytes];
  std::uint64_t taken_ = 0;  // image bytes encoded so far
  char carry_[4];            // text of the last group that did not fit
  std::size_t carry_size_ = 0;
  char block_[kBlock];
};

}  // namespace

std::shared_ptr<net::BodySource> PieceView::body_source() const {
  return std::make_shared<PieceBody>(*this);
}

Result<void> PieceView::body_into(std::string& body) const {
  PieceBody source(*this);
  if (auto started = source.start(); !started) return started;
  std::optional<Error> failure;
  const std::size_t size = static_cast<std::size_t>(source.size());
  body.resize_and_overwrite(size, [&](char* out, std::size_t) {
    std::size_t done = 0;
    while (done < size) {
      auto got = source.read(std::span(out + done, size - done));
      if (!got) {
        failure = std::move(got.error());
        return std::size_t{0};
      }
      done += *got;
    }
    return size;
  });
  if (failure) return fail(std::move(*failure));
  return {};
}

std::vector<PieceView> cut_into_pieces(const std::filesystem::path& folder, Source source) {
  std::vector<PieceView> pieces;
  auto opened = FileView::open(folder / text::path_from_utf8(capture::source_file(source)));
  if (!opened) return pieces;
  std::shared_ptr<const FileView> file = std::move(*opened);
  auto data = read_header(*file);
  if (!data) return pieces;

  // Only whole samples that are both announced and present are read.
  std::uint64_t present = file->size() > data->offset ? file->size() - data->offset : 0;
  std::uint64_t total = std::min(data->bytes, present) / 2;

  // Each window is read through the block buffer for its loudness and kept as a range of the
  // file. A file that ends early ends the samples there.
  std::string block(2 * kBlockSamples, '\0');
  std::uint64_t remaining = total;
  for (std::uint64_t index = 0; remaining > 0; ++index) {
    std::uint64_t n = std::min(remaining, kPieceSamples);
    std::uint64_t first = total - remaining;
    std::uint64_t sum = 0;
    std::uint64_t have = 0;
    while (have < n) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, n - have));
      auto got =
          file->read_at(data->offset + 2 * (first + have), std::span(block.data(), 2 * want));
      if (!got) {
        // Some samples cannot be read: the windows no longer match ranges of the file, so all
        // samples that can be read are cut again from memory.
        pieces.clear();
        cut_samples(read_readable_samples(*file, data->offset, total), source, pieces);
        return pieces;
      }
      std::uint64_t samples = *got / 2;
      sum += sum_of_squares(block.data(), samples);
      have += samples;
      if (samples < want) break;
    }
    bool last = have < n || n == remaining;
    if (keep_window(have, sum, last)) {
      PieceView piece;
      piece.file = file;
      piece.offset = data->offset + 2 * first;
      piece.count = static_cast<std::uint32_t>(have);
      piece.start = window_start(index);
      piece.source = source;
      pieces.push_back(std::move(piece));
    }
    if (have < n) break;
    remaining -= n;
  }
  return pieces;
}

std::vector<PieceView> cut_meeting(const std::filesystem::path& folder) {
  auto system = tasks::spawn_joinable([folder] { return cut_into_pieces(folder, Source::System); });
  std::vector<PieceView> pieces = cut_into_pieces(folder, Source::Mic);
  for (auto& piece : system.join())
    pieces.push_back(std::move(piece));
  return pieces;
}

}  // namespace talvenix::processing
