// POSIX side of base/local_clock.hpp: localtime_r, and the offset from glibc's tm_gmtoff.
#include <time.h>

#include "base/local_clock.hpp"

namespace talvenix::local_time {

LocalSecond local_second(std::time_t since_epoch) {
  LocalSecond local;
  localtime_r(&since_epoch, &local.fields);
  local.utc_offset = local.fields.tm_gmtoff;
  return local;
}

}  // namespace talvenix::local_time
