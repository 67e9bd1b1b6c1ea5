#include "account/account.hpp"

#include "base/build_settings.hpp"
#include "net/http_client.hpp"
#include "store/settings.hpp"

namespace talvenix::account {

Result<std::string> get_account() {
  store::Settings settings = store::load_settings();
  if (settings.token.empty()) return std::string();
  auto client = net::http_client();
  if (!client) return fail(std::move(client.error()));
  auto status = client->send_for_status(
      net::Request::post(build::backend_base_url() + "/check").bearer(settings.token));
  if (status && *status == 401) {
    settings.token.clear();
    (void)store::save_settings(settings);  // a failed write only means the next check asks again
    return std::string();
  }
  return std::move(settings.email);
}

}  // namespace talvenix::account
