// The settings commands as the page calls them, through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/files.hpp"
#include "shell/shell_env.hpp"
#include "store/settings.hpp"
#include "support/settings_tool.hpp"
#include "support/temp_home.hpp"

namespace talvenix::shell {
namespace {

using namespace std::chrono_literals;

class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(store::settings_path().parent_path());
    ASSERT_TRUE(files::write_file_atomic(store::settings_path(), kStored));
  }
  static std::string file() { return files::read_file(store::settings_path()).value_or("<none>"); }

  static constexpr const char* kStored = R"({"token":"","email":"me@x","glossary":"용어"})";
  test::TempHome home_;
  test::RecordingHost host_;
};

// A copy of the program stopped (SIGSTOP, a debugger) while it holds the settings lock: the
// glossary change and the sign-out on the main loop end with a rejection naming the file instead
// of freezing the window, and the file stays as it was; reading the glossary needs no lock.
TEST_F(SettingsCommandsTest, ALockHeldByAStoppedCopyEndsTheChangesWithTheFilesName) {
  const std::string locked =
      "설정 파일이 5초 동안 잠겨 있어 쓸 수 없음 (" + store::settings_path().string() + ")";
  auto app = make_app(host_);
  {
    // Declared first, so that the holder goes first when an assertion ends the test early.
    std::future<test::Outcome> pending;
    test::StoppedLockHolder holder;
    struct Case {
      const char* command;
      json::Value args;
    };
    const Case cases[] = {
        {"set_glossary", json::Value{{"glossary", "새 용어"}}},
        {"logout", json::Value::object()},
    };
    for (const auto& c : cases) {
      // A main-loop command answers before dispatch returns.
      pending =
          std::async(std::launch::async, [&] { return test::call(*app, c.command, c.args, 0ms); });
      ASSERT_EQ(pending.wait_for(120s), std::future_status::ready) << c.command << " never ended";
      test::Outcome got = pending.get();
      ASSERT_TRUE(got.answered) << c.command << ": " << got;
      EXPECT_FALSE(got.resolved) << c.command << ": " << got;
      EXPECT_EQ(got.text, locked) << c.command;
      EXPECT_EQ(file(), kStored) << c.command;
    }
    test::Outcome glossary = test::call(*app, "get_glossary", json::Value::object(), 0ms);
    EXPECT_TRUE(glossary.resolved) << glossary;
    EXPECT_EQ(glossary.text, R"("용어")");
  }
  EXPECT_EQ(test::call(*app, "logout", json::Value::object(), 0ms).text, "null");
  EXPECT_EQ(file(), R"({"token":"","email":"","glossary":"용어"})");
  wait_for_tasks(*app);
}

}  // namespace
}  // namespace talvenix::shell
