/*
 * Appends time-stamped lines to the program's log file below the local data folder, creating the
 * folder when it is missing.
 */
#include "store/log.hpp"

#include <fstream>
#include <system_error>

#include "base/local_time.hpp"
#include "platform/paths.hpp"

namespace talvenix::store {

std::filesystem::path log_path() {
  // With no local data folder the base is empty, so the path becomes the relative
  // Talvenix/Talvenix.log.
  std::filesystem::path base = platform::local_data_dir().value_or(std::filesystem::path());
  return base / "Talvenix" / "Talvenix.log";
}

void append_log(std::string_view message) {
  std::filesystem::path path = log_path();
  std::error_code ec;
  // The error is ignored. If the folder is still missing, the stream below fails to open and the
  // line is dropped.
  std::filesystem::create_directories(path.parent_path(), ec);
  // One write of the whole line, so lines of two writers never interleave.
  std::string line = local_time::format_now("%m-%d %H:%M:%S");
  line += ' ';
  line += message;
  line += '\n';
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace talvenix::store
