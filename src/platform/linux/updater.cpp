/*
 * Checks for, downloads, verifies and installs new builds of the running Linux program.
 * Updater::check fetches a JSON manifest through http_get, compares its semantic version with the
 * running one and takes this architecture's package entry. download fetches that package under its
 * own size and time bounds and verifies its minisign signature with the key parsed in create.
 * install verifies again and replaces the executable through a temporary file and a rename. Before
 * downloading and installing, install_obstacle refuses an executable that a package manager's list
 * file names or whose folder cannot be written.
 */
#include "platform/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/json.hpp"

namespace talvenix::updater {

namespace {

#if defined(__x86_64__)
// The key looked up in the manifest's "platforms" object; any other architecture uses
// "linux-unknown", which a manifest would have to name literally.
constexpr const char* kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr const char* kPlatform = "linux-aarch64";
#else
constexpr const char* kPlatform = "linux-unknown";
#endif

// Formats an errno value as strerror's text followed by the number, e.g. os_error(ENOENT) ends in
// "(os error 2)".
std::string os_error(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

// --- HTTP ---------------------------------------------------------------------------------

struct Response {
  // Stays 0 unless curl_easy_perform succeeded; a non-2xx answer is still a successful transfer,
  // so callers check it themselves.
  long status = 0;
  std::string reason;  // from the status line
  std::string body;
};

// too_large tells http_get that the write callback, not the network, stopped the transfer.
struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
};

// curl write callback: a chunk that would take bytes past limit is refused with
// CURL_WRITEFUNC_ERROR, which aborts the transfer. Because bytes never exceed limit, the
// subtraction cannot wrap. With limit 100 and 90 bytes held, a 20-byte chunk is refused and a
// 10-byte one is kept.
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
  // Covers the whole request, redirects included.
  std::chrono::milliseconds time_limit;
};

// Picks the largest unit that divides the size exactly: 1048576 gives "1 MiB", 3072 gives "3 KiB",
// 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// curl header callback, called once per header line; only status lines change the reason.
// "HTTP/1.1 404 Not Found\r\n" leaves "Not Found", while "HTTP/2 200" has no second space, so the
// reason stays empty and status_text prints only the number.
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

// One blocking GET on a fresh easy handle, following at most 10 redirects, each limited to the
// same allowed protocols. Transport failures become errors, and hitting the size or overall time
// limit gives a message naming bounds.what. HTTP error statuses are returned as responses, not
// errors.
Result<Response> http_get(const Config& config, const std::string& url, const char* accept,
                          const Bounds& bounds) {
  static std::once_flag once;
  // curl_global_init must run once before easy handles are used; call_once makes concurrent first
  // calls wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) return fail("cannot create an HTTP request");
  Response response;
  Body body;
  body.limit = bounds.size_limit;
  // curl fills this during perform, so it must outlive curl_easy_perform; when it stays empty the
  // message falls back to curl_easy_strerror.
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
  // Keeps curl from using signals for its timeouts, which a multi-threaded program needs.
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
  // Read even after a failure, so the timeout check below can tell which limit fired.
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &elapsed_us);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Both mean the size cap: the callback's refusal ends the transfer with a write error, and an
  // announced length over MAXFILESIZE gives CURLE_FILESIZE_EXCEEDED.
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("{} is larger than {}", bounds.what, size_text(bounds.size_limit)));
  // CURLE_OPERATION_TIMEDOUT also comes from the connect timeout and the low-speed limit, so only
  // an elapsed time at or past time_limit is blamed on it. With a 120 s limit, a server silent for
  // a minute stops after about 60 s and falls to the generic message below.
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

// A reason_phrase callback in the config overrides the server's phrase; with neither, only the
// number is shown, e.g. "503" instead of "503 Service Unavailable".
std::string status_text(const Config& config, const Response& response) {
  std::string reason = config.reason_phrase
                           ? config.reason_phrase(static_cast<int>(response.status))
                           : response.reason;
  if (reason.empty()) return std::to_string(response.status);
  return fmt::format("{} {}", response.status, reason);
}

// --- base64 and minisign ------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
  // Decodes standard base64, skipping spaces, tabs and line breaks, and fails unless the whole
  // input was consumed. The buffer holds 3 bytes per 4 characters plus 3 spare: 8 characters get 9
  // bytes, and skipped whitespace only lengthens the input.
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// Drops one trailing '\r' per line; a final newline adds no empty line, but blank lines inside are
// kept: "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string obstacle_text(const InstallObstacle& obstacle) {
  if (obstacle.kind == InstallObstacle::Kind::package_managed)
    return fmt::format("{} belongs to the package {}: it is updated by the package manager",
                       obstacle.path.string(), obstacle.detail);
  return fmt::format("cannot write the update beside the program: {} is not writable: {}",
                     obstacle.path.string(), obstacle.detail);
}

// minisign line prefixes; the second one includes its space, so the text the global signature
// covers starts after it.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// --- versions -----------------------------------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
  // Only decimal digits that fit in 64 bits, without a leading zero: "0" passes, "01" fails.
  auto numeric = [](std::string_view part) -> std::optional<std::uint64_t> {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  // Letters, digits and hyphens, never empty, so "1.0.0-" and "1.0.0-a..b" are rejected.
  auto identifier_ok = [](std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
  };

  // Build metadata after the first '+' is validated, then dropped; it never takes part in
  // comparison. When dot is npos, dot - start is huge and substr takes the rest.
  if (auto plus = text.find('+'); plus != text.npos) {
    auto build = text.substr(plus + 1);
    text = text.substr(0, plus);
    std::size_t start = 0;
    while (true) {
      auto dot = build.find('.', start);
      if (!identifier_ok(build.substr(start, dot - start))) return std::nullopt;
      if (dot == build.npos) break;
      start = dot + 1;
    }
  }
  Version v;
  std::string_view core = text;
  // Splits at the first '-' of what remains; hyphens inside identifiers stay, so "1.0.0-rc-1" has
  // the single identifier "rc-1". Leading zeros are refused in numeric identifiers because
  // compare_versions relies on it.
  if (auto dash = text.find('-'); dash != text.npos) {
    core = text.substr(0, dash);
    auto pre = text.substr(dash + 1);
    std::size_t start = 0;
    while (true) {
      auto dot = pre.find('.', start);
      auto id = pre.substr(start, dot == pre.npos ? pre.npos : dot - start);
      if (!identifier_ok(id)) return std::nullopt;
      bool digits = id.find_first_not_of("0123456789") == id.npos;
      if (digits && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre_release.emplace_back(id);
      if (dot == pre.npos) break;
      start = dot + 1;
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == core.npos)) return std::nullopt;
    auto n = numeric(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

// Returns -1, 0 or 1, comparing numbers first, then pre-release identifiers in turn. Example
// order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0-beta.2 < 1.0.0-beta.11 < 1.0.0.
int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() && b.pre_release.empty()) return 0;
  if (a.pre_release.empty()) return 1;
  if (b.pre_release.empty()) return -1;
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool xn = x.find_first_not_of("0123456789") == x.npos;
    bool yn = y.find_first_not_of("0123456789") == y.npos;
    if (xn && yn) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = cmp(x, y)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher.
  return cmp(a.pre_release.size(), b.pre_release.size());
}

// --- minisign -----------------------------------------------------------------------------

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  // Bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
  std::string out;
  // Stored little-endian; printed as the number.
  for (int i = 7; i >= 0; --i)
    out += fmt::format("{:02X}", key_id[static_cast<std::size_t>(i)]);
  return out;
}

// The config holds base64 of a whole minisign public-key file: the outer decode gives its text,
// and the first line that is neither blank nor the comment is decoded again. That line must give
// 42 bytes: "Ed", an 8-byte key id and a 32-byte Ed25519 key.
Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("invalid updater public key: not base64");
  std::optional<std::string> key_line;
  for (auto line : lines_of(*file)) {
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    key_line = base64_decode(line);
    break;
  }
  if (!key_line || key_line->size() != 42 || key_line->substr(0, 2) != "Ed")
    return fail("invalid updater public key: not a minisign Ed25519 public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), key_line->data() + 2, 8);
  std::memcpy(key.key.data(), key_line->data() + 10, 32);
  return key;
}

Result<void> verify_signature(const PublicKey& key, std::string_view signature_file,
                              std::string_view data) {
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("invalid signature: not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("invalid signature: malformed signature lines");
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return fail("invalid signature: unsupported signature algorithm");
  std::array<unsigned char, 8> sig_key_id;
  std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
  if (sig_key_id != key.key_id)
    return fail(fmt::format("the package was signed with another key (key id {}, expected {})",
                            key_id_text(sig_key_id), key_id_text(key.key_id)));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified;
  // "ED" signs the 64-byte unkeyed BLAKE2b hash of the data rather than the data itself.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), key.key.data());
  }
  if (verified != 0) return fail("signature verification failed");

  // The global signature covers the signature and the trusted comment.
  std::string signed_comment(sig->data() + 10, 64);
  // The comment text after the prefix is appended directly to the 64 signature bytes, so changing
  // one character of it fails the global check.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("trusted comment signature verification failed");
  return {};
}

// --- the updater --------------------------------------------------------------------------

Result<Updater> Updater::create(Config config) {
  // Only the endpoint is checked here; package URLs come from the manifest and are checked in
  // download.
  if (!scheme_allowed(config.endpoint, config.allow_plain_http))
    return fail(fmt::format("the update endpoint must be an https URL: {}", config.endpoint));
  auto key = parse_public_key(config.pubkey);
  if (!key) return fail(key.error());
  // Falls back to /proc/self/exe; without a target path install could not work, so no Updater is
  // made.
  if (config.executable.empty()) config.executable = current_executable();
  if (config.executable.empty()) return fail("cannot find the program's own executable");
  return Updater(std::move(config), key->key_id, key->key);
}

// An empty optional means no update: either a 204 answer or an offered version not strictly newer
// than the running one. Any other problem with the answer is an error.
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

  // Static, so both readers are built once and shared by every call.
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
  // Checked before the platforms entry, so an old or equal version needs no entry for this
  // architecture.
  if (compare_versions(*version, *running) <= 0) return std::optional<Update>();

  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(kPlatform))
    return fail(fmt::format("the update manifest offers no package for {}", kPlatform));
  auto platform = platform_reader.read_value((*platforms)[kPlatform]);
  if (!platform) return fail(platform.error());
  update->url = std::move(platform->url);
  // The field is base64 of the whole signature file; afterwards update.signature holds that file's
  // text, which verify_signature reads line by line.
  auto signature = base64_decode(platform->signature);
  if (!signature) return fail("update platform: field `signature` is not base64");
  update->signature = std::move(*signature);
  return std::optional<Update>(std::move(*update));
}

// The obstacle check comes before the transfer, so an install that cannot happen costs no
// download. Returns the package only after its signature verifies.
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

// Verifies again because package may come from anywhere, not only from download.
Result<void> Updater::install(const Update& update, std::string_view package) const {
  // Only what verifies goes over the program.
  if (auto ok = verify_signature(PublicKey{key_id_, key_}, update.signature, package); !ok)
    return fail(ok.error());

  if (auto obstacle = install_obstacle()) return fail(obstacle_text(*obstacle));
  const auto& target = config_.executable;
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Keeps the current file's permission bits, set-id bits included, or 0755 when there is none;
  // mkstemp creates with 0600, hence the fchmod below.
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // Same folder, so the rename stays on one file system and swaps the target in one step;
  // /opt/app/talvenix gives /opt/app/.talvenix.update-XXXXXX, and mkstemp replaces the Xs.
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return fail(
        fmt::format("cannot write the update beside {}: {}", target.string(), os_error(errno)));
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write the update beside {}: {}", target.string(), os_error(e)));
  };
  // write may store fewer bytes than asked or be interrupted; the loop continues from done and
  // retries on EINTR.
  for (std::size_t done = 0; done < package.size();) {
    ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so after a crash the target is either the old file or the complete
  // new one.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write the update beside {}: {}", target.string(), os_error(e)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot replace {}: {}", target.string(), os_error(e)));
  }
  // Syncs the folder so the rename itself reaches the disk; a failure here is ignored since the
  // file is already in place.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A package list naming the executable takes precedence over folder permissions. Write and search
// permission on the folder are what creating the temporary file and renaming it need.
std::optional<InstallObstacle> Updater::install_obstacle() const {
  const auto& target = config_.executable;
  if (auto package = owning_package(config_.package_lists, target))
    return InstallObstacle{InstallObstacle::Kind::package_managed, target, std::move(*package)};
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The effective ids decide, as they do for the file the install makes; a read-only file
  // system fails here too.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return InstallObstacle{InstallObstacle::Kind::folder_not_writable, folder, os_error(errno)};
  return std::nullopt;
}

// --- the package manager ------------------------------------------------------------------

namespace {

// Whether a list file (one absolute path a line) holds one of the names as a whole line.
bool list_names(const std::filesystem::path& list, const std::vector<std::string>& names) {
  // An unopenable list counts as not naming the file; a read error keeps what was read so far.
  int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (const auto& name : names) {
    // A match counts only as a whole line: "/usr/bin/talvenix" matches neither
    // "/usr/bin/talvenix-helper" nor "/opt/usr/bin/talvenix". Searching on from at + 1 finds later
    // occurrences.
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
  // Candidates: the normalised path, its canonical form when different, and each of these under
  // /usr/ without that prefix, so a list holding "/bin/x" matches "/usr/bin/x". n is fixed first,
  // so added names are not scanned again.
  std::vector<std::string> names{file.lexically_normal().string()};
  std::error_code ec;
  auto real = std::filesystem::canonical(file, ec);
  if (!ec && real.string() != names[0]) names.push_back(real.string());
  for (std::size_t i = 0, n = names.size(); i < n; ++i)
    if (names[i].starts_with("/usr/")) names.push_back(names[i].substr(4));

  // The program's own package first: it is almost always the one.
  std::vector<std::filesystem::path> all;
  // An unreadable lists folder or an iteration error ends the loop, so files not yet matched count
  // as unmanaged.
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

// --- the running program ------------------------------------------------------------------

std::string_view platform_key() {
  return kPlatform;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path tells callers the executable is unknown.
  if (ec) return {};
  // After an install has renamed a new file over it, the link names the old, deleted file.
  std::string text = path.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

// execv returns only on failure, so reaching the return means the restart failed and errno says
// why. With no args, argv[0] is the executable's path; the strings are copied because execv takes
// non-const pointers.
Error restart_executable(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copies = args;
  if (copies.empty()) copies.push_back(executable.string());
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return Error(fmt::format("cannot start {}: {}", executable.string(), os_error(errno)));
}

}  // namespace talvenix::updater
