// Keeping the computer awake while a recording runs.
#pragma once

#include <memory>
#include <string_view>

namespace talvenix::platform {

// A standing request to the system; destroying it releases the request.
class KeepAwakeLock {
 public:
  virtual ~KeepAwakeLock() = default;
};

// Asks the system to keep from idle sleep and from sleep (the display may still turn off).
// `who` and `why` describe the request to the user. nullptr when the system refuses or has no
// service to ask; the caller goes on without the request.
std::unique_ptr<KeepAwakeLock> request_keep_awake(std::string_view who, std::string_view why);

}  // namespace talvenix::platform
