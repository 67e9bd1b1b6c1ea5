// The settings commands while the Secret Service owns its name on the session bus but never
// answers, as a stuck keyring daemon does: the commands of the main loop do not wait for it, and
// a lookup of the key gives up after 5 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "account/account.hpp"
#include "base/files.hpp"
#include "processing/processing.hpp"
#include "shell/core.hpp"
#include "shell/shell_env.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "store/settings.hpp"
#include "support/dbus_fixture.hpp"
#include "support/meeting_record.hpp"
#include "support/temp_home.hpp"
#include "support/test_backend.hpp"

namespace talvenix::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the name and never answers a call: every call waits for its caller's time-out. Each call
// it gets is noted, one line each, in the file named by its argument.
constexpr const char* kStuckService =
    "import sys, dbus, dbus.lowlevel\n"
    "from dbus.mainloop.glib import DBusGMainLoop\n"
    "from gi.repository import GLib\n"
    "DBusGMainLoop(set_as_default=True)\n"
    "bus = dbus.SessionBus()\n"
    "calls = open(sys.argv[1], 'a')\n"
    "def swallow(connection, message):\n"
    "    if not isinstance(message, dbus.lowlevel.MethodCallMessage):\n"
    "        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED\n"
    "    calls.write('%s.%s\\n' % (message.get_interface(), message.get_member()))\n"
    "    calls.flush()\n"
    "    return dbus.lowlevel.HANDLER_RESULT_HANDLED\n"
    "bus.add_message_filter(swallow)\n"
    "bus.request_name('org.freedesktop.secrets')\n"
    "GLib.MainLoop().run()\n";

// Sealed with a key that only the (stuck) keyring could hold: no key file here opens it.
const std::string kSealed = "talvenix-sealed-v1:" + std::string(64, 'Q');

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class StuckKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    calls_dir_ = new test::TempDir("talvenix-stuck-keyring");
    bus_ = new test::PrivateBus;
    bus_->start_service("org.freedesktop.secrets",
                        {"/usr/bin/python3", "-c", kStuckService, calls_file().string()});
    // Before anything in this process connects to a session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete calls_dir_;
    calls_dir_ = nullptr;
  }
  void SetUp() override {
    env_.set("TALVENIX_BACKEND_URL", backend_.base_url());
    std::filesystem::create_directories(store::settings_path().parent_path());
    write_file(R"({"token":")" + kSealed + R"(","email":"me@x","glossary":"용어"})");
  }
  static std::filesystem::path calls_file() { return calls_dir_->path() / "calls"; }
  // How many calls the stuck service has been sent so far.
  static std::size_t calls() {
    std::string text = files::read_file(calls_file()).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Waits until the service has been sent more than `seen` calls.
  static bool wait_for_call_after(std::size_t seen) {
    const auto give_up = Clock::now() + 60s;
    while (calls() <= seen) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  static void write_file(const std::string& text) {
    ASSERT_TRUE(files::write_file_atomic(store::settings_path(), text));
  }
  static std::string file() { return files::read_file(store::settings_path()).value_or("<none>"); }

  static test::TempDir* calls_dir_;
  static test::PrivateBus* bus_;
  test::TempHome home_;
  test::EnvGuard& env_ = home_.env();
  test::TestBackend backend_;
};
test::TempDir* StuckKeyringTest::calls_dir_ = nullptr;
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

// A token sealed with the keyring's key while the keyring does not answer: the page hears that
// the keyring did not answer, not that nobody is signed in; nothing is sent and the stored token
// stays byte for byte.
TEST_F(StuckKeyringTest, GetAccountRejectsSayingTheKeyringDidNotAnswer) {
  const std::string before = file();
  test::RecordingHost host;
  auto app = make_app(host);
  test::Outcome got = test::call(*app, "get_account");
  ASSERT_TRUE(got.answered) << got;
  EXPECT_FALSE(got.resolved) << got;
  EXPECT_EQ(got.text, "시스템 키링이 응답하지 않습니다");
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(backend_.requests().empty());
  wait_for_tasks(*app);
}

// A clear token from an older file is sealed by the check, which asks the keyring for a key; while
// that call waits for its answer, a glossary change on the main loop goes through without waiting
// for it: it is done before the key file, which only comes once the keyring has been given up on.
TEST_F(StuckKeyringTest, AClearTokenIsSealedByTheCheckWhileTheMainLoopGoesOn) {
  write_file(R"({"token":"clear-token","email":"me@x","glossary":"용어"})");
  const std::filesystem::path key_file = home_.data() / "Talvenix" / "token.key";
  const std::size_t seen = calls();
  auto check = std::async(std::launch::async, [] { return account::get_account(); });
  ASSERT_TRUE(wait_for_call_after(seen)) << "the check never asked the keyring";

  EXPECT_EQ(set_glossary("새 용어").value_or("<rejected>"), "null");
  EXPECT_FALSE(std::filesystem::exists(key_file))
      << "the glossary change waited for the keyring's answer";
  EXPECT_EQ(get_glossary().value_or("<rejected>"), R"("새 용어")");

  ASSERT_EQ(check.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(check.get().value_or("<rejected>"), "me@x");
  const std::string stored = file();
  EXPECT_EQ(stored.find("clear-token"), std::string::npos) << stored;
  EXPECT_TRUE(stored.starts_with(R"({"token":"talvenix-sealed-v1:)")) << stored;
  EXPECT_TRUE(std::filesystem::exists(key_file)) << "sealed with the key file's key";
  EXPECT_EQ(store::load_settings(), (store::Settings{"clear-token", "me@x", "새 용어"}));
  ASSERT_EQ(backend_.requests("/check").size(), 1u);
  EXPECT_EQ(backend_.requests("/check")[0].header("Authorization"), "Bearer clear-token");
}

// A meeting processed while the keyring does not answer: no request goes out without its token,
// and the run fails on the keyring, not with a 401 that would ask the user to sign in again.
TEST_F(StuckKeyringTest, AProcessingRunFailsOnTheKeyringAndSendsNothing) {
  store::Meta record = test::meeting_record("2026-12-16 1000 회의", "processing", "회의", 12);
  std::filesystem::create_directories(store::meeting_dir(record.id));
  ASSERT_TRUE(store::write_meta(record));
  NullEventSink sink;
  processing::process_meeting(sink, record.id);

  auto stored = store::read_meta(record.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "error");
  EXPECT_EQ(stored->stage, "받아쓰기 실패");
  EXPECT_EQ(stored->error, "시스템 키링이 응답하지 않습니다");
  EXPECT_EQ(stored->seconds, 12u);
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(file(), R"({"token":")" + kSealed + R"(","email":"me@x","glossary":"용어"})");
}

}  // namespace
}  // namespace talvenix::shell
