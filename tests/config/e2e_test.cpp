// The whole road in the real window: the real program under Xvfb, a real PulseAudio server and
// the test backend on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "config/signed_in_window.hpp"

namespace talvenix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class RecordingWindowTest : public SignedInWindowTest {
 protected:
  void TearDown() override { keep_picture_if_failed("e2e-failed-window.png"); }
};

TEST_F(RecordingWindowTest, CloseDuringARecordingKeepsTheWindowAndTellsThePage) {
  open_window();
  session->execute_async(
      "const done = arguments[0]; window.__blocked = 0;"
      "window.shell.listen('close-blocked', (p) => { if (p === null) window.__blocked++; })"
      ".then(() => done(true));");
  ASSERT_TRUE(session->invoke("start_recording", {{"title", "닫기 시험"}}).ok);
  pid_t pid = session->program_pid();

  session->request_close();
  ASSERT_TRUE(session->wait_until("return window.__blocked === 1", 10s));
  session->request_close();  // each request is refused and announced again
  ASSERT_TRUE(session->wait_until("return window.__blocked === 2", 10s));
  EXPECT_FALSE(WindowSession::process_ended(pid, 500ms));
  EXPECT_TRUE(session->invoke("status").value["recording"].get<bool>());

  // Once the recording has stopped, the same request closes the window and ends the program.
  ASSERT_TRUE(session->invoke("stop_recording").ok);
  session->request_close();
  EXPECT_TRUE(WindowSession::process_ended(pid, 15s));
}

TEST_F(RecordingWindowTest, RecordingBecomesMinutesAndTranscript) {
  // Two pieces (microphone, system sound), each transcribed with its own line; the transcription
  // takes a moment so that the page shows its progress.
  backend.script(
      "/transcribe",
      {test::Reply(200, R"({"segments":[{"start":0.5,"end":2.5,"text":"안녕하세요 시작합니다"}]})")
           .with_delay(1500ms),
       test::Reply(200, R"({"segments":[{"start":1.0,"end":3.0,"text":"네 잘 들립니다"}]})")
           .with_delay(1500ms)});
  backend.script(
      "/summarize",
      {test::Reply(200, R"({"markdown":"# 주간 회의\n\n## 할 일\n- [ ] 보고서 보내기"})")});

  const fs::path speech_dir = fs::path(home.root()) / "speech";
  fs::create_directories(speech_dir);
  ASSERT_TRUE(test::make_speech(speech_dir / "me.wav", "hello, this is the microphone speaking"));
  ASSERT_TRUE(test::make_speech(speech_dir / "you.wav", "and this is the other side of the call"));

  open_window();
  // Collect every text the state box shows, as it changes.
  session->execute(R"JS(
    window.__states = [];
    new MutationObserver(() => {
      const p = document.querySelector('#detail .state p');
      const t = p ? p.textContent : '';
      if (window.__states[window.__states.length - 1] !== t) window.__states.push(t);
    }).observe(document.getElementById('detail'), {childList: true, subtree: true, characterData: true});
  )JS");

  ASSERT_TRUE(session->wait_until("return document.getElementById('setup').hidden", 10s));
  session->type(session->find_element("#title"), "주간 회의");
  session->click(session->find_element("#rec"));
  ASSERT_TRUE(
      session->wait_until("return document.getElementById('rec').classList.contains('on')", 20s));
  wait_for_both_sources();
  auto mic = sound->play_async(test::SoundServer::Target::microphone, speech_dir / "me.wav");
  auto out = sound->play_async(test::SoundServer::Target::speakers, speech_dir / "you.wav");
  ASSERT_TRUE(mic && out);
  ASSERT_TRUE(mic->wait());
  ASSERT_TRUE(out->wait());
  session->click(session->find_element("#rec"));

  // The list shows the meeting, the state box follows the transcription, then the panes fill.
  ASSERT_TRUE(
      session->wait_until("const t = document.querySelector('#list .item .t'); return !!t && "
                          "t.textContent === '주간 회의'",
                          20s));
  ASSERT_TRUE(session->wait_until("return !!document.querySelector('#detail .md h1')", 60s))
      << json(session->execute("return window.__states")).dump();
  json states = session->execute("return window.__states");
  bool saw_progress = false;
  for (const auto& s : states)
    if (s.get<std::string>().starts_with("받아쓰는 중 · ")) saw_progress = true;
  EXPECT_TRUE(saw_progress) << states.dump();

  EXPECT_EQ(session->execute("return document.querySelector('#detail .md h1').textContent"),
            "주간 회의");
  EXPECT_EQ(session->execute("return document.querySelector('#detail .md li.todo').textContent"),
            "보고서 보내기");
  // Both panes are side by side in a window this wide. The two pieces are transcribed in
  // parallel, so either speaker may have received either reply.
  std::string transcript =
      session->execute("return document.querySelector('#detail .tr').textContent");
  const bool mic_first = transcript.find("나  안녕하세요 시작합니다") != std::string::npos &&
                         transcript.find("상대  네 잘 들립니다") != std::string::npos;
  const bool system_first = transcript.find("상대  안녕하세요 시작합니다") != std::string::npos &&
                            transcript.find("나  네 잘 들립니다") != std::string::npos;
  EXPECT_TRUE(mic_first || system_first) << transcript;
  EXPECT_TRUE(transcript.starts_with("00:00  ")) << transcript;
  EXPECT_EQ(backend.requests("/transcribe").size(), 2u);
  EXPECT_EQ(backend.requests("/summarize").size(), 1u);
  for (const auto& r : backend.requests("/transcribe"))
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");

  session->screenshot(artifact("e2e-final-window.png"));
}

}  // namespace
}  // namespace talvenix::test
