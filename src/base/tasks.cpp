/*
 * Runs work on detached threads and routes any escaping exception to a replaceable reporter.
 * TaskGroup adds a mutex-guarded count of its running tasks and a stopping flag, both signalled
 * through one condition variable. Its sleeps end early once stop_and_wait sets the flag, and
 * stop_and_wait returns when the count reaches zero.
 */
#include "base/tasks.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace talvenix::tasks {

namespace {

// Atomic so that set_failure_reporter can swap the function while tasks are reporting.
std::atomic<FailureReporter> reporter{&report_to_standard_error};

}  // namespace

void report_to_standard_error(std::string_view what) {
  std::fprintf(stderr, "Talvenix: a task failed: %.*s\n", static_cast<int>(what.size()),
               what.data());
}

void set_failure_reporter(FailureReporter r) {
  // A null reporter restores the default.
  reporter = r ? r : &report_to_standard_error;
}

void report_current_failure() {
  std::string what = "unknown exception";
  try {
    // Rethrows the active exception to read its message. Outside a catch block there is none, and
    // `throw;` calls std::terminate.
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

// --- TaskGroup ----------------------------------------------------------------------------

void TaskGroup::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists, so stop_and_wait cannot see zero while this task is still
    // starting.
    ++running_;
  }
  // The lambda captures `this`, so the group must outlive its tasks, which stop_and_wait ensures.
  tasks::spawn([this, work = std::move(work)] {
    // Counted off however the work ends; an exception goes on to the task's boundary.
    struct Done {
      TaskGroup& group;
      ~Done() {
        std::lock_guard lock(group.mutex_);
        --group.running_;
        group.changed_.notify_all();
      }
    } done{*this};
    work();
  });
}

bool TaskGroup::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wakeups and returns at once if the group is already stopping.
  changed_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

void TaskGroup::stop_and_wait() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace talvenix::tasks
