// UTF-8 and the few Unicode facts the program needs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace talvenix::text {

// True for the characters of Unicode's White_Space property.
bool is_white_space(char32_t c);

// Decodes the next scalar value at `pos` and advances `pos`; nullopt (pos unchanged) on an
// invalid, overlong, surrogate or truncated sequence.
std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& pos);
// The scalar values of valid UTF-8, or nullopt when any sequence is invalid.
std::optional<std::u32string> decode(std::string_view bytes);
// Decodes, replacing every invalid sequence with U+FFFD (maximal-subpart rule, as WHATWG does).
std::u32string decode_lossy(std::string_view bytes);
// The same, back to UTF-8.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view chars);

// Number of scalar values in valid UTF-8 (invalid sequences count one per replacement).
std::size_t count_chars(std::string_view utf8);

// Strips leading and trailing White_Space characters.
std::string_view trim(std::string_view utf8);

// Full Unicode lower-case mapping of the root locale (final sigma included).
std::string to_lower(std::string_view utf8);

// True where the system's names are bytes (Linux): any text names a file. Elsewhere names are
// UTF-16 and only valid UTF-8 converts.
inline constexpr bool kNamesAreBytes = std::is_same_v<std::filesystem::path::value_type, char>;

// A UTF-8 text as a file-system path, and a path as UTF-8 text, whatever the system's own
// encoding of names is. Every text that becomes a path, and every path shown as text, goes
// through these. Where names are bytes the bytes pass through unchanged, valid UTF-8 or not.
//
// path_from_utf8 is for the program's own names ("회의록.md", "mic.wav") and for texts already
// checked (ids that pass store::is_plain_folder_name); it never fails or throws (a sequence that
// is not UTF-8 would become U+FFFD where names are UTF-16). checked_path_from_utf8 is for any
// other text from outside the program: where names are UTF-16, a text that is not UTF-8 names no
// file and is an error; where names are bytes it never fails.
std::filesystem::path path_from_utf8(std::string_view utf8);
Result<std::filesystem::path> checked_path_from_utf8(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace talvenix::text
