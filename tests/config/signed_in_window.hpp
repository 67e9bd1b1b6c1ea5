// The set-up the real-window tests share: the real program under Xvfb, signed in already, with a
// private PulseAudio server and the test backend on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "config/window_driver.hpp"
#include "support/sound_server.hpp"
#include "support/test_backend.hpp"

namespace talvenix::test {

class SignedInWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = test::SoundServer::start();
    ASSERT_TRUE(server) << server.error().full();
    sound = std::move(*server);
    // Signed in already: a token in the settings file (read in clear, sealed at the next save).
    std::filesystem::create_directories(home.settings_folder());
    std::ofstream(home.settings_folder() / "settings.json")
        << R"({"token":"test-token","email":"tester@brevinostal.com","glossary":""})";
  }

  std::map<std::string, std::string> program_environment() const {
    auto env = home.environment();
    for (const auto& [k, v] : sound->environment())
      env[k] = v;
    env["XDG_RUNTIME_DIR"] = sound->runtime_dir().string();
    env["DISPLAY"] = display.name();
    env["TALVENIX_BACKEND_URL"] = backend.base_url();
    env["TALVENIX_AUTH_ORIGIN"] = backend.base_url();
    return env;
  }

  void open_window() {
    session = std::make_unique<WindowSession>(std::getenv("TALVENIX_PROGRAM"),
                                              program_environment(), home.root().string());
    ASSERT_TRUE(page_ready());
  }

  bool page_ready() {
    using namespace std::chrono_literals;
    return session->wait_until(
        "return document.readyState === 'complete' && !!window.shell && "
        "document.getElementById('list').childElementCount > 0",
        60s);
  }

  // Waits until both sources deliver audio, as a user would see on the meters.
  void wait_for_both_sources() {
    using namespace std::chrono_literals;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      ScriptResult s = session->invoke("status");
      if (s.ok && s.value.value("mic_ok", false) && s.value.value("sys_ok", false)) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the sources did not start";
  }

  // A failed test leaves a picture of the window.
  void keep_picture_if_failed(const std::string& name) {
    if (!HasFailure() || !session) return;
    try {
      session->screenshot(artifact(name));
    } catch (...) {
    }
  }

  static std::string artifact(const std::string& name) {
    const char* dir = std::getenv("TALVENIX_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/tests/config/" + name;
  }

  TempHome home{TempHome::Use::children_only, "talvenix-window"};
  VirtualDisplay display;
  test::TestBackend backend;
  std::unique_ptr<test::SoundServer> sound;
  std::unique_ptr<WindowSession> session;
};

}  // namespace talvenix::test
