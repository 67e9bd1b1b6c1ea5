// A private D-Bus daemon with python-dbusmock services on it, for the keep-awake and reveal tests.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace talvenix::test {

// A dbus-daemon of our own, with a session-bus configuration, on a private address.
class PrivateBus {
 public:
  PrivateBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
    address_ = daemon_.line();
  }
  ~PrivateBus() {
    for (auto pid : services_)
      stop_process(pid);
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

  ChildWithFirstLine daemon_;
  std::string address_;
  std::vector<pid_t> services_;
};

}  // namespace talvenix::test
