// The desktop opener against real GIO: a default browser and a folder handler that are small
// scripts recording what they were given, and a file manager on a private session bus.
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.hpp"

namespace talvenix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates any missing parent directories and replaces whatever the file held before.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls every 20 ms for up to 20 seconds, accepting the file only once printf's trailing newline
// shows it was fully written; on timeout "<nothing>" makes the test's comparison fail with
// readable text.
std::string wait_for_file(const fs::path& path) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto text = files::read_file(path);
    if (text && !text->empty() && text->back() == '\n') return text->substr(0, text->size() - 1);
  }
  return "<nothing>";
}

// One private desktop for the whole program: GIO reads the handlers once per process.
class OpenerTest : public ::testing::Test {
 protected:
  // HOME and the XDG paths move into a fresh temporary root; XDG_DATA_DIRS names a directory that
  // is never created, so only the handlers written here can be found.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "talvenix-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "", 1);
    // Each script writes its first argument and a newline to <who>.opened; the desktop entry's %u
    // hands it one URL or path.
    for (const char* who : {"browser", "folders"}) {
      fs::path script = root_ / (std::string(who) + ".sh");
      write(script,
            "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" + (root_ / who).string() + ".opened\"\n");
      // owner_all includes the execute bit the scripts need to run.
      fs::permissions(script, fs::perms::owner_all);
      write(root_ / "data/applications" / ("test-" + std::string(who) + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=" + std::string(who) +
                "\nExec=" + script.string() + " %u\nMimeType=" +
                (std::string(who) == "browser" ? "x-scheme-handler/http;x-scheme-handler/https;"
                                               : "inode/directory;") +
                "\n");
    }
    // Makes the two scripts the defaults for http, https and directories.
    write(root_ / "config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
          "x-scheme-handler/https=test-browser.desktop\ninode/directory=test-folders.desktop\n");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Clears the marker files so each test sees only the handler runs it caused itself.
  void SetUp() override {
    std::error_code ec;
    fs::remove(root_ / "browser.opened", ec);
    fs::remove(root_ / "folders.opened", ec);
  }

  static fs::path root_;
};
fs::path OpenerTest::root_;

TEST_F(OpenerTest, OpensUrlsInTheDefaultBrowser) {
  auto opener = system_opener();
  std::string url =
      "https://accounts.google.com/o/oauth2/v2/"
      "auth?client_id=x&redirect_uri=http%3A%2F%2F127.0.0.1%3A1";
  // The URL carries percent-escapes; the browser must receive it byte for byte.
  ASSERT_TRUE(opener->open_url(url));
  EXPECT_EQ(wait_for_file(root_ / "browser.opened"), url);
}

TEST_F(OpenerTest, UnhandledSchemeFailsWithTheSystemsText) {
  auto result = system_opener()->open_url("talvenix-nothing-handles-this:x");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().full().empty());
}

TEST_F(OpenerTest, WithoutAFileManagerTheFolderOpens) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvenix-no-bus", 1);
  fs::path item = root_ / "home/Documents/Talvenix/2026-12-15 1000 회의/회의록.md";
  write(item, "# x");
  ASSERT_TRUE(system_opener()->show_item(item));
  std::string opened = wait_for_file(root_ / "folders.opened");
  // The handler gets a file URI or a path, depending on what it declares; both name the folder.
  EXPECT_TRUE(opened.ends_with("Talvenix/2026-12-15 1000 회의") ||
              opened.ends_with("Talvenix/2026-12-15%201000%20%ED%9A%8C%EC%9D%98"))
      << opened;
}

// org.freedesktop.FileManager1 on a private bus, recording each ShowItems call.
class FileManager {
 public:
  // Blocks until run() has finished setting up, so owned() is settled when the constructor
  // returns.
  FileManager() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  // Quitting the loop lets run() release its bus, node info and context before the join returns.
  ~FileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool owned() const { return owned_; }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    // A context of its own, pushed as the thread default, makes the connection's method calls
    // dispatch on this thread's loop.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    // Reads the session bus address from the environment, which GTestDBus has set by the time the
    // object is built.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    g_free(address);
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          auto* fm = static_cast<FileManager*>(self);
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &iter, &startup);
          const gchar* uri = nullptr;
          // Appends under the mutex, since calls() reads the list from the test thread.
          std::lock_guard lock(fm->mutex_);
          while (g_variant_iter_next(iter, "&s", &uri))
            fm->calls_.emplace_back(uri);
          g_variant_iter_free(iter);
          // Replies only after the URIs are stored, so a caller that has its answer finds the call
          // already recorded.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {nullptr}};
    if (bus) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      owned_ = reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    {
      std::lock_guard lock(mutex_);
      // ready_ is set under the mutex and the waiter is notified afterwards, so the constructor
      // cannot miss the wake-up.
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> calls_;
};

TEST_F(OpenerTest, ShowsTheItemSelectedThroughTheFileManager) {
  // g_test_dbus_up starts a private session bus and points DBUS_SESSION_BUS_ADDRESS at it,
  // replacing the dead address another test may have set in this process.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    FileManager manager;
    ASSERT_TRUE(manager.owned());
    fs::path item = root_ / "home/Documents/Talvenix/회의 1";
    fs::create_directories(item);
    auto result = system_opener()->show_item(item);
    ASSERT_TRUE(result) << result.error().full();
    // Read straight after show_item returns: the handler records the call before replying, so a
    // synchronous show_item leaves exactly one entry here.
    auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    gchar* expected = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    EXPECT_EQ(calls[0], expected);
    g_free(expected);
    // With the file manager reached, the folder handler must not have run.
    EXPECT_FALSE(fs::exists(root_ / "folders.opened"));
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace talvenix::platform
