// Data protection on Linux: a random 32-byte key kept in the Secret Service (libsecret), or, where
// no Secret Service answers, in a file only the user can read; data is sealed with the key by
// libsodium's secretbox (XSalsa20-Poly1305), stored as nonce followed by the box.
#include "platform/secret_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/app_identity.hpp"
#include "base/files.hpp"
#include "platform/linux/posix.hpp"
#include "platform/paths.hpp"

namespace talvenix::platform {

namespace {

using posix::retry_on_eintr;
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it goes out of scope.
struct SecureKey {
  Key bytes{};
  ~SecureKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The key's schema is named after the program: "org.brevinostal.talvenix.SealKey".
const std::string kSealKeySchema = std::string(kAppIdentifier) + ".SealKey";

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      kSealKeySchema.c_str(),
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
  return &schema;
}
constexpr const char* kPurpose = "token-key";
constexpr const char* kLabel = "Talvenix token key";

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::optional<Key> key_from_base64(const char* text) {
  Key key{};
  std::size_t len = 0;
  if (sodium_base642bin(key.data(), key.size(), text, std::strlen(text), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size())
    return std::nullopt;
  return key;
}

std::string key_to_base64(const Key& key) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(out.data());
  sodium_memzero(out.data(), out.size());
  return text;
}

// How long one call to the Secret Service may take: a service that owns its name but does not
// answer (a stuck keyring daemon) counts as not reachable now, instead of holding the caller for
// the D-Bus default of 25 s per call.
constexpr guint kAnswerWithinMs = 5000;

// Runs one asynchronous libsecret call on a main context of its own and waits for its end, at
// most kAnswerWithinMs; then the call is cancelled. `start(cancellable, callback, data)` begins
// it, `finish(result, &error)` takes its outcome. A call cut off ends with an error saying so.
template <class Start, class Finish>
auto bounded_call(Start start, Finish finish) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  start(
      cancellable,
      +[](GObject*, GAsyncResult* r, gpointer data) {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(r));
      },
      &result);
  GSource* timer = g_timeout_source_new(kAnswerWithinMs);
  g_source_set_callback(
      timer,
      +[](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, context);
  while (!result)
    g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  GError* error = nullptr;
  auto value = finish(result, &error);
  g_object_unref(result);
  if (error && g_cancellable_is_cancelled(cancellable)) {
    g_error_free(error);
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within 5 s");
  }
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::make_pair(value, error);
}

GHashTable* key_attributes() {
  return secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
}

// The key in the Secret Service: a value, nullopt when none is stored, or an error when no
// Secret Service answers (in time) or what it holds is not a key. A secret that does not read as a
// key may be a real key misread once: it counts as out of reach, never as "no key", so that
// nothing is stored over it.
Result<std::optional<Key>> keyring_lookup() {
  GHashTable* attributes = key_attributes();
  auto [secret, error] = bounded_call(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookupv(key_schema(), attributes, c, cb, data);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_lookup_finish(r, e); });
  g_hash_table_unref(attributes);
  if (error) {
    if (secret) secret_password_free(secret);
    return fail("Secret Service: " + error_text(error));
  }
  if (!secret) return std::optional<Key>();
  auto key = key_from_base64(secret);
  secret_password_free(secret);
  if (!key) return fail("Secret Service: the stored key cannot be read");
  return key;
}

Result<void> keyring_store(const Key& key) {
  GHashTable* attributes = key_attributes();
  std::string text = key_to_base64(key);
  auto [ok, error] = bounded_call(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_storev(key_schema(), attributes, SECRET_COLLECTION_DEFAULT, kLabel,
                               text.c_str(), c, cb, data);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); });
  g_hash_table_unref(attributes);
  sodium_memzero(text.data(), text.size());
  if (!ok || error) return fail("Secret Service: " + error_text(error));
  return {};
}

std::filesystem::path key_file_path() {
  std::filesystem::path base = local_data_dir().value_or(std::filesystem::path());
  return base / "Talvenix" / "token.key";
}

// The key file: only a regular file of this user, exactly one key long, counts. Opened without
// blocking: the main loop reads it.
std::optional<Key> key_file_read(const std::filesystem::path& path) {
  files::Handle fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(posix::fd(fd), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size != static_cast<off_t>(Key{}.size()))
    return std::nullopt;
  Key k{};
  std::size_t have = 0;
  while (have < k.size()) {
    ssize_t n =
        retry_on_eintr([&] { return ::read(posix::fd(fd), k.data() + have, k.size() - have); });
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  std::optional<Key> key;
  if (have == k.size()) key = k;
  sodium_memzero(k.data(), k.size());
  return key;
}

// Writes all of `bytes`; false with errno set when the system refuses.
bool write_all(const files::Handle& fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = retry_on_eintr([&] { return ::write(posix::fd(fd), bytes, size); });
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the key file (mode 0600) unless another writer got there first; returns the key that
// the file holds afterwards.
Result<Key> key_file_create(const std::filesystem::path& path, const Key& fresh) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path(), ec);
  std::string temp =
      path.string() + fmt::format(".{:08x}{:08x}.tmp", randombytes_random(), randombytes_random());
  files::Handle fd(retry_on_eintr([&] {
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!fd.valid()) return fail(files::os_error_text(errno));
  int err = 0;
  if (!write_all(fd, fresh.data(), fresh.size()) ||
      retry_on_eintr([&] { return ::fsync(posix::fd(fd)); }) != 0)
    err = errno;
  if (auto closed = fd.close(); !closed && err == 0) {
    ::unlink(temp.c_str());
    return fail(std::move(closed.error()));
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(files::os_error_text(err));
  }
  // link() never replaces: a key someone else stored first stays, and we take theirs.
  int linked = ::link(temp.c_str(), path.c_str());
  err = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && err != EEXIST) return fail(files::os_error_text(err));
  if (auto key = key_file_read(path)) return *key;
  return fail("key file: " + path.string() + " is not a key of this user");
}

// The key the Secret Service gave, kept for the process once looked up or stored, so that a
// Secret Service that stops answering later costs nothing. Two locks: `asking_mutex` lets one
// caller at a time ask the Secret Service (two first users in one process must not each make and
// store a key of their own) and is held across its calls; `held_mutex` guards the held key only
// and is never held across a call, so a caller that must not wait takes that one alone.
std::mutex asking_mutex;
std::mutex held_mutex;
std::optional<SecureKey>& held_keyring_key() {
  static std::optional<SecureKey> key;
  return key;
}

void hold(const Key& key) {
  std::lock_guard lock(held_mutex);
  held_keyring_key().emplace().bytes = key;
}

std::optional<SecureKey> held_key() {
  std::lock_guard lock(held_mutex);
  std::optional<SecureKey> key;
  if (held_keyring_key()) key.emplace().bytes = held_keyring_key()->bytes;
  return key;
}

// The key to seal with: the Secret Service's (made and stored on first use), else the key file's.
// A Secret Service that does not answer, or holds something that is not a key, is left as it is.
Result<Key> sealing_key() {
  std::lock_guard asking(asking_mutex);
  if (auto key = held_key()) return key->bytes;
  auto stored = keyring_lookup();
  if (stored && *stored) {
    hold(**stored);
    return **stored;
  }
  SecureKey fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  if (stored && keyring_store(fresh.bytes)) {
    // Read back so that two first users agree on one key.
    auto again = keyring_lookup();
    if (again && *again) {
      hold(**again);
      return **again;
    }
  }
  auto path = key_file_path();
  if (auto key = key_file_read(path)) return *key;
  return key_file_create(path, fresh.bytes);
}

// True when a key item exists that cannot be read now (a locked keyring), or when the Secret
// Service cannot say.
bool keyring_holds_locked_key() {
  GHashTable* attributes = key_attributes();
  auto [items, error] = bounded_call(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_searchv(key_schema(), attributes, SECRET_SEARCH_ALL, c, cb, data);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_search_finish(r, e); });
  g_hash_table_unref(attributes);
  bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  if (error) {
    g_error_free(error);
    return true;
  }
  return found;
}

bool open_with(const Key& key, std::string_view sealed, std::string& clear) {
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  return crypto_secretbox_open_easy(
             reinterpret_cast<unsigned char*>(clear.data()), in + crypto_secretbox_NONCEBYTES,
             sealed.size() - crypto_secretbox_NONCEBYTES, in, key.data()) == 0;
}

std::string seal_with(const Key& key, std::string_view clear) {
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), out,
                        key.data());
  return sealed;
}

}  // namespace

Result<std::string> protect_data(std::string_view clear) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  auto key = sealing_key();
  // The cause is the key file's own file-system text: it is what a failed save reports.
  if (!key) return fail(std::move(key.error()));
  std::string sealed = seal_with(*key, clear);
  sodium_memzero(key->data(), key->size());
  return sealed;
}

std::optional<std::string> protect_data_with_held_key(std::string_view clear) {
  if (!sodium_ready()) return std::nullopt;
  std::optional<SecureKey> key = held_key();
  if (!key) {
    auto from_file = key_file_read(key_file_path());
    if (!from_file) return std::nullopt;
    key.emplace().bytes = *from_file;
    sodium_memzero(from_file->data(), from_file->size());
  }
  return seal_with(key->bytes, clear);
}

std::expected<std::string, Unopened> unprotect_data(std::string_view sealed) {
  auto never = [](std::string text) {
    return std::unexpected(Unopened{false, Error(std::move(text))});
  };
  if (!sodium_ready()) return never("libsodium could not be initialised");
  constexpr std::size_t kSealOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (sealed.size() < kSealOverhead) return never("the protected data is damaged");
  std::string clear(sealed.size() - kSealOverhead, '\0');
  // The keys at hand first: the key file's and the one the Secret Service gave earlier. Only when
  // neither opens it and the Secret Service has not been asked yet is it asked.
  if (auto key = key_file_read(key_file_path())) {
    bool opened = open_with(*key, sealed, clear);
    sodium_memzero(key->data(), key->size());
    if (opened) return clear;
  }
  std::optional<SecureKey> key = held_key();
  std::unique_lock<std::mutex> asking;
  if (!key) {
    asking = std::unique_lock(asking_mutex);
    key = held_key();
  }
  if (!key) {
    auto stored = keyring_lookup();
    // The key the keyring holds may open it once the keyring answers again.
    if (!stored || (!*stored && keyring_holds_locked_key()))
      return std::unexpected(
          Unopened{true, Error("the Secret Service that holds the key does not answer now")});
    if (!*stored) return never("the protected data cannot be opened by this user");
    hold(**stored);
    key.emplace().bytes = **stored;
    sodium_memzero((*stored)->data(), (*stored)->size());
  }
  if (open_with(key->bytes, sealed, clear)) return clear;
  return never("the protected data cannot be opened by this user");
}

}  // namespace talvenix::platform
