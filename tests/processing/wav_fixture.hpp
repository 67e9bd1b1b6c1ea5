// Writes recording files for the tests: the 44-byte layout of the recorder, or variations of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace talvenix::test {

struct WavLayout {
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint16_t format = 1;
  std::optional<std::uint32_t> announced_bytes;  // the data chunk's size field, if not the truth
  std::string extra_chunk;                       // a whole chunk put before "data"
};

inline WavLayout with_format(std::uint16_t format) {
  WavLayout s;
  s.format = format;
  return s;
}
inline WavLayout with_channels(std::uint16_t channels) {
  WavLayout s;
  s.channels = channels;
  return s;
}
inline WavLayout announcing(std::uint32_t bytes) {
  WavLayout s;
  s.announced_bytes = bytes;
  return s;
}
inline WavLayout with_chunk(std::string chunk) {
  WavLayout s;
  s.extra_chunk = std::move(chunk);
  return s;
}

inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// The header of an image whose data chunk holds `values` 16-bit values (samples of every
// channel), written byte by byte from the format rather than by the program's code.
inline std::string wav_header(std::uint32_t values, const WavLayout& layout = {}) {
  std::uint32_t data = values * 2;
  std::string out = "RIFF";
  put32(out, 36 + data + static_cast<std::uint32_t>(layout.extra_chunk.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, layout.format);
  put16(out, layout.channels);
  put32(out, 16000);
  put32(out, 16000u * layout.channels * (layout.bits / 8));
  put16(out, static_cast<std::uint16_t>(layout.channels * (layout.bits / 8)));
  put16(out, layout.bits);
  out += layout.extra_chunk;
  out += "data";
  put32(out, layout.announced_bytes.value_or(data));
  return out;
}

// The samples as a data chunk holds them: 16-bit little-endian.
inline std::string sample_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  out.reserve(2 * samples.size());
  for (std::int16_t s : samples)
    put16(out, static_cast<std::uint16_t>(s));
  return out;
}

inline std::string wav_bytes(const std::vector<std::int16_t>& samples,
                             const WavLayout& layout = {}) {
  return wav_header(static_cast<std::uint32_t>(samples.size()), layout) + sample_bytes(samples);
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                      const WavLayout& layout = {}) {
  write_bytes(path, wav_bytes(samples, layout));
}

// n samples alternating +amplitude and -amplitude: rms exactly `amplitude`.
inline std::vector<std::int16_t> tone(std::size_t n, std::int16_t amplitude = 1000) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = (i % 2) ? static_cast<std::int16_t>(-amplitude) : amplitude;
  return s;
}

inline std::vector<std::int16_t> concat(std::vector<std::int16_t> a,
                                        const std::vector<std::int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace talvenix::test
