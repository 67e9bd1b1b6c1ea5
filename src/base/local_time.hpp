// Local wall-clock time in the forms the program writes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace talvenix::local_time {

using Clock = std::chrono::system_clock;

// RFC 3339 with the numeric local offset (never "Z") and 0, 3, 6 or 9 fraction digits,
// the fewest that show the instant's nanoseconds exactly: "2026-12-15T19:22:03.120+09:00".
std::string rfc3339(Clock::time_point when);
// strftime-style formatting in local time ("%Y-%m-%d %H%M", "%m-%d %H:%M:%S").
std::string format(Clock::time_point when, std::string_view strftime_format);

inline std::string rfc3339_now() {
  return rfc3339(Clock::now());
}
inline std::string format_now(std::string_view strftime_format) {
  return format(Clock::now(), strftime_format);
}

}  // namespace talvenix::local_time
