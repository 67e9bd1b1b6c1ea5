// The program's small task layer: work that runs off the calling thread.
//
// spawn()         a detached task; nobody waits for it (the processing run, the update watcher).
// spawn_joinable  a task whose result a caller collects later with join() (piece transcriptions).
// run_blocking    the same, for work that blocks on I/O (the sign-in's redirect server).
// sleep_for       a pause inside a task.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

namespace talvenix::tasks {

// Runs f on a thread of its own and lets it finish on its own. An exception that leaves f ends
// that task only: it is reported (see set_failure_reporter) and the program goes on.
void spawn(std::function<void()> f);

// Where a task's failure is reported; by default standard error. Set once at start-up.
using FailureReporter = void (*)(std::string_view what);
void set_failure_reporter(FailureReporter reporter);
// Reports the exception being handled through the reporter (call inside a catch block).
void report_current_failure();

template <class T>
class Joinable {
 public:
  explicit Joinable(std::future<T> result) : result_(std::move(result)) {}
  // Waits for the task and returns its result. Call once.
  T join() { return result_.get(); }
  // Waits until the task has finished, keeping the result for join().
  void wait() const { result_.wait(); }
  bool ready() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<T> result_;
};

// Runs f on a thread of its own. Dropping the handle without join() lets the task run on and
// discards its result: the thread is detached, never waited for.
template <class F>
auto spawn_joinable(F f) -> Joinable<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  std::packaged_task<T()> task(std::move(f));
  auto future = task.get_future();
  std::thread(std::move(task)).detach();
  return Joinable<T>(std::move(future));
}

template <class F>
auto run_blocking(F f) -> Joinable<std::invoke_result_t<F>> {
  return spawn_joinable(std::move(f));
}

inline void sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// A pause that tests may shorten: production code takes the real one.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
inline Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { sleep_for(d); };
}

}  // namespace talvenix::tasks
