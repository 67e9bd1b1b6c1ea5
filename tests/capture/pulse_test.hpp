// A recording on a real private sound server.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "capture/capture.hpp"
#include "capture_support.hpp"
#include "platform/linux/pulse_device.hpp"
#include "support/sound_server.hpp"

namespace talvenix::test {

class PulseCapture : public testing::Test {
 protected:
  // Starts the server; false (with a failure) when it cannot run.
  void serve(SoundServerOptions options = {}) {
    auto s = SoundServer::start(std::move(options));
    ASSERT_TRUE(s) << s.error().full();
    server_ = std::move(*s);
  }
  SoundServer& server() { return *server_; }
  std::shared_ptr<capture::AudioHost> host() {
    return platform::pulse::make_host({.server = server_->address()});
  }
  std::filesystem::path folder() const { return home_ / "meeting"; }
  std::filesystem::path file(const char* name) const { return folder() / name; }
  std::filesystem::path sound(const char* name) const { return home_ / name; }

  // Until both sources deliver (an idle monitor may take a moment to start).
  static bool flowing(const capture::Levels& levels) {
    return eventually([&] { return levels.written[0].load() > 0 && levels.written[1].load() > 0; });
  }

  static double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  // The names the system keeps for this process's threads.
  static std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      names.insert(name);
    }
    return names;
  }

  TempHome home_;  // libpulse reads its client configuration and cookie from the home
  std::unique_ptr<SoundServer> server_;
};

}  // namespace talvenix::test
