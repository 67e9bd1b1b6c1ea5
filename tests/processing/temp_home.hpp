// A private home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and a Documents folder in a
// fresh temporary directory, so the data root and settings never touch the real ones.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/meta.hpp"

namespace talvenix::processing::test {

// Sets process-wide environment variables and does not restore them; the next TempHome overwrites
// them.
class TempHome {
 public:
  TempHome() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvenix-proc-XXXXXX").string();
    // Aborts rather than run tests against an unknown home.
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // Puts the XDG documents folder inside root_, so data_root() lands under root_/Documents.
    std::ofstream(root_ / "config" / "user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"" << (root_ / "Documents").string() << "\"\n";
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  // Non-copyable: a copy's destructor would remove the same tree.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_root() const { return root_ / "Documents" / "Talvenix"; }
  std::filesystem::path meeting(const std::string& id) const { return data_root() / id; }

  // settings.json with a token in clear text (read back as the token itself).
  void write_settings(const std::string& token, const std::string& glossary) const {
    auto dir = root_ / "config" / "org.brevinostal.talvenix";
    std::filesystem::create_directories(dir);
    // ordered_json writes token, email and glossary in insertion order.
    nlohmann::ordered_json j;
    j["token"] = token;
    j["email"] = "";
    j["glossary"] = glossary;
    std::ofstream(dir / "settings.json") << j.dump();
  }

 private:
  std::filesystem::path root_;
};

// Sets only these four fields; all others keep Meta's defaults.
inline store::Meta meta(std::string id, std::string title, std::string started,
                        std::string status = "done") {
  store::Meta m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.started = std::move(started);
  m.status = std::move(status);
  return m;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode writes line feeds unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace talvenix::processing::test
