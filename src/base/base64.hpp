// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) for large bodies.
#pragma once

#include <string>
#include <string_view>

namespace talvenix {

// The base64 text of the bytes.
std::string base64_encode(std::string_view bytes);

// The same text written over `out`, whose memory is kept and reused: bodies of the same size
// encoded one after another into one string cost no new memory.
void base64_encode_into(std::string_view bytes, std::string& out);

// Writes the text of the bytes at `out`, (size + 2) / 3 * 4 characters, and returns its end.
// Texts of pieces whose sizes are multiples of 3 join into the text of the whole.
char* base64_encode_to(std::string_view bytes, char* out);

}  // namespace talvenix
