// The store tests' fixture: a private home (support/temp_home.hpp), with the working folder
// inside it; and an event sink that keeps what it is given.
#pragma once

#include <gtest/gtest.h>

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
#include "support/temp_home.hpp"

namespace talvenix::test {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  static void write(const fs::path& path, std::string_view text) { write_text(path, text); }
  static std::string read(const fs::path& path) {
    return files::read_file(path).value_or("<none>");
  }

  TempHome temp_home_;
  EnvGuard& env_ = temp_home_.env();
  fs::path root_ = temp_home_.root(), home_ = temp_home_.home(), config_ = temp_home_.config(),
           data_ = temp_home_.data(), documents_ = temp_home_.documents();
  fs::path old_cwd_;
};

// Keeps every event it is given, for one thread (the processing tests' RecordingSink is the
// locked one).
class ListSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace talvenix::test
