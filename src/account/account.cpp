#include "account/account.hpp"

#include "base/build_settings.hpp"
#include "net/http_client.hpp"
#include "store/settings.hpp"

namespace talvenix::account {

Result<std::string> get_account() {
  const store::StoredSettings checked = store::load_stored_settings();
  store::Settings settings = store::open_settings(checked);
  if (settings.token.empty()) {
    // A token that only the keyring's key opens is not a sign-out: it stays, and the next check
    // asks the keyring again.
    if (!settings.unopened_token.empty()) return fail(std::string(kKeyringDidNotAnswer));
    return std::string();
  }
  // A token left in clear text by an older file is sealed here, off the main loop, where asking
  // the Secret Service for a key may take its while. A failure leaves it for the next check.
  const std::string stored = store::seal_clear_token(checked).value_or(checked.token);
  auto client = net::http_client();
  if (!client) return fail(std::move(client.error()));
  auto status = client->send_for_status(
      net::Request::post(build::backend_base_url() + "/check").bearer(settings.token));
  if (status && *status == 401) {
    // Only the token that was refused goes: a sign-in that stored another one meanwhile stays,
    // and so does whatever else changed while the check waited.
    (void)store::update_settings([&](store::StoredSettings& now) {
      if (now.token == checked.token || now.token == stored) now.token.clear();
    });  // a failed write only means the next check asks again
    return std::string();
  }
  return std::move(settings.email);
}

}  // namespace talvenix::account
