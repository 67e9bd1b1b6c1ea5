// Fresh temporary folders for tests, and a private home inside one: the program's data root,
// settings and log never touch the real ones.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/env_guard.hpp"

namespace talvenix::test {

// A fresh folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "talvenix-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A private home in a fresh folder: root/home (HOME, whose Documents folder user-dirs.dirs
// names), root/config (XDG_CONFIG_HOME), root/data (XDG_DATA_HOME), root/cache and root/runtime
// (0700) for child processes. Unless told otherwise it also points this process's HOME and XDG
// folders there, and puts the old values back when it goes.
class TempHome {
 public:
  enum class Use { this_process, children_only };

  explicit TempHome(Use use = Use::this_process, std::string_view prefix = "talvenix-home")
      : dir_(prefix) {
    // root/data is left for the program to make (the log's tests see it appear).
    for (const auto& d : {home(), config(), runtime()})
      std::filesystem::create_directories(d);
    ::chmod(runtime().c_str(), 0700);
    std::ofstream(config() / "user-dirs.dirs")
        << "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
           "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    if (use == Use::this_process) {
      env_.set("HOME", home().string());
      env_.set("XDG_CONFIG_HOME", config().string());
      env_.set("XDG_DATA_HOME", data().string());
    }
  }

  const TempDir& folder() const { return dir_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return root() / name; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path documents() const { return home() / "Documents"; }
  std::filesystem::path config() const { return root() / "config"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path runtime() const { return root() / "runtime"; }
  // Where the program keeps its meetings, settings and log in this home.
  std::filesystem::path data_root() const { return documents() / "Talvenix"; }
  std::filesystem::path settings_folder() const { return config() / "org.brevinostal.talvenix"; }
  std::filesystem::path log_file() const { return data() / "Talvenix" / "Talvenix.log"; }
  std::filesystem::path meeting(const std::string& id) const { return data_root() / id; }

  // settings.json with a token in clear text (read back as the token itself).
  void write_settings(const std::string& token, const std::string& glossary) const {
    nlohmann::ordered_json j;
    j["token"] = token;
    j["email"] = "";
    j["glossary"] = glossary;
    std::filesystem::create_directories(settings_folder());
    std::ofstream(settings_folder() / "settings.json") << j.dump();
  }

  // The variables that point a child process at this home.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", config().string()},
            {"XDG_DATA_HOME", data().string()},
            {"XDG_CACHE_HOME", (root() / "cache").string()},
            {"XDG_RUNTIME_DIR", runtime().string()}};
  }
  // This process's environment, put back when the home goes.
  EnvGuard& env() { return env_; }

 private:
  TempDir dir_;
  EnvGuard env_;  // declared after dir_: the environment is put back before the folder goes
};

// The whole of a file, or "" where it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file whole, making its folder first.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace talvenix::test
