/*
 * Tests local-time formatting under fixed POSIX TZ rules. rfc3339 writes the numeric UTC offset
 * and only as many fraction digits as needed. format applies strftime-style patterns, and the _now
 * forms use the current time. Zone sets TZ for one scope so results do not depend on the machine's
 * zone.
 */
#include "base/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace talvenix::local_time {
namespace {

using namespace std::chrono;

// Sets the process's time zone for one test (POSIX TZ rules need no zone database).
class Zone {
 public:
  // Saves any previous TZ before overwriting it, and calls tzset so the C library rereads the
  // zone.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    // Removes TZ when the saved value is empty, else puts it back, and calls tzset again.
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

Clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(LocalTime, Rfc3339CarriesTheNumericOffsetAndNeededFraction) {
  struct Case {
    const char* tz;
    Clock::time_point when;
    std::string text;
  };
  // POSIX TZ signs are inverted: "KST-9" is nine hours ahead (+09:00) and "NST3:30" is three and a
  // half hours behind (-03:30).
  auto base = utc(2026, 3, 7, 0, 5, 3);
  // The fraction width goes in steps of three digits, set by the finest non-zero unit: 120 ms
  // gives .120, 1 µs gives .000001, and 123400 µs keeps .123400. 500 ms before the epoch shows as
  // the previous second plus .500.
  const std::vector<Case> cases = {
      {"KST-9", base, "2026-03-07T09:05:03+09:00"},
      {"UTC0", base, "2026-03-07T00:05:03+00:00"},
      {"NST3:30", base, "2026-03-06T20:35:03-03:30"},
      {"KST-9", base + milliseconds(120), "2026-03-07T09:05:03.120+09:00"},
      {"KST-9", base + microseconds(1), "2026-03-07T09:05:03.000001+09:00"},
      {"KST-9", base + microseconds(123400), "2026-03-07T09:05:03.123400+09:00"},
      {"KST-9", base + nanoseconds(1), "2026-03-07T09:05:03.000000001+09:00"},
      {"KST-9", base + nanoseconds(999999999), "2026-03-07T09:05:03.999999999+09:00"},
      {"UTC0", Clock::time_point{} - milliseconds(500), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(rfc3339(c.when), c.text) << c.tz;
  }
}

TEST(LocalTime, StrftimeFormsInLocalTime) {
  Zone zone("KST-9");
  auto when = utc(2026, 3, 7, 0, 5, 3);  // 09:05:03 on 7 March in Seoul
  EXPECT_EQ(format(when, "%Y-%m-%d %H%M"), "2026-03-07 0905");
  EXPECT_EQ(format(when, "%m-%d %H:%M:%S"), "03-07 09:05:03");
  EXPECT_EQ(format(when, ""), "");
  std::string many(300, 'x');
  // A 300-byte pattern checks that long results are not cut off at a small buffer.
  EXPECT_EQ(format(when, many + "%Y"), many + "2026") << "long results are not cut";
}

TEST(LocalTime, NowIsLocalAndParseableShape) {
  Zone zone("KST-9");
  std::string now = rfc3339_now();
  EXPECT_TRUE(now.ends_with("+09:00")) << now;
  // Index 10 follows the ten-character date.
  EXPECT_EQ(now[10], 'T');
  // "MM-DD HH:MM:SS" is 14 characters.
  EXPECT_EQ(format_now("%m-%d %H:%M:%S").size(), 14u);
}

}  // namespace
}  // namespace talvenix::local_time
