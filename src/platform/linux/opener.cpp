/*
 * Opens URLs and reveals files through GIO. open_url hands the URI to the desktop's default
 * handler; show_item asks the file manager on the session bus to show the item and, if that call
 * fails, opens the item's parent folder with the default handler instead. Each GError is turned
 * into Error text and freed.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

namespace talvenix::platform {

namespace {

// Takes the GError and frees it; a null error gives "unknown error".
std::unexpected<Error> gerror_fail(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail(std::move(text));
}

Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return gerror_fail(error);
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  // The path is made absolute first, as g_filename_to_uri refuses relative paths.
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
  if (!uri) return gerror_fail(error);
  std::string out(uri);
  g_free(uri);
  return out;
}

// ShowItems(uris, startup_id) of the file manager on the session bus.
Result<void> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return gerror_fail(error);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // The startup id is empty and -1 keeps the default call timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return gerror_fail(error);
  g_variant_unref(reply);
  return {};
}

class SystemOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override { return launch_default(url); }

  Result<void> show_item(const std::filesystem::path& item) override {
    auto uri = file_uri(item);
    if (!uri) return fail(std::move(uri.error()));
    // The file manager's error is dropped: any failure falls through to opening the folder.
    if (show_items(*uri)) return {};
    // The parent of the absolute path, e.g. /home/u/a.txt opens /home/u.
    auto folder = file_uri(std::filesystem::absolute(item).parent_path());
    if (!folder) return fail(std::move(folder.error()));
    return launch_default(*folder);
  }
};

}  // namespace

std::unique_ptr<Opener> system_opener() {
  return std::make_unique<SystemOpener>();
}

}  // namespace talvenix::platform
