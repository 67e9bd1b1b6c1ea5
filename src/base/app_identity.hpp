// The program's identifier as the system knows it (the configuration folder, the window's
// application id, the keep-awake request): one spelling for the whole program.
#pragma once

namespace talvenix {

inline constexpr const char* kAppIdentifier = "org.brevinostal.talvenix";

}  // namespace talvenix
