// Recordings killed with SIGKILL at several moments on a real sound server, then the start-up
// repair, then a processing run against the test backend: the audio on disk is transcribed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <thread>

#include "processing/processing.hpp"
#include "shell/entry.hpp"
#include "shell/shell_env.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "support/sound_server.hpp"
#include "support/test_backend.hpp"

extern char** environ;

namespace talvenix::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// The data size a header states, and the whole frames the file holds after its header.
struct WavSizes {
  std::uint64_t stated = 0;
  std::uint64_t held = 0;
};
WavSizes sizes_of(const fs::path& wav) {
  std::string bytes = test::slurp(wav);
  if (bytes.size() < 44) return {};
  return {u32_at(bytes, 40), (bytes.size() - 44) / 2 * 2};
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

void no_wait(std::chrono::milliseconds) {}

// A child process recording one meeting until it is killed.
struct Recorder {
  std::string id;
  double at = 0;  // seconds of recording at which it is killed
  pid_t pid = -1;
  int out = -1;
  Clock::time_point started;   // the recordings' time 0
  Clock::time_point sounding;  // both sources deliver
  double recorded_for = 0;     // seconds from `started` to the kill
};

class KilledRecording : public test::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    auto started = test::SoundServer::start();
    ASSERT_TRUE(started) << started.error().full();
    server = std::move(*started);
    for (auto& [name, value] : server->environment())
      env.set(name, value);
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvenix-no-bus");
    env.set("TALVENIX_BACKEND_URL", backend.base_url());
    // A token in clear text reads as itself.
    write_file(config / "org.brevinostal.talvenix" / "settings.json",
               R"({"token":"tok","email":"me@example.org","glossary":""})");
    ASSERT_GE(sodium_init(), 0);
  }

  bool spawn(Recorder& r) const {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string program = (fs::path(std::getenv("TALVENIX_BINARY_DIR")) / "tests" / "shell" /
                           "talvenix-record-until-killed")
                              .string();
    std::vector<char*> argv = {program.data(), const_cast<char*>(r.id.c_str()), nullptr};
    int rc = posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    r.out = pipe_fds[0];
    return rc == 0;
  }

  // The steady-clock time of the child's next line "<word> <ns>"; nullopt when it ends first.
  static std::optional<Clock::time_point> read_time(Recorder& r, const std::string& word) {
    std::string line;
    char c;
    while (::read(r.out, &c, 1) == 1 && c != '\n')
      line += c;
    if (!line.starts_with(word + " ")) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(word.size() + 1))));
  }

  std::unique_ptr<test::SoundServer> server;
  test::TestBackend backend;
};

TEST_F(KilledRecording, RepairKeepsTheAudioOnDiskAndReprocessingTranscribesIt) {
  // Both sources hear a tone for longer than any recording below lasts.
  fs::path tone = root / "tone.wav";
  ASSERT_TRUE(test::make_tone(tone, 330.0, 25.0, 0.4));
  auto mic_play = server->play_async(test::SoundServer::Target::microphone, tone);
  auto sys_play = server->play_async(test::SoundServer::Target::speakers, tone);
  ASSERT_TRUE(mic_play && sys_play);

  // Before the first header refresh (5 s of audio) and between refreshes; never before both
  // sources deliver (before that nothing is on disk to keep).
  std::vector<Recorder> recorders;
  for (double at : {1.6, 3.1, 4.3, 6.2, 8.7}) {
    Recorder r;
    r.id = fmt::format("2026-12-16 1000 killed at {}", at);
    r.at = at;
    recorders.push_back(std::move(r));
  }
  for (auto& r : recorders)
    ASSERT_TRUE(spawn(r)) << r.id;
  auto kill_time = [](const Recorder& r) {
    auto planned = r.started +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.at));
    return std::max(planned, r.sounding + std::chrono::milliseconds(300));
  };
  for (auto& r : recorders) {
    auto started = read_time(r, "started");
    ASSERT_TRUE(started) << r.id << " did not start recording";
    r.started = *started;
    auto sounding = read_time(r, "sounding");
    ASSERT_TRUE(sounding) << r.id;
    r.sounding = *sounding;
  }
  std::vector<Recorder*> by_moment;
  for (auto& r : recorders)
    by_moment.push_back(&r);
  std::sort(by_moment.begin(), by_moment.end(),
            [&](auto* a, auto* b) { return kill_time(*a) < kill_time(*b); });
  for (Recorder* r : by_moment) {
    std::this_thread::sleep_until(kill_time(*r));
    ::kill(r->pid, SIGKILL);
    r->recorded_for = std::chrono::duration<double>(Clock::now() - r->started).count();
    int status = 0;
    ::waitpid(r->pid, &status, 0);
    ::close(r->out);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << r->id;
  }
  mic_play->kill();
  sys_play->kill();

  // The fault the repair mends: the headers state at most the last refresh.
  for (auto& r : recorders) {
    for (const char* name : {"mic.wav", "system.wav"}) {
      WavSizes before = sizes_of(store::meeting_dir(r.id) / name);
      EXPECT_LE(before.stated, before.held) << r.id << " " << name;
      if (r.recorded_for < 4.7) {
        EXPECT_EQ(before.stated, 0u) << r.id << " " << name << ": killed before the first refresh";
      }
    }
  }

  repair_interrupted_meetings();

  std::vector<double> lost;
  backend.script(
      "/transcribe",
      {test::Reply(200,
                   R"({"segments":[{"start":0.2,"end":0.9,"text":"회의를 시작하겠습니다"}]})")});
  backend.script("/summarize", {test::Reply(200, R"({"markdown":"# 회의록"})")});
  for (auto& r : recorders) {
    auto repaired = store::read_meta(r.id);
    ASSERT_TRUE(repaired) << r.id;
    EXPECT_EQ(repaired->status, "error") << r.id;
    EXPECT_EQ(repaired->stage, "정리 안 됨") << r.id;
    std::vector<std::uint64_t> on_disk;
    for (const char* name : {"mic.wav", "system.wav"}) {
      WavSizes after = sizes_of(store::meeting_dir(r.id) / name);
      EXPECT_EQ(after.stated, after.held) << r.id << " " << name << ": the header states it all";
      double seconds = static_cast<double>(after.held) / 32000.0;
      lost.push_back(r.recorded_for - seconds);
      EXPECT_LT(r.recorded_for - seconds, 1.5)
          << r.id << " " << name << ": " << seconds << " s of " << r.recorded_for << " s";
      on_disk.push_back(after.held);
    }

    backend.clear_requests();
    test::RecordingHost host;
    processing::process_meeting(host, r.id, no_wait);
    auto done = store::read_meta(r.id);
    ASSERT_TRUE(done) << r.id;
    EXPECT_EQ(done->status, "done") << r.id << ": " << done->stage << " " << done->error;
    // One piece per recording (all are shorter than a piece), each the whole of its file.
    std::vector<std::uint64_t> sent;
    for (const auto& request : backend.requests("/transcribe")) {
      std::string wav = unbase64(request.body);
      ASSERT_GE(wav.size(), 44u) << r.id;
      sent.push_back(wav.size() - 44);
    }
    std::sort(sent.begin(), sent.end());
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(sent, on_disk) << r.id << ": every recording with sound is transcribed whole";
  }
  std::sort(lost.begin(), lost.end());
  std::cout << fmt::format("audio lost after a kill (s): min {:.3f} median {:.3f} max {:.3f}\n",
                           lost.front(), lost[lost.size() / 2], lost.back());
}

}  // namespace
}  // namespace talvenix::shell
