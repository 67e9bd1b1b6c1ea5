// The settings commands while the Secret Service owns its name on the session bus but never
// answers, as a stuck keyring daemon does: the commands of the main loop do not wait for it, and
// a lookup of the key gives up after 5 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "shell/core.hpp"
#include "store/settings.hpp"
#include "support/dbus_fixture.hpp"
#include "support/temp_home.hpp"

namespace talvenix::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the name and never looks at a message: every call waits for its caller's time-out.
constexpr const char* kStuckService =
    "import dbus, time\n"
    "dbus.SessionBus().request_name('org.freedesktop.secrets')\n"
    "time.sleep(3600)\n";

// Sealed with a key that only the (stuck) keyring could hold: no key file here opens it.
const std::string kSealed = "talvenix-sealed-v1:" + std::string(64, 'Q');

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class StuckKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new test::PrivateBus;
    bus_->start_service("org.freedesktop.secrets", {"/usr/bin/python3", "-c", kStuckService});
    // Before anything in this process connects to a session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::create_directories(store::settings_path().parent_path());
    write_file(R"({"token":")" + kSealed + R"(","email":"me@x","glossary":"용어"})");
  }
  static void write_file(const std::string& text) {
    ASSERT_TRUE(files::write_file_atomic(store::settings_path(), text));
  }
  static std::string file() { return files::read_file(store::settings_path()).value_or("<none>"); }

  static test::PrivateBus* bus_;
  test::TempHome home_;
};
test::PrivateBus* StuckKeyringTest::bus_ = nullptr;

// Bound for "at once": far below the 5 s a lookup may take, generous for a loaded machine.
constexpr double kAtOnce = 3.0;

TEST_F(StuckKeyringTest, TheMainLoopsCommandsDoNotWait) {
  auto start = Clock::now();
  EXPECT_EQ(get_glossary().value_or("<rejected>"), R"("용어")");
  EXPECT_LT(seconds_since(start), kAtOnce) << "get_glossary";

  // The token is left as stored, byte for byte.
  start = Clock::now();
  EXPECT_EQ(set_glossary("  새 용어\n").value_or("<rejected>"), "null");
  EXPECT_LT(seconds_since(start), kAtOnce) << "set_glossary";
  EXPECT_EQ(file(), R"({"token":")" + kSealed + R"(","email":"me@x","glossary":"새 용어"})");

  start = Clock::now();
  EXPECT_EQ(logout().value_or("<rejected>"), "null");
  EXPECT_LT(seconds_since(start), kAtOnce) << "logout";
  EXPECT_EQ(file(), R"({"token":"","email":"","glossary":"새 용어"})");
}

// Opening the token asks the keyring, which does not answer: after 5 s the token counts as not
// reachable now and is kept for later.
TEST_F(StuckKeyringTest, ALookupGivesUpAfterFiveSeconds) {
  auto start = Clock::now();
  store::Settings settings = store::load_settings();
  double took = seconds_since(start);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(settings.token, "");
  EXPECT_EQ(settings.unopened_token, kSealed);
  EXPECT_EQ(settings.glossary, "용어");
}

}  // namespace
}  // namespace talvenix::shell
