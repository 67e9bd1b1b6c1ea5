// Test helpers: a private home for the settings file and a raw socket that plays the browser.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "store/settings.hpp"
#include "support/loopback_socket.hpp"
#include "support/settings_tool.hpp"
#include "support/temp_home.hpp"
#include "support/test_backend.hpp"

namespace talvenix::store {
// Readable failures of settings comparisons.
inline void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{token \"" << s.token << "\", email \"" << s.email << "\", glossary \"" << s.glossary
      << "\"}";
}
}  // namespace talvenix::store

namespace talvenix::test {

namespace fs = std::filesystem;

// A private home (support/temp_home.hpp) and the backend URL at a test backend; everything is
// put back afterwards.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override { set("TALVENIX_BACKEND_URL", backend_.base_url()); }

  void set(const std::string& name, const std::string& value) { env_.set(name, value); }

  void store_settings(const store::Settings& s) { ASSERT_TRUE(store::save_settings(s)); }

  // The settings folder becomes a plain file: reading finds nothing and every write fails.
  void break_settings_folder() {
    fs::path blocker = root_ / "blocker";
    ASSERT_TRUE(files::write_file_atomic(blocker, "x"));
    set("XDG_CONFIG_HOME", blocker.string());
  }

  test::TestBackend backend_;
  TempHome temp_home_;
  EnvGuard& env_ = temp_home_.env();
  fs::path root_ = temp_home_.root();
};

// Connects to 127.0.0.1:port, sends the bytes (unless told to stay silent) and reads the reply
// until the server closes the connection, or until nothing has come for `patience`.
inline std::string http_exchange(int port, const std::optional<std::string>& request,
                                 std::chrono::seconds patience = std::chrono::seconds(0)) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  if (patience.count() > 0) {
    timeval tv{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (request) send_all(fd, *request);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

inline std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test-browser\r\n\r\n";
}

}  // namespace talvenix::test
