// What an update needs of the operating system: the program's own executable, a new file written
// in its place, and a restart into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace talvenix::platform {

// The running program's executable file; empty when the system does not say. After an update
// has been renamed over it, still the path of the program, not of the replaced file.
std::filesystem::path current_executable();

// Replaces the process with `executable` started with `args` (args[0] first; empty: the
// executable's path alone). Output still buffered is written first. Returns only on failure.
Error restart_executable(const std::filesystem::path& executable,
                         const std::vector<std::string>& args);

// Writes `bytes` beside `target` and renames the new file over it, atomically: a reader sees the
// old or the new file, never a part. The new file keeps the old one's permission bits (0755 when
// there was none) and reaches the disk before the rename; a failure leaves `target` as it was and
// no temporary file. Errors: "cannot write the update beside <target>: <system text>" and
// "cannot replace <target>: <system text>".
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Why no new file can be made in `folder` by this process (the system's error text), or nullopt
// when one can. A read-only file system counts as not writable.
std::optional<std::string> folder_write_obstacle(const std::filesystem::path& folder);

// The update manifest's name for this system's package ("linux-x86_64").
std::string_view package_platform();

}  // namespace talvenix::platform
