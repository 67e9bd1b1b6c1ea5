// A recording on a real private sound server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture_support.hpp"
#include "platform/linux/pulse_device.hpp"
#include "support/sound_server.hpp"

namespace talvenix::test {

class PulseCapture : public testing::Test {
 public:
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

  // Runs pactl on the server; a failure with its output.
  void pactl(const std::vector<std::string>& args) {
    auto r = server_->pactl(args);
    ASSERT_TRUE(r) << testing::PrintToString(args) << ": " << r.error().full();
  }
  // The index of the module that made the sink or source `name`; empty if none.
  std::string module_of(const std::string& name) {
    auto list = server_->pactl({"list", "short", "modules"});
    if (!list) return {};
    std::istringstream in(*list);
    for (std::string line; std::getline(in, line);) {
      if (line.find("sink_name=" + name + " ") != std::string::npos ||
          line.find("source_name=" + name + " ") != std::string::npos ||
          line.ends_with("sink_name=" + name) || line.ends_with("source_name=" + name))
        return line.substr(0, line.find('\t'));
    }
    return {};
  }
  // Sound (silence) playing into `sink` at a low latency for the rest of the case, as a call's
  // sound plays into the headset the system switches to. A null sink that nothing plays into
  // renders in blocks of up to 2 s, so a new recording of it would start up to 2 s late.
  Playback keep_playing(const std::string& sink) { return keep_playing(sink, "silence.wav", 0.0); }
  // A quiet hum instead: the time a source recorded nothing is then the only run of zeros in its
  // file.
  Playback keep_humming(const std::string& sink) { return keep_playing(sink, "hum.wav", 0.01); }
  Playback keep_playing(const std::string& sink, const char* name, double amplitude) {
    const auto file = home_ / name;
    if (!std::filesystem::exists(file)) {
      EXPECT_TRUE(make_tone(file, 220.0, 30.0, amplitude));
    }
    auto count = [&] {
      auto inputs = server_->pactl({"list", "short", "sink-inputs"});
      return inputs ? std::count(inputs->begin(), inputs->end(), '\n') : 0;
    };
    const auto before = count();
    auto playback = start_program({"paplay", "--latency-msec=20", "-d", sink, file.string()},
                                  server_->environment());
    EXPECT_TRUE(playback) << playback.error().full();
    // Until the server plays it.
    EXPECT_TRUE(eventually([&] { return count() > before; }));
    return playback ? std::move(*playback) : Playback();
  }
  // The environment of a PipeWire tool (pw-link) for this server.
  std::vector<std::pair<std::string, std::string>> pipewire_environment() const {
    auto env = server_->environment();
    env.push_back({"PIPEWIRE_RUNTIME_DIR", server_->runtime_dir().string()});
    return env;
  }
  // A sink "both" that plays into each of `sinks` (comma-separated) at once.
  void combine(const std::string& sinks) {
    pactl({"load-module", "module-combine-sink", "sink_name=both", "slaves=" + sinks});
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
