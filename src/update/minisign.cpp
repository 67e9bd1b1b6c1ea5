/*
 * Reads minisign public keys and signature files and checks their Ed25519 signatures with
 * libsodium. parse_public_key turns the configured base64 key file into a PublicKey.
 * verify_signature takes that key, the four-line signature file and the data. It rejects a key id
 * mismatch first, then checks the data signature, and then the global signature over the trusted
 * comment.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace talvenix::updater {

namespace {

// Drops one trailing '\r' per line, so CRLF text reads the same. A final newline adds no empty
// line, but blank lines inside the text stay as empty entries.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Every 4 characters decode to at most 3 bytes; 3 more bytes of slack cover a short tail.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // The listed whitespace is skipped. Requiring `end` at the text's end rejects trailing
  // characters that are not base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  std::string out;
  // Stored little-endian; printed as the number.
  for (int i = 7; i >= 0; --i)
    out += fmt::format("{:02X}", key_id[static_cast<std::size_t>(i)]);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return fail("invalid updater public key: not base64");
  std::optional<std::string> key_line;
  // The decoded file is text again: only the first line that is neither empty nor the untrusted
  // comment is decoded as the key line.
  for (auto line : lines_of(*file)) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    key_line = decode_base64(line);
    break;
  }
  // 42 bytes are the algorithm "Ed" (2), the key id (8) and the Ed25519 key (32), copied below
  // from offsets 2 and 10.
  if (!key_line || key_line->size() != 42 || key_line->substr(0, 2) != "Ed")
    return fail("invalid updater public key: not a minisign Ed25519 public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), key_line->data() + 2, 8);
  std::memcpy(key.key.data(), key_line->data() + 10, 32);
  return key;
}

Result<void> verify_signature(const PublicKey& key, std::string_view signature_file,
                              std::string_view data) {
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return fail("invalid signature: not a minisign signature file");
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The signature line holds the algorithm (2), the key id (8) and the signature (64); the global
  // signature is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("invalid signature: malformed signature lines");
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return fail("invalid signature: unsupported signature algorithm");
  std::array<unsigned char, 8> sig_key_id;
  std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
  // Checked before any cryptography, so a package signed with another key is reported with both
  // ids.
  if (sig_key_id != key.key_id)
    return fail(fmt::format("the package was signed with another key (key id {}, expected {})",
                            key_id_text(sig_key_id), key_id_text(key.key_id)));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified;
  if (algorithm == "ED") {
    // In the prehashed form the signature covers the 64-byte unkeyed BLAKE2b digest of the data.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), key.key.data());
  }
  if (verified != 0) return fail("signature verification failed");

  // The global signature covers the signature and the trusted comment.
  std::string signed_comment(sig->data() + 10, 64);
  // Only the text after "trusted comment: " is appended, with any '\r' already removed by
  // lines_of.
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("trusted comment signature verification failed");
  return {};
}

}  // namespace talvenix::updater
