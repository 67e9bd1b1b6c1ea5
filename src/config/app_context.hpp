// The shell configuration: everything the window layer needs to open the one window, compiled
// into the program. build_app_context() assembles it once, on the configuration thread.
//
//   identity     name, version, identifier, package information
//   window       the one window "main" and its geometry
//   policy       the page's Content-Security-Policy
//   page files   the five files of ui/, Brotli-compressed at build time
//   icon         the window icon (PNG bytes, or none)
//   scripts      the feature scripts injected into the page at document start
//   features     the feature configuration (the updater's section)
//   permissions  which built-in commands the page may call, and the opener's URL scope
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "update/version.hpp"

namespace talvenix::config {

// The build's version, parsed by the updater's one parser.
using SemanticVersion = updater::Version;

struct Identity {
  std::string product_name;  // "Talvenix"
  std::string version;       // the one version of the build
  std::string identifier;    // "org.brevinostal.talvenix"
};

struct PackageInfo {
  std::string name;  // "Talvenix"
  SemanticVersion version;
  std::string short_name;  // "talvenix"
};

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // a page file of the app's own origin: "index.html"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;  // no maximum; the system places the window
  bool focus = true, resizable = true, decorations = true;
};

struct SecurityPolicy {
  // The three directives, "; "-separated, without any recorded script digest. connect-src is
  // 'none': commands and events go over the script message handler, not over a connection.
  std::string content_security_policy;
};

// One embedded page file: absolute path ("/app.js"), its Brotli-compressed bytes, its media type
// and, for a page, the CSP source expressions ("'sha256-...'") of its inline scripts.
struct PageFile {
  std::string path;
  std::span<const unsigned char> brotli;
  std::string media_type;
  std::vector<std::string> script_digests;
};
using PageFiles = std::vector<PageFile>;

// The page files compiled into the program.
PageFiles embedded_page_files();
// The file at an absolute path, exactly; nullptr when it is not one of them.
const PageFile* find_page_file(const PageFiles& files, std::string_view path);
// The file's content, decompressed.
Result<std::string> decompress(const PageFile& file);
// The Content-Security-Policy a page is served with: the policy, with the page's recorded script
// digests merged into default-src (which stands in for script-src).
std::string content_security_policy_for(const SecurityPolicy& policy, const PageFile& page);

// The 32x32 and 128x128 application icons as PNG bytes (empty when the build has none).
std::span<const unsigned char> embedded_icon_png(int size);

// ---- permissions -------------------------------------------------------------------------

struct Permission {
  std::string identifier;              // "app:allow-version"
  std::vector<std::string> allow;      // commands it allows
  std::vector<std::string> deny;       // commands it denies
  std::vector<std::string> url_scope;  // URL patterns (the opener's scope permission)
};

struct Manifest {
  std::string feature;                   // "app", "event", "opener", ...
  std::vector<std::string> commands;     // the feature's built-in commands
  std::vector<Permission> permissions;   // allow-/deny- per command (+ extras)
  std::vector<std::string> default_set;  // identifiers of the "default" permission set
};

// One permitted command, bound to a window pattern, for local pages only.
struct PermittedCommand {
  std::string feature;
  std::string command;
  std::string window;  // "main"
  bool local_only = true;
};

struct PermissionTables {
  std::vector<Manifest> manifests;            // core bundle first, then the features
  std::vector<std::string> granted_sets;      // the one grant: the default sets
  std::string grant_window;                   // "main"
  std::vector<PermittedCommand> permitted;    // what the grant resolves to
  std::vector<std::string> opener_url_scope;  // "mailto:*", "tel:*", "http://*", "https://*"
};

PermissionTables build_permission_tables();

// Whether a page of `window_label` may call `feature`'s `command`. `local` says whether the call
// comes from the app's own pages.
bool is_permitted(const PermissionTables& tables, std::string_view window_label, bool local,
                  std::string_view feature, std::string_view command);
// Whether the opener may open `url`: it matches one of the scope's patterns.
bool url_in_opener_scope(const PermissionTables& tables, std::string_view url);
// The shell's own refusal text for a command that is not permitted.
std::string refusal_text(std::string_view feature, std::string_view command);

// ---- the updater section -----------------------------------------------------------------

// Where the updater looks and which key it trusts: the backend base URL followed by
// "/update/latest.json", and the build's public key. Computed here only; the section below and
// the App's options both take them from here.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign public-key file
};
UpdaterSettings updater_settings();

// {"updater":{"endpoints":[<updater_settings().endpoint>],"pubkey":<updater_settings().pubkey>,
//   "windows":{"installMode":"passive"}}}, members in this order and no other.
json::Value build_feature_configuration();

// ---- the whole configuration -------------------------------------------------------------

// The feature scripts injected at document start, in order: the core API, the opener's, the
// process feature's and the updater's.
struct InjectedScript {
  std::string feature;  // "core", "opener", "process", "updater"
  std::string source;
};
// The text of a feature's script, compiled in from ui/bridge/; empty when the build has none.
std::string_view embedded_feature_script(std::string_view feature);

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  SecurityPolicy policy;
  json::Value features;
  PageFiles page_files;
  std::span<const unsigned char> default_window_icon_png;  // the window's icon; empty: none
  PackageInfo package;
  PermissionTables permissions;
  std::vector<InjectedScript> scripts;
};

// The package information of the identity. Fails when its version is not a semantic version:
// the configuration cannot be built ("the version of the build is not a semantic version: …").
Result<PackageInfo> build_package_info(const Identity& identity);

// Builds the configuration, taking over the page files. Fails only as build_package_info does
// (never for the build's own version when it is a semantic version).
Result<AppContext> build_app_context(PageFiles page_files);

}  // namespace talvenix::config
