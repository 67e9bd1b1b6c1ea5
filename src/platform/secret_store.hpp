// Per-user data protection: seals a small secret so that only the same user can open it again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talvenix::platform {

// The Secret Service is asked for the key until this process holds it; each of its calls that
// gets no answer within 5 s, and a stored secret that does not read as a key, counts as "cannot
// be reached now" (nothing is ever stored over such a secret). Callers that must not wait (the
// main loop) use protect_data_with_held_key only.

// Seals `clear`; the result is binary and opens only with unprotect_data for the same user.
// May ask the Secret Service (a few calls of at most 5 s each) when this process holds no key yet.
Result<std::string> protect_data(std::string_view clear);
// Seals `clear` with a key at hand without asking anyone (the one the Secret Service gave this
// process earlier, or the key file's); nullopt when there is none. Never waits for another
// thread's call to the Secret Service.
std::optional<std::string> protect_data_with_held_key(std::string_view clear);
// Why sealed data did not open.
struct Unopened {
  // true: the store that may hold its key does not answer now (no session bus, no Secret Service,
  // a locked keyring); it may open later. false: sealed elsewhere or damaged; it never opens here.
  bool not_now = false;
  Error error;
};

// Opens what protect_data sealed. Asks the Secret Service only when the keys at hand do not open
// it and this process has not had its key yet.
std::expected<std::string, Unopened> unprotect_data(std::string_view sealed);

}  // namespace talvenix::platform
