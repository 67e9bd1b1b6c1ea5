// A private home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh
// temporary folder, and user-dirs.dirs names a Documents folder inside it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/event_sink.hpp"
#include "base/files.hpp"
#include "support/env_guard.hpp"

namespace talvenix::testing_support {

namespace fs = std::filesystem;

using test_support::EnvGuard;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvenix-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    home_ = root_ / "home";
    config_ = root_ / "config";
    data_ = root_ / "data";
    documents_ = home_ / "Documents";
    fs::create_directories(home_);
    fs::create_directories(config_);
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", config_.string());
    env_.set("XDG_DATA_HOME", data_.string());
    write(config_ / "user-dirs.dirs",
          "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
          "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  static std::string read(const fs::path& path) {
    return files::read_file(path).value_or("<none>");
  }

  fs::path root_, home_, config_, data_, documents_, old_cwd_;
  EnvGuard env_;
};

// Keeps every event it is given.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace talvenix::testing_support
