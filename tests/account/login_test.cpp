/*
 * Tests the sign-in flow: the PKCE helpers, the authorization URL and `login` from start to
 * finish. `BrowserDouble` takes the opener's place. It records the authorization URL it is given,
 * splits its query into keys and values, and then, on its own thread, sends the redirect to the
 * loopback port named in `redirect_uri`. Each `LoginTest` scripts the backend's `/auth/google`
 * reply, runs `login` with that double and a counting focus callback, and then checks the result,
 * the stored settings, the focus count and what the backend received. The browser is sent its page
 * before the code exchange's outcome is known, so a success page can appear even when the sign-in
 * later fails.
 */
#include "account/login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "account_env.hpp"
#include "base/tasks.hpp"
#include "net/http_client.hpp"

namespace talvenix::account {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// A fixed verifier. Its challenge is compared with a fixed expected value below, so any change to
// the hashing or encoding shows up.
constexpr char kVerifierExample[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

bool from_alphabet(const std::string& s) {
  // Finding no character outside `kRandomAlphabet` means every character came from it; the empty
  // string also passes.
  return s.find_first_not_of(kRandomAlphabet) == std::string::npos;
}

TEST(Pkce, RandomStringsAndChallenge) {
  std::string verifier = random_string(64), state = random_string(24);
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(state.size(), 24u);
  EXPECT_TRUE(from_alphabet(verifier) && from_alphabet(state));
  // Two 64-character draws are expected to differ. A generator that returns the same string every
  // time fails here.
  EXPECT_NE(random_string(64), verifier);
  // Every character of the alphabet turns up, and nothing else.
  std::set<char> seen;
  // 200 draws of 64 characters give 12,800 characters, enough for every character of the alphabet
  // to show up. The size check then proves that all of them appear.
  for (int i = 0; i < 200; ++i)
    for (char c : random_string(64))
      seen.insert(c);
  EXPECT_EQ(seen.size(), kRandomAlphabet.size());

  EXPECT_EQ(code_challenge(kVerifierExample), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string challenge = code_challenge(verifier);
  // 43 characters is what 32 bytes, a SHA-256 digest as S256 names, take in base64url without
  // padding: 32 × 4 / 3 = 42.67, rounded up to 43.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_of("=+/"), std::string::npos);
}

TEST(Pkce, AuthorizationUrlHasTheNineParametersInOrder) {
  std::string url = authorization_url("http://127.0.0.1:54321", "CHALLENGE", "STATE");
  EXPECT_EQ(url,
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=talvenix-desktop.apps."
            "googleusercontent.com&redirect_uri=http%3A%2F%2F127.0.0.1%3A54321&response_type=code"
            "&scope=openid%20email%20profile&code_challenge=CHALLENGE&code_challenge_method=S256"
            "&state=STATE&hd=brevinostal.com&prompt=select_account");
}

// Plays the browser: reads the authorization URL it is asked to open, and (unless told
// otherwise) sends the redirect with the state it found over a real socket.
class BrowserDouble final : public platform::Opener {
 public:
  enum class Act { redirect_with_code, decline, nothing, fail_to_open };
  explicit BrowserDouble(Act act) : act_(act) {}
  ~BrowserDouble() override {
    if (browser_.joinable()) browser_.join();
  }

  // Records the URL before acting, so tests can inspect `opened_` even when opening fails or
  // nothing is sent.
  Result<void> open_url(const std::string& url) override {
    opened_.push_back(url);
    if (act_ == Act::fail_to_open) return fail("Failed to find default application");
    if (act_ == Act::nothing) return {};
    auto q = url.find('?');
    std::string query = url.substr(q + 1);
    // Splits on '&' with `pos <= size`, so the last piece is read too. For "a=1&b=2", `amp` is 3
    // and then 7 (the size), giving the pieces "a=1" and "b=2". Values stay percent-encoded
    // exactly as they appear in the URL.
    for (std::size_t pos = 0; pos <= query.size();) {
      std::size_t amp = std::min(query.find('&', pos), query.size());
      std::string piece = query.substr(pos, amp - pos);
      auto eq = piece.find('=');
      keys_.push_back(piece.substr(0, eq));
      values_[piece.substr(0, eq)] = piece.substr(eq + 1);
      pos = amp + 1;
    }
    std::string redirect = *query_param(query, "redirect_uri");
    int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    // The state is echoed back undecoded. The code "4%2F0Ab-code%2Bx" should reach the exchange
    // decoded as "4/0Ab-code+x".
    std::string target = act_ == Act::decline
                             ? "/?error=access_denied&state=" + values_["state"]
                             : "/?state=" + values_["state"] + "&code=4%2F0Ab-code%2Bx&scope=email";
    // The request runs on its own thread so that `open_url` returns at once and `login` can go on
    // to wait for the redirect. `page_` is written only by this thread.
    browser_ = std::thread(
        [this, port, target] { page_ = test::http_exchange(port, test::get_request(target)); });
    return {};
  }
  Result<void> show_item(const std::filesystem::path&) override { return {}; }

  // Joins first so that `page_` is complete. If `login` never answers, this blocks until the
  // exchange itself gives up.
  std::string page() {
    if (browser_.joinable()) browser_.join();
    return page_;
  }

  Act act_;
  std::vector<std::string> opened_;
  std::vector<std::string> keys_;
  std::map<std::string, std::string> values_;
  std::thread browser_;
  std::string page_;
};

class LoginTest : public test::AccountTest {
 protected:
  Result<std::string> sign_in(BrowserDouble& browser,
                              std::chrono::milliseconds deadline = kRedirectDeadline) {
    // The focus callback only counts its calls, so tests can check whether a sign-in focused the
    // app and how often.
    return login(LoginSeams{browser, [this] { ++focused_; }, deadline});
  }
  // Atomic because the overlapping sign-ins test calls the callback from two threads at once.
  std::atomic<int> focused_{0};  // overlapping sign-ins focus from two threads
};

TEST_F(LoginTest, SuccessStoresTokenAndEmailKeepsGlossaryAndFocuses) {
  store_settings({"old-token", "old@x", "용어1, 용어2"});
  backend_.script("/auth/google",
                  {{200, R"({"token":"new-token","extra":[1],"email":"me@brevinostal.com"})"}});
  BrowserDouble browser(BrowserDouble::Act::redirect_with_code);
  auto email = sign_in(browser);
  ASSERT_TRUE(email) << email.error().full();
  EXPECT_EQ(*email, "me@brevinostal.com");
  EXPECT_EQ(store::load_settings(),
            (store::Settings{"new-token", "me@brevinostal.com", "용어1, 용어2"}));
  EXPECT_EQ(focused_.load(), 1);
  EXPECT_EQ(browser.page(), page_reply(true));

  // The authorization URL: nine keys in order, a 43-character challenge, a 24-character state.
  EXPECT_EQ(browser.keys_,
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                      "code_challenge", "code_challenge_method", "state", "hd",
                                      "prompt"}));
  EXPECT_EQ(browser.values_["code_challenge"].size(), 43u);
  EXPECT_EQ(browser.values_["state"].size(), 24u);
  std::string encoded_redirect = browser.values_["redirect_uri"];
  // The redirect URI travels percent-encoded in the authorization URL, while the exchange below
  // must carry it decoded.
  EXPECT_TRUE(encoded_redirect.starts_with("http%3A%2F%2F127.0.0.1%3A")) << encoded_redirect;

  // The exchange: code, plain redirect URI and the verifier whose challenge went to the browser.
  auto seen = backend_.requests("/auth/google");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header_count("Authorization"), 0u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Talvenix/" TALVENIX_TEST_VERSION);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  auto body = json::Value::parse(seen[0].body);
  ASSERT_TRUE(body.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "redirect_uri", "verifier"}));
  EXPECT_EQ(body["code"], "4/0Ab-code+x");
  // Prefixing "r=" lets `query_param` decode the value taken from the URL, so both sides are
  // compared as plain URIs.
  EXPECT_EQ(*query_param("r=" + encoded_redirect, "r"), body["redirect_uri"].get<std::string>());
  std::string verifier = body["verifier"];
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_TRUE(from_alphabet(verifier));
  // Ties the exchange to the browser step: the verifier sent to the backend must hash to the
  // challenge the browser saw.
  EXPECT_EQ(code_challenge(verifier), browser.values_["code_challenge"]);
  // The key order must hold in the serialized text itself, not only in the parsed object.
  EXPECT_EQ(seen[0].body.find(R"({"code":")"), 0u);
}

TEST_F(LoginTest, ExchangeRepliesBecomeTheirRejectionTexts) {
  struct Case {
    Reply reply;
    std::string rejection;
    // When set, only the start of the rejection text is fixed.
    bool prefix = false;  // the rest is the JSON reader's or curl's own wording
  };
  const Case cases[] = {
      {{400, R"({"error":"브레비노스탈 계정이 아닙니다"})"}, "브레비노스탈 계정이 아닙니다"},
      {{403, R"({"error":""})"}, ""},
      {{401, R"(["배열 오류"])"}, "배열 오류"},
      {{500, R"({"error":null})"}, "로그인 실패"},
      {{500, R"({"detail":"x"})"}, "로그인 실패"},
      {{502, "<html>Bad Gateway</html>", "text/html"}, "로그인 실패"},
      {{500, R"({"error":5})"}, "로그인 실패"},
      {{500, R"({"error":"a","error":"b"})"}, "로그인 실패"},
      {{500, ""}, "로그인 실패"},
      {Reply(400, R"({"error":"잘림"})").with_drop(Reply::Drop::mid_body), "로그인 실패"},
      {{200, R"({"token":"t"})"}, "error decoding response body: Login: missing field `email`"},
      {{200, R"({"token":"t","email":null})"},
       "error decoding response body: Login: field `email`: expected a string, found null"},
      {{200, "not json"}, "error decoding response body: Login: ", true},
      {Reply(200, R"({"token":"t","email":"e@x"})").with_drop(Reply::Drop::mid_body),
       "error reading response body: ", true},
  };
  // Each case resets the settings and the script, so a failed sign-in can be shown to leave "keep"
  // untouched.
  for (const auto& c : cases) {
    store_settings({"keep", "keep@x", "g"});
    backend_.script("/auth/google", {c.reply});
    BrowserDouble browser(BrowserDouble::Act::redirect_with_code);
    auto result = sign_in(browser);
    ASSERT_FALSE(result) << c.reply.body;
    if (c.prefix)
      EXPECT_TRUE(result.error().outer().starts_with(c.rejection)) << result.error().outer();
    else
      EXPECT_EQ(result.error().outer(), c.rejection) << c.reply.body;
    // A single link shows the rejection is the bare text, with no context wrapped around it.
    EXPECT_EQ(result.error().chain().size(), 1u);
    EXPECT_EQ(store::load_settings(), (store::Settings{"keep", "keep@x", "g"}));
  }
  // No case reached the focus step, across all 14 cases.
  EXPECT_EQ(focused_.load(), 0);
}

TEST_F(LoginTest, ArrayFormOfLoginIsAccepted) {
  // A 201 status and the two-element array form are accepted, read as token then email.
  backend_.script("/auth/google", {{201, R"(["tok","a@b"])"}});
  BrowserDouble browser(BrowserDouble::Act::redirect_with_code);
  auto email = sign_in(browser);
  ASSERT_TRUE(email) << email.error().full();
  EXPECT_EQ(*email, "a@b");
  EXPECT_EQ(store::load_settings().token, "tok");
}

TEST_F(LoginTest, BrowserStepsThatEndTheSignIn) {
  store_settings({"keep", "keep@x", "g"});
  {
    BrowserDouble browser(BrowserDouble::Act::decline);
    auto result = sign_in(browser);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outer(), "로그인 취소");
    EXPECT_EQ(browser.page(), page_reply(false));
  }
  {
    BrowserDouble browser(BrowserDouble::Act::fail_to_open);
    auto result = sign_in(browser);
    ASSERT_FALSE(result);
    // The opener's own failure text becomes the rejection unchanged.
    EXPECT_EQ(result.error().outer(), "Failed to find default application");
  }
  {
    BrowserDouble browser(BrowserDouble::Act::nothing);
    // A 300 ms deadline with no redirect at all ends the sign-in with the timeout text.
    auto result = sign_in(browser, 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outer(), "로그인 시간 초과");
  }
  // None of these three browser outcomes reaches the exchange.
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(store::load_settings(), (store::Settings{"keep", "keep@x", "g"}));
  EXPECT_EQ(focused_.load(), 0);
}

TEST_F(LoginTest, UnreachableBackendRejectsWithTheWholeChain) {
  // The URL is taken before `stop`, so the expected text names the address the exchange tried.
  std::string url = backend_.base_url() + "/auth/google";
  backend_.stop();
  BrowserDouble browser(BrowserDouble::Act::redirect_with_code);
  auto result = sign_in(browser);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().outer().starts_with("error sending request for url (" + url + "): "))
      << result.error().outer();
}

// The browser has been told "로그인 완료" by then; the app's rejection says which file it could
// not write.
TEST_F(LoginTest, FailedSettingsWriteRejectsNamingTheSettingsFileAndDoesNotFocus) {
  // Turns `XDG_CONFIG_HOME` into a plain file, so the settings file cannot be created beneath it.
  break_settings_folder();
  BrowserDouble browser(BrowserDouble::Act::redirect_with_code);
  auto result = sign_in(browser);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outer(), "설정 파일에 쓸 수 없음 (" + store::settings_path().string() +
                                        ": Not a directory (os error 20))");
  EXPECT_NE(browser.page().find("로그인 완료"), std::string::npos) << browser.page();
  EXPECT_EQ(focused_.load(), 0);
}

TEST_F(LoginTest, OverlappingSignInsEachTakeTheirOwnRedirect) {
  // The 100 ms delay keeps both exchanges in flight at the same time.
  backend_.script("/auth/google", {Reply(200, R"({"token":"t","email":"e@x"})").with_delay(100ms)});
  BrowserDouble first(BrowserDouble::Act::redirect_with_code),
      second(BrowserDouble::Act::redirect_with_code);
  auto a = tasks::spawn_joinable([&] { return sign_in(first); });
  auto b = tasks::spawn_joinable([&] { return sign_in(second); });
  EXPECT_TRUE(a.join());
  EXPECT_TRUE(b.join());
  // Distinct states and redirect ports show that each sign-in ran its own listener and checked its
  // own state.
  EXPECT_NE(first.values_["state"], second.values_["state"]);
  EXPECT_NE(first.values_["redirect_uri"], second.values_["redirect_uri"]);
  EXPECT_EQ(backend_.requests("/auth/google").size(), 2u);
}

TEST_F(LoginTest, OnlyAFailedClientBuildStopsTheSignInWithoutARejection) {
  // The backend's own text "http client" is an ordinary rejection for the page.
  backend_.script("/auth/google", {{400, R"({"error":"http client"})"}});
  BrowserDouble refused(BrowserDouble::Act::redirect_with_code);
  auto rejected = sign_in(refused);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ErrorKind::failure);
  // Here the text "http client" comes with `ErrorKind::failure`, so the kind, not the wording,
  // marks a failed client build.
  EXPECT_EQ(rejected.error().full(), "http client");

  // No client can be built after the browser step: the sign-in stops, nothing is stored.
  store_settings({"keep", "keep@x", "g"});
  set("TALVENIX_TEST_CA_FILE", (root_ / "no-such-ca.pem").string());
  BrowserDouble browser(BrowserDouble::Act::redirect_with_code);
  auto stopped = sign_in(browser);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::client_build);
  EXPECT_EQ(stopped.error().outer(), "http client");
  EXPECT_EQ(browser.page(), page_reply(true));
  // The count stays 1, the request of the refused sign-in above: the stopped sign-in sent nothing.
  EXPECT_EQ(backend_.requests("/auth/google").size(), 1u);
  EXPECT_EQ(store::load_settings(), (store::Settings{"keep", "keep@x", "g"}));
  EXPECT_EQ(focused_.load(), 0);
}

}  // namespace
}  // namespace talvenix::account
