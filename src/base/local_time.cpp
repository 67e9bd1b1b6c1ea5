/*
 * Turns a system_clock instant into local wall-clock text. to_local splits the instant into whole
 * seconds and a nanosecond remainder, and local_second turns the seconds into calendar fields and
 * a UTC offset. format hands those fields to strftime, and rfc3339 builds on format by adding a
 * trimmed fraction and the numeric offset.
 */
#include "base/local_time.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/local_clock.hpp"

namespace talvenix::local_time {

namespace {

struct Local {
  LocalSecond second;
  long nanos = 0;
};

// floor rather than truncation keeps nanos in [0, 1e9) for instants before the epoch: -0.5 s gives
// secs -1 and nanos 500000000.
Local to_local(Clock::time_point when) {
  auto since = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  Local local;
  local.nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  local.second = local_second(static_cast<std::time_t>(secs.count()));
  return local;
}

}  // namespace

std::string rfc3339(Clock::time_point when) {
  Local local = to_local(when);
  std::string out = format(when, "%Y-%m-%dT%H:%M:%S");
  if (local.nanos != 0) {
    // The fewest digits that stay exact: 120000000 ns gives ".120", 120500000 gives ".120500", and
    // 120500001 gives all nine.
    if (local.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", local.nanos / 1'000'000);
    } else if (local.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", local.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", local.nanos);
    }
  }
  long offset = local.second.utc_offset;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // Any seconds in the offset are dropped: 32400 gives "+09:00", and -16200 gives "-04:30".
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

std::string format(Clock::time_point when, std::string_view strftime_format) {
  Local local = to_local(when);
  std::string pattern(strftime_format);
  // strftime gives 0 both for "too small" and for an empty result: grow a few times, then stop.
  std::string buffer(64 + pattern.size() * 4, '\0');
  // The buffer is multiplied by 4 after each zero result. After four tries, an empty string is
  // returned, which is also what an empty pattern yields.
  for (int attempt = 0; attempt < 4; ++attempt, buffer.resize(buffer.size() * 4)) {
    std::size_t n =
        std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &local.second.fields);
    if (n > 0) return buffer.substr(0, n);
  }
  return {};
}

}  // namespace talvenix::local_time
