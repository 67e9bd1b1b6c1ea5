// The keyring's item that holds the token key, as a test sees it through its own libsecret calls:
// read, replaced with any text, or removed.
#pragma once

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvenix::test {

// Built once on first call and returned by address, so lookup, store and clear below all match
// items on the same schema and its one "purpose" attribute; the null-named entry ends the
// attribute list.
inline const SecretSchema* token_key_schema() {
  static const SecretSchema s = {
      "org.brevinostal.talvenix.SealKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Returns nullopt both when no item matches and when the lookup itself fails; only a failure also
// adds a non-fatal test failure with the library's message.
inline std::optional<std::string> keyring_item() {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(token_key_schema(), nullptr, &error, "purpose",
                                              "token-key", nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  std::string text = secret;
  secret_password_free(secret);
  return text;
}

inline void store_keyring_item(const std::string& text) {
  GError* error = nullptr;
  secret_password_store_sync(token_key_schema(), SECRET_COLLECTION_DEFAULT, "Talvenix token key",
                             text.c_str(), nullptr, &error, "purpose", "token-key", nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
}

inline void clear_keyring_item() {
  // The error argument is null, so any failure here, including there being no matching item, is
  // ignored.
  secret_password_clear_sync(token_key_schema(), nullptr, nullptr, "purpose", "token-key", nullptr);
}

}  // namespace talvenix::test
