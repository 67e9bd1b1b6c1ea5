// Per-user data protection: seals a small secret so that only the same user can open it again.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talvenix::platform {

// Seals `clear`; the result is binary and opens only with unprotect_data for the same user.
Result<std::string> protect_data(std::string_view clear);
// Opens what protect_data sealed; fails for data sealed elsewhere or damaged.
Result<std::string> unprotect_data(std::string_view sealed);

}  // namespace talvenix::platform
