// The user's folders, asked of the system anew on every call (nothing is cached, so a changed
// environment is seen at once). nullopt means the system cannot say.
#pragma once

#include <filesystem>
#include <optional>

namespace talvenix::platform {

// The user's Documents folder.
std::optional<std::filesystem::path> documents_dir();
// The user's own (home, profile) folder.
std::optional<std::filesystem::path> profile_dir();
// The per-user folder for application configuration (roaming application data).
std::optional<std::filesystem::path> config_dir();
// The per-user folder for local application data.
std::optional<std::filesystem::path> local_data_dir();

}  // namespace talvenix::platform
