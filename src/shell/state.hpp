// The application state: the one running recording, behind the program's only lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_identity.hpp"
#include "base/files.hpp"
#include "capture/capture.hpp"
#include "platform/keep_awake.hpp"
#include "store/meta.hpp"

namespace talvenix::shell {

// The request that keeps the computer awake during a recording; dropping it releases it.
struct AwakeRequest {
  std::string reason = "회의 녹음";
  std::string app_name = "Talvenix";
  std::string app_identifier = kAppIdentifier;
  std::unique_ptr<platform::KeepAwakeLock> lock;
};

// nullopt when the system refuses; nothing is reported then.
std::optional<AwakeRequest> request_keep_awake();

// What a running recording owns. Moved out whole by stop_recording.
struct Recording {
  // The meeting's lock: another copy of the program leaves this meeting alone while it is held.
  // First, so that it goes last, after the capture.
  std::optional<files::FolderLock> lock;
  capture::CaptureHandle capture;
  store::Meta meta;  // the record as first written
  std::optional<AwakeRequest> keep_awake;
  std::chrono::steady_clock::time_point started_at;
};

// One lock around an optional Recording. A holder that leaves by an exception poisons the lock;
// every later lock() then reports it, and the taker treats that as fatal.
class AppState {
 public:
  class Guard {
   public:
    std::optional<Recording>& slot() { return state_->slot_; }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
    }
    Guard(Guard&&) = default;

   private:
    friend class AppState;
    explicit Guard(AppState& state)
        : state_(&state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
    AppState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The lock, or nullopt when it is poisoned (the lock is not held then).
  std::optional<Guard> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<Recording> slot_;
};

// A fatal stop on the main thread: the report on standard error, exit code 101.
[[noreturn]] void fatal(std::string_view report);

// The lock for the main thread's holders (commands, close guard): a poisoned lock ends the program.
AppState::Guard lock_or_die(AppState& state);

// The answer of `status`.
struct RecordingStatus {
  bool recording = false;
  std::uint64_t seconds = 0;
  float mic = 0.0f;
  float sys = 0.0f;
  bool mic_ok = false;
  bool sys_ok = false;
};

// {"recording":…,"seconds":…,"mic":…,"sys":…,"mic_ok":…,"sys_ok":…}
std::string status_json(const RecordingStatus& status);
// The shortest text that reads back as the same float, "1.0" for whole numbers, null when not
// finite.
std::string peak_json(float peak);

}  // namespace talvenix::shell
