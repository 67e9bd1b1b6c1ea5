// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talvenix::files {

// Replaces the file with `bytes` so that a reader sees either the old or the new content, never
// a part: a temporary file in the same folder, fsync, rename over the target, fsync the folder.
// The folder must exist. Errors carry the file system's text ("Permission denied (os error 13)").
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file. Errors carry the file system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// The platform's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace talvenix::files

namespace talvenix {
using files::read_file;
using files::write_file_atomic;
}  // namespace talvenix
