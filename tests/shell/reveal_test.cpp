// reveal through the desktop's file manager: a mock org.freedesktop.FileManager1 on a private
// session bus.
#include <gtest/gtest.h>

#include "shell/shell_env.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "support/dbus_fixture.hpp"
#include "support/meeting_record.hpp"

namespace talvenix::shell {
namespace {

using test::call;

// Fixture whose tests share one private session bus with a mock file manager, and each test gets a
// fresh app and an empty call log.
class Reveal : public test::ShellTest {
 protected:
  // One bus for the whole program: GIO keeps the session bus it found first.
  static void SetUpTestSuite() {
    // Made once per suite and set as the session bus before any app is built, since a later
    // address would not be picked up.
    bus = new test::PrivateBus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    bus->start_mock("org.freedesktop.FileManager1",
                    {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                     "org.freedesktop.FileManager1"},
                    false);
    std::string error;
    // Gives the mock a ShowItems method that takes a string array and a string and returns
    // nothing, so calls succeed and are logged.
    GVariant* added = bus->call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                "org.freedesktop.DBus.Mock", "AddMethod",
                                g_variant_new("(sssss)", "", "ShowItems", "ass", "", ""), &error);
    ASSERT_NE(added, nullptr) << error;
    g_variant_unref(added);
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
  }

  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_NE(bus, nullptr);
    // Clears the mock's call log so shown() reports only this test's calls; a failed clear is
    // ignored.
    GVariant* cleared = bus->call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.DBus.Mock", "ClearCalls", nullptr);
    if (cleared) g_variant_unref(cleared);
    app = make_app(host, default_app_options());
  }

  // The uris of every ShowItems call so far.
  std::vector<std::vector<std::string>> shown() const {
    GVariant* r =
        bus->call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                  "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "ShowItems"));
    std::vector<std::vector<std::string>> out;
    if (!r) return out;
    GVariantIter* calls = nullptr;
    // Each logged call is a timestamp and its argument list; only the first argument, the uri
    // array, is read.
    g_variant_get(r, "(a(tav))", &calls);
    guint64 when;
    GVariantIter* args = nullptr;
    // The loop frees the previous args on each turn, so only the outer iterator and reply are
    // freed by hand.
    while (g_variant_iter_loop(calls, "(tav)", &when, &args)) {
      GVariant* first = nullptr;
      std::vector<std::string> uris;
      if (g_variant_iter_next(args, "v", &first)) {
        GVariantIter* items = nullptr;
        const gchar* uri = nullptr;
        g_variant_get(first, "as", &items);
        while (g_variant_iter_loop(items, "&s", &uri))
          uris.emplace_back(uri);
        g_variant_iter_free(items);
        g_variant_unref(first);
      }
      out.push_back(uris);
    }
    g_variant_iter_free(calls);
    g_variant_unref(r);
    return out;
  }

  static inline test::PrivateBus* bus = nullptr;
  test::RecordingHost host;
  // Empty until SetUp assigns it; the deleter comes with the app from make_app.
  std::unique_ptr<App, void (*)(App*)> app{nullptr, nullptr};
};

TEST_F(Reveal, ShowsTheRecordSelectedInItsFolder) {
  store::write_meta(test::meeting_record("2026-03-05 0930 주간회의", "done", "주간회의", 1,
                                         "2026-03-05T09:30:00+09:00"));
  auto out = call(*app, "reveal", {{"id", "2026-03-05 0930 주간회의"}});
  ASSERT_TRUE(out.resolved) << out;
  EXPECT_EQ(out.text, "null");
  // The expected uri is the record file's, not the folder's, so the file manager opens the folder
  // with meta.json selected.
  gchar* uri = g_filename_to_uri(
      (store::meeting_dir("2026-03-05 0930 주간회의") / "meta.json").c_str(), nullptr, nullptr);
  EXPECT_EQ(shown(), std::vector<std::vector<std::string>>{{uri}});
  g_free(uri);
}

TEST_F(Reveal, AFolderWithoutARecordIsTheOpenersErrorAndABadIdIsNoMeeting) {
  // A meeting folder with no meta.json fails with the opener's own error, unlike an id such as
  // "..", which reads as no meeting; neither reaches ShowItems.
  std::filesystem::create_directories(store::meeting_dir("empty"));
  auto missing = call(*app, "reveal", {{"id", "empty"}});
  EXPECT_FALSE(missing.resolved) << missing;
  EXPECT_FALSE(missing.text.empty());
  EXPECT_NE(missing.text, "없는 회의");
  EXPECT_EQ(call(*app, "reveal", {{"id", ".."}}).text, "없는 회의");
  EXPECT_TRUE(shown().empty());
}

}  // namespace
}  // namespace talvenix::shell
