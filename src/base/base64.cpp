#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace talvenix {

namespace {

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two base64 characters: three input bytes become two table reads
// and two 2-byte stores instead of four single-character lookups.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t v = 0; v < 4096; ++v)
    pairs[v] = {base64_alphabet[v >> 6], base64_alphabet[v & 63]};
  return pairs;
}
constexpr auto kDigitPairs = make_pairs();

void encode(const unsigned char* in, std::size_t n, char* o) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o, kDigitPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kDigitPairs[v & 4095].data(), 2);
  }
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = base64_alphabet[v >> 18];
    o[1] = base64_alphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? base64_alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

void base64_encode_into(std::string_view bytes, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Every character is written below, so nothing is filled first. The length kept is the one
  // asked for: when the string grows, g++ 12 hands the operation its new capacity instead.
  std::size_t length = (n + 2) / 3 * 4;
  out.resize_and_overwrite(length, [&](char* o, std::size_t) {
    encode(in, n, o);
    return length;
  });
}

char* base64_encode_to(std::string_view bytes, char* out) {
  encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return out + (bytes.size() + 2) / 3 * 4;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_into(bytes, out);
  return out;
}

}  // namespace talvenix
