/*
 * Decodes and checks UTF-8 with a WHATWG-style step that rejects overlongs, surrogates and values
 * above U+10FFFF. Strict readers (decode_next, decode, is_valid_utf8) stop at the first bad
 * sequence. Lossy readers (decode_lossy, count_chars) treat each maximal invalid subpart as one
 * character. Encoding, trimming, ICU lowercasing and conversions between UTF-8 text and
 * std::filesystem::path build on these.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace talvenix::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of the WHATWG UTF-8 decoder: a scalar value, or an error after `consumed` bytes
// (the maximal subpart of an invalid sequence, at least one byte).
struct Step {
  bool ok;
  char32_t value;
  std::size_t consumed;
};

Step step(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t need;
  char32_t value;
  // Bounds for the first continuation byte only. E0 needs A0..BF, which rules out overlongs. ED
  // stops at 9F, which rules out surrogates. F0 needs 90 or above, and F4 stops at 8F, which caps
  // values at U+10FFFF.
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes are each a one-byte error.
    return {false, 0, 1};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    // consumed counts the lead plus the continuation bytes accepted so far. "\xE2\x82" at the end
    // of input fails after 2 bytes, and "\xE0\x80" fails after 1.
    if (i >= s.size() || byte(i) < lower || byte(i) > upper) return {false, 0, i - pos};
    value = (value << 6) | (byte(i) & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  return {true, value, need + 1};
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  Step s = step(bytes, pos);
  // pos is left unchanged at the end of input and on an invalid sequence.
  if (!s.ok) return std::nullopt;
  pos += s.consumed;
  return s.value;
}

std::optional<std::u32string> decode(std::string_view bytes) {
  std::u32string out;
  // The byte count is an upper bound on the number of characters.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto c = decode_next(bytes, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    Step s = step(bytes, pos);
    // "\xF0\x9F" followed by 'a' gives U+FFFD and then 'a', because the truncated pair is one
    // subpart.
    out.push_back(s.ok ? s.value : kReplacement);
    pos += s.consumed;
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  // Valid input is copied as-is rather than decoded and re-encoded.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return encode(decode_lossy(bytes));
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (!decode_next(bytes, pos)) return false;
  }
  return true;
}

// The branch is chosen by the code point's size: 0xAC00 falls in the three-byte branch and becomes
// EA B0 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars)
    append_utf8(out, c);
  return out;
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++n)
    pos += step(utf8, pos).consumed;
  return n;
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t pos = begin;
    auto c = decode_next(utf8, pos);
    // Trimming also stops at an invalid sequence, which is kept.
    if (!c || !is_white_space(*c)) break;
    begin = pos;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Steps back over continuation bytes, never past begin.
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
      --start;
    std::size_t pos = start;
    auto c = decode_next(utf8, pos);
    // The last character must decode to exactly the bytes [start, end). A stray continuation byte
    // fails this check and ends the trim.
    if (!c || pos != end || !is_white_space(*c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string to_lower(std::string_view utf8) {
  // Invalid input bytes come out as U+FFFD in the lowered text.
  std::u32string chars = decode_lossy(utf8);
  std::u16string src;
  src.reserve(chars.size());
  for (char32_t c : chars) {
    if (c >= 0x10000) {
      // Surrogate pair for ICU's UTF-16: 0x1F600 becomes D83D DE00.
      src.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      src.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      src.push_back(static_cast<char16_t>(c));
    }
  }
  // An empty locale name selects ICU's root rules. Room for three times the input covers
  // lowercasing that lengthens text. An overflow would count as a failure.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                             reinterpret_cast<const UChar*>(src.data()),
                             static_cast<int32_t>(src.size()), "", &status);
  // On any ICU failure, the input is returned exactly as given, not made valid.
  if (U_FAILURE(status)) return std::string(utf8);
  dst.resize(static_cast<std::size_t>(len));
  std::string out;
  out.reserve(dst.size());
  for (std::size_t i = 0; i < dst.size(); ++i) {
    char32_t c = dst[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < dst.size()) {
      // Rejoins a surrogate pair into one code point before encoding it.
      c = 0x10000 + ((c - 0xD800) << 10) + (dst[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

namespace {
// A char8_t range is read as UTF-8 on every platform; a char range would be read in the system's
// narrow encoding (the ANSI code page on Windows). Where names are UTF-16 the conversion throws
// on bytes that are not UTF-8, so callers hand it only valid text there.
std::filesystem::path path_of_bytes(std::string_view utf8) {
  const auto* first = reinterpret_cast<const char8_t*>(utf8.data());
  return std::filesystem::path(first, first + utf8.size());
}
}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  if constexpr (!kNamesAreBytes) {
    // When kNamesAreBytes is false, invalid bytes are first replaced with U+FFFD so the char8_t
    // conversion gets valid UTF-8. checked_path_from_utf8 rejects such input instead.
    if (!is_valid_utf8(utf8)) return path_of_bytes(to_valid_utf8(utf8));
  }
  return path_of_bytes(utf8);
}

Result<std::filesystem::path> checked_path_from_utf8(std::string_view utf8) {
  if constexpr (!kNamesAreBytes) {
    if (!is_valid_utf8(utf8)) return fail("the name is not valid UTF-8");
  }
  return path_of_bytes(utf8);
}

std::string utf8_of(const std::filesystem::path& path) {
  // u8string yields the path's name as UTF-8, which is copied byte for byte into a std::string.
  std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace talvenix::text
