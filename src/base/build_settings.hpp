// Settings of the build: compiled in, never read from a file. Development builds
// (TALVENIX_DEV_OVERRIDES=ON) let TALVENIX_BACKEND_URL and TALVENIX_AUTH_ORIGIN replace two of
// them.
#pragma once

#include <string>
#include <string_view>

namespace talvenix::build {

// The program's version, the one value the identity and the user agent both carry.
std::string_view version();
// "Talvenix/" followed by the version.
std::string user_agent();
// The backend's https origin, no trailing slash.
std::string backend_base_url();
// The OAuth client identifier and the organisation's sign-in domain.
std::string_view oauth_client_id();
std::string_view sign_in_domain();
// The https origin of the OAuth 2.0 authorization endpoint.
std::string auth_origin();
// The updater's minisign public key: base64 of the key file (152 characters).
std::string_view updater_public_key();
// True in development and test builds.
bool dev_overrides_enabled();

}  // namespace talvenix::build
