// The real program in a real window: Xvfb, WebKitWebDriver and the program's automation switch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/window_driver.hpp"
#include "support/sound_server.hpp"

namespace talvenix::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The page's process: the WebKitWebProcess below the program.
pid_t web_process_of(pid_t program) {
  // Scans each all-digit /proc entry for a process whose command name is the web process's. From
  // each match it walks up the parent chain until it reaches the program or pid 1. A web process
  // started under an intermediate sandbox process therefore still counts. Returns the first match
  // in directory order, or -1 when none is found.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries such as "self" or "sys" are not processes; only all-digit names are pids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')'
    // marks its end. For example, "412 (WebKitWebProces) S 400 ..." gives the name
    // "WebKitWebProces", the state "S" and the parent 400.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    // The kernel cuts the command name to 15 characters, so the comparison uses the cut form.
    if (line.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    // close + 2 skips the ')' and the space after it, leaving "state ppid ...".
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Directly below the program, or below the sandbox it starts.
    for (pid_t p = parent; p > 1;) {
      // Each step rereads the current parent's stat, so a grandparent between the program and the
      // web process is crossed. The walk stops at pid 1 or 0.
      if (p == program) return static_cast<pid_t>(std::stol(name));
      std::ifstream up("/proc/" + std::to_string(p) + "/stat");
      std::string l;
      // A parent that ended between reads has no stat file left; this candidate is dropped and the
      // scan goes on.
      if (!std::getline(up, l)) break;
      std::istringstream r(l.substr(l.rfind(')') + 2));
      // The state field is read and discarded; p takes the next parent pid.
      r >> state >> p;
    }
  }
  // No web process below the program existed at scan time; callers that expect one poll again.
  return -1;
}

// Members are built in declaration order before SetUp, so home, display and recorder exist when
// SetUp reads them. They are destroyed in reverse, so the session ends before the display and the
// recorder.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without TALVENIX_PROGRAM naming the binary under test, the test fails here instead of
    // running with no program.
    const char* program = std::getenv("TALVENIX_PROGRAM");
    ASSERT_NE(program, nullptr);
    auto env = home.environment();
    // The program opens its window on this fixture's own virtual X display.
    env["DISPLAY"] = display.name();
    // Every backend request, the update check included, stays on this machine.
    env["TALVENIX_BACKEND_URL"] = recorder.origin();
    env["TALVENIX_AUTH_ORIGIN"] = recorder.origin();
    session = std::make_unique<WindowSession>(program, env, home.root().string());
    // Waits up to 20 s for the page to finish loading and for the window.shell bridge to exist.
    // Every test relies on both, so a slow start fails here with one clear message.
    ASSERT_TRUE(
        session->wait_until("return document.readyState === 'complete' && !!window.shell", 20s));
  }

  TempHome home{TempHome::Use::children_only, "talvenix-window"};
  VirtualDisplay display;
  RequestRecorder recorder;
  // Held by pointer because it can only be built in SetUp, once the environment is assembled.
  std::unique_ptr<WindowSession> session;
};

TEST_F(WindowTest, PageLoadsFromTheAppsOriginInTheConfiguredWindow) {
  EXPECT_EQ(session->url(), "talvenix://localhost/index.html");
  EXPECT_EQ(session->x11_window_title(), "Talvenix");

  // The size configured for the window at start: 1240 by 760.
  json rect = session->window_rect();
  EXPECT_EQ(rect["width"], 1240);
  EXPECT_EQ(rect["height"], 760);
  // Not smaller than the minimum; larger is allowed (no maximum).
  rect = session->set_window_rect(100, 100);
  // A request for 100 by 100 is raised to the 380 by 480 minimum.
  EXPECT_EQ(rect["width"], 380);
  EXPECT_EQ(rect["height"], 480);
  // 1500 by 950 is kept as asked.
  rect = session->set_window_rect(1500, 950);
  EXPECT_EQ(rect["width"], 1500);
  EXPECT_EQ(rect["height"], 950);

  // execute_async hands the script a completion callback as arguments[0]. A rejection completes
  // with {error: ...}, so it fails the comparison below instead of leaving the script waiting.
  json version = session->execute_async(
      "const done = arguments[0]; window.shell.getVersion().then(done, (e) => done({error: e}));");
  // The version the page reports must equal TALVENIX_TEST_VERSION, which the test build supplies.
  EXPECT_EQ(version, TALVENIX_TEST_VERSION);
  EXPECT_EQ(session->invoke("app.name").value, "Talvenix");
  EXPECT_EQ(session->invoke("app.identifier").value, "org.brevinostal.talvenix");
}

TEST_F(WindowTest, SetupHookRunsOnceAndTheUpdaterUsesTheConfiguredEndpoint) {
  // Counts requests for the update manifest; recorder.paths() is read again on every call, so the
  // count follows new requests.
  auto update_checks = [&] {
    auto paths = recorder.paths();
    return std::count(paths.begin(), paths.end(), "/update/latest.json");
  };
  // Polls at most 100 times, 100 ms apart (about 10 s), for the first update check.
  for (int i = 0; i < 100 && update_checks() == 0; ++i)
    std::this_thread::sleep_for(100ms);
  // Once the first check has arrived, waits one more second so a second check would also be
  // recorded. The count must then be exactly 1.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(update_checks(), 1);
}

TEST_F(WindowTest, PageComesBackAfterItsProcessDies) {
  const pid_t program = session->program_pid();
  // The web process must be found before it is killed; a failure here means the /proc lookup found
  // none below the program.
  const pid_t page = web_process_of(program);
  ASSERT_GT(page, 0);
  ::kill(page, SIGKILL);
  // The window stays and loads the page again in a new process. (WebDriver ends its session on a
  // page crash, so the new page is seen from the process table and the X server.)
  pid_t again = -1;
  // Polls up to about 10 s until a web process below the program exists with a pid other than the
  // killed one. A new process that reused the same pid would keep this loop waiting.
  for (int i = 0; i < 100 && (again <= 0 || again == page); ++i) {
    std::this_thread::sleep_for(100ms);
    again = web_process_of(program);
  }
  EXPECT_GT(again, 0);
  EXPECT_NE(again, page);
  // The program must still be running a second later, so the page crash did not take the whole
  // program down.
  EXPECT_FALSE(WindowSession::process_ended(program, 1s));
  // The title is read from the X server rather than through WebDriver, whose session ended with
  // the crash.
  EXPECT_EQ(session->x11_window_title(), "Talvenix");
}

TEST_F(WindowTest, CommandsResolveWithJsonAndRejectWithText) {
  // Key order survives the bridge.
  json text = session->execute_async(
      "const done = arguments[0];"
      "window.shell.invoke('status').then((v) => done(JSON.stringify(v)), (e) => done('rejected ' "
      "+ e));");
  // The string must list recording, seconds, mic, sys, mic_ok and sys_ok in this order.
  // JSON.stringify keeps the insertion order of the object the bridge built.
  EXPECT_EQ(text,
            R"({"recording":false,"seconds":0,"mic":0,"sys":0,"mic_ok":false,"sys_ok":false})");

  // Each case names a command, its arguments and the exact text it must be rejected with; every
  // rejection must be a string.
  struct Case {
    std::string command;
    json args;
    std::string rejection;
  } cases[] = {
      {"stop_recording", json::object(), "녹음 중이 아님"},
      {"read_meeting", {{"id", ".."}}, "없는 회의"},
      {"Status", json::object(), "command Status not found"},
      // Built-in commands outside the grant, and the opener outside its URL scope.
      {"window.close", json::object(), "window.close not allowed on this window"},
      {"window.set_title", {{"title", "x"}}, "window.set_title not allowed on this window"},
      {"opener.open_path", {{"path", "/"}}, "opener.open_path not allowed on this window"},
      {"opener.open_url",
       {{"url", "file:///etc/passwd"}},
       "not allowed to open url file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // invoke does not throw on rejection; it reports ok as false and carries the rejection value.
    ScriptResult r = session->invoke(c.command, c.args);
    EXPECT_FALSE(r.ok);
    // When the rejection is not a string, this case's checks stop here and the value received is
    // printed.
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_EQ(r.value.get<std::string>(), c.rejection);
  }
  // A missing argument is refused by the shell before the command runs.
  ScriptResult r = session->invoke("rename_meeting", {{"id", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "command rename_meeting missing required key title");
  // With both keys present but id a number, the refusal names the argument and its expected and
  // found types.
  r = session->invoke("rename_meeting", {{"id", 7}, {"title", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `id` for command `rename_meeting`: expected a string, found number");
  // After all the refusals the window still shows the app's page, and its shell still answers.
  EXPECT_EQ(session->title(), "Talvenix");
  EXPECT_EQ(session->url(), "talvenix://localhost/index.html");
  EXPECT_EQ(session->x11_window_title(), "Talvenix");
  // A last status call shows the bridge still answers after every refusal.
  r = session->invoke("status");
  EXPECT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["recording"], false);
}

TEST_F(WindowTest, EventsReachEveryListenerUntilUnlistened) {
  // Two listeners on one event. The first unlistens after the first emission, so it holds one
  // payload; the second holds both, the null included. The 200 ms waits let each delivery land
  // before the unlisten and before done.
  json got = session->execute_async(R"JS(
    const done = arguments[0];
    const a = [], b = [];
    (async () => {
      const unA = await window.shell.listen('probe', (p) => a.push(p));
      await window.shell.listen('probe', (p) => b.push(p));
      await window.shell.invoke('event.emit', {event: 'probe', payload: {n: 1, s: '회의'}});
      await new Promise((r) => setTimeout(r, 200));
      await unA();
      await window.shell.invoke('event.emit', {event: 'probe', payload: null});
      await new Promise((r) => setTimeout(r, 200));
      done({a, b});
    })().catch((e) => done({error: String(e)}));
  )JS");
  // The payload, non-ASCII text included, must arrive unchanged.
  EXPECT_EQ(got["a"], json::parse(R"([{"n":1,"s":"회의"}])"));
  EXPECT_EQ(got["b"], json::parse(R"([{"n":1,"s":"회의"},null])"));
}

TEST_F(WindowTest, PolicyBlocksOtherOriginsAndServesOnlyThePageFiles) {
  // The recorder's origin stands as an outside origin and is passed to the script as its first
  // argument.
  const std::string other = recorder.origin();
  // The script records each CSP violation's directive. It tries an outside image, script and
  // fetch, runs an inline script and sets an inline style. It also loads one existing and one
  // missing file of the page.
  json got = session->execute_async(R"JS(
    const [other, done] = arguments;
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const load = (el) => new Promise((r) => { el.onload = () => r('load'); el.onerror = () => r('error'); });
    (async () => {
      const img = new Image(); const imgDone = load(img); img.src = other + '/x.png';
      const s = document.createElement('script'); const sDone = load(s); s.src = other + '/evil.js';
      document.head.appendChild(s);
      let fetched = 'no';
      try { await fetch(other + '/f'); fetched = 'yes'; } catch (e) { fetched = 'blocked'; }
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(inline);
      const div = document.createElement('div');
      div.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(div);
      const own = new Image(); const ownDone = load(own); own.src = '/brevinostal.png';
      const missing = new Image(); const missingDone = load(missing); missing.src = '/missing.png';
      const results = {img: await imgDone, script: await sDone, fetched,
                       inlineRan: !!window.__inlineRan, style: getComputedStyle(div).color,
                       own: await ownDone, missing: await missingDone};
      await new Promise((r) => setTimeout(r, 300));
      results.violations = violations.sort();
      done(results);
    })().catch((e) => done({error: String(e)}));
  )JS",
                                    json::array({other}));
  EXPECT_EQ(got["img"], "error");
  EXPECT_EQ(got["script"], "error");
  EXPECT_EQ(got["fetched"], "blocked");
  EXPECT_EQ(got["inlineRan"], false);
  // Inline style attributes are allowed, so the div gets rgb(1, 2, 3).
  EXPECT_EQ(got["style"], "rgb(1, 2, 3)");
  // A file shipped with the page loads; a path with no file behind it gives an error.
  EXPECT_EQ(got["own"], "load");
  EXPECT_EQ(got["missing"], "error");
  // script-src-elem appears twice, once for the outside script and once for the inline one. The
  // list is sorted, so the order of reporting does not matter. The script's 300 ms wait lets late
  // violation events arrive.
  EXPECT_EQ(got["violations"],
            json::parse(R"(["connect-src","img-src","script-src-elem","script-src-elem"])"))
      << got.dump();
  // Every path the recorder saw must be one of the app's own backend paths. /x.png, /evil.js or /f
  // would mean the page reached the outside origin.
  for (const auto& path : recorder.paths())
    EXPECT_TRUE(path.starts_with("/update/") || path == "/check" || path == "/glossary") << path;
}

TEST_F(WindowTest, ThePageOpensNoConnectionToThisMachine) {
  // Listeners on 127.0.0.1 and ::1, on a free port and on port 80, where a "*.localhost" name
  // without a port leads. The page's only way out is the script message handler.
  ConnectionCounter local({80});
  const std::string p = std::to_string(local.port());
  // The targets cover IPv4, IPv6, the name localhost, and .localhost names with and without the
  // free port; those without a port lead to port 80.
  const json targets =
      json::array({"http://127.0.0.1:" + p, "http://localhost:" + p, "http://[::1]:" + p,
                   "http://ipc.localhost", "http://ipc.localhost:" + p, "http://127.0.0.1",
                   "http://localhost", "http://talvenix.localhost"});
  // Each probe settles on its own outcome, on 'threw', or on 'pending' after 3 s; the first
  // resolve wins. Probes run one at a time: 7 kinds times 8 targets gives 56 results.
  json got = session->execute_async(R"JS(
    const [targets, done] = arguments;
    const settle = (make) => new Promise((resolve) => {
      try { make(resolve); } catch (e) { resolve('threw'); }
      setTimeout(() => resolve('pending'), 3000);
    });
    const probes = {
      fetch: (u) => settle((r) => fetch(u + '/f', {mode: 'no-cors'}).then(() => r('ok'), () => r('blocked'))),
      xhr: (u) => settle((r) => { const x = new XMLHttpRequest(); x.onload = () => r('ok');
                                  x.onerror = () => r('blocked'); x.open('GET', u + '/x'); x.send(); }),
      beacon: (u) => settle((r) => r(navigator.sendBeacon(u + '/b', 'probe') ? 'queued' : 'refused')),
      image: (u) => settle((r) => { const i = new Image(); i.onload = () => r('ok');
                                    i.onerror = () => r('blocked'); i.src = u + '/i.png'; }),
      socket: (u) => settle((r) => { const w = new WebSocket(u.replace('http', 'ws') + '/w');
                                     w.onopen = () => r('ok'); w.onerror = () => r('blocked'); }),
      events: (u) => settle((r) => { const e = new EventSource(u + '/e'); e.onopen = () => r('ok');
                                     e.onerror = () => { e.close(); r('blocked'); }; }),
      style: (u) => settle((r) => { const d = document.createElement('div');
                                    d.style.backgroundImage = 'url(' + u + '/bg.png)';
                                    document.body.appendChild(d); getComputedStyle(d).backgroundImage;
                                    setTimeout(() => r('applied'), 300); }),
    };
    (async () => {
      const results = {};
      for (const [kind, probe] of Object.entries(probes))
        for (const u of targets) results[kind + ' ' + u] = await probe(u);
      done(results);
    })().catch((e) => done({error: String(e)}));
  )JS",
                                    json::array({targets}));
  ASSERT_FALSE(got.contains("error")) << got.dump();
  // Only 'ok' fails here. 'queued' from a beacon or 'applied' from a style does not show whether a
  // connection was made; the counter decides that.
  for (const auto& [probe, outcome] : got.items())
    EXPECT_NE(outcome, "ok") << probe;
  // Time for any late connection to arrive.
  std::this_thread::sleep_for(1s);
  // The real check: no connection reached any listener, whatever each probe reported.
  EXPECT_EQ(local.connections(), 0) << got.dump(1);
}

TEST_F(WindowTest, NavigationAwayFromTheAppIsRefused) {
  const std::string other = recorder.origin();
  // The script tries a popup and a location change to the outside origin, then reports after 800
  // ms whether the popup came back null and where the page is.
  json got = session->execute_async(R"JS(
    const [other, done] = arguments;
    const popup = window.open(other + '/popup');
    location.href = other + '/away';
    setTimeout(() => done({popup: popup === null, href: location.href}), 800);
  )JS",
                                    json::array({other}));
  EXPECT_EQ(got["popup"], true);
  // The page stays on the app's origin, both as its script sees it and as WebDriver reports it.
  EXPECT_EQ(got["href"], "talvenix://localhost/index.html");
  EXPECT_EQ(session->url(), "talvenix://localhost/index.html");
  // Neither path reaching the recorder shows that the navigation and the popup were refused before
  // any request went out.
  for (const auto& path : recorder.paths()) {
    EXPECT_NE(path, "/away");
    EXPECT_NE(path, "/popup");
  }
}

TEST_F(WindowTest, CloseWithoutRecordingEndsTheProgram) {
  // Nothing is announced: the listener stays empty.
  session->execute_async(
      "const done = arguments[0]; window.__blocked = 0;"
      "window.shell.listen('close-blocked', () => window.__blocked++).then(() => done(true));");
  // The pid is read before closing, because the session cannot be asked once the program has
  // ended.
  pid_t pid = session->program_pid();
  // With nothing recording, closing the window must end the program within 15 s.
  session->request_close();
  EXPECT_TRUE(WindowSession::process_ended(pid, 15s));
  // It ended on its own, cleanly: no sanitizer found anything on the way out.
  std::ifstream log(home.root() / "webdriver.log");
  // The driver's log in the temporary home is read whole.
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // These are the report headers of AddressSanitizer, LeakSanitizer and
  // UndefinedBehaviorSanitizer. If any one is found, the test fails and prints the whole log.
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(text.find(report), std::string::npos) << text;
}

// How a window session starts, and how it fails to: the session bus of its own, and a start that
// hangs.
class WindowStartTest : public ::testing::Test {
 protected:
  // The same environment WindowTest::SetUp builds. It is returned as a copy, so each test can add
  // or replace entries before starting its own session.
  std::map<std::string, std::string> environment() const {
    auto env = home.environment();
    env["DISPLAY"] = display.name();
    env["TALVENIX_BACKEND_URL"] = recorder.origin();
    env["TALVENIX_AUTH_ORIGIN"] = recorder.origin();
    return env;
  }

  // /proc/<pid>/environ holds NUL-terminated entries. The leading NUL lets every entry, the first
  // included, be matched as '\0' + "KEY=value" + '\0'. An unreadable or ended process yields just
  // "\0".
  static std::string environ_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return '\0' + text;
  }

  // Live processes whose environment holds the entry.
  static std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      // The test's own process is skipped, and so is any pid already gone (a zero wait).
      if (pid == ::getpid() || WindowSession::process_ended(pid, 0ms)) continue;
      // NULs on both sides keep "A=x" from matching "A=xy" or "BA=x".
      if (environ_of(pid).find('\0' + entry + '\0') != std::string::npos) out.push_back(pid);
    }
    return out;
  }

  TempHome home{TempHome::Use::children_only, "talvenix-window"};
  VirtualDisplay display;
  RequestRecorder recorder;
};

TEST_F(WindowStartTest, TheProgramHasASessionBusOfItsOwnSoAStuckBusLauncherCannotHoldItUp) {
  // Without a session bus GLib would start one with dbus-launch; this one never answers, as the
  // launcher that hung a test run did (its daemon kept the pipe open after it ended).
  const auto bin = home.root() / "bin";
  std::filesystem::create_directories(bin);
  const auto launched = home.root() / "dbus-launch-ran";
  std::ofstream(bin / "dbus-launch")
      << "#!/bin/sh\ntouch '" << launched.string() << "'\nsetsid sleep 300 &\nexit 0\n";
  // owner_all sets the execute bit; without it the PATH lookup would pass this script by.
  std::filesystem::permissions(bin / "dbus-launch", std::filesystem::perms::owner_all);
  auto env = environment();
  // Falls back to /usr/bin when the test's own PATH is unset.
  env["PATH"] = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");

  auto session =
      std::make_unique<WindowSession>(std::getenv("TALVENIX_PROGRAM"), env, home.root().string());
  ASSERT_TRUE(
      session->wait_until("return document.readyState === 'complete' && !!window.shell", 20s));
  const pid_t program = session->program_pid();
  // The address of the session bus the session set up for the program.
  const std::string address = session->bus_address();
  ASSERT_FALSE(address.empty());
  const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The program's bus must differ from the bus in the test's own environment, if there is one.
  EXPECT_NE(address, own ? own : "");
  // The program's environment carries exactly that address, and the marker check shows dbus-launch
  // never ran.
  EXPECT_NE(
      environ_of(program).find('\0' + std::string("DBUS_SESSION_BUS_ADDRESS=") + address + '\0'),
      std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(launched));

  // Its end leaves nothing of the session running, the bus included.
  const std::vector<pid_t> before = session->processes();
  EXPECT_NE(std::find(before.begin(), before.end(), program), before.end());
  // Destroying the session must end the program and every process in the snapshot within 1 s each.
  // No live process may still carry the bus address, which covers the bus daemon.
  session.reset();
  EXPECT_TRUE(WindowSession::process_ended(program, 1s));
  for (pid_t pid : before)
    EXPECT_TRUE(WindowSession::process_ended(pid, 1s)) << pid;
  EXPECT_TRUE(processes_with("DBUS_SESSION_BUS_ADDRESS=" + address).empty());
}

TEST_F(WindowStartTest, ASessionThatDoesNotStartFailsWithTheStacksAndEndsEverything) {
  // A session bus that takes the connection and never answers holds the program's start in GIO.
  const std::string socket_path = (home.root() / "stuck-bus").string();
  // A Unix socket that is bound and listening but never accepts. Connections to it complete and
  // then wait forever, so the program's bus connection in GIO hangs.
  const int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stuck, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size; a longer path would not fit with its terminating NUL, so the test
  // stops before strcpy.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck, 16), 0);
  auto env = environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket_path;

  const auto started = std::chrono::steady_clock::now();
  std::string failure;
  try {
    // The fourth argument limits the start to 3 s. When the page never comes up, the constructor
    // throws runtime_error carrying the diagnostics.
    WindowSession session(std::getenv("TALVENIX_PROGRAM"), env, home.root().string(), 3s);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(stuck);
  ASSERT_FALSE(failure.empty()) << "the session started";
  // Within the limit, give or take the stacks' reading.
  EXPECT_LT(took, 90s);
  // "3000 ms" is the 3 s limit as the message prints it.
  EXPECT_NE(failure.find("no session within 3000 ms"), std::string::npos) << failure;
  // The program's own stacks, thread by thread; with a debugger at hand, down to the bus wait.
  EXPECT_NE(failure.find(std::string(std::getenv("TALVENIX_PROGRAM")) + " --automation"),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find("   thread "), std::string::npos) << failure;
  // Frame lines starting with "#0 " appear only when a debugger produced the stacks; only then
  // must the bus wait g_bus_get_sync be among them.
  if (failure.find("\n#0 ") != std::string::npos) {
    EXPECT_NE(failure.find("g_bus_get_sync"), std::string::npos) << failure;
  }
  // Nothing of it is left.
  EXPECT_TRUE(
      processes_with("DBUS_SESSION_BUS_ADDRESS=" + env["DBUS_SESSION_BUS_ADDRESS"]).empty());
}

// Run by the test below in a process of its own: starts what a window test starts (a display, a
// sound server, a session bus, the driver and the program), writes down their processes, then
// ends as a sanitizer's report or a kill ends a test: no destructor runs.
TEST(WindowTestEnd, DISABLED_StartsAWindowTestsProcessesAndEndsWithoutCleaningUp) {
  const char* how = std::getenv("TALVENIX_TEST_END");
  const char* list = std::getenv("TALVENIX_TEST_PIDS");
  // Both variables are set only by LeavesNoProcessHoweverItEnds; run any other way, this test
  // skips.
  if (!how || !list) GTEST_SKIP() << "started by LeavesNoProcessHoweverItEnds";
  TempHome home{TempHome::Use::children_only, "talvenix-window"};
  VirtualDisplay display;
  auto sound = SoundServer::start();
  ASSERT_TRUE(sound) << sound.error().full();
  SessionBus bus(home.root().string());
  auto env = home.environment();
  // The sound server's variables are merged into the environment so the program uses that server.
  for (const auto& [k, v] : (*sound)->environment())
    env[k] = v;
  env["DISPLAY"] = display.name();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["TALVENIX_BACKEND_URL"] = "http://127.0.0.1:9";
  env["TALVENIX_AUTH_ORIGIN"] = "http://127.0.0.1:9";
  WindowSession session(std::getenv("TALVENIX_PROGRAM"), env, home.root().string());
  ASSERT_TRUE(
      session.wait_until("return document.readyState === 'complete' && !!window.shell", 20s));
  {
    // Written in its own scope so the stream is flushed and closed before the process ends. _exit
    // and SIGKILL would not flush a stream still open.
    std::ofstream out(list);
    // Each line is "folder <path>" or "pid <n>"; the parent test reads them back.
    out << "folder " << home.root().string() << "\n"
        << "folder " << (*sound)->runtime_dir().string() << "\n"
        << "pid " << display.pid() << "\n"
        << "pid " << (*sound)->pid() << "\n"
        << "pid " << bus.pid() << "\n";
    for (pid_t pid : session.processes())
      out << "pid " << pid << "\n";
  }
  // "kill" ends the process with SIGKILL, anything else with _exit(1). Neither runs destructors or
  // atexit handlers, so no fixture here cleans up, and whatever ends the children cannot depend on
  // this process's own cleanup.
  if (std::string(how) == "kill") ::raise(SIGKILL);
  ::_exit(1);
}

// However a window test's process ends, nothing it started is left running.
TEST(WindowTestEnd, LeavesNoProcessHoweverItEnds) {
  // Scratch space for the child's process lists and logs.
  TempHome scratch{TempHome::Use::children_only, "talvenix-end"};
  for (const std::string how : {"exit", "kill"}) {
    SCOPED_TRACE(how);
    const std::string list = (scratch.root() / (how + ".txt")).string();
    // Re-runs this test binary, selecting only the disabled helper and allowing disabled tests.
    // The two variables tell the helper how to end and where to write its list; its output goes to
    // a log per case.
    Child test({"/proc/self/exe",
                "--gtest_filter=WindowTestEnd.DISABLED_"
                "StartsAWindowTestsProcessesAndEndsWithoutCleaningUp",
                "--gtest_also_run_disabled_tests"},
               {{"TALVENIX_TEST_END", how}, {"TALVENIX_TEST_PIDS", list}},
               (scratch.root() / (how + ".log")).string());
    // The child is given up to 180 s to end.
    ASSERT_TRUE(test.wait_for_exit(180s)) << "the test process did not end";
    std::ifstream in(list);
    std::vector<pid_t> pids;
    std::vector<std::string> folders;
    // Reads kind and value pairs; any other kind is ignored.
    for (std::string kind, value; in >> kind >> value;) {
      if (kind == "pid") pids.push_back(static_cast<pid_t>(std::stol(value)));
      if (kind == "folder") folders.push_back(value);
    }
    // The display, the sound server, the bus, the driver, the program and its web processes.
    ASSERT_GE(pids.size(), 5u) << std::ifstream(scratch.root() / (how + ".log")).rdbuf();
    // Each recorded process must be gone within 30 s; on failure its command line is printed if it
    // can still be read.
    for (pid_t pid : pids)
      EXPECT_TRUE(WindowSession::process_ended(pid, 30s))
          << pid << " " << std::ifstream("/proc/" + std::to_string(pid) + "/cmdline").rdbuf();
    for (const auto& folder : folders) {
      std::error_code ec;
      // The child never removed its folders, so the parent does; removal errors go into ec and are
      // ignored.
      std::filesystem::remove_all(folder, ec);
    }
  }
}

}  // namespace
}  // namespace talvenix::test
