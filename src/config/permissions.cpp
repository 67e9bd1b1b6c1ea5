/*
 * Builds the permission catalogue: one manifest per feature, each with an allow- and a deny-
 * permission per command and a default set of allow- identifiers. It then resolves the one grant
 * (the default sets) into a flat list of permitted commands, each bound to the window "main" and
 * to local pages. is_permitted and url_in_opener_scope only scan the flat lists that
 * build_permission_tables fills, so they must be given its result.
 */
#include <algorithm>

#include "config/app_context.hpp"

namespace talvenix::config {

namespace {

// Permission identifiers use hyphens where command names use underscores: "download_and_install"
// becomes "download-and-install".
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// A feature's manifest: allow-/deny- per command and a default set of the given commands.
Manifest manifest(std::string feature, std::vector<std::string> commands,
                  const std::vector<std::string>& defaults) {
  // For manifest("process", {"exit", "restart"}, ...) this gives process:allow-exit,
  // process:deny-exit, process:allow-restart and process:deny-restart, and a default set naming
  // only the allow- ones. A default with no matching command resolves to nothing later, because
  // find_permission finds no identifier for it.
  Manifest m;
  m.feature = feature;
  m.commands = std::move(commands);
  for (const auto& c : m.commands) {
    m.permissions.push_back({feature + ":allow-" + kebab(c), {c}, {}, {}});
    m.permissions.push_back({feature + ":deny-" + kebab(c), {}, {c}, {}});
  }
  for (const auto& c : defaults)
    m.default_set.push_back(feature + ":allow-" + kebab(c));
  return m;
}

// '*' matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Trailing stars match the empty rest, so "mailto:*" also matches "mailto:" alone.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

const Manifest* find_manifest(const PermissionTables& tables, std::string_view feature) {
  for (const auto& m : tables.manifests)
    if (m.feature == feature) return &m;
  return nullptr;
}

const Permission* find_permission(const PermissionTables& tables, std::string_view identifier) {
  // The feature is the part before the first ':'. The permission itself is then found by its full
  // identifier.
  const auto colon = identifier.find(':');
  const Manifest* m = find_manifest(tables, identifier.substr(0, colon));
  if (!m) return nullptr;
  for (const auto& p : m->permissions)
    if (p.identifier == identifier) return &p;
  return nullptr;
}

// Expands a set ("core:default", "opener:default") or a single permission into permissions.
void resolve(const PermissionTables& tables, std::string_view identifier,
             std::vector<const Permission*>& out) {
  const auto colon = identifier.find(':');
  // A "feature:default" set expands through its members, recursively: "core:default" gives
  // "app:default" and "event:default", which expand again. An unknown feature or permission adds
  // nothing.
  if (colon != std::string_view::npos && identifier.substr(colon + 1) == "default") {
    if (const Manifest* m = find_manifest(tables, identifier.substr(0, colon)))
      for (const auto& member : m->default_set)
        resolve(tables, member, out);
    return;
  }
  if (const Permission* p = find_permission(tables, identifier)) out.push_back(p);
}

}  // namespace

PermissionTables build_permission_tables() {
  PermissionTables t;

  // The core bundle has no permissions of its own: its default set is its features' defaults.
  Manifest core;
  core.feature = "core";
  // Core has no commands, so the loop that builds the permitted list adds nothing for it.
  core.default_set = {"app:default", "event:default"};
  t.manifests.push_back(std::move(core));

  t.manifests.push_back(
      manifest("app", {"version", "name", "identifier"}, {"version", "name", "identifier"}));
  t.manifests.push_back(
      manifest("event", {"listen", "unlisten", "emit"}, {"listen", "unlisten", "emit"}));

  // The opener opens URLs within its scope and shows items in their folder; opening a local
  // path is in the catalogue but not granted.
  Manifest opener = manifest("opener", {"open_url", "reveal_item_in_dir", "open_path"},
                             {"open_url", "reveal_item_in_dir"});
  t.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  // This permission allows and denies no command; it only carries the URL scope.
  // url_in_opener_scope reads t.opener_url_scope directly, not this entry.
  opener.permissions.push_back({"opener:allow-default-urls", {}, {}, t.opener_url_scope});
  opener.default_set.push_back("opener:allow-default-urls");
  t.manifests.push_back(std::move(opener));

  t.manifests.push_back(manifest("process", {"exit", "restart"}, {"exit", "restart"}));
  t.manifests.push_back(manifest("updater",
                                 {"check", "download", "install", "download_and_install"},
                                 {"check", "download", "install", "download_and_install"}));

  // The one grant: every default set, for the window "main", local pages only.
  t.grant_window = "main";
  t.granted_sets = {"core:default", "opener:default", "process:default", "updater:default"};

  std::vector<const Permission*> granted;
  for (const auto& set : t.granted_sets)
    resolve(t, set, granted);
  // A command is permitted only when some granted permission of the same feature allows it and
  // none denies it: deny wins. With the sets above this yields 14 entries; opener's open_path is
  // not among them.
  for (const Manifest& m : t.manifests) {
    for (const auto& command : m.commands) {
      bool allowed = false, denied = false;
      for (const Permission* p : granted) {
        // The prefix check keeps one feature's permissions from affecting another feature's
        // commands.
        if (!p->identifier.starts_with(m.feature + ":")) continue;
        if (std::find(p->allow.begin(), p->allow.end(), command) != p->allow.end()) allowed = true;
        if (std::find(p->deny.begin(), p->deny.end(), command) != p->deny.end()) denied = true;
      }
      if (allowed && !denied) t.permitted.push_back({m.feature, command, t.grant_window, true});
    }
  }
  return t;
}

bool is_permitted(const PermissionTables& tables, std::string_view window_label, bool local,
                  std::string_view feature, std::string_view command) {
  for (const auto& p : tables.permitted) {
    if (p.feature != feature || p.command != command) continue;
    // The window pattern has no '*', so only the label "main" matches.
    if (!glob_match(p.window, window_label)) continue;
    // Every entry is local-only, so calls from other pages are refused.
    if (p.local_only && !local) continue;
    return true;
  }
  return false;
}

bool url_in_opener_scope(const PermissionTables& tables, std::string_view url) {
  for (const auto& pattern : tables.opener_url_scope)
    if (glob_match(pattern, url)) return true;
  return false;
}

std::string refusal_text(std::string_view feature, std::string_view command) {
  // For example: "opener.open_path not allowed on this window".
  return std::string(feature) + "." + std::string(command) + " not allowed on this window";
}

}  // namespace talvenix::config
