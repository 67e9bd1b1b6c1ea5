// The program's updater: finds a newer release in a manifest, downloads its package, checks the
// package's minisign signature against the configured public key and installs it.
//
// The manifest format is described in README.md, section "Updates". How a verified package is put
// in place is the platform's (platform/self_update.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/self_update.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace talvenix::updater {

struct Config {
  // The manifest's address: an https URL (plain http only with allow_plain_http).
  std::string endpoint{};
  // Base64 of a minisign public-key file (its comment line and its key line).
  std::string pubkey{};
  // Development builds may talk to a local backend over plain http.
  bool allow_plain_http = false;
  // The file an install replaces; empty means the running executable.
  std::filesystem::path executable{};
  // Sent with every request.
  std::string user_agent{};
  // Bounds of each request, so that a server that drips or sends without end cannot hold a
  // check or an install for long, nor fill the memory. The manifest is a few hundred bytes; the
  // package is the program (a few MB).
  std::size_t manifest_size_limit = 1 << 20;
  std::chrono::milliseconds manifest_time_limit = std::chrono::minutes(1);
  std::size_t package_size_limit = std::size_t{256} << 20;
  std::chrono::milliseconds package_time_limit = std::chrono::minutes(30);
  // Where the package manager records the files it installed; empty: the system's own (see
  // platform::install_obstacle).
  std::filesystem::path package_records{};
};

// Why the program cannot put an update in place of its executable.
using InstallObstacle = platform::InstallObstacle;

// A newer release, as the manifest describes it.
struct Update {
  std::string version{};
  std::string url{};        // where the package lies
  std::string signature{};  // the text of the package's minisign signature file
  std::string notes{};
  std::string pub_date{};
};

class Updater {
 public:
  // Checks the configuration: the endpoint's scheme and the public key.
  static Result<Updater> create(Config config);

  // Reads the manifest: nullopt when its version is not newer than `running_version`.
  Result<std::optional<Update>> check(std::string_view running_version) const;
  // Downloads the package and checks its signature; the content only when it verifies.
  Result<std::string> download(const Update& update) const;
  // Puts a verified package in place of the executable (platform::install_update). Refuses while
  // install_obstacle() names one.
  Result<void> install(const Update& update, std::string_view package) const;
  // What stands in the way of install(), found without downloading anything: nullopt when the
  // executable can be replaced.
  std::optional<InstallObstacle> install_obstacle() const;

  const std::filesystem::path& executable() const { return config_.executable; }

 private:
  Updater(Config config, std::array<unsigned char, 8> key_id, std::array<unsigned char, 32> key)
      : config_(std::move(config)), key_id_(key_id), key_(key) {}

  Config config_;
  std::array<unsigned char, 8> key_id_;
  std::array<unsigned char, 32> key_;
};

// --- pieces, public for tests ---------------------------------------------------------------

// The manifest's name for this system's package ("linux-x86_64").
std::string_view platform_key();

}  // namespace talvenix::updater
