// The application's log file: local_data_dir/Talvenix/Talvenix.log.
#pragma once

#include <filesystem>
#include <string_view>

namespace talvenix::store {

// local_data_dir/Talvenix/Talvenix.log, or the relative Talvenix/Talvenix.log.
std::filesystem::path log_path();

// Appends "%m-%d %H:%M:%S", a space, the message and a line feed. Every failure is silent.
void append_log(std::string_view message);

}  // namespace talvenix::store
