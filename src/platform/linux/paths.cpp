// XDG base and user directories, read from the environment and user-dirs.dirs on every call.
#include "platform/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace talvenix::platform {

namespace {

// An unset, empty or relative value gives nullopt, so callers fall back to their default.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path p(value);
  // The XDG rules ignore relative values.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  if (auto home = profile_dir()) return *home / ".config";
  return std::nullopt;
}

// One value of user-dirs.dirs: "$HOME/Documents" or "/abs/path", shell-quoted.
std::optional<std::filesystem::path> user_dir_value(std::string_view raw) {
  // Trailing \r is stripped too, for files with CRLF line ends.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
    raw.remove_suffix(1);
  // The value must be wholly in double quotes; anything else is rejected.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  raw = raw.substr(1, raw.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash makes the next character literal; a lone trailing backslash is kept as is.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value.push_back(raw[i]);
  }
  // With HOME=/home/u, "$HOME/Documents" gives /home/u/Documents and "$HOME" alone gives /home/u;
  // "$HOMEX" is rejected because its rest does not start with '/'.
  if (value.starts_with("$HOME")) {
    std::string rest = value.substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    auto home = profile_dir();
    if (!home) return std::nullopt;
    std::string joined = home->string() + rest;
    return std::filesystem::path(joined).lexically_normal();
  }
  // Any other form, such as another variable, must already be an absolute path.
  if (value.empty() || value.front() != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
  return absolute_env("HOME");
}

std::optional<std::filesystem::path> documents_dir() {
  auto config = config_home();
  if (!config) return std::nullopt;
  // A missing file gives nullopt; there is no fallback to a guessed folder.
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    // Only leading blanks are skipped; commented lines and other keys do not match the prefix.
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
      view.remove_prefix(1);
    constexpr std::string_view kDocumentsKey = "XDG_DOCUMENTS_DIR=";
    if (!view.starts_with(kDocumentsKey)) continue;
    // The last assignment wins, as when the shell sources the file.
    found = user_dir_value(view.substr(kDocumentsKey.size()));
  }
  return found;
}

std::optional<std::filesystem::path> config_dir() {
  return config_home();
}

// XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_data_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  if (auto home = profile_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace talvenix::platform
