#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define TALVENIX_BASE64_SSSE3 1
#endif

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

#ifdef TALVENIX_BASE64_SSSE3
// Twelve bytes become sixteen characters per step, with byte shuffles instead of table reads:
// each group of three bytes is spread over a 32-bit lane, its four 6-bit values are moved into
// bytes of their own by a multiply, and each value gets the offset of its range of the alphabet.
// Returns how many bytes it took (a multiple of 12); the caller encodes the rest. It reads 16
// bytes at a time, so it stops while 16 are left.
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const unsigned char* in, std::size_t n,
                                                          char* o) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i first_and_third = _mm_set1_epi32(0x0fc0fc00);
  const __m128i first_and_third_shift = _mm_set1_epi32(0x04000040);
  const __m128i second_and_fourth = _mm_set1_epi32(0x003f03f0);
  const __m128i second_and_fourth_shift = _mm_set1_epi32(0x01000010);
  // By range: 0 for "a".."z", 1..10 for "0".."9", 11 "+", 12 "/", 13 for "A".."Z".
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    __m128i lanes =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    __m128i ac = _mm_mulhi_epu16(_mm_and_si128(lanes, first_and_third), first_and_third_shift);
    __m128i bd = _mm_mullo_epi16(_mm_and_si128(lanes, second_and_fourth), second_and_fourth_shift);
    __m128i values = _mm_or_si128(ac, bd);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), text);
  }
  return i;
}

bool has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}
#endif

void encode(const unsigned char* in, std::size_t n, char* o) {
  std::size_t i = 0;
#ifdef TALVENIX_BASE64_SSSE3
  if (has_ssse3()) {
    i = encode_ssse3(in, n, o);
    o += i / 3 * 4;
  }
#endif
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
