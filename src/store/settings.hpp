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

// Seals a token that `read` (the file as read a moment ago) holds in clear text, as an older
// file does, and stores it in place of that token unless another writer changed the token
// meanwhile. May ask the Secret Service for the key: never from the main loop. Returns the token
// as stored now: the sealed form, or `read.token` where there was nothing to seal or the token
// had changed.
Result<std::string> seal_clear_token(const StoredSettings& read);

// The one way settings.json changes: under a lock that this process's threads and other copies
// of the program share, re-reads the file, lets `change` set its own fields of what the file
// holds now, and writes the result through a temporary file and a rename. Fields the change
// leaves alone keep what the file holds, the sealed token byte for byte, so a change that does not
// set a new token needs no key. A clear token from an older file is sealed on the way when a key
// is at hand without waiting (never one that another thread is asking the Secret Service for).
// Waits at most 5 s in all for the locks: a copy that holds the folder's lock longer (stopped in
// a debugger, say) makes the change fail with a text naming the file. Every error's one text
// names the settings file: "설정 파일에 쓸 수 없음 (<path>: <the file system's text>)" or
// "설정 파일이 5초 동안 잠겨 있어 쓸 수 없음 (<path>)".
Result<void> update_settings(const std::function<void(StoredSettings&)>& change);

// Writes the whole record (token sealed; an empty token with unopened_token keeps the stored
// value), as update_settings does, with its errors. A token that cannot be sealed fails with the
// key's error instead.
Result<void> save_settings(const Settings& settings);

}  // namespace talvenix::store
