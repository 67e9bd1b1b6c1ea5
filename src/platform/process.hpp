// The running process as the system knows it.
#pragma once

#include <cstdint>

namespace talvenix::platform {

// The system's number of this process.
std::int64_t current_process_id();

}  // namespace talvenix::platform
