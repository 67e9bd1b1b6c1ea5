// Test helpers: a private home for the settings file and a raw socket that plays the browser.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "store/settings.hpp"
#include "support/env_guard.hpp"
#include "support/test_backend.hpp"

namespace talvenix::account::testing {

namespace fs = std::filesystem;

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a fresh folder, the backend URL at a test backend;
// everything is put back afterwards.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvenix-account-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    set("HOME", (root_ / "home").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("XDG_DATA_HOME", (root_ / "data").string());
    set("TALVENIX_BACKEND_URL", backend_.base_url());
  }
  void TearDown() override {
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void set(const std::string& name, const std::string& value) { env_->set(name, value); }

  void store_settings(const store::Settings& s) { ASSERT_TRUE(store::save_settings(s)); }

  // The settings folder becomes a plain file: reading finds nothing and every write fails.
  void break_settings_folder() {
    fs::path blocker = root_ / "blocker";
    ASSERT_TRUE(files::write_file_atomic(blocker, "x"));
    set("XDG_CONFIG_HOME", blocker.string());
  }

  fs::path root_;
  test::TestBackend backend_;
  std::optional<test_support::EnvGuard> env_{std::in_place};
};

// Connects to 127.0.0.1:port, sends the bytes (unless told to stay silent) and reads the reply
// until the server closes the connection.
inline std::string http_exchange(int port, const std::optional<std::string>& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  if (request) {
    std::string_view rest = *request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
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

}  // namespace talvenix::account::testing
