// A test backend on 127.0.0.1 that the code under test reaches through TALVENIX_BACKEND_URL.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/tasks.hpp"
#include "support/env_guard.hpp"
#include "support/test_backend.hpp"

namespace talvenix::test {

struct BackendEnv {
  BackendEnv() { env.set("TALVENIX_BACKEND_URL", backend.base_url()); }
  TestBackend backend;
  EnvGuard env;  // declared last: the variable is put back before the backend stops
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

}  // namespace talvenix::test
