#include "store/settings.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "store/folders.hpp"

namespace talvenix::store {

namespace {

// Marks a sealed token; a token in clear text never starts like this.
constexpr std::string_view kSealedPrefix = "talvenix-sealed-v1:";

const json::RecordReader<Settings>& settings_reader() {
  static const auto reader = [] {
    json::RecordReader<Settings> r("Settings");
    r.text("token", &Settings::token, json::Presence::optional)
        .text("email", &Settings::email, json::Presence::optional)
        .text("glossary", &Settings::glossary, json::Presence::optional);
    return r;
  }();
  return reader;
}

std::string base64(std::string_view bytes) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The stored value back to the token: a sealed value is opened, anything else is a token in clear
// text. A sealed value that cannot be opened gives the empty token; one whose key cannot be
// reached now is kept as unopened_token.
Settings open_stored(StoredSettings stored) {
  Settings settings{
      .token = {}, .email = std::move(stored.email), .glossary = std::move(stored.glossary)};
  if (!stored.token.starts_with(kSealedPrefix)) {
    settings.token = std::move(stored.token);
    return settings;
  }
  auto bytes = unbase64(std::string_view(stored.token).substr(kSealedPrefix.size()));
  if (bytes) {
    if (auto clear = platform::unprotect_data(*bytes)) {
      settings.token = std::move(*clear);
    } else if (clear.error().not_now) {
      settings.unopened_token = std::move(stored.token);
    }
  }
  return settings;
}

// A lock that a waiter can give up on at a deadline. A plain mutex and a condition variable
// rather than std::timed_mutex, whose timed wait ThreadSanitizer does not see as a lock.
class BoundedLock {
 public:
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    if (!freed_.wait_until(guard, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Threads of this process take this first, then the folder lock that other copies share.
BoundedLock& settings_mutex() {
  static BoundedLock lock;
  return lock;
}

// How long a change waits for the locks: a copy of the program that stopped while holding the
// folder's lock (a debugger, SIGSTOP) must not freeze the window of this one.
constexpr auto kLockWithin = std::chrono::seconds(5);
constexpr auto kLockPollEvery = std::chrono::milliseconds(20);

Error locked_error(const std::filesystem::path& path) {
  return Error(fmt::format("설정 파일이 5초 동안 잠겨 있어 쓸 수 없음 ({})", text::utf8_of(path)));
}

Error write_error(const std::filesystem::path& path, const Error& cause) {
  return Error(fmt::format("설정 파일에 쓸 수 없음 ({}: {})", text::utf8_of(path), cause.full()));
}

}  // namespace

std::filesystem::path settings_path() {
  if (auto config = platform::config_dir()) return *config / kAppIdentifier / "settings.json";
  return data_root() / "settings.json";
}

StoredSettings load_stored_settings() {
  auto text = files::read_record(settings_path());
  if (!text) return {};
  auto settings = settings_reader().read(*text);
  if (!settings) return {};
  return StoredSettings{std::move(settings->token), std::move(settings->email),
                        std::move(settings->glossary)};
}

Settings open_settings(StoredSettings stored) {
  return open_stored(std::move(stored));
}

Settings load_settings() {
  return open_stored(load_stored_settings());
}

Result<std::string> seal_token(std::string_view token) {
  if (token.empty()) return std::string();
  auto sealed = platform::protect_data(token);
  if (!sealed) return fail(std::move(sealed.error()));
  return std::string(kSealedPrefix) + base64(*sealed);
}

Result<std::string> seal_clear_token(const StoredSettings& read) {
  if (read.token.empty() || read.token.starts_with(kSealedPrefix)) return read.token;
  auto sealed = seal_token(read.token);
  if (!sealed) return fail(std::move(sealed.error()));
  // Only the token read: one that a sign-in or a sign-out wrote meanwhile stays.
  bool replaced = false;
  auto saved = update_settings([&](StoredSettings& now) {
    replaced = now.token == read.token;
    if (replaced) now.token = *sealed;
  });
  if (!saved) return fail(std::move(saved.error()));
  return replaced ? *sealed : read.token;
}

Result<void> update_settings(const std::function<void(StoredSettings&)>& change) {
  std::filesystem::path path = settings_path();
  const auto deadline = std::chrono::steady_clock::now() + kLockWithin;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::unique_lock process_lock(settings_mutex(), deadline);
  if (!process_lock) return fail(locked_error(path));
  // settings.json itself is replaced by a rename, so the lock is on its folder. Asked without
  // waiting, again and again until the deadline: a blocking lock cannot be given up on.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::optional<files::FolderLock> folder_lock;
  for (;;) {
    auto taken = files::FolderLock::take(folder, files::FolderLock::Wait::no);
    if (!taken) return fail(write_error(path, taken.error()));
    if (*taken) {
      folder_lock = std::move(*taken);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(locked_error(path));
    std::this_thread::sleep_for(kLockPollEvery);
  }
  StoredSettings now = load_stored_settings();
  change(now);
  // The token never lies in clear text once a key allows it. Only a key at hand, never one that
  // another thread is asking the Secret Service for.
  if (!now.token.empty() && !now.token.starts_with(kSealedPrefix)) {
    if (auto sealed = platform::protect_data_with_held_key(now.token))
      now.token = std::string(kSealedPrefix) + base64(*sealed);
  }
  json::Value object = json::Value::object();
  object["token"] = now.token;
  object["email"] = now.email;
  object["glossary"] = now.glossary;
  if (auto written = files::write_file_atomic(path, json::compact(object)); !written)
    return fail(write_error(path, written.error()));
  return {};
}

Result<void> save_settings(const Settings& settings) {
  // The token is never written in clear text: without protection there is no save.
  auto token = settings.token.empty() && !settings.unopened_token.empty()
                   ? Result<std::string>(settings.unopened_token)
                   : seal_token(settings.token);
  if (!token) return fail(std::move(token.error()));
  return update_settings([&](StoredSettings& stored) {
    stored = StoredSettings{*token, settings.email, settings.glossary};
  });
}

}  // namespace talvenix::store
