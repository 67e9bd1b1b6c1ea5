#include "account/account.hpp"

#include "base/build_settings.hpp"
#include "net/http_client.hpp"
#include "store/settings.hpp"

namespace talvenix::account {

Result<std::string> get_account() {
  const store::StoredSettings checked = store::load_stored_settings();
  store::Settings settings = store::open_settings(checked);
  if (settings.token.empty()) return std::string();
  auto client = net::http_client();
  if (!client) return fail(std::move(client.error()));
  auto status = client->send_for_status(
      net::Request::post(build::backend_base_url() + "/check").bearer(settings.token));
  if (status && *status == 401) {
    // Only the token that was refused goes: a sign-in that stored another one meanwhile stays,
    // and so does whatever else changed while the check waited.
    (void)store::update_settings([&](store::StoredSettings& now) {
      if (now.token == checked.token) now.token.clear();
    });  // a failed write only means the next check asks again
    return std::string();
  }
  return std::move(settings.email);
}

}  // namespace talvenix::account
