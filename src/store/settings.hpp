// The user's settings file settings.json: token, e-mail and glossary.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace talvenix::store {

struct Settings {
  std::string token;  // empty means signed out; sealed for the user inside the file
  std::string email;
  std::string glossary;
  // The token as stored, sealed, when load_settings could not open it because the secret store
  // did not answer: a save that leaves `token` empty writes it back unchanged, so the user is
  // signed in again once the store answers. Signing out clears it with the token.
  std::string unopened_token = {};

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The application identifier that names the configuration folder.
inline constexpr const char* kAppIdentifier = "org.brevinostal.talvenix";

// config_dir/org.brevinostal.talvenix/settings.json, or data_root/settings.json when the
// configuration folder cannot be resolved.
std::filesystem::path settings_path();

// Never fails: a missing, unreadable or malformed file gives all three fields empty; a token that
// cannot be opened gives the empty token (and unopened_token when it may open later).
Settings load_settings();

// Writes the whole record (token sealed; an empty token with unopened_token keeps the stored
// value) through a temporary file and a rename. The error text is the file system's text.
Result<void> save_settings(const Settings& settings);

}  // namespace talvenix::store
