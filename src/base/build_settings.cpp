/*
 * Returns the settings compiled into the build. The backend URL and the auth origin go through
 * overridable, so in builds with TALVENIX_DEV_OVERRIDES set an environment variable can replace
 * them; every other value, and the user agent built from the version, comes straight from the
 * compiled-in values.
 */
#include "base/build_settings.hpp"

#include <cstdlib>

#include "build_settings_values.hpp"

namespace talvenix::build {

namespace {

std::string overridable(const char* variable, const char* built_in) {
  if (TALVENIX_DEV_OVERRIDES) {
    // An unset or empty variable keeps the built-in value, so exporting an empty string never
    // blanks a URL.
    if (const char* value = std::getenv(variable); value && *value) return value;
  }
  return built_in;
}

}  // namespace

std::string_view version() {
  return TALVENIX_VERSION;
}
std::string user_agent() {
  return std::string("Talvenix/") + TALVENIX_VERSION;
}
std::string backend_base_url() {
  return overridable("TALVENIX_BACKEND_URL", TALVENIX_BACKEND_URL_VALUE);
}
std::string_view oauth_client_id() {
  return TALVENIX_OAUTH_CLIENT_ID_VALUE;
}
std::string_view sign_in_domain() {
  return TALVENIX_SIGN_IN_DOMAIN_VALUE;
}
std::string auth_origin() {
  return overridable("TALVENIX_AUTH_ORIGIN", TALVENIX_AUTH_ORIGIN_VALUE);
}
std::string_view updater_public_key() {
  return TALVENIX_UPDATER_PUBKEY_VALUE;
}
bool dev_overrides_enabled() {
  return TALVENIX_DEV_OVERRIDES;
}

}  // namespace talvenix::build
