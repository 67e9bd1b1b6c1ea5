// The one WAV layout the program records in and sends: a 44-byte header, then 16 kHz mono 16-bit
// integer PCM. The recorder writes it, the start-up repair recognises it, the pieces sent for
// transcription carry it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace talvenix::wav {

inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::uint32_t kRate = 16000;     // samples per second
inline constexpr std::uint32_t kSampleBytes = 2;  // mono, 16-bit
// Where the two size fields sit: the RIFF size (data + 36) and the data size.
inline constexpr std::size_t kRiffSizeAt = 4;
inline constexpr std::size_t kDataSizeAt = 40;
// The 32-bit RIFF size bounds the data.
inline constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFu - 36;

using Header = std::array<std::uint8_t, kHeaderBytes>;

// A 32-bit field in the file's (little-endian) byte order.
constexpr std::array<std::uint8_t, 4> u32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The RIFF size field's value for `data_bytes` of samples.
constexpr std::uint32_t riff_size(std::uint32_t data_bytes) {
  return data_bytes + 36;
}

// The header of a file whose samples take `data_bytes` (0 while a recording starts).
constexpr Header header(std::uint32_t data_bytes) {
  Header h{};
  auto put = [&h](std::size_t at, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      h[at + i] = bytes[i];
  };
  auto text = [&h](std::size_t at, const char(&tag)[5]) {
    for (std::size_t i = 0; i < 4; ++i)
      h[at + i] = static_cast<std::uint8_t>(tag[i]);
  };
  auto u16 = [&h](std::size_t at, std::uint16_t v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  text(0, "RIFF");
  put(kRiffSizeAt, u32_bytes(riff_size(data_bytes)));
  text(8, "WAVE");
  text(12, "fmt ");
  put(16, u32_bytes(16));  // format chunk size
  u16(20, 1);              // integer PCM
  u16(22, 1);              // mono
  put(24, u32_bytes(kRate));
  put(28, u32_bytes(kRate * kSampleBytes));  // bytes per second
  u16(32, kSampleBytes);                     // block align
  u16(34, 8 * kSampleBytes);                 // bits per sample
  text(36, "data");
  put(kDataSizeAt, u32_bytes(data_bytes));
  return h;
}

// The header a recording starts with, before any size is known: both size fields 0. A file cut
// off at this point is still recognised (and mended) by the start-up repair.
constexpr Header start_header() {
  Header h = header(0);
  for (std::size_t i = 0; i < 4; ++i)
    h[kRiffSizeAt + i] = 0;
  return h;
}

// True when `h` holds at least the header and its fields other than the two sizes are this
// layout's.
constexpr bool has_fixed_fields(std::span<const std::uint8_t> h) {
  if (h.size() < kHeaderBytes) return false;
  constexpr Header expected = header(0);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    const bool size_field = (i >= kRiffSizeAt && i < kRiffSizeAt + 4) || i >= kDataSizeAt;
    if (!size_field && h[i] != expected[i]) return false;
  }
  return true;
}
inline bool has_fixed_fields(std::string_view h) {
  return has_fixed_fields(std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()));
}

}  // namespace talvenix::wav
