// Faults met in the real window: the real program under Xvfb driven by WebKitWebDriver, a real
// PulseAudio server and the test backend on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/signed_in_window.hpp"

namespace talvenix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Today's local date and time in the form of a meeting id, `minutes` from now.
std::string id_minute(int minutes) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                std::chrono::minutes(minutes));
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H%M", &local);
  return text;
}

class WindowFaultTest : public SignedInWindowTest {
 protected:
  void TearDown() override {
    keep_picture_if_failed(std::string("faults-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           ".png");
  }

  // Waits for the script to return true; WebDriver errors while the page is being replaced
  // count as "not yet".
  bool wait_through_load(const std::string& script, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      try {
        json r = session->execute(script);
        if (r.is_boolean() && r.get<bool>()) return true;
      } catch (const std::runtime_error& e) {
        last_error = e.what();
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "last WebDriver error: " << last_error;
    return false;
  }
  std::string last_error;

  // What the record button and its bar show.
  json record_button() {
    return session->execute(
        "const b = document.getElementById('rec');"
        "return {on: b.classList.contains('on'), disabled: b.disabled,"
        " live: document.getElementById('rec-bar').classList.contains('live'),"
        " label: b.getAttribute('aria-label'),"
        " title_disabled: document.getElementById('title').disabled,"
        " clock: document.getElementById('clock').textContent,"
        " message: document.getElementById('rec-msg').hidden ? '' :"
        "   document.getElementById('rec-msg').textContent};");
  }

  fs::path data_root() const { return fs::path(home.documents()) / "Talvenix"; }

  // A finished meeting with two short recordings, ready for a redo.
  void finished_meeting(const std::string& id, const std::string& status) {
    fs::create_directories(data_root() / id);
    std::ofstream(data_root() / id / "meta.json") << json{
        {"id", id},
        {"title", "다시 정리 시험"},
        {"started", "2026-01-05T09:30:00+09:00"},
        {"seconds", 3},
        {"status", status},
        {"stage", ""},
        {"error", status == "error" ? "연결 끊김" : ""},
        {"warnings", json::array()}}.dump(2);
    fs::copy_file(speech_dir() / "me.wav", data_root() / id / "mic.wav");
    fs::copy_file(speech_dir() / "you.wav", data_root() / id / "system.wav");
  }

  fs::path speech_dir() {
    fs::path dir = fs::path(home.root()) / "speech";
    if (!fs::exists(dir / "me.wav")) {
      fs::create_directories(dir);
      EXPECT_TRUE(test::make_speech(dir / "me.wav", "hello, this is the microphone speaking"));
      EXPECT_TRUE(test::make_speech(dir / "you.wav", "and this is the other side of the call"));
    }
    return dir;
  }

  void script_minutes() {
    backend.script(
        "/transcribe",
        {test::Reply(200, R"({"segments":[{"start":0.5,"end":2.5,"text":"안녕하세요"}]})")});
    backend.script("/summarize", {test::Reply(200, R"({"markdown":"# 다시 본 회의\n\n내용"})")});
  }
};

TEST_F(WindowFaultTest, APageLoadedAgainDuringARecordingShowsItAndItsButtonStopsIt) {
  script_minutes();
  const fs::path speech = speech_dir();
  open_window();
  ASSERT_TRUE(session->wait_until("return document.getElementById('setup').hidden", 10s));
  session->type(session->find_element("#title"), "다시 불러온 회의");
  session->click(session->find_element("#rec"));
  ASSERT_TRUE(
      session->wait_until("return document.getElementById('rec').classList.contains('on')", 20s));
  wait_for_both_sources();

  // The page is loaded anew as WebKit's own "Reload" does it. (The shell's reload after the
  // page's process died runs the same page start; WebDriver's session does not survive that
  // process, so it is not driven here.)
  session->execute("window.__old_page = true; return true;");
  session->command("POST", "/refresh");
  ASSERT_TRUE(wait_through_load("return !window.__old_page", 20s));
  ASSERT_TRUE(page_ready());
  ASSERT_TRUE(
      session->wait_until("return document.getElementById('rec').classList.contains('on') && "
                          "!document.getElementById('rec').disabled",
                          10s))
      << record_button().dump();
  json shown = record_button();
  EXPECT_EQ(shown["live"], true);
  EXPECT_EQ(shown["label"], "녹음 끝");
  EXPECT_EQ(shown["title_disabled"], true);
  // The clock and the meters go on.
  EXPECT_TRUE(
      session->wait_until("return document.getElementById('clock').textContent !== '00:00' && "
                          "!document.querySelectorAll('.meter')[0].classList.contains('off')",
                          10s))
      << record_button().dump();
  ASSERT_TRUE(sound->play(test::SoundServer::Target::microphone, speech / "me.wav"));

  // Its button stops the recording, and the meeting is processed.
  session->click(session->find_element("#rec"));
  ASSERT_TRUE(
      session->wait_until("return !document.getElementById('rec').classList.contains('on') && "
                          "!document.getElementById('rec').disabled",
                          20s));
  EXPECT_EQ(record_button()["message"], "");
  EXPECT_FALSE(session->invoke("status").value["recording"].get<bool>());
  ASSERT_TRUE(session->wait_until("return !!document.querySelector('#detail .md h1')", 60s));
  EXPECT_EQ(session->execute("return document.querySelector('#detail .md h1').textContent"),
            "다시 본 회의");
  EXPECT_EQ(session->execute("return document.querySelector('#list .item .t').textContent"),
            "다시 불러온 회의");
  EXPECT_EQ(backend.requests("/summarize").size(), 1u);
}

TEST_F(WindowFaultTest, ATitleWithANulByteRecordsIntoAFolderOfItsOwn) {
  script_minutes();
  open_window();
  ASSERT_TRUE(session->wait_until("return document.getElementById('setup').hidden", 10s));
  // Without and with an earlier meeting whose id is what the title cut at its NUL would name
  // (in this minute and the next, in case the minute turns over).
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "beside a meeting of the cut title" : "alone");
    std::vector<std::string> cut_ids;
    if (earlier) {
      for (int m = 0; m < 2; ++m) {
        std::string id = id_minute(m) + " 회";
        cut_ids.push_back(id);
        finished_meeting(id, "done");
      }
    }
    EXPECT_EQ(session->execute("const t = document.getElementById('title');"
                               "t.value = '회\\u0000의'; return t.value.length;"),
              3);
    session->click(session->find_element("#rec"));
    ASSERT_TRUE(
        session->wait_until("return document.getElementById('rec').classList.contains('on') && "
                            "!document.getElementById('rec').disabled",
                            20s))
        << record_button().dump();
    ScriptResult status = session->invoke("status");
    ASSERT_TRUE(status.ok);
    EXPECT_TRUE(status.value["recording"].get<bool>());
    session->click(session->find_element("#rec"));
    ASSERT_TRUE(
        session->wait_until("return !document.getElementById('rec').classList.contains('on') && "
                            "!document.getElementById('rec').disabled",
                            20s));
    EXPECT_EQ(record_button()["message"], "");

    // The newest meeting is the one just recorded, in a folder of its own with its record.
    ScriptResult list = session->invoke("list_meetings");
    ASSERT_TRUE(list.ok);
    ASSERT_FALSE(list.value.empty());
    const json& newest = list.value[0];
    EXPECT_EQ(newest["title"], "회의") << newest.dump();
    std::string id = newest["id"];
    EXPECT_EQ(id.find('\0'), std::string::npos);
    EXPECT_TRUE(fs::exists(data_root() / id / "meta.json")) << id;
    EXPECT_TRUE(fs::exists(data_root() / id / "mic.wav")) << id;
    for (const auto& cut : cut_ids) {
      std::ifstream meta(data_root() / cut / "meta.json");
      json record = json::parse(meta, nullptr, false);
      EXPECT_EQ(record.value("status", ""), "done") << cut;
      EXPECT_EQ(fs::file_size(data_root() / cut / "mic.wav"),
                fs::file_size(speech_dir() / "me.wav"))
          << cut;
    }
    ASSERT_TRUE(
        session->wait_until("return !!document.querySelector('#list .item .t') && "
                            "document.querySelector('#list .item .t').textContent === '회의'",
                            20s));
  }
}

TEST_F(WindowFaultTest, ADoubleClickOnRedoStartsOneRun) {
  script_minutes();
  // Each run asks for the glossary first; a slow answer keeps the first run going while the
  // second click arrives.
  backend.script("/glossary", {test::Reply(200, "[]").with_delay(1500ms)});
  finished_meeting("2026-01-05 0930 다시 정리 시험", "error");
  open_window();
  ASSERT_TRUE(session->wait_until(
      "return !!document.querySelector('#detail [data-pane=\"summary\"] [data-act=\"redo\"]')",
      20s));
  json redo = session->execute(
      "return document.querySelector('#detail [data-pane=\"summary\"] [data-act=\"redo\"]');");
  session->command(
      "POST", "/actions",
      {{"actions",
        json::array(
            {{{"type", "pointer"},
              {"id", "mouse"},
              {"parameters", {{"pointerType", "mouse"}}},
              {"actions",
               json::array({
                   {{"type", "pointerMove"}, {"duration", 0}, {"origin", redo}, {"x", 0}, {"y", 0}},
                   {{"type", "pointerDown"}, {"button", 0}},
                   {{"type", "pointerUp"}, {"button", 0}},
                   {{"type", "pointerDown"}, {"button", 0}},
                   {{"type", "pointerUp"}, {"button", 0}},
               })}}})}});
  // The run goes through and its minutes show.
  ASSERT_TRUE(session->wait_until("return !!document.querySelector('#detail .md h1')", 60s));
  EXPECT_EQ(backend.requests("/glossary").size(), 1u);
  EXPECT_EQ(backend.requests("/summarize").size(), 1u);
  // A redo while a run is under way is refused with a clear text. Both are sent at once, so the
  // second finds the first under way however slowly the machine answers between them.
  json both = session->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const one = () => window.shell.invoke('reprocess', {id: arguments[0]})"
      "  .then((v) => ({ok: true, value: v}), (e) => ({ok: false, value: e}));"
      "Promise.all([one(), one()]).then(done);",
      json::array({"2026-01-05 0930 다시 정리 시험"}));
  ASSERT_EQ(both.size(), 2u) << both.dump();
  EXPECT_EQ(both[0]["ok"], true) << both.dump();
  EXPECT_EQ(both[1], (json{{"ok", false}, {"value", "이미 정리 중인 회의"}})) << both.dump();
  // The redo button is still on the page until the new run shows, so the end of the second run is
  // read off the backend: its minutes are asked for last.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (backend.requests("/summarize").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backend.requests("/summarize").size(), 2u);
  ASSERT_TRUE(session->wait_until(
      "return !!document.querySelector('#detail [data-pane=\"summary\"] [data-act=\"redo\"]')",
      60s));
  EXPECT_EQ(backend.requests("/glossary").size(), 2u);
}

TEST_F(WindowFaultTest, ClosingDuringAProcessingRunEndsTheProgramCleanlyEveryTime) {
  // The runs are under way when the window closes: each piece's transcription takes a while.
  backend.script("/transcribe",
                 {test::Reply(200, R"({"segments":[{"start":0.5,"end":2.5,"text":"안녕하세요"}]})")
                      .with_delay(400ms)});
  const std::string id = "2026-01-05 0930 다시 정리 시험";
  finished_meeting(id, "error");
  // The program runs under a small wrapper that writes down how it ended (WebKitWebDriver is its
  // parent, so the test cannot wait for it itself).
  const fs::path exits = fs::path(home.root()) / "exits.txt";
  const fs::path wrapper = fs::path(home.root()) / "talvenix-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\n\"" << std::getenv("TALVENIX_PROGRAM")
                         << "\" \"$@\"\necho $? >> \"" << exits.string() << "\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

#if defined(__SANITIZE_ADDRESS__)
  const int closes = 25;  // the sanitizer build starts the program several times slower
#else
  const int closes = 100;
#endif
  for (int i = 0; i < closes; ++i) {
    SCOPED_TRACE(i);
    session = std::make_unique<WindowSession>(wrapper.string(), program_environment(),
                                              home.root().string());
    ASSERT_TRUE(page_ready());
    const std::size_t asked = backend.requests("/transcribe").size();
    ScriptResult redo = session->invoke("reprocess", {{"id", id}});
    ASSERT_TRUE(redo.ok) << redo.value.dump();
    // Close once the run has reached the backend.
    for (int w = 0; w < 400 && backend.requests("/transcribe").size() == asked; ++w)
      std::this_thread::sleep_for(10ms);
    const pid_t pid = session->program_pid();
    session->request_close();
    ASSERT_TRUE(WindowSession::process_ended(pid, 30s));
    std::size_t lines = 0;
    // The wrapper writes the line once the program has ended: a bound, not a speed.
    for (int w = 0; w < 3000; ++w) {
      std::ifstream in(exits);
      lines = 0;
      for (std::string line; std::getline(in, line);)
        ++lines;
      if (lines == static_cast<std::size_t>(i + 1)) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(lines, static_cast<std::size_t>(i + 1));
    session.reset();
  }
  std::ifstream in(exits);
  std::map<std::string, int> codes;
  for (std::string line; std::getline(in, line);)
    ++codes[line];
  EXPECT_EQ(codes, (std::map<std::string, int>{{"0", closes}}));
  // The run cut short left its record "processing"; the next start repairs it.
  std::ifstream meta(data_root() / id / "meta.json");
  json record = json::parse(meta, nullptr, false);
  EXPECT_TRUE(record.value("status", "") == "processing" || record.value("status", "") == "done")
      << record.dump();
}

}  // namespace
}  // namespace talvenix::test
