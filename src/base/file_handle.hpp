// The one owner of an open system file: folders, locks, records and recordings all hold one.
// The value is the system's handle (a descriptor where files are descriptors) kept as an opaque
// integer, so that the portable core includes no OS header; the platform code closes it.
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.hpp"

namespace talvenix::files {

class Handle {
 public:
  static constexpr std::intptr_t kNone = -1;

  Handle() = default;
  explicit Handle(std::intptr_t value) : value_(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, kNone)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, kNone);
    }
    return *this;
  }
  ~Handle() { reset(); }

  bool valid() const { return value_ != kNone; }
  std::intptr_t get() const { return value_; }
  // Gives the handle up without closing it.
  std::intptr_t release() { return std::exchange(value_, kNone); }
  // Closes now and reports the close's own error (a delayed write error shows here). A close
  // interrupted by a signal has still released the handle and counts as done.
  Result<void> close();

 private:
  // Closes, and any error of the close is dropped: for handles whose data is already safe or
  // never written.
  void reset() noexcept;

  std::intptr_t value_ = kNone;
};

}  // namespace talvenix::files
