// Per-user data protection: seals a small secret so that only the same user can open it again.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talvenix::platform {

// Seals `clear`; the result is binary and opens only with unprotect_data for the same user.
Result<std::string> protect_data(std::string_view clear);
// Why sealed data did not open.
struct Unopened {
  // true: the store that may hold its key does not answer now (no session bus, no Secret Service,
  // a locked keyring); it may open later. false: sealed elsewhere or damaged; it never opens here.
  bool not_now = false;
  Error error;
};

// Opens what protect_data sealed.
std::expected<std::string, Unopened> unprotect_data(std::string_view sealed);

}  // namespace talvenix::platform
