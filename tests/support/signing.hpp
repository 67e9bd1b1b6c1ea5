// Update packages signed in the test: a fresh minisign key pair in a private folder, made and used
// with the minisign tool itself.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_home.hpp"

namespace talvenix::test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

class SigningKey {
 public:
  explicit SigningKey(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    run("minisign -G -f -W -p '" + pub().string() + "' -s '" + sec().string() + "'");
  }
  // What the updater is configured with: base64 of the public-key file.
  std::string pubkey() const { return base64(slurp(pub())); }
  // The signature file's text for `data`; legacy = the non-prehashed "Ed" form.
  std::string sign(std::string_view data, bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:talvenix") const {
    auto file = folder_ / "payload";
    spit(file, data);
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + sec().string() + "' -m '" +
        file.string() + "' -x '" + file.string() + ".minisig' -t '" + trusted + "'");
    return slurp(file.string() + ".minisig");
  }

 private:
  std::filesystem::path pub() const { return folder_ / "key.pub"; }
  std::filesystem::path sec() const { return folder_ / "key.sec"; }
  std::filesystem::path folder_;
};

}  // namespace talvenix::test

#include <nlohmann/json.hpp>

#include "support/test_backend.hpp"
#include "update/updater.hpp"

namespace talvenix::test {

// An update manifest offering `version` for this system.
inline std::string manifest(const std::string& version, const std::string& url,
                            const std::string& signature_file) {
  nlohmann::json doc = {{"version", version},
                        {"notes", "시험 판"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms",
                         {{std::string(updater::platform_key()),
                           {{"url", url}, {"signature", base64(signature_file)}}}}}};
  return doc.dump();
}

// Serves a manifest offering `version` and, at the URL it names, the package itself.
inline void offer_update(test::TestBackend& backend, const std::string& version,
                         const std::string& package, const std::string& signature_file) {
  backend.script(
      "/update/latest.json",
      {test::Reply(200, manifest(version, backend.base_url() + "/pkg/talvenix", signature_file))});
  backend.script("/pkg/talvenix", {test::Reply(200, package, "application/octet-stream")});
}

}  // namespace talvenix::test
