/*
 * Reports the calling process's id from getpid, widened to 64 bits.
 */
#include "platform/process.hpp"

#include <unistd.h>

namespace talvenix::platform {

std::int64_t current_process_id() {
  return static_cast<std::int64_t>(::getpid());
}

}  // namespace talvenix::platform
