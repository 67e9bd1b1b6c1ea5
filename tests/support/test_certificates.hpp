// Certificates for a TLS test backend, made with the openssl program in a fresh folder when
// constructed and removed with it.
//
//   test::TestCertificates certs;                    // a CA and three server certificates
//   test::TestBackend backend(certs.good());         // https://127.0.0.1:<port>, signed by the CA
//   env.set("TALVENIX_TEST_CA_FILE", certs.ca_file().string());
//
// good():       signed by the CA, for IP 127.0.0.1 and DNS localhost
// wrong_host(): signed by the CA, for DNS other.invalid only
// self_signed(): for IP 127.0.0.1, signed by its own key (no CA vouches for it)
#pragma once

#include <filesystem>
#include <string>

namespace talvenix::test {

struct ServerCertificate {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
};

class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // False (with the openssl output in error()) when a certificate could not be made.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::filesystem::path& ca_file() const { return ca_; }
  ServerCertificate good() const { return {dir_ / "good.pem", dir_ / "good.key"}; }
  ServerCertificate wrong_host() const { return {dir_ / "wrong.pem", dir_ / "wrong.key"}; }
  ServerCertificate self_signed() const { return {dir_ / "self.pem", dir_ / "self.key"}; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_;
  std::string error_;
};

}  // namespace talvenix::test
