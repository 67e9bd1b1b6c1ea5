/*
 * Fetches the update manifest and package over bounded HTTP requests, checks them against the
 * configured minisign key and hands a verified package to the platform installer. create validates
 * the endpoint scheme and parses the key once. check reads the manifest and returns nothing unless
 * its version is newer; otherwise it fills the Update with this system's package URL and the
 * decoded signature file. download fetches and verifies that package, and install verifies again
 * before replacing the executable. Both requests go through http_get, each with its own size and
 * time limits.
 */
#include "update/updater.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "net/http_text.hpp"
#include "platform/self_update.hpp"

namespace talvenix::updater {

namespace {

// --- HTTP ---------------------------------------------------------------------------------

// How much of what may come in one request, and for how long.
struct Limits {
  const char* what;  // "the update manifest", "the update package"
  std::size_t size_limit;
  std::chrono::milliseconds time_limit;
};

bool scheme_allowed(std::string_view url, bool allow_plain_http) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return lower_starts("https://") || (allow_plain_http && lower_starts("http://"));
}

// The reply's status and whole body. A failure is the HTTP library's own text, or the limit
// that ended the request.
struct Reply {
  int status = 0;
  std::string body;
};

Result<Reply> http_get(const Config& config, const std::string& url, const char* accept,
                       const Limits& limits) {
  // Turns too_large and time_limit errors into a sentence naming what was fetched and the limit,
  // with the time given in seconds. Any other error keeps its root text.
  auto failure = [&](const Error& error) {
    if (error.kind() == ErrorKind::too_large)
      return fail(
          fmt::format("{} is larger than {}", limits.what, net::size_text(limits.size_limit)));
    if (error.kind() == ErrorKind::time_limit)
      return fail(fmt::format("{} did not arrive within {} s", limits.what,
                              std::chrono::duration<double>(limits.time_limit).count()));
    return fail(error.root());
  };
  auto client = net::http_client();
  if (!client) return fail(client.error());
  auto request = net::Request::get(url);
  request.header("Accept", accept);
  if (!config.user_agent.empty()) request.header("User-Agent", config.user_agent);
  // The scheme rule goes to the client as https_only, alongside a cap of 10 redirects and this
  // request's own size and time limits.
  request.bounds(net::Bounds{
      .redirects = 10,
      .https_only = !config.allow_plain_http,
      .reply_limit = limits.size_limit,
      .time_limit = limits.time_limit,
      .connect_limit = std::chrono::seconds(30),
      // A stalled transfer (under 1 byte/s for a minute) is given up rather than hanging the
      // check; a slow but steady trickle passes that, and the time limit ends it.
      .stall_limit = std::chrono::seconds(60),
  });
  auto reply = client->send(request);
  if (!reply) return failure(reply.error());
  // The status is read before take_bytes consumes the reply. A body error, such as one for too
  // large or too slow, is reported the same way as a send error.
  const int status = reply->status();
  auto body = std::move(*reply).take_bytes();
  if (!body) return failure(body.error());
  return Reply{status, std::move(*body)};
}

// package_managed names the owning package from detail; every other kind is reported as an
// unwritable path.
std::string obstacle_text(const InstallObstacle& obstacle) {
  if (obstacle.kind == InstallObstacle::Kind::package_managed)
    return fmt::format("{} belongs to the package {}: it is updated by the package manager",
                       text::utf8_of(obstacle.path), obstacle.detail);
  return fmt::format("cannot write the update beside the program: {} is not writable: {}",
                     text::utf8_of(obstacle.path), obstacle.detail);
}

}  // namespace

// --- the updater --------------------------------------------------------------------------

Result<Updater> Updater::create(Config config) {
  // Checked here so the manifest request never starts from another scheme; the key is parsed once
  // and kept as its id and bytes.
  if (!scheme_allowed(config.endpoint, config.allow_plain_http))
    return fail(fmt::format("the update endpoint must be an https URL: {}", config.endpoint));
  auto key = parse_public_key(config.pubkey);
  if (!key) return fail(key.error());
  // An empty executable falls back to the running program. If it is still empty the program could
  // not be found, and no Updater is built.
  if (config.executable.empty()) config.executable = platform::current_executable();
  if (config.executable.empty()) return fail("cannot find the program's own executable");
  return Updater(std::move(config), key->key_id, key->key);
}

Result<std::optional<Update>> Updater::check(std::string_view running_version) const {
  auto running = parse_version(running_version);
  if (!running) return fail(fmt::format("invalid running version: {}", running_version));

  auto response =
      http_get(config_, config_.endpoint, "application/json",
               {"the update manifest", config_.manifest_size_limit, config_.manifest_time_limit});
  if (!response) return fail(response.error());
  // 204 means no update is offered, and the body is not read.
  if (response->status == 204) return std::optional<Update>();
  if (response->status < 200 || response->status > 299)
    return fail(
        fmt::format("Update server answered with status: {}", net::status_text(response->status)));

  // The readers are built once on first use and shared by later calls. The manifest record gives
  // the version and the optional notes and pub_date; the platform record gives the url and
  // signature.
  static const auto manifest_reader =
      json::RecordReader<Update>("update manifest", false)
          .text("version", &Update::version)
          .text("notes", &Update::notes, json::Presence::optional)
          .text("pub_date", &Update::pub_date, json::Presence::optional);
  static const auto platform_reader = json::RecordReader<Update>("update platform", false)
                                          .text("url", &Update::url)
                                          .text("signature", &Update::signature);
  auto doc = json::parse_strict(response->body);
  if (!doc) return fail("invalid update manifest: " + doc.error().full());
  auto update = manifest_reader.read_value(*doc);
  if (!update) return fail(update.error());
  auto version = parse_version(update->version);
  if (!version)
    return fail(fmt::format("invalid version in the update manifest: {}", update->version));
  // An equal or older version ends the check before the platforms are looked at, so a manifest
  // without this system's package fails only when it offers something newer. With running 1.2.0, a
  // manifest of 1.2.0 or 1.2.0-rc.1 gives nullopt.
  if (compare_versions(*version, *running) <= 0) return std::optional<Update>();

  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(platform_key()))
    return fail(fmt::format("the update manifest offers no package for {}", platform_key()));
  auto platform = platform_reader.read_value((*platforms)[platform_key()]);
  if (!platform) return fail(platform.error());
  update->url = std::move(platform->url);
  // The manifest carries the signature file as base64; Update::signature holds the decoded file
  // text that verify_signature reads.
  auto signature = decode_base64(platform->signature);
  if (!signature) return fail("update platform: field `signature` is not base64");
  update->signature = std::move(*signature);
  return std::optional<Update>(std::move(*update));
}

Result<std::string> Updater::download(const Update& update) const {
  // The package URL comes from the manifest, so its scheme is checked here as well.
  if (!scheme_allowed(update.url, config_.allow_plain_http))
    return fail(fmt::format("the update package must come from an https URL: {}", update.url));
  // Checked before the download, so a package that could not be installed is never fetched.
  if (auto obstacle = install_obstacle()) return fail(obstacle_text(*obstacle));
  auto response =
      http_get(config_, update.url, "application/octet-stream",
               {"the update package", config_.package_size_limit, config_.package_time_limit});
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299)
    return fail(
        fmt::format("Download request failed with status: {}", net::status_text(response->status)));
  if (auto ok = verify_signature(PublicKey{key_id_, key_}, update.signature, response->body); !ok)
    return fail(ok.error());
  return std::move(response->body);
}

Result<void> Updater::install(const Update& update, std::string_view package) const {
  // Only what verifies goes over the program.
  if (auto ok = verify_signature(PublicKey{key_id_, key_}, update.signature, package); !ok)
    return fail(ok.error());

  // Checked again here because install may be called without download, or after the executable's
  // writability changed.
  if (auto obstacle = install_obstacle()) return fail(obstacle_text(*obstacle));
  return platform::install_update(config_.executable, package);
}

std::optional<InstallObstacle> Updater::install_obstacle() const {
  return platform::install_obstacle(config_.executable, config_.package_records);
}

// The manifest's platforms key is whatever the platform layer reports for this build.
std::string_view platform_key() {
  return platform::package_platform();
}

}  // namespace talvenix::updater
