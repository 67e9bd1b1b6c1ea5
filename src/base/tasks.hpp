// The program's threading layer: work that runs off the calling thread.
//
// Tasks (short-lived work on threads of the layer):
//   spawn()           a detached task; nobody waits for it.
//   spawn_joinable()  a task whose result a caller collects later with join(): piece
//                     transcriptions, the listing's readers, the sign-in's redirect server.
//   sleep_for()       a pause inside a task.
//   TaskGroup         tasks counted so that one call stops their pauses and waits for them all
//                     (the shell's work: the update watcher, processing runs, account and update
//                     commands).
// Named threads (long-lived or special threads, joined once):
//   Thread<T>         a thread the system shows by name, with a stack size of its own where asked
//                     (the capture thread and its file writers, the configuration build).
//
// The system's half of a named thread (name, stack size) lives with the platform code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace talvenix::tasks {

// --- tasks --------------------------------------------------------------------------------

// Runs f on a thread of its own and lets it finish on its own. An exception that leaves f ends
// that task only: it is reported (see set_failure_reporter) and the program goes on.
void spawn(std::function<void()> f);

// Where a task's failure is reported; by default report_to_standard_error. Set once at start-up.
using FailureReporter = void (*)(std::string_view what);
void set_failure_reporter(FailureReporter reporter);
// Reports the exception being handled through the reporter (call inside a catch block).
void report_current_failure();
// The default reporter: one "Talvenix: a task failed: …" line on standard error.
void report_to_standard_error(std::string_view what);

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

inline void sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// A pause that tests may shorten: production code takes the real one.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
inline Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { sleep_for(d); };
}

// Tasks counted, so that stop_and_wait() can cut their pauses short and wait for them all.
class TaskGroup {
 public:
  // Runs `work` as a task (see spawn) counted in this group until it ends, however it ends.
  void spawn(std::function<void()> work);
  // Sleeps up to `d`; false when the group is stopping (the caller ends).
  bool sleep(std::chrono::milliseconds d);
  // Wakes every sleep() of the group, which from now on return false at once, and waits until
  // the group's tasks have ended.
  void stop_and_wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool stopping_ = false;
};

// --- named threads ------------------------------------------------------------------------

struct ThreadOptions {
  std::string name;            // as the system shows it; it keeps the first 15 bytes
  std::size_t stack_size = 0;  // 0: the system's default
};

// The system's thread under Thread<T>: started with its name and stack size, joined once or let
// go. Dropping or overwriting one that was not joined lets it run on by itself.
class SystemThread {
 public:
  // Errors carry the system's text.
  static Result<SystemThread> start(const ThreadOptions& options,
                                    std::move_only_function<void()> body);
  SystemThread(SystemThread&& other) noexcept;
  SystemThread& operator=(SystemThread&& other) noexcept;
  ~SystemThread();
  // Waits for the thread to end; returns at once for one already joined.
  void join();

 private:
  struct Native;
  explicit SystemThread(std::unique_ptr<Native> native);
  void let_go();
  std::unique_ptr<Native> native_;
};

// A named thread with a result, joined once. A body that throws counts as a crash: join() then
// gives nullopt. Dropping an unjoined thread lets it run on by itself.
template <class T>
class Thread {
 public:
  template <class F>
  static Result<Thread> start(ThreadOptions options, F body) {
    std::promise<T> promise;
    auto result = promise.get_future();
    auto thread = SystemThread::start(
        options, [body = std::move(body), promise = std::move(promise)]() mutable {
          try {
            promise.set_value(body());
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
    if (!thread) return fail(std::move(thread.error()));
    return Thread(std::move(*thread), std::move(result));
  }

  // Waits for the thread to end; nullopt when its body ended abnormally.
  std::optional<T> join() {
    thread_.join();
    if (!result_.valid()) return std::nullopt;
    try {
      return result_.get();
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  Thread(SystemThread thread, std::future<T> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  SystemThread thread_;
  std::future<T> result_;
};

}  // namespace talvenix::tasks
