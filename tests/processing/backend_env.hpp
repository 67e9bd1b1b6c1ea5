// A test backend on 127.0.0.1 that the code under test reaches through TALVENIX_BACKEND_URL.
#pragma once

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/tasks.hpp"
#include "support/test_backend.hpp"

namespace talvenix::processing::test {

struct BackendEnv {
  BackendEnv() { ::setenv("TALVENIX_BACKEND_URL", backend.base_url().c_str(), 1); }
  ~BackendEnv() { ::unsetenv("TALVENIX_BACKEND_URL"); }
  talvenix::test::TestBackend backend;
};

// A sleeper that only notes the waits asked for.
class NotedSleeps {
 public:
  tasks::Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      waits_.push_back(d.count());
    };
  }
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> waits_;
};

}  // namespace talvenix::processing::test
