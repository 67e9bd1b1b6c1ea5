// What the shell's tests share: a private home (HOME, XDG folders, a Documents folder), a window
// host that records what the core asks of it, and a way to call a command and wait for its answer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "support/signing.hpp"
#include "support/temp_home.hpp"

namespace talvenix::test {

namespace fs = std::filesystem;

// Keeps every event and counts restarts; events can be awaited.
class RecordingHost final : public shell::WindowHost {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
    changed_.notify_all();
  }
  void focus_main_window() override {
    std::lock_guard lock(mutex_);
    ++focus_requests_;
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
    changed_.notify_all();
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& [event, payload] : events())
      if (event == name) out.push_back(payload);
    return out;
  }
  // Waits until `pred(events)` holds, for at most `timeout`.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  int focus_requests_ = 0;
  int restarts_ = 0;
};

// A command's answer: resolved JSON text or a rejection text.
struct Outcome {
  bool handled = false;
  bool resolved = false;
  std::string text;
  bool answered = false;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.answered ? (o.resolved ? "resolved " : "rejected ") : "unanswered ") << o.text;
}

// Calls a command and waits (task commands answer later) up to `timeout` for its answer.
inline Outcome call(shell::App& app, std::string_view name,
                    json::Value args = json::Value::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  shell::CommandReply reply{
      [promise, once](std::string json) {
        std::call_once(*once, [&] { promise->set_value({true, std::move(json)}); });
      },
      [promise, once](std::string text) {
        std::call_once(*once, [&] { promise->set_value({false, std::move(text)}); });
      }};
  Outcome out;
  out.handled = shell::dispatch_command(app, name, args, std::move(reply));
  if (future.wait_for(timeout) == std::future_status::ready) {
    auto [resolved, text] = future.get();
    out.answered = true;
    out.resolved = resolved;
    out.text = std::move(text);
  }
  return out;
}

// A private home (support/temp_home.hpp) for each test.
class ShellTest : public ::testing::Test {
 protected:
  fs::path data_root() const { return temp_home.data_root(); }
  fs::path log_file() const { return temp_home.log_file(); }

  // The log's messages, without the time at the start of each line.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::string text = slurp(log_file());
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      auto line = text.substr(start, end - start);
      // "%m-%d %H:%M:%S " is 15 bytes.
      out.push_back(line.size() >= 15 ? line.substr(15) : line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  static void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    spit(path, bytes);
  }

  TempHome temp_home;
  const TempDir& dir = temp_home.folder();
  EnvGuard& env = temp_home.env();
  fs::path root = temp_home.root(), home = temp_home.home(), config = temp_home.config(),
           data = temp_home.data(), documents = temp_home.documents();
};

}  // namespace talvenix::test
