// A private D-Bus daemon with python-dbusmock services on it, for the keep-awake and reveal tests.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talvenix::test {

// Starts a program with extra environment entries; the caller kills it.
inline pid_t start_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env, int stdout_fd = -1) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e)
    env_texts.emplace_back(*e);
  for (const auto& e : extra_env)
    env_texts.push_back(e);
  std::vector<char*> env, args;
  for (auto& e : env_texts)
    env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_texts = argv;
  for (auto& a : arg_texts)
    args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A dbus-daemon of our own, with a session-bus configuration, on a private address.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = start_process({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, fds[1]);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(fds[0]);
    if (line.empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = line;
  }
  ~PrivateBus() {
    for (auto pid : services_)
      stop_process(pid);
    stop_process(pid_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // python3 -m dbusmock with `args` on this bus, standing in for the system bus (or the session
  // bus); returns once `name` is owned.
  void start_mock(const std::string& name, std::vector<std::string> args, bool system = true) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock",
                                     system ? "--system" : "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    services_.push_back(start_process(
        argv, {std::string(system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") +
               address_}));
    wait_for_name(name);
  }

  // Any program given as `argv` with this bus as its session bus; returns once `name` is owned.
  void start_service(const std::string& name, const std::vector<std::string>& argv) {
    services_.push_back(start_process(argv, {"DBUS_SESSION_BUS_ADDRESS=" + address_}));
    wait_for_name(name);
  }

  // A synchronous call on this bus; nullptr with `error` set on failure.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args, std::string* error = nullptr) const {
    GError* e = nullptr;
    GDBusConnection* bus = connect();
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
      if (error) *error = e->message;
      g_error_free(e);
    }
    g_object_unref(bus);
    return reply;
  }

 private:
  GDBusConnection* connect() const {
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!bus) {
      std::string message = e ? e->message : "?";
      if (e) g_error_free(e);
      throw std::runtime_error("cannot connect to the private bus: " + message);
    }
    return bus;
  }

  void wait_for_name(const std::string& name) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
      gboolean owned = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
      }
      if (owned) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(name + " did not appear on the private bus");
  }

  pid_t pid_ = -1;
  std::string address_;
  std::vector<pid_t> services_;
};

}  // namespace talvenix::test
