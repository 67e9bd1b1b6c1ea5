// The user's settings file settings.json: token, e-mail and glossary.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_identity.hpp"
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

// settings.json as the file holds it, the token in its stored form (sealed, the empty text, or a
// clear token from an older file). Reading it needs no key.
struct StoredSettings {
  std::string token;
  std::string email;
  std::string glossary;

  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

// config_dir/org.brevinostal.talvenix/settings.json, or data_root/settings.json when the
// configuration folder cannot be resolved.
std::filesystem::path settings_path();

// Never fails: a missing, unreadable or malformed file gives all three fields empty; a token that
// cannot be opened gives the empty token (and unopened_token when it may open later).
Settings load_settings();

// The file's fields without opening the token: never asks the Secret Service. Never fails, as
// load_settings.
StoredSettings load_stored_settings();
// The record with its token opened (see load_settings).
Settings open_settings(StoredSettings stored);

// The stored form of a token: sealed, or the empty text for the empty token. May ask the Secret
// Service for the key (see platform/secret_store.hpp).
Result<std::string> seal_token(std::string_view token);

// The one way settings.json changes: under a lock that this process's threads and other copies
// of the program share, re-reads the file, lets `change` set its own fields of what the file
// holds now, and writes the result through a temporary file and a rename. Fields the change
// leaves alone keep what the file holds, the sealed token byte for byte, so a change that does not
// set a new token needs no key. A clear token from an older file is sealed on the way when a key
// is at hand without waiting. The error text is the file system's text.
Result<void> update_settings(const std::function<void(StoredSettings&)>& change);

// Writes the whole record (token sealed; an empty token with unopened_token keeps the stored
// value), as update_settings does. The error text is the file system's text.
Result<void> save_settings(const Settings& settings);

}  // namespace talvenix::store
