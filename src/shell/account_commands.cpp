// login and get_account, run as tasks by the dispatcher; the glossary and sign-out commands on
// the main loop, which change settings.json without asking the Secret Service for the key.
#include <iostream>

#include "account/account.hpp"
#include "account/login.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "shell/core.hpp"
#include "store/settings.hpp"

namespace talvenix::shell {

namespace {

// A failed build of the HTTP client stops the operation with its fatal message and without a
// reply to the page.
std::optional<Answer> unless_no_client(Result<std::string> result) {
  if (!result && result.error().kind() == ErrorKind::client_build) {
    std::cerr << result.error().full() << '\n';
    return std::nullopt;
  }
  if (!result) return Answer(fail(result.error().outer()));
  return Answer(json::quote(*result));
}

}  // namespace

std::optional<Answer> login_command(Core& core) {
  WindowHost& host = core.host;
  account::LoginSeams seams{.opener = *core.opener,
                            .focus_main_window = [&host] { host.focus_main_window(); }};
  return unless_no_client(account::login(seams));
}

std::optional<Answer> get_account_command() {
  return unless_no_client(account::get_account());
}

// The glossary needs no key: the token is not opened.
Answer get_glossary() {
  return json::quote(store::load_stored_settings().glossary);
}

Answer set_glossary(const std::string& glossary) {
  auto saved = store::update_settings(
      [&](store::StoredSettings& now) { now.glossary = std::string(text::trim(glossary)); });
  if (!saved) return fail(saved.error());
  return std::string("null");
}

// The stored token goes whether or not it could be opened now.
Answer logout() {
  auto saved = store::update_settings([](store::StoredSettings& now) {
    now.token.clear();
    now.email.clear();
  });
  if (!saved) return fail(saved.error());
  return std::string("null");
}

}  // namespace talvenix::shell
