#include "account/account.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <future>

#include "account_env.hpp"
#include "support/connect_proxy.hpp"
#include "support/test_certificates.hpp"

namespace talvenix::account {
namespace {

using test::Reply;

class GetAccountTest : public test::AccountTest {};

TEST_F(GetAccountTest, NoTokenSendsNothing) {
  store_settings({"", "left@x", "g"});
  auto result = get_account();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(GetAccountTest, StatusDecidesWhatThePageSees) {
  struct Case {
    Reply reply;
    std::string email;     // stored
    std::string returned;  // by get_account
    std::string token_after;
  };
  const Case cases[] = {
      {{200}, "me@x", "me@x", "tok"},
      {{200}, "", "", "tok"},  // signed out for the page, the token stays
      {{204}, "me@x", "me@x", "tok"},
      {{403}, "me@x", "me@x", "tok"},
      {{404}, "me@x", "me@x", "tok"},
      {{500, "oops", "text/plain"}, "me@x", "me@x", "tok"},
      {{401}, "me@x", "", ""},
      // The body is never read: a 401 whose body breaks off still signs out.
      {Reply(401, std::string(50000, 'x')).with_drop(Reply::Drop::mid_body), "me@x", "", ""},
      {Reply(401).with_drop(Reply::Drop::before_reply), "me@x", "me@x", "tok"},
  };
  for (const auto& c : cases) {
    store_settings({"tok", c.email, "용어"});
    backend_.clear_requests();
    backend_.script("/check", {c.reply});
    auto result = get_account();
    ASSERT_TRUE(result) << c.reply.status;
    EXPECT_EQ(*result, c.returned) << c.reply.status;
    EXPECT_EQ(store::load_settings(), (store::Settings{c.token_after, c.email, "용어"}))
        << c.reply.status;

    auto seen = backend_.requests("/check");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header_count("Authorization"), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("User-Agent"), "Talvenix/" TALVENIX_TEST_VERSION);
    EXPECT_EQ(seen[0].body, "");
  }
}

// Another copy of the program saves the glossary, or completes a sign-in, while the check waits
// for its 401: the 401 takes only the token it checked, and nothing else.
TEST_F(GetAccountTest, ALate401TakesOnlyTheTokenItChecked) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> meanwhile;  // the settings tool's arguments
    store::Settings after;
  };
  const Case cases[] = {
      {{"glossary", "새 용어"}, {"", "me@x", "새 용어"}},
      {{"sign-in", "fresh-token"}, {"fresh-token", "signed-in@example.org", "용어"}},
  };
  for (const auto& c : cases) {
    store_settings({"tok", "me@x", "용어"});
    backend_.clear_requests();
    backend_.script("/check", {Reply(401).with_delay(1500ms)});
    auto check = std::async(std::launch::async, [] { return get_account(); });
    ASSERT_TRUE(backend_.wait_for_requests(1, 20s));
    std::string tool = test::run_settings_tool(c.meanwhile);
    EXPECT_EQ(tool.find("exit"), std::string::npos) << tool;
    ASSERT_EQ(check.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(check.get().value_or("<failed>"), "") << c.meanwhile.front();
    EXPECT_EQ(store::load_settings(), c.after) << c.meanwhile.front();
  }
}

// A token that an older settings.json holds in clear text is sealed by the check (here with the
// key file: no keyring answers); a 401 takes the sealed token all the same.
TEST_F(GetAccountTest, TheCheckSealsAClearTokenAndA401StillTakesIt) {
  struct Case {
    int status;
    std::string returned;
    std::string token_after;
  };
  const Case cases[] = {{200, "me@x", "clear-token"}, {500, "me@x", "clear-token"}, {401, "", ""}};
  std::filesystem::create_directories(store::settings_path().parent_path());
  for (const auto& c : cases) {
    ASSERT_TRUE(files::write_file_atomic(
        store::settings_path(), R"({"token":"clear-token","email":"me@x","glossary":"g"})"));
    backend_.clear_requests();
    backend_.script("/check", {Reply(c.status)});
    EXPECT_EQ(get_account().value_or("<rejected>"), c.returned) << c.status;
    const std::string stored = files::read_file(store::settings_path()).value_or("<none>");
    EXPECT_EQ(stored.find("clear-token"), std::string::npos) << c.status << ": " << stored;
    EXPECT_EQ(store::load_settings(), (store::Settings{c.token_after, "me@x", "g"})) << c.status;
    ASSERT_EQ(backend_.requests("/check").size(), 1u);
    EXPECT_EQ(backend_.requests("/check")[0].header("Authorization"), "Bearer clear-token");
  }
}

TEST_F(GetAccountTest, NoServerListeningKeepsTheAccount) {
  store_settings({"tok", "me@x", ""});
  backend_.stop();
  EXPECT_EQ(get_account().value_or("<failed>"), "me@x");
  EXPECT_EQ(store::load_settings().token, "tok");
}

// Writes fail once files may not grow: the 401 still signs the page out.
TEST_F(GetAccountTest, UnauthorizedWithAFailingWriteStillReturnsEmpty) {
  store_settings({"tok", "me@x", "g"});
  backend_.script("/check", {{401}});
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto result = get_account();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
  // The write failed: the next check sends the old token again.
  EXPECT_EQ(store::load_settings().token, "tok");
  backend_.script("/check", {{200}});
  EXPECT_EQ(get_account().value_or("<failed>"), "me@x");
  EXPECT_EQ(backend_.requests("/check").back().header("Authorization"), "Bearer tok");
}

// The backend behind a CONNECT proxy over TLS: only the backend's own status counts.
TEST_F(GetAccountTest, BehindAProxyOnlyTheBackendsStatusCounts) {
  test::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  test::TestBackend tls_backend(certs.good());
  set("TALVENIX_BACKEND_URL", tls_backend.base_url());
  set("TALVENIX_TEST_CA_FILE", certs.ca_file().string());
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env_.set(name, std::nullopt);
  tls_backend.script("/check", {{401}});

  // A tunnel that breaks after its "200 Connection established": no answer, the account stays.
  test::ConnectProxy broken(test::ConnectProxy::Tunnel::breaks);
  set("https_proxy", broken.url());
  store_settings({"tok", "me@x", "g"});
  EXPECT_EQ(get_account().value_or("<failed>"), "me@x");
  EXPECT_EQ(store::load_settings().token, "tok");
  EXPECT_EQ(broken.connects().size(), 1u);
  EXPECT_TRUE(tls_backend.requests().empty());

  // A working tunnel carries the backend's 401.
  test::ConnectProxy proxy;
  set("https_proxy", proxy.url());
  EXPECT_EQ(get_account().value_or("<failed>"), "");
  EXPECT_EQ(store::load_settings(), (store::Settings{"", "me@x", "g"}));
  EXPECT_EQ(proxy.connects().size(), 1u);
  EXPECT_EQ(tls_backend.requests("/check").size(), 1u);
}

// A failed client build is told apart by its kind: the caller stops, nothing is sent.
TEST_F(GetAccountTest, NoClientStopsTheCheckWithItsKind) {
  store_settings({"tok", "me@x", "g"});
  set("TALVENIX_TEST_CA_FILE", (root_ / "no-such-ca.pem").string());
  auto result = get_account();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::client_build);
  EXPECT_EQ(result.error().outer(), "http client");
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(store::load_settings(), (store::Settings{"tok", "me@x", "g"}));
}

}  // namespace
}  // namespace talvenix::account
