// get_account beside a real Secret Service (a gnome-keyring-daemon on a private session bus, run
// by tests/store/with_secret_service.sh): each test runs in a fresh process with a fresh keyring,
// and the sign-ins are made by the settings tool in processes of their own, so that this process
// holds no key before its first check.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "account/account.hpp"
#include "account_env.hpp"
#include "base/files.hpp"
#include "support/keyring_item.hpp"

namespace talvenix::account {
namespace {

namespace fs = std::filesystem;

using test::keyring_item;
using test::store_keyring_item;

class KeyringTest : public test::AccountTest {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("TALVENIX_NO_SECRET_SERVICE"))
      GTEST_SKIP() << "no Secret Service could be started: " << why;
    AccountTest::SetUp();
    fs::create_directories(store::settings_path().parent_path());
  }
  static std::string file() { return files::read_file(store::settings_path()).value_or("<none>"); }
  fs::path key_file() const { return temp_home_.data() / "Talvenix" / "token.key"; }

  // A sign-in in another copy of the program: the key goes into the keyring.
  void sign_in_elsewhere(const std::string& token) {
    std::string out = test::run_settings_tool({"sign-in", token});
    ASSERT_EQ(out, token + "|signed-in@example.org|\n");
  }
};

// Signed in while the keyring worked; then the keyring daemon stops answering (stopped by a
// signal): the check says the keyring did not answer, sends nothing and leaves the stored token
// byte for byte. Once the keyring answers again, the next check opens the token and shows the
// account.
TEST_F(KeyringTest, AKeyringThatDoesNotAnswerIsNotASignOut) {
  const char* daemon = std::getenv("TALVENIX_KEYRING_PID");
  if (!daemon) GTEST_SKIP() << "the keyring daemon's process is not known";
  const pid_t pid = static_cast<pid_t>(std::atol(daemon));
  sign_in_elsewhere("tok");
  ASSERT_TRUE(keyring_item());
  ASSERT_FALSE(fs::exists(key_file()));
  const std::string before = file();

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto stuck = get_account();
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(stuck) << *stuck;
  EXPECT_EQ(stuck.error().outer(), "시스템 키링이 응답하지 않습니다");
  EXPECT_EQ(stuck.error().chain().size(), 1u);
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(backend_.requests().empty());

  EXPECT_EQ(get_account().value_or("<rejected>"), "signed-in@example.org");
  ASSERT_EQ(backend_.requests("/check").size(), 1u);
  EXPECT_EQ(backend_.requests("/check")[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(file(), before);
}

// A settings.json written before tokens were sealed: the first check seals its token with the
// keyring's key, and the token opens again in another process.
TEST_F(KeyringTest, TheFirstCheckSealsAClearToken) {
  ASSERT_TRUE(files::write_file_atomic(store::settings_path(),
                                       R"({"token":"clear-token","email":"me@x","glossary":"g"})"));
  EXPECT_EQ(get_account().value_or("<rejected>"), "me@x");
  const std::string stored = file();
  EXPECT_EQ(stored.find("clear-token"), std::string::npos) << stored;
  EXPECT_TRUE(stored.starts_with(R"({"token":"talvenix-sealed-v1:)")) << stored;
  EXPECT_TRUE(stored.ends_with(R"(","email":"me@x","glossary":"g"})")) << stored;
  EXPECT_TRUE(keyring_item()) << "sealed with the keyring's key";
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(test::run_settings_tool({"show"}), "clear-token|me@x|g\n");
  ASSERT_EQ(backend_.requests("/check").size(), 1u);
  EXPECT_EQ(backend_.requests("/check")[0].header("Authorization"), "Bearer clear-token");
}

// The keyring gives something that is not a key for the key's item (a key it misread, or one
// damaged): the stored token is kept as not reachable now, and a sign-in meanwhile seals its
// token with the key file and leaves the item as it was, so a real key that reads again later
// still opens what it sealed.
TEST_F(KeyringTest, ASecretThatIsNotAKeyIsNeverReplaced) {
  sign_in_elsewhere("first");
  const std::string unreadable = "not a key: " + std::string(40, '*');
  store_keyring_item(unreadable);
  ASSERT_EQ(keyring_item(), unreadable);
  const std::string before = file();

  auto check = get_account();
  ASSERT_FALSE(check) << *check;
  EXPECT_EQ(check.error().outer(), "시스템 키링이 응답하지 않습니다");
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(backend_.requests().empty());

  sign_in_elsewhere("second");
  EXPECT_EQ(keyring_item(), unreadable);
  EXPECT_TRUE(fs::exists(key_file())) << "the sign-in sealed with the key file";
  EXPECT_EQ(get_account().value_or("<rejected>"), "signed-in@example.org");
  ASSERT_EQ(backend_.requests("/check").size(), 1u);
  EXPECT_EQ(backend_.requests("/check")[0].header("Authorization"), "Bearer second");
}

}  // namespace
}  // namespace talvenix::account
