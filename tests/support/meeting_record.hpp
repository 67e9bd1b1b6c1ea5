// A meeting's record for a test to write or compare: every field named, the rest as a new
// recording leaves them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store/meta.hpp"

namespace talvenix::test {

inline store::Meta meeting_record(std::string id, std::string status, std::string title = "",
                                  std::uint64_t seconds = 0,
                                  std::string started = "2026-12-16T10:00:00+09:00") {
  return store::Meta{.id = std::move(id),
                     .title = std::move(title),
                     .started = std::move(started),
                     .seconds = seconds,
                     .status = std::move(status),
                     .stage = "",
                     .error = "",
                     .warnings = {}};
}

}  // namespace talvenix::test
