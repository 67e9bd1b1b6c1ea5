// The update watcher's checks and install_update against the test backend, with packages signed
// in the test and a copy of an executable in a temporary folder as the program to replace.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "shell/shell_env.hpp"
#include "support/test_backend.hpp"

namespace talvenix::shell {
namespace {

using test::call;

// Each test starts with a fresh app whose executable is a file holding "old program", so any
// install shows as a changed file.
class UpdateFlow : public test::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    test::spit(exe, "old program");
    app = make_app(host, options());
  }
  // Waits for background tasks the app started, so none of them outlives the backend and host it
  // uses.
  void TearDown() override { wait_for_tasks(*app); }

  // The test backend serves plain http, so allow_http must be true for any check to reach it;
  // passing false exercises the https-only refusal.
  AppOptions options(bool allow_http = true) const {
    return AppOptions{.update_endpoint = backend.base_url() + "/update/latest.json",
                      .update_pubkey = signer.pubkey(),
                      .allow_plain_http = allow_http,
                      .executable = exe,
                      .update_interval = std::chrono::hours(3)};
  }
  // Publishes a manifest with this version and signature and serves package as the download.
  void offer(const std::string& version, const std::string& signature) {
    test::offer_update(backend, version, package, signature);
  }
  bool untouched() const { return test::slurp(exe) == "old program"; }

  test::TestBackend backend;
  test::SigningKey signer{dir / "signer"};
  // A second key, used to sign packages the app must reject because its public key is signer's.
  test::SigningKey other{dir / "other"};
  test::RecordingHost host;
  std::filesystem::path exe = dir / "bin-talvenix";
  // The release offered is 99.0.0, newer than any build of the program.
  const std::string package =
      "\x7f"
      "ELF talvenix 99.0.0";
  // Declared last, the app is destroyed first, before the host and backend it refers to; the
  // deleter comes from make_app.
  std::unique_ptr<App, void (*)(App*)> app{nullptr, nullptr};
};

TEST_F(UpdateFlow, NoNewerVersionIsOneLogLine) {
  // Offering the program's own version means no newer release exists.
  offer(TALVENIX_TEST_VERSION, signer.sign(package));
  check_for_update(*app, true);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"최신 판 " TALVENIX_TEST_VERSION});
  EXPECT_TRUE(host.events().empty());
  // With nothing newer, the package is never downloaded.
  EXPECT_TRUE(backend.requests("/pkg/talvenix").empty());
  // Each line starts with the local time, "%m-%d %H:%M:%S ".
  const std::string log = test::slurp(log_file());
  // The whole log must be exactly one line: the time stamp pattern, then the message and its
  // newline.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d .*\n)"))) << log;
  // The time stamp "%m-%d %H:%M:%S " is 15 bytes, so the message starts at offset 15.
  EXPECT_EQ(log.substr(15), "최신 판 " TALVENIX_TEST_VERSION "\n");
}

TEST_F(UpdateFlow, TheFirstCheckInstallsAndRestarts) {
  offer("99.0.0", signer.sign(package));
  // true marks the first check, which installs instead of announcing.
  check_for_update(*app, true);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"새 판 99.0.0 발견", "99.0.0 설치 완료, 다시 켬"}));
  EXPECT_EQ(test::slurp(exe), package);
  EXPECT_EQ(host.restarts(), 1);
  // An automatic install restarts through the host and sends no update event to the window.
  EXPECT_TRUE(host.events().empty());
  auto download = backend.requests("/pkg/talvenix");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(download[0].header("User-Agent"), "Talvenix/" TALVENIX_TEST_VERSION);
}

TEST_F(UpdateFlow, ALaterCheckOnlyAnnounces) {
  offer("99.0.0", signer.sign(package));
  check_for_update(*app, false);
  // A non-first check only announces; calling it twice shows that nothing stops a second
  // announcement.
  check_for_update(*app, false);  // nothing is remembered: announced again
  EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, std::string>>{
                               {"update", "\"99.0.0\""}, {"update", "\"99.0.0\""}}));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"새 판 99.0.0 발견", "새 판 99.0.0 발견"}));
  EXPECT_TRUE(backend.requests("/pkg/talvenix").empty());
  EXPECT_TRUE(untouched());
  EXPECT_EQ(host.restarts(), 0);
}

// A failed install on the first check writes a log line, never announces, and leaves the
// executable untouched, whatever stage failed.
TEST_F(UpdateFlow, AFailedAutomaticInstallIsLoggedNotAnnouncedAndNeverWritten) {
  struct Case {
    std::function<void()> prepare;
    std::string line_start;
  };
  const Case cases[] = {
      {[&] {
         offer("99.0.0", signer.sign(package));
         // The manifest is served but the package download answers 404.
         backend.script("/pkg/talvenix", {test::Reply(404)});
       },
       "설치 실패: Download request failed with status: 404 Not Found"},
      {[&] { offer("99.0.0", other.sign(package)); },
       "설치 실패: the package was signed with another key"},
      {[&] { offer("99.0.0", signer.sign(package + "?")); },
       "설치 실패: signature verification failed"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty log so its two lines can be counted alone.
    std::filesystem::remove(log_file());
    c.prepare();
    check_for_update(*app, true);
    auto lines = log_messages();
    ASSERT_EQ(lines.size(), 2u) << c.line_start;
    EXPECT_EQ(lines[0], "새 판 99.0.0 발견");
    EXPECT_TRUE(lines[1].starts_with(c.line_start)) << lines[1];
    // Only the 404 message is fully fixed; the verification messages are matched by their start.
    if (c.line_start.find("404") != std::string::npos) {
      EXPECT_EQ(lines[1], c.line_start);  // byte for byte
    }
  }
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(host.events().empty());
  EXPECT_EQ(host.restarts(), 0);
}

TEST_F(UpdateFlow, SetUpAndCheckFailuresAreLogged) {
  // Plain http where only https is allowed: the updater is not even set up.
  auto strict = make_app(host, options(false));
  check_for_update(*strict, true);
  EXPECT_EQ(log_messages(), std::vector<std::string>{
                                "업데이트 준비 실패: the update endpoint must be an https URL: " +
                                backend.base_url() + "/update/latest.json"});
  EXPECT_TRUE(backend.requests().empty());

  std::filesystem::remove(log_file());
  // A 500 answer to the manifest request is logged as a failed check.
  backend.script("/update/latest.json", {test::Reply(500)});
  check_for_update(*app, true);
  EXPECT_EQ(log_messages(),
            std::vector<std::string>{"업데이트 확인 실패: Update server answered with status: 500 "
                                     "Internal Server Error"});
  std::filesystem::remove(log_file());
  // With the backend stopped, the connection itself fails; its wording is not fixed, so only the
  // prefix is checked.
  backend.stop();
  check_for_update(*app, true);
  auto lines = log_messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("업데이트 확인 실패: ")) << lines[0];
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(host.events().empty());
}

TEST_F(UpdateFlow, OneInstallAtATime) {
  // The first install waits for its manifest; a second one meanwhile is refused at once.
  offer("99.0.0", signer.sign(package));
  // The manifest answer is held back 1500 ms, keeping the first install busy while the second is
  // tried; it offers no newer version, so the first then resolves with null.
  backend.script(
      "/update/latest.json",
      {test::Reply(200, test::manifest(TALVENIX_TEST_VERSION, backend.base_url() + "/pkg/talvenix",
                                       signer.sign(package)))
           .with_delay(std::chrono::milliseconds(1500))});
  // The first call runs on another thread because call blocks until the command answers.
  auto first = std::async(std::launch::async, [&] { return call(*app, "install_update"); });
  // Waits up to ten seconds (400 × 25 ms) for the first install's manifest request, proving it is
  // in progress.
  for (int i = 0; i < 400 && backend.requests("/update/latest.json").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(backend.requests("/update/latest.json").size(), 1u);
  // The guard refuses at once, without a second request to the backend.
  auto second = call(*app, "install_update");
  EXPECT_FALSE(second.resolved) << second;
  EXPECT_EQ(second.text, "이미 설치 중");
  EXPECT_EQ(backend.requests("/update/latest.json").size(), 1u);
  EXPECT_EQ(first.get().text, "null");
  // Over: the next one runs.
  EXPECT_EQ(call(*app, "install_update").text, "null");
  // begin_install gives nullopt when it takes the guard and the refusal text while it is held;
  // end_install releases it.
  EXPECT_EQ(begin_install(*app), std::nullopt);
  EXPECT_EQ(begin_install(*app), std::optional<std::string>("이미 설치 중"));
  end_install(*app);
  EXPECT_EQ(begin_install(*app), std::nullopt);
  end_install(*app);
  EXPECT_TRUE(untouched());
}

TEST_F(UpdateFlow, InstallUpdateCommand) {
  offer(TALVENIX_TEST_VERSION, signer.sign(package));
  // With no newer version the command resolves with JSON null.
  auto none = call(*app, "install_update");
  EXPECT_TRUE(none.resolved) << none;
  EXPECT_EQ(none.text, "null");

  offer("99.0.0", signer.sign(package));
  backend.script("/pkg/talvenix", {test::Reply(404)});
  auto failed = call(*app, "install_update");
  EXPECT_FALSE(failed.resolved);
  // The command rejects with the bare error text, without the log's prefix.
  EXPECT_EQ(failed.text, "Download request failed with status: 404 Not Found");
  offer("99.0.0", other.sign(package));
  EXPECT_TRUE(call(*app, "install_update").text.starts_with("the package was signed with another"));
  EXPECT_TRUE(untouched());

  // A successful install restarts the program and sends no reply.
  offer("99.0.0", signer.sign(package));
  auto answered = std::make_shared<std::atomic<int>>(0);
  // Counts any reply; after a successful install the command must send neither.
  dispatch_command(*app, "install_update", json::Value::object(),
                   CommandReply{[answered](std::string) { ++*answered; },
                                [answered](std::string) { ++*answered; }});
  // The install runs as a task, so its effects are checked only after it has finished.
  wait_for_tasks(*app);
  EXPECT_EQ(*answered, 0);
  EXPECT_EQ(host.restarts(), 1);
  EXPECT_EQ(test::slurp(exe), package);
  // install_update writes no log line and sends no event.
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  EXPECT_TRUE(host.events().empty());
}

TEST_F(UpdateFlow, AProgramInstalledFromThePackageDownloadsNothing) {
  // The package manager's list names the executable, as it does after installing the .deb.
  auto lists = dir / "dpkg-info";
  std::filesystem::create_directories(lists);
  // The list names the executable's own path among others, which is taken to mean it was installed
  // by the package manager.
  test::spit(lists / "talvenix.list", "/.\n/usr\n" + exe.string() + "\n");
  // A separate app is built with package_records pointing at the test's list folder.
  auto packaged = make_app(host, [&] {
    auto o = options();
    o.package_records = lists;
    return o;
  }());
  offer("99.0.0", signer.sign(package));
  const std::string why =
      "패키지로 설치된 프로그램은 패키지 관리자로 업데이트하세요 (talvenix 패키지의 " +
      exe.string() + ")";

  // The first check: found, one line that says why it is not installed, no announcement.
  check_for_update(*packaged, true);
  // The first check finds the release but logs why it will not install instead of installing.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"새 판 99.0.0 발견", "설치 안 함: " + why}));
  EXPECT_TRUE(host.events().empty());
  // A later check announces it as usual; the install button then gets the reason.
  check_for_update(*packaged, false);
  EXPECT_EQ(host.events(),
            (std::vector<std::pair<std::string, std::string>>{{"update", "\"99.0.0\""}}));
  auto refused = call(*packaged, "install_update");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, why);
  EXPECT_TRUE(backend.requests("/pkg/talvenix").empty());
  // Three manifest fetches: the two checks and the install command's own check.
  EXPECT_EQ(backend.requests("/update/latest.json").size(), 3u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(host.restarts(), 0);
  // The packaged app is destroyed at the end of the test, so its tasks are awaited here rather
  // than in TearDown.
  wait_for_tasks(*packaged);
}

TEST_F(UpdateFlow, TheWatcherChecksAtStartAndAfterEachInterval) {
  offer(TALVENIX_TEST_VERSION, signer.sign(package));
  auto watched = make_app(host, [&] {
    auto o = options();
    // A 300 ms interval lets the watcher run several checks within the test.
    o.update_interval = std::chrono::milliseconds(300);
    return o;
  }());
  // on_setup starts the watcher, whose first check happens at once.
  on_setup(*watched);
  // The first check finds nothing; a later one finds 99.0.0 and only announces it.
  for (int i = 0; i < 200 && log_messages().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  offer("99.0.0", signer.sign(package));
  // A later periodic check announces the new version, since only the first check installs.
  ASSERT_TRUE(host.wait([](const auto& events) { return !events.empty(); }));
  wait_for_tasks(*watched);
  auto lines = log_messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "최신 판 " TALVENIX_TEST_VERSION);
  EXPECT_EQ(host.events().at(0), (std::pair<std::string, std::string>{"update", "\"99.0.0\""}));
  EXPECT_TRUE(untouched());
}

}  // namespace
}  // namespace talvenix::shell
