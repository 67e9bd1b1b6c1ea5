// The token sealed with a key kept in a real Secret Service (run by with_secret_service.sh).
#include <gtest/gtest.h>
#include <sodium.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/secret_store.hpp"
#include "store/settings.hpp"
#include "store/store_env.hpp"
#include "support/keyring_item.hpp"
#include "support/settings_tool.hpp"

namespace talvenix::store {
namespace {

namespace fs = std::filesystem;

class SecretServiceTest : public test::StoreTest {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("TALVENIX_NO_SECRET_SERVICE"))
      GTEST_SKIP() << "no Secret Service could be started: " << why;
    StoreTest::SetUp();
    test::clear_keyring_item();
  }
  fs::path key_file() const { return data_ / "Talvenix" / "token.key"; }
};

TEST_F(SecretServiceTest, KeyLivesInTheKeyringAndTheTokenStaysSealed) {
  ASSERT_TRUE(save_settings(Settings{"secret-token", "me@brevinostal.com", "용어"}));
  auto key = test::keyring_item();
  ASSERT_TRUE(key) << "the key was stored in the Secret Service";
  EXPECT_EQ(key->size(), 44u) << "base64 of 32 bytes";
  EXPECT_FALSE(fs::exists(key_file())) << "no key file while a Secret Service answers";
  std::string text = read(settings_path());
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"token":"talvenix-sealed-v1:)")) << text;
  EXPECT_EQ(load_settings(), (Settings{"secret-token", "me@brevinostal.com", "용어"}));
  // The same key serves the next save.
  ASSERT_TRUE(save_settings(Settings{"second", "", ""}));
  EXPECT_EQ(test::keyring_item(), key);
  EXPECT_EQ(load_settings().token, "second");
}

// Runs the settings tool in a process of its own, on this bus unless told to leave it out of
// reach (then the Secret Service cannot answer).
std::string run_tool(const std::vector<std::string>& args, bool with_bus = true) {
  return test::run_settings_tool(
      args, with_bus ? "" : "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/talvenix-no-bus ");
}

std::string run_without_bus(const std::vector<std::string>& args) {
  return run_tool(args, false);
}

// A process that has not had the key yet: the key is gone from the keyring, so is the token.
TEST_F(SecretServiceTest, LostKeyMeansSignedOut) {
  ASSERT_TRUE(save_settings(Settings{"secret-token", "e", "g"}));
  test::clear_keyring_item();
  EXPECT_EQ(run_tool({"show"}), "|e|g\n");
}

// The key, once looked up, is kept for the process: a keyring daemon that stops answering (here
// stopped by a signal) costs it nothing. A process without the key gives up on it after 5 s and
// keeps the token for later.
TEST_F(SecretServiceTest, TheKeyIsKeptOnceLookedUp) {
  const char* daemon = std::getenv("TALVENIX_KEYRING_PID");
  if (!daemon) GTEST_SKIP() << "the keyring daemon's process is not known";
  const pid_t pid = static_cast<pid_t>(std::atol(daemon));
  ASSERT_TRUE(save_settings(Settings{"secret-token", "e", "g"}));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };

  auto start = Clock::now();
  EXPECT_EQ(load_settings(), (Settings{"secret-token", "e", "g"}));
  ASSERT_TRUE(save_settings(Settings{"second", "e", "g"}));
  EXPECT_EQ(load_settings().token, "second");
  EXPECT_LT(seconds_since(start), 3.0);

  start = Clock::now();
  EXPECT_EQ(run_tool({"show"}), "|e|g\n");
  EXPECT_GE(seconds_since(start), 4.5);
  EXPECT_LT(seconds_since(start), 20.0);
  EXPECT_EQ(read(settings_path()).find("second"), std::string::npos);
}

TEST_F(SecretServiceTest, DataSealedWithAnEarlierKeyFileStillOpens) {
  // Sealed while no Secret Service answered: the key then lived in the key file.
  ASSERT_GE(sodium_init(), 0);
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  write(key_file(), key);
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
  std::string clear = "old-token";
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), out,
                        reinterpret_cast<const unsigned char*>(key.data()));
  ASSERT_TRUE(platform::protect_data("makes a keyring key"));
  auto opened = platform::unprotect_data(sealed);
  ASSERT_TRUE(opened) << opened.error().error.full();
  EXPECT_EQ(*opened, "old-token");
}

// While the keyring is away, the token reads as signed out, and a save of another field keeps the
// sealed token as it is stored: once the keyring answers again the user is still signed in. A
// sign-in or a sign-out made meanwhile is kept too.
TEST_F(SecretServiceTest, KeyringAwayMeansTheTokenWaitsNotThatItIsLost) {
  ASSERT_TRUE(save_settings(Settings{"secret-token", "me@brevinostal.com", "용어"}));
  ASSERT_FALSE(fs::exists(key_file()));
  const std::string sealed = read(settings_path());

  EXPECT_EQ(run_without_bus({"show"}), "|me@brevinostal.com|용어\n");
  EXPECT_EQ(run_without_bus({"glossary", "새 용어"}), "|me@brevinostal.com|새 용어\n");
  EXPECT_EQ(read(settings_path()).substr(0, sealed.find("\",\"email\"")),
            sealed.substr(0, sealed.find("\",\"email\"")))
      << "the sealed token is stored unchanged";
  EXPECT_EQ(load_settings(), (Settings{"secret-token", "me@brevinostal.com", "새 용어"}))
      << "the keyring is back";

  struct Case {
    std::vector<std::string> while_away;
    Settings after;  // what a load reads with the keyring back
  };
  const std::vector<Case> cases = {
      {{"sign-in", "second-token"}, Settings{"second-token", "signed-in@example.org", "새 용어"}},
      {{"glossary", "셋째"}, Settings{"second-token", "signed-in@example.org", "셋째"}},
      {{"sign-out"}, Settings{"", "", "셋째"}},
      {{"glossary", "넷째"}, Settings{"", "", "넷째"}},
  };
  ASSERT_TRUE(save_settings(Settings{"secret-token", "me@brevinostal.com", "새 용어"}));
  for (const auto& c : cases) {
    std::string out = run_without_bus(c.while_away);
    EXPECT_EQ(out.find("exit"), std::string::npos) << c.while_away.front() << ": " << out;
    EXPECT_EQ(load_settings(), c.after) << c.while_away.front();
  }
}

}  // namespace
}  // namespace talvenix::store
