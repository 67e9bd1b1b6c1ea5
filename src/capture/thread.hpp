// A named thread with a result, joined once. A body that throws counts as a crash: join() then
// gives nullopt. Dropping an unjoined thread lets it run on by itself.
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"

namespace talvenix::capture {

// Names the calling thread (the system keeps at most 15 bytes of it).
void set_current_thread_name(const std::string& name);
// The full name given to the calling thread by Thread::start, or "".
const std::string& current_thread_name();

template <class T>
class Thread {
 public:
  template <class F>
  static Result<Thread> start(std::string name, F body) {
    std::promise<T> promise;
    Thread thread;
    thread.result_ = promise.get_future();
    try {
      thread.thread_ = std::thread(
          [name = std::move(name), body = std::move(body), promise = std::move(promise)]() mutable {
            set_current_thread_name(name);
            try {
              promise.set_value(body());
            } catch (...) {
              promise.set_exception(std::current_exception());
            }
          });
    } catch (const std::system_error& e) {
      return fail(files::os_error_text(e.code().value()));
    }
    return thread;
  }

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      let_go();
      thread_ = std::move(other.thread_);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  ~Thread() { let_go(); }

  // Waits for the thread to end; nullopt when its body ended abnormally.
  std::optional<T> join() {
    if (thread_.joinable()) thread_.join();
    if (!result_.valid()) return std::nullopt;
    try {
      return result_.get();
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  Thread() = default;
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
  std::future<T> result_;
};

}  // namespace talvenix::capture
