// What every POSIX call site of the platform layer shares.
#pragma once

#include <cerrno>

#include "base/file_handle.hpp"

namespace talvenix::posix {

// Calls `f` again for as long as it fails with EINTR (a signal arrived before it did anything)
// and returns its last result. For calls that report failure as -1 and set errno.
template <class F>
auto retry_on_eintr(F f) {
  for (;;) {
    auto result = f();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// The descriptor a handle holds.
inline int fd(const files::Handle& handle) {
  return static_cast<int>(handle.get());
}

}  // namespace talvenix::posix
