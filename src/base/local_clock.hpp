// The system's local clock under local_time's portable formatting: declared here, implemented by
// the platform layer (platform/linux/local_clock.cpp), as files.hpp is.
#pragma once

#include <ctime>

namespace talvenix::local_time {

// One whole second as the system's time zone shows it.
struct LocalSecond {
  std::tm fields{};     // the calendar fields, as strftime takes them
  long utc_offset = 0;  // seconds east of UTC at that second
};

// The local calendar fields and UTC offset of `since_epoch` seconds, by the time zone the
// system has now.
LocalSecond local_second(std::time_t since_epoch);

}  // namespace talvenix::local_time
