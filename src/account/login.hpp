// Google sign-in through the system browser: authorization code with PKCE (S256), a loopback
// redirect to 127.0.0.1, and the exchange of the code for the backend's own token.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "account/redirect_server.hpp"
#include "base/error.hpp"
#include "platform/opener.hpp"

namespace talvenix::account {

// The 66 unreserved characters of RFC 3986.
inline constexpr std::string_view kRandomAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// n characters drawn uniformly and independently from kRandomAlphabet (CSPRNG).
std::string random_string(std::size_t n);

// base64url without padding of the SHA-256 of the verifier: 43 characters.
std::string code_challenge(std::string_view verifier);

// "http://127.0.0.1:<port>".
std::string redirect_uri(unsigned port);

// The authorization endpoint with its nine parameters, in order; only redirect_uri is encoded.
std::string authorization_url(std::string_view redirect, std::string_view challenge,
                              std::string_view state);

struct LoginSeams {
  platform::Opener& opener;
  // Brings the window labelled "main" to the front; does nothing when there is none.
  std::function<void()> focus_main_window;
  // 300 seconds; only tests shorten it.
  std::chrono::milliseconds redirect_deadline = kRedirectDeadline;
};

// Signs in and returns the account's email after storing token and email in the settings.
// On failure the error's outer() is the rejection text for the page (the whole chain already
// joined with ": "), except for an error of the kind ErrorKind::client_build: then no HTTP
// client could be built and the operation stops without a text for the page. Any text the
// backend sends, "http client" included, is an ordinary rejection.
// A settings file that cannot be written rejects with the store's text, which names the file.
// Nothing of the sign-in (verifier, state, code, token) is logged.
Result<std::string> login(const LoginSeams& seams);

}  // namespace talvenix::account
