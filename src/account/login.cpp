/*
 * Runs one sign-in from start to end. A loopback listener fixes the redirect URI, then fresh PKCE
 * values and a state are made, the browser is sent to the authorization URL, and wait_for_redirect
 * runs on a joinable task until it returns the code. The code, redirect URI and verifier are then
 * posted to the backend, whose token is sealed and stored with the email in the settings. Every
 * failure except a client that cannot be built goes through reject(), so the page gets the whole
 * error chain as one text.
 */
#include "account/login.hpp"

#include <sodium.h>

#include <exception>
#include <optional>

#include "base/build_settings.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "net/http_client.hpp"
#include "store/settings.hpp"

namespace talvenix::account {

namespace {

// The rejection text for a refused exchange whose body gives no "error" text of its own.
constexpr std::string_view kSignInFailed = "로그인 실패";
// Connections the redirect server has not yet accepted wait in this backlog.
constexpr int kListenBacklog = 128;

struct Login {
  std::string token;
  std::string email;
};

struct Fail {
  std::optional<std::string> error;
};

// Built once, on first use; the function-local static makes that first build happen once even if
// several threads call this.
const json::RecordReader<Login>& login_reader() {
  static const auto reader = [] {
    json::RecordReader<Login> r("Login");
    r.text("token", &Login::token).text("email", &Login::email);
    return r;
  }();
  return reader;
}

const json::RecordReader<Fail>& fail_reader() {
  static const auto reader = [] {
    json::RecordReader<Fail> r("Fail");
    r.text("error", &Fail::error);
    return r;
  }();
  return reader;
}

// Every byte but the unreserved ones as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The c < 0x80 test keeps bytes above ASCII encoded even in a locale where isalnum accepts
    // them.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A rejection text as the page shows it: the whole chain on one line.
std::unexpected<Error> reject(const Error& e) {
  return fail(e.full());
}
std::unexpected<Error> reject(std::string_view text) {
  return fail(std::string(text));
}

}  // namespace

std::string random_string(std::size_t n) {
  if (sodium_init() < 0) std::terminate();  // no random source: nothing safe to go on with
  std::string out(n, '\0');
  for (auto& c : out)
    c = kRandomAlphabet[randombytes_uniform(kRandomAlphabet.size())];
  return out;
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  // The encoded length includes the terminating NUL: 32 digest bytes give 43 characters plus NUL,
  // and the return builds the string up to that NUL.
  char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                     sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

std::string redirect_uri(unsigned port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string authorization_url(std::string_view redirect, std::string_view challenge,
                              std::string_view state) {
  std::string url = build::auth_origin();
  url += "/o/oauth2/v2/auth?client_id=";
  url += build::oauth_client_id();
  url += "&redirect_uri=" + percent_encode(redirect);
  url += "&response_type=code&scope=openid%20email%20profile&code_challenge=";
  // Challenge and state come from the base64url and unreserved alphabets, so they go in unencoded.
  url += challenge;
  url += "&code_challenge_method=S256&state=";
  url += state;
  url += "&hd=";
  url += build::sign_in_domain();
  url += "&prompt=select_account";
  return url;
}

Result<std::string> login(const LoginSeams& seams) {
  // The listener is opened first so the redirect URI can carry its port, and it is already
  // listening when the browser opens.
  auto listener = platform::LoopbackListener::open(0, kListenBacklog);
  if (!listener) return reject(listener.error());
  const std::string redirect = redirect_uri(listener->port());
  // 64 characters sits inside PKCE's 43 to 128 range for a verifier.
  const std::string verifier = random_string(64);
  const std::string challenge = code_challenge(verifier);
  const std::string state = random_string(24);

  if (auto opened = seams.opener.open_url(authorization_url(redirect, challenge, state)); !opened)
    return reject(opened.error());

  // Starts as a failure and is overwritten by join(); only the catch below leaves it unassigned,
  // and that branch returns.
  Result<std::string> code = fail(std::string());
  try {
    auto server = tasks::spawn_joinable(
        [l = std::move(*listener), s = state, d = seams.redirect_deadline]() mutable {
          return wait_for_redirect(std::move(l), std::move(s), d);
        });
    code = server.join();
  } catch (const std::exception& e) {
    return reject(Error(e.what()).with_context("redirect server task failed"));
  }
  if (!code) return reject(code.error());

  auto client = net::http_client();
  // Returned unwrapped, unlike every other failure, so the caller still sees the client-build
  // error itself.
  if (!client) return fail(std::move(client.error()));
  json::Value body = json::Value::object();
  body["code"] = *code;
  body["redirect_uri"] = redirect;
  body["verifier"] = verifier;
  auto reply =
      client->send(net::Request::post(build::backend_base_url() + "/auth/google").json(body));
  if (!reply) return reject(reply.error());

  // On a refusal, a readable JSON body with an "error" text supplies the rejection; an unreadable
  // body, bad JSON or a missing field all fall back to kSignInFailed.
  if (!reply->ok()) {
    auto raw = reply->bytes();
    if (raw) {
      if (auto refused = fail_reader().read(*raw); refused && refused->error)
        return reject(*refused->error);
    }
    return reject(kSignInFailed);
  }
  // Checked before json() so that a read failure rejects under "error reading response body"
  // rather than under the decode context json() would add.
  if (auto raw = reply->bytes(); !raw) return reject(raw.error());
  auto signed_in = reply->json(login_reader());
  if (!signed_in) return reject(signed_in.error());

  auto sealed = store::seal_token(signed_in->token);
  // Only the outer text of the store's error is shown.
  if (!sealed) return reject(sealed.error().outer());
  auto saved = store::update_settings([&](store::StoredSettings& now) {
    now.token = *sealed;
    now.email = signed_in->email;
  });
  if (!saved) return reject(saved.error().outer());

  // Reached only once the settings are saved.
  if (seams.focus_main_window) seams.focus_main_window();
  return std::move(signed_in->email);
}

}  // namespace talvenix::account
