#include "support/test_certificates.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvenix::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (fs::temp_directory_path() / "talvenix-tls-XXXXXX").string();
  // dir_ stays empty on failure, so the destructor removes nothing.
  if (!::mkdtemp(pattern.data())) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = pattern;
  ca_ = dir_ / "ca.pem";

  const std::string d = dir_.string();
  std::ofstream(dir_ / "good.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                      "basicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n";
  std::ofstream(dir_ / "wrong.ext") << "subjectAltName=DNS:other.invalid\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
  // Each step makes a fresh P-256 key without a passphrase (-nodes), so later steps read the keys
  // without prompting.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Order matters: the signing steps read ca.pem and ca.key from the first step. -CAcreateserial
  // writes the serial file on the first signing and updates it on the second.
  const std::string steps[] = {
      // The CA.
      "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'" +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
      // Two server certificates it signs.
      "openssl req " + key + " -keyout good.key -out good.csr -subj /CN=127.0.0.1",
      "openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile good.ext -out good.pem",
      "openssl req " + key + " -keyout wrong.key -out wrong.csr -subj /CN=other.invalid",
      "openssl x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile wrong.ext -out wrong.pem",
      // One nobody vouches for.
      "openssl req -x509 " + key + " -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1" +
          " -addext subjectAltName=IP:127.0.0.1",
  };
  for (const auto& step : steps) {
    // cd makes every relative name resolve inside the folder. Appending to openssl.log keeps the
    // output of all earlier steps for the error text.
    std::string command = "cd '" + d + "' && " + step + " >>openssl.log 2>&1";
    if (std::system(command.c_str()) != 0) {
      error_ = "openssl failed: " + step + "\n" + read_all(dir_ / "openssl.log");
      return;
    }
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace talvenix::test
