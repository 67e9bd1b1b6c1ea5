// logind's inhibitor locks: Inhibit() hands back a file descriptor, and the lock lasts until that
// descriptor is closed. The system bus is found anew on every request (DBUS_SYSTEM_BUS_ADDRESS is
// honoured), over a private connection that is closed again once the descriptor is in hand.
#include "platform/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <string>

#include "base/file_handle.hpp"

namespace talvenix::platform {

namespace {

class InhibitorLock final : public KeepAwakeLock {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}

 private:
  files::Handle fd_;  // the lock lasts while it is open
};

constexpr int kCallTimeoutMs = 5000;

}  // namespace

std::unique_ptr<KeepAwakeLock> request_keep_awake(std::string_view who, std::string_view why) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return nullptr;

  std::string who_text(who), why_text(why);
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep:idle", who_text.c_str(), why_text.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      nullptr);

  std::unique_ptr<KeepAwakeLock> lock;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    int fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate that we own
    if (fd >= 0) lock = std::make_unique<InhibitorLock>(fd);
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return lock;
}

}  // namespace talvenix::platform
