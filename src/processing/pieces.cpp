#include "processing/pieces.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

namespace talvenix::processing {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Sum of the squares of n little-endian 16-bit samples, in independent lanes so that the
// compiler can keep several additions in flight.
std::uint64_t sum_of_squares(const char* data, std::uint64_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(data);
  std::uint64_t lanes[4] = {0, 0, 0, 0};
  std::uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      std::int32_t v = static_cast<std::int16_t>(le16(b + 2 * (i + k)));
      lanes[k] += static_cast<std::uint32_t>(v * v);
    }
  }
  for (; i < n; ++i) {
    std::int32_t v = static_cast<std::int16_t>(le16(b + 2 * i));
    lanes[0] += static_cast<std::uint32_t>(v * v);
  }
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

bool read_exact(std::FILE* f, void* buf, std::size_t n) {
  return std::fread(buf, 1, n, f) == n;
}

// Where the samples are: the data chunk's offset and announced length.
struct DataChunk {
  long offset = 0;
  std::uint64_t bytes = 0;
};

// Walks the RIFF chunks: integer PCM (plain or extensible) with 16-bit samples is accepted, any
// channel count or rate; everything else is refused.
std::optional<DataChunk> read_header(std::FILE* f) {
  unsigned char riff[12];
  if (!read_exact(f, riff, 12)) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  bool have_fmt = false;
  while (true) {
    unsigned char head[8];
    if (!read_exact(f, head, 8)) return std::nullopt;
    std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16 || size > 1024) return std::nullopt;
      unsigned char fmt[1024];
      if (!read_exact(f, fmt, size)) return std::nullopt;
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
      if ((size & 1) && std::fseek(f, 1, SEEK_CUR) != 0) return std::nullopt;
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return std::nullopt;
      long offset = std::ftell(f);
      if (offset < 0) return std::nullopt;
      return DataChunk{offset, size};
    } else if (std::fseek(f, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) {
      return std::nullopt;
    }
  }
}

}  // namespace

std::string wav_header(std::uint32_t samples) {
  std::string h;
  h.reserve(44);
  std::uint32_t data_bytes = samples * 2;
  h += "RIFF";
  put32(h, 36 + data_bytes);
  h += "WAVE";
  h += "fmt ";
  put32(h, 16);
  put16(h, 1);      // integer PCM
  put16(h, 1);      // mono
  put32(h, 16000);  // samples per second
  put32(h, 32000);  // bytes per second
  put16(h, 2);      // block align
  put16(h, 16);     // bits per sample
  h += "data";
  put32(h, data_bytes);
  return h;
}

std::vector<Piece> split_into_pieces(const std::filesystem::path& folder, Source source) {
  std::vector<Piece> pieces;
  std::filesystem::path path = folder / std::string(capture::source_file(source));
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return pieces;
  auto file_size = std::filesystem::file_size(path, ec);
  if (ec) return pieces;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return pieces;
  auto data = read_header(f.get());
  if (!data) return pieces;

  // Only whole samples that are both announced and present are read.
  std::uint64_t present = file_size > static_cast<std::uint64_t>(data->offset)
                              ? file_size - static_cast<std::uint64_t>(data->offset)
                              : 0;
  std::uint64_t total = std::min(data->bytes, present) / 2;

  // Windows are read one at a time straight into the image that may become the piece, so a
  // recording never sits in memory twice.
  std::string image;
  std::uint64_t remaining = total;
  for (std::uint64_t index = 0; remaining > 0; ++index) {
    std::uint64_t n = std::min(remaining, PIECE_SAMPLES);
    std::size_t got = 0;
    // The samples land in the image directly, with no zero-filling pass before them.
    image.resize_and_overwrite(44 + 2 * n, [&](char* data, std::size_t size) {
      got = std::fread(data + 44, 1, size - 44, f.get());
      return 44 + got;
    });
    // A read that stops early leaves fewer samples; the window is cut from what arrived.
    std::uint64_t have = got / 2;
    // Each square is below 2^31 and a window holds under 2^21 samples, so every running total
    // stays below 2^53: summing in integers gives exactly the double that summing the squares
    // one by one in floating point gives, only faster.
    std::uint64_t sum = sum_of_squares(image.data() + 44, have);
    double rms = have > 0 ? std::sqrt(static_cast<double>(sum) / static_cast<double>(have)) : 0.0;
    bool keep = have > 0 && remaining >= MIN_PIECE_SAMPLES && rms >= MIN_PIECE_RMS;
    if (keep) {
      image.resize(44 + 2 * have);
      std::string header = wav_header(static_cast<std::uint32_t>(have));
      std::memcpy(image.data(), header.data(), 44);
      Piece piece;
      piece.wav = std::move(image);
      piece.start = static_cast<double>(index * PIECE_SAMPLES) / 16000.0;
      piece.source = source;
      pieces.push_back(std::move(piece));
      image = std::string();
    }
    if (have < n) break;
    remaining -= n;
  }
  return pieces;
}

}  // namespace talvenix::processing
