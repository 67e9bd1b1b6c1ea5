#include "base/tasks.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace talvenix::tasks {

namespace {

void to_standard_error(std::string_view what) {
  std::fprintf(stderr, "Talvenix: a task failed: %.*s\n", static_cast<int>(what.size()),
               what.data());
}

std::atomic<FailureReporter> reporter{&to_standard_error};

}  // namespace

void set_failure_reporter(FailureReporter r) {
  reporter = r ? r : &to_standard_error;
}

void report_current_failure() {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  reporter.load()(what);
}

void spawn(std::function<void()> f) {
  std::thread([f = std::move(f)] {
    // The task's boundary: whatever it throws ends it here, never the program.
    try {
      f();
    } catch (...) {
      report_current_failure();
    }
  }).detach();
}

}  // namespace talvenix::tasks
