// minisign public keys and signatures (Ed25519): the key an update package must be signed with.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talvenix::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 32> key;
};

// The base64 of a minisign public-key file (its comment line and its key line).
Result<PublicKey> parse_public_key(std::string_view base64_file);

// Checks a minisign signature file (legacy "Ed" or prehashed "ED") over `data`, including the
// trusted comment's global signature.
Result<void> verify_signature(const PublicKey& key, std::string_view signature_file,
                              std::string_view data);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// Standard base64 with padding, white space ignored; nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace talvenix::updater
