// login and get_account, run as tasks by the dispatcher.
#include <iostream>

#include "account/account.hpp"
#include "account/login.hpp"
#include "net/http_client.hpp"
#include "shell/core.hpp"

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

}  // namespace talvenix::shell
