// The page's messages as the shell routes them: argument checks, the permission tables, the
// built-in commands of the app, event, process and updater features, and the program's own
// commands. The updater's built-ins run against the test backend with packages signed here.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>

#include "config/app_context.hpp"
#include "platform/window.hpp"
#include "shell/builtins.hpp"
#include "shell/shell_env.hpp"
#include "support/test_backend.hpp"

namespace talvenix::shell {
namespace {

// What the built-ins ask of the window engine, kept for the assertions.
class WindowRequests final : public platform::Window {
 public:
  platform::RunEnd run() override { return {}; }
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::string(payload));
  }
  void focus() override {}
  void restart() override {
    std::lock_guard lock(mutex);
    ++restarts;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> exit_codes;
  int restarts = 0;
};

class PageMessages : public test::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    test::spit(exe, "old program");
    auto built = config::build_app_context({});
    ASSERT_TRUE(built) << built.error().full();
    context = std::make_unique<config::AppContext>(std::move(*built));
    app = make_app(host, AppOptions{.update_endpoint = backend.base_url() + "/update/latest.json",
                                    .update_pubkey = signer.pubkey(),
                                    .allow_plain_http = true,
                                    .executable = exe});
    builtins = std::make_unique<Builtins>(*app, *context, window);
  }
  void TearDown() override { wait_for_tasks(*app); }

  // Sends one page message; the answer once it comes.
  std::future<test::Outcome> send(const std::string& command, const std::string& args_json) {
    auto promise = std::make_shared<std::promise<test::Outcome>>();
    auto once = std::make_shared<std::once_flag>();
    auto settle = [promise, once](bool resolved, std::string text) {
      std::call_once(*once, [&] {
        promise->set_value({.handled = true, .resolved = resolved, .text = text, .answered = true});
      });
    };
    route_page_message(
        *app, *builtins, &dispatch_command, command, args_json,
        CommandReply{[settle](std::string json) { settle(true, std::move(json)); },
                     [settle](std::string text) { settle(false, std::move(text)); }});
    return promise->get_future();
  }
  test::Outcome answer(const std::string& command, const std::string& args_json = "{}") {
    auto future = send(command, args_json);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {};
    return future.get();
  }

  test::TestBackend backend;
  test::SigningKey signer{dir / "signer"};
  test::RecordingHost host;
  WindowRequests window;
  std::filesystem::path exe = dir / "bin-talvenix";
  // The release offered is 99.0.0, newer than any build of the program.
  const std::string package =
      "\x7f"
      "ELF talvenix 99.0.0";
  std::unique_ptr<config::AppContext> context;
  std::unique_ptr<App, void (*)(App*)> app{nullptr, nullptr};
  std::unique_ptr<Builtins> builtins;
};

TEST_F(PageMessages, RoutingAndRefusals) {
  struct Case {
    const char* command;
    const char* args;
    bool resolved;
    const char* text;
  } cases[] = {
      {"app.version", "{}", true, "\"" TALVENIX_TEST_VERSION "\""},
      {"app.name", "{}", true, "\"Talvenix\""},
      {"app.identifier", "{}", true, "\"org.brevinostal.talvenix\""},
      {"event.listen", R"({"event":"meeting"})", true, "1"},
      {"event.listen", R"({"event":"meeting"})", true, "2"},
      {"event.unlisten", R"({"event":"meeting","id":1})", true, "null"},
      {"event.listen", R"({"event":7})", false,
       "invalid args `event` for command `listen`: missing or not a string"},
      {"opener.open_url", R"({"url":"file:///etc/passwd"})", false,
       "not allowed to open url file:///etc/passwd"},
      {"opener.reveal_item_in_dir", "{}", false,
       "invalid args for command `reveal_item_in_dir`: missing or not a string"},
      {"window.close", "{}", false, "window.close not allowed on this window"},
      {"opener.open_path", R"({"path":"/"})", false, "opener.open_path not allowed on this window"},
      {"app.", "{}", false, "app. not allowed on this window"},
      {"app", "{}", false, "command app not found"},
      {"plugin:app|version", "{}", false, "command plugin:app|version not found"},
      {"app.version", "[]", false, "invalid arguments: expected a JSON object"},
      {"app.version", "{", false, "invalid arguments: expected a JSON object"},
      {"status", "not json", false, "invalid arguments: expected a JSON object"},
      // The program's own commands go to the dispatcher, which answers unknown names itself.
      {"status", "{}", true,
       R"({"recording":false,"seconds":0,"mic":0.0,"sys":0.0,"mic_ok":false,"sys_ok":false})"},
      {"nope", "{}", false, "command nope not found"},
  };
  for (const auto& c : cases) {
    auto out = answer(c.command, c.args);
    EXPECT_TRUE(out.answered) << c.command << " " << c.args;
    EXPECT_EQ(out.resolved, c.resolved) << c.command << " " << c.args << ": " << out;
    EXPECT_EQ(out.text, c.text) << c.command << " " << c.args;
  }
  std::lock_guard lock(window.mutex);
  EXPECT_TRUE(window.events.empty());
  EXPECT_TRUE(window.exit_codes.empty());
  EXPECT_EQ(window.restarts, 0);
}

TEST_F(PageMessages, EventsAndTheProcessGoToTheWindow) {
  EXPECT_EQ(answer("event.emit", R"({"event":"x","payload":{"b":[1,2],"a":"가"}})").text, "null");
  EXPECT_EQ(answer("event.emit", R"({"event":"y"})").text, "null");
  EXPECT_EQ(answer("process.exit", R"({"code":3})").text, "null");
  EXPECT_EQ(answer("process.exit", R"({"code":"3"})").text, "null");
  EXPECT_EQ(answer("process.restart").text, "null");
  std::lock_guard lock(window.mutex);
  EXPECT_EQ(window.events, (std::vector<std::pair<std::string, std::string>>{
                               {"x", R"({"b":[1,2],"a":"가"})"}, {"y", "null"}}));
  EXPECT_EQ(window.exit_codes, (std::vector<int>{3, 0}));
  EXPECT_EQ(window.restarts, 1);
}

TEST_F(PageMessages, UpdaterBuiltinsUseTheAppsUpdaterSettings) {
  // A failed check carries the status's reason phrase, as the watcher's does.
  backend.script("/update/latest.json", {test::Reply(503)});
  auto failed = answer("updater.check");
  EXPECT_FALSE(failed.resolved) << failed;
  EXPECT_EQ(failed.text, "Update server answered with status: 503 Service Unavailable");

  // Nothing to download or install before a check has found something.
  EXPECT_EQ(answer("updater.download").text, "no update was found by a check");

  test::offer_update(backend, "99.0.0", package, signer.sign(package));
  auto found = answer("updater.check");
  ASSERT_TRUE(found.resolved) << found;
  EXPECT_EQ(found.text,
            R"({"version":"99.0.0","notes":"시험 판","pub_date":"2026-12-01T10:00:00Z"})");
  EXPECT_EQ(answer("updater.install").text, "no update was downloaded");
  auto installed = answer("updater.download_and_install");
  EXPECT_TRUE(installed.resolved) << installed;
  EXPECT_EQ(test::slurp(exe), package);  // the App's executable, not the running program
  // The built-ins only install; restarting is the page's to ask for.
  EXPECT_EQ(host.restarts(), 0);
}

TEST_F(PageMessages, UpdaterBuiltinsRunInTheAppsTasksAndObeyTheInstallRule) {
  test::offer_update(backend, "99.0.0", package, signer.sign(package));
  ASSERT_TRUE(answer("updater.check").resolved);
  backend.script("/pkg/talvenix", {test::Reply(200, package, "application/octet-stream")
                                       .with_delay(std::chrono::milliseconds(1500))});
  auto slow = send("updater.download_and_install", "{}");
  // An install is running: the program's own install command and a second one are refused.
  for (int i = 0; i < 400 && backend.requests("/pkg/talvenix").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(answer("updater.install").text, "이미 설치 중");
  EXPECT_EQ(test::call(*app, "install_update").text, "이미 설치 중");
  // Waiting for the App's tasks waits for the built-in too.
  wait_for_tasks(*app);
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto out = slow.get();
  EXPECT_TRUE(out.resolved) << out;
  EXPECT_EQ(test::slurp(exe), package);
}

}  // namespace
}  // namespace talvenix::shell
