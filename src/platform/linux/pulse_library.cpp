/*
 * Resolves libpulse's functions at run time, once per process: the first load_library call opens
 * libpulse.so.0 and fills a static Library table from TALVENIX_PULSE_FUNCTIONS.
 */
#include "platform/linux/pulse_library.hpp"

#include "platform/shared_library.hpp"

namespace talvenix::platform::pulse {

const Library* load_library() {
  // The static initialiser runs once; a missing library, or any one missing function, makes every
  // call return nullptr, with no retry.
  static const Library* const loaded = []() -> const Library* {
    auto opened = SharedLibrary::open("libpulse.so.0");
    if (!opened) return nullptr;
    static Library library;
#define TALVENIX_PULSE_RESOLVE(name)                             \
  if (auto found = opened->function<decltype(&::name)>(#name)) { \
    library.name = *found;                                       \
  } else {                                                       \
    return nullptr;                                              \
  }
    TALVENIX_PULSE_FUNCTIONS(TALVENIX_PULSE_RESOLVE)
#undef TALVENIX_PULSE_RESOLVE
    return &library;
  }();
  return loaded;
}

// Only reached once a connection has been opened, which needs the library.
const Library& libpulse() {
  return *load_library();
}

}  // namespace talvenix::platform::pulse
