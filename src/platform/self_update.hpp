// What an update needs of the operating system: the program's own executable, whether the program
// may put an update in its place, putting it there, and a restart into it. The Linux layer writes
// the new executable over the old one; a Windows layer would start the package's installer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace talvenix::platform {

// The running program's executable file; empty when the system does not say. After an update
// has been installed over it, still the path of the program, not of the replaced file.
std::filesystem::path current_executable();

// Replaces the process with `executable` started with `args` (args[0] first; empty: the
// executable's path alone). Output still buffered is written first. Returns only on failure.
Error restart_executable(const std::filesystem::path& executable,
                         const std::vector<std::string>& args);

// Why the program cannot put an update in place of its executable.
struct InstallObstacle {
  enum class Kind {
    package_managed,      // a package of the system's package manager owns the executable
    folder_not_writable,  // no new file can be made beside it
  };
  Kind kind;
  std::filesystem::path path;  // the executable, or its folder
  std::string detail;          // the owning package, or the system's error text
};

// What stands in the way of install_update() over `executable`, found without downloading
// anything; nullopt when nothing does. `package_records` is where the system's package manager
// records the files it installed (Linux: dpkg's "<package>[:<arch>].list" files); empty means the
// system's own, and tests name a folder of their own. A name under /usr is also looked for as its
// merged-/usr alias (/usr/bin/x as /bin/x). Reads the file system; safe from any thread.
std::optional<InstallObstacle> install_obstacle(const std::filesystem::path& executable,
                                                const std::filesystem::path& package_records = {});

// Puts a verified update package in place of `executable`. Linux: the package is the executable
// itself, written beside it and renamed over it, atomically (a reader sees the old or the new
// file, never a part); the new file keeps the old one's permission bits (0755 when there was
// none) and reaches the disk before the rename; a failure leaves `executable` as it was and no
// temporary file. Errors: "cannot write the update beside <executable>: <system text>" and
// "cannot replace <executable>: <system text>". It does not check install_obstacle().
Result<void> install_update(const std::filesystem::path& executable, std::string_view package);

// The update manifest's name for this system's package ("linux-x86_64").
std::string_view package_platform();

}  // namespace talvenix::platform
