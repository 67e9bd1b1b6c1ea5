#include "update/updater.hpp"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/self_update.hpp"

namespace talvenix::updater {

namespace {

// --- HTTP ---------------------------------------------------------------------------------

struct Response {
  long status = 0;
  std::string reason;  // from the status line
  std::string body;
};

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* out) {
  auto& body = *static_cast<Body*>(out);
  if (size * count > body.limit - body.bytes.size()) {
    body.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body.bytes.append(data, size * count);
  return size * count;
}

// How much of what may come in one request, and for how long.
struct Bounds {
  const char* what;  // "the update manifest", "the update package"
  std::size_t size_limit;
  std::chrono::milliseconds time_limit;
};

std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

size_t collect_reason(char* data, size_t size, size_t count, void* out) {
  std::string_view line(data, size * count);
  // A status line: "HTTP/1.1 404 Not Found". Redirects bring several; the last one counts.
  if (line.starts_with("HTTP/")) {
    auto& reason = *static_cast<std::string*>(out);
    reason.clear();
    auto first = line.find(' ');
    auto second = first == line.npos ? line.npos : line.find(' ', first + 1);
    if (second != line.npos) {
      reason = line.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
        reason.pop_back();
    }
  }
  return size * count;
}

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

Result<Response> http_get(const Config& config, const std::string& url, const char* accept,
                          const Bounds& bounds) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) return fail("cannot create an HTTP request");
  Response response;
  Body body;
  body.limit = bounds.size_limit;
  char error_text[CURL_ERROR_SIZE] = {};
  const char* protocols = config.allow_plain_http ? "http,https" : "https";
  std::string accept_header = fmt::format("Accept: {}", accept);
  curl_slist* headers = curl_slist_append(nullptr, accept_header.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, config.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer (under 1 byte/s for a minute) is given up rather than hanging the check.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // A slow but steady trickle passes the speed limit: the whole request has a time limit too.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.time_limit.count()));
  // Refused at once when the server announces a larger body; counted as it comes otherwise.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.size_limit));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_reason);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.reason);

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_off_t elapsed_us = 0;
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &elapsed_us);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("{} is larger than {}", bounds.what, size_text(bounds.size_limit)));
  if (code == CURLE_OPERATION_TIMEDOUT &&
      elapsed_us >=
          std::chrono::duration_cast<std::chrono::microseconds>(bounds.time_limit).count())
    return fail(fmt::format("{} did not arrive within {} s", bounds.what,
                            std::chrono::duration<double>(bounds.time_limit).count()));
  if (code != CURLE_OK)
    return fail(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  response.body = std::move(body.bytes);
  return response;
}

std::string status_text(const Config& config, const Response& response) {
  std::string reason = config.reason_phrase
                           ? config.reason_phrase(static_cast<int>(response.status))
                           : response.reason;
  if (reason.empty()) return std::to_string(response.status);
  return fmt::format("{} {}", response.status, reason);
}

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
  if (!scheme_allowed(config.endpoint, config.allow_plain_http))
    return fail(fmt::format("the update endpoint must be an https URL: {}", config.endpoint));
  auto key = parse_public_key(config.pubkey);
  if (!key) return fail(key.error());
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
  if (response->status == 204) return std::optional<Update>();
  if (response->status < 200 || response->status > 299)
    return fail(
        fmt::format("Update server answered with status: {}", status_text(config_, *response)));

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
  if (compare_versions(*version, *running) <= 0) return std::optional<Update>();

  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(platform_key()))
    return fail(fmt::format("the update manifest offers no package for {}", platform_key()));
  auto platform = platform_reader.read_value((*platforms)[platform_key()]);
  if (!platform) return fail(platform.error());
  update->url = std::move(platform->url);
  auto signature = decode_base64(platform->signature);
  if (!signature) return fail("update platform: field `signature` is not base64");
  update->signature = std::move(*signature);
  return std::optional<Update>(std::move(*update));
}

Result<std::string> Updater::download(const Update& update) const {
  if (!scheme_allowed(update.url, config_.allow_plain_http))
    return fail(fmt::format("the update package must come from an https URL: {}", update.url));
  if (auto obstacle = install_obstacle()) return fail(obstacle_text(*obstacle));
  auto response =
      http_get(config_, update.url, "application/octet-stream",
               {"the update package", config_.package_size_limit, config_.package_time_limit});
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299)
    return fail(
        fmt::format("Download request failed with status: {}", status_text(config_, *response)));
  if (auto ok = verify_signature(PublicKey{key_id_, key_}, update.signature, response->body); !ok)
    return fail(ok.error());
  return std::move(response->body);
}

Result<void> Updater::install(const Update& update, std::string_view package) const {
  // Only what verifies goes over the program.
  if (auto ok = verify_signature(PublicKey{key_id_, key_}, update.signature, package); !ok)
    return fail(ok.error());

  if (auto obstacle = install_obstacle()) return fail(obstacle_text(*obstacle));
  return platform::replace_file(config_.executable, package);
}

std::optional<InstallObstacle> Updater::install_obstacle() const {
  const auto& target = config_.executable;
  if (auto package = owning_package(config_.package_lists, target))
    return InstallObstacle{InstallObstacle::Kind::package_managed, target, std::move(*package)};
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (auto why = platform::folder_write_obstacle(folder))
    return InstallObstacle{InstallObstacle::Kind::folder_not_writable, folder, std::move(*why)};
  return std::nullopt;
}

// --- the package manager ------------------------------------------------------------------

namespace {

// Whether a list file (one absolute path a line) holds one of the names as a whole line.
bool list_names(const std::filesystem::path& list, const std::vector<std::string>& names) {
  auto read = files::read_file(list);
  if (!read) return false;
  const std::string& text = *read;
  for (const auto& name : names) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n'))
        return true;
    }
  }
  return false;
}

std::string package_of(const std::filesystem::path& list) {
  std::string name = list.stem().string();  // "talvenix:amd64.list" -> "talvenix:amd64"
  return name.substr(0, name.find(':'));
}

}  // namespace

std::optional<std::string> owning_package(const std::filesystem::path& lists,
                                          const std::filesystem::path& file) {
  std::vector<std::string> names{file.lexically_normal().string()};
  std::error_code ec;
  auto real = std::filesystem::canonical(file, ec);
  if (!ec && real.string() != names[0]) names.push_back(real.string());
  for (std::size_t i = 0, n = names.size(); i < n; ++i)
    if (names[i].starts_with("/usr/")) names.push_back(names[i].substr(4));

  // The program's own package first: it is almost always the one.
  std::vector<std::filesystem::path> all;
  for (auto it = std::filesystem::directory_iterator(lists, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    if (package_of(it->path()) == "talvenix") {
      if (list_names(it->path(), names)) return package_of(it->path());
    } else {
      all.push_back(it->path());
    }
  }
  for (const auto& list : all)
    if (list_names(list, names)) return package_of(list);
  return std::nullopt;
}

std::string_view platform_key() {
  return platform::package_platform();
}

}  // namespace talvenix::updater
