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
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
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

// The samples of a recording as its file holds them (the header's sizes aside).
std::vector<std::int16_t> samples_of(const fs::path& wav) {
  std::string bytes = test::slurp(wav);
  std::vector<std::int16_t> out;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                            static_cast<unsigned char>(bytes[at + 1]) << 8));
  return out;
}

// Seconds of a recording that hold the test's tone rather than silence.
double loud_seconds(const fs::path& wav) {
  std::size_t loud = 0;
  for (std::int16_t v : samples_of(wav))
    loud += std::abs(v) > 1000;
  return static_cast<double>(loud) / 16000.0;
}

// What a meeting's recordings hold, for a failure's message: length, stated size and loudness.
std::string describe_recordings(const std::string& id) {
  std::string out;
  for (const char* name : {"mic.wav", "system.wav"}) {
    const fs::path wav = store::meeting_dir(id) / name;
    const auto samples = samples_of(wav);
    double sum = 0;
    for (std::int16_t v : samples)
      sum += static_cast<double>(v) * v;
    const double n = static_cast<double>(samples.size());
    out += fmt::format(" {}: {:.3f} s, stated {} bytes, rms {:.1f}, {:.3f} s of tone;", name,
                       n / 16000.0, sizes_of(wav).stated, n > 0 ? std::sqrt(sum / n) : 0.0,
                       loud_seconds(wav));
  }
  return out;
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
    // The copies of the program started below ask for keep-awake: no logind answers.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenix-no-bus");
    env.set("TALVENIX_BACKEND_URL", backend.base_url());
    // A token in clear text reads as itself.
    write_file(config / "org.brevinostal.talvenix" / "settings.json",
               R"({"token":"tok","email":"me@example.org","glossary":""})");
    ASSERT_GE(sodium_init(), 0);
  }

  // A backend that transcribes and summarises a meeting.
  void script_one_meeting() {
    backend.script(
        "/transcribe",
        {test::Reply(200, R"({"segments":[{"start":0.2,"end":0.9,"text":"안녕하세요"}]})")});
    backend.script("/summarize", {test::Reply(200, R"({"markdown":"# 회의록"})")});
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

  // A copy of the program (talvenix-record-until-killed --as-program) with its standard input
  // and output on pipes.
  struct Copy {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    void send(const std::string& line) const {
      std::string text = line + "\n";
      if (::write(in, text.data(), text.size()) < 0) ADD_FAILURE() << "the copy is gone";
    }
    // The next line that is not an event; nullopt when the copy ends first.
    std::optional<std::string> next() const {
      for (;;) {
        std::string line;
        char c;
        ssize_t n = 0;
        while ((n = ::read(out, &c, 1)) == 1 && c != '\n')
          line += c;
        if (n != 1) return std::nullopt;
        if (!line.starts_with("event ")) return line;
      }
    }
    void kill() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    // Waits for the copy to end by itself.
    int wait() {
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
      return status;
    }
    ~Copy() {
      kill();
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    }
  };

  std::unique_ptr<Copy> start_copy(const std::string& title) const {
    auto copy = std::make_unique<Copy>();
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = recorder_program();
    std::string flag = "--as-program";
    std::vector<char*> argv = {program.data(), flag.data(), const_cast<char*>(title.c_str()),
                               nullptr};
    int rc = posix_spawn(&copy->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    copy->in = to_child[1];
    copy->out = from_child[0];
    if (rc != 0) copy->pid = -1;
    return rc == 0 ? std::move(copy) : nullptr;
  }

  static std::string recorder_program() {
    return (fs::path(std::getenv("TALVENIX_BINARY_DIR")) / "tests" / "shell" /
            "talvenix-record-until-killed")
        .string();
  }

  // Both sources hear a tone for the rest of the test.
  void play_tone() {
    fs::path tone = root / "tone.wav";
    ASSERT_TRUE(test::make_tone(tone, 330.0, 60.0, 0.4));
    auto mic = server->play_async(test::SoundServer::Target::microphone, tone);
    auto sys = server->play_async(test::SoundServer::Target::speakers, tone);
    ASSERT_TRUE(mic && sys);
    mic_play = std::move(*mic);
    sys_play = std::move(*sys);
  }

  // Until both recordings of each meeting hold 1.5 s of the tone, as their files say. Bytes
  // beyond the header are not yet sound: a source that has not delivered yet is recorded as
  // silence, and a recording shorter than a second gives no piece to transcribe.
  static bool wait_for_sound(const std::vector<std::string>& ids) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    auto sounding = [&] {
      for (const auto& id : ids) {
        for (const char* name : {"mic.wav", "system.wav"})
          if (loud_seconds(store::meeting_dir(id) / name) < 1.5) return false;
      }
      return true;
    };
    while (!sounding()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<test::SoundServer> server;
  test::TestBackend backend;
  test::Playback mic_play;  // killed with the fixture
  test::Playback sys_play;
};

TEST_F(KilledRecording, RepairKeepsTheAudioOnDiskAndReprocessingTranscribesIt) {
  // Both sources hear a tone for longer than any recording below lasts.
  fs::path tone = root / "tone.wav";
  ASSERT_TRUE(test::make_tone(tone, 330.0, 60.0, 0.4));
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
      // The first refresh comes once 5 s of samples have gone out: a file that holds less, by
      // its own length, was killed before it.
      if (before.held < 80000 * 2) {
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
    // The record of a recording cut short says 0 s: the repair gives it the microphone's length.
    EXPECT_EQ(repaired->seconds, sizes_of(store::meeting_dir(r.id) / "mic.wav").held / 32000)
        << r.id;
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

TEST_F(KilledRecording, AKillInTheFirstMomentsLeavesHeadersThatTheRepairMends) {
  play_tone();
  Recorder r;
  r.id = "2026-12-16 1000 killed at once";
  ASSERT_TRUE(spawn(r));
  auto started = read_time(r, "started");
  ASSERT_TRUE(started) << "did not start recording";
  const fs::path folder = store::meeting_dir(r.id);
  auto size_of = [&](const char* name) {
    std::error_code ec;
    auto size = fs::file_size(folder / name, ec);
    return ec ? 0 : size;
  };
  // Killed once both headers are on disk, at the latest 150 ms after the capture became ready:
  // less audio than fills the writer's buffer, so nothing but the header can have gone out.
  const auto deadline = *started + std::chrono::milliseconds(150);
  while (Clock::now() < deadline && (size_of("mic.wav") < 44 || size_of("system.wav") < 44))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(r.pid, SIGKILL);
  const double after = std::chrono::duration<double>(Clock::now() - *started).count();
  ::waitpid(r.pid, nullptr, 0);
  ::close(r.out);
  std::cout << fmt::format(
      "killed {:.3f} s after the start: mic.wav {} bytes, system.wav {} bytes\n", after,
      size_of("mic.wav"), size_of("system.wav"));

  for (const char* name : {"mic.wav", "system.wav"}) {
    std::string bytes = test::slurp(folder / name);
    ASSERT_GE(bytes.size(), 44u) << name << ": no header after " << after << " s";
    EXPECT_EQ(bytes.substr(0, 4), "RIFF") << name;
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ") << name;
    EXPECT_EQ(bytes.substr(36, 4), "data") << name;
  }
  repair_interrupted_meetings();
  auto repaired = store::read_meta(r.id);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->status, "error");
  for (const char* name : {"mic.wav", "system.wav"}) {
    std::string bytes = test::slurp(folder / name);
    ASSERT_GE(bytes.size(), 44u) << name;
    const auto held = static_cast<std::uint32_t>((bytes.size() - 44) / 2 * 2);
    EXPECT_EQ(u32_at(bytes, 40), held) << name;
    EXPECT_EQ(u32_at(bytes, 4), held + 36) << name << ": a valid, if short, recording";
  }
}

// Copies of the program killed while their start is under way: at the moment their meeting's
// folder appears, and at the moment a recording appears in it. The next start lists every
// meeting they left and leaves no folder that the list does not show.
TEST_F(KilledRecording, AStartKilledBeforeItsReplyLeavesNothingUnlisted) {
  const fs::path data = store::data_root();
  auto folder_of = [&](const std::string& title) -> std::optional<fs::path> {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(data, ec))
      if (entry.path().filename().string().ends_with(" " + title)) return entry.path();
    return std::nullopt;
  };
  auto has_recording = [](const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / "mic.wav", ec) || fs::exists(folder / "system.wav", ec);
  };
  struct Moment {
    const char* what;
    bool recording;  // a recording must have appeared
  };
  int n = 0;
  for (const Moment moment : {Moment{"folder", false}, Moment{"recording", true}}) {
    for (int i = 0; i < 3; ++i) {
      const std::string title = fmt::format("시작 중 꺼짐 {}", ++n);
      auto copy = start_copy(title);
      ASSERT_TRUE(copy);
      copy->send("go");
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      std::optional<fs::path> folder;
      while (Clock::now() < deadline) {
        folder = folder_of(title);
        if (folder && (!moment.recording || has_recording(*folder))) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      copy->kill();
      ASSERT_TRUE(folder) << title << ": no folder within 30 s";
      std::cout << fmt::format("killed at its {}: {}\n", moment.what,
                               fs::exists(*folder / "meta.json") ? "with its record" : "no record");
    }
  }

  repair_interrupted_meetings();
  std::set<std::string> listed;
  for (const auto& meta : store::list_meetings()) {
    listed.insert(meta.id);
    EXPECT_EQ(meta.status, "error") << meta.id;
    EXPECT_EQ(meta.stage, "정리 안 됨") << meta.id;
  }
  std::set<std::string> folders;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(data, ec))
    folders.insert(entry.path().filename().string());
  EXPECT_EQ(folders, listed) << "a folder that no list shows";
}

// Two copies of the program started a meeting with the same title in the same minute.
TEST_F(KilledRecording, TwoCopiesStartingTheSameMeetingAtOnceGetAFolderEach) {
  play_tone();
  script_one_meeting();
  // Both in one minute: not in the last seconds of one.
  auto seconds_in_minute = [] {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_sec;
  };
  while (seconds_in_minute() >= 55)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto first = start_copy("같은 회의");
  auto second = start_copy("같은 회의");
  ASSERT_TRUE(first && second);
  first->send("go");
  second->send("go");
  auto a = first->next();
  auto b = second->next();
  ASSERT_TRUE(a && a->starts_with("started ")) << a.value_or("(ended)");
  ASSERT_TRUE(b && b->starts_with("started ")) << b.value_or("(ended)");
  const std::string id_a = a->substr(8);
  const std::string id_b = b->substr(8);
  EXPECT_NE(id_a, id_b) << "both copies record into one folder";
  EXPECT_TRUE(id_a.ends_with(" (2)") || id_b.ends_with(" (2)")) << id_a << " / " << id_b;
  // Some sound in both recordings, then both stop and process what they recorded.
  EXPECT_TRUE(wait_for_sound({id_a, id_b}));
  first->send("stop");
  second->send("stop");
  for (Copy* copy : {first.get(), second.get()}) {
    auto stopped = copy->next();
    ASSERT_TRUE(stopped && stopped->starts_with("stopped ")) << stopped.value_or("(ended)");
    EXPECT_EQ(copy->next().value_or("(ended)"), "processed");
    EXPECT_EQ(copy->wait(), 0);
  }
  for (const std::string& id : {id_a, id_b}) {
    auto meta = store::read_meta(id);
    ASSERT_TRUE(meta) << id;
    EXPECT_EQ(meta->status, "done") << id << ": " << meta->error << describe_recordings(id);
    for (const char* name : {"mic.wav", "system.wav"}) {
      WavSizes sizes = sizes_of(store::meeting_dir(id) / name);
      EXPECT_GT(sizes.held, 0u) << id << " " << name;
      EXPECT_EQ(sizes.stated, sizes.held) << id << " " << name << ": header and length agree";
    }
  }
}

// A second copy starts while the first records, and again while the first processes: its
// start-up repair and `reprocess` leave the live copy's meeting alone. A copy that died leaves its
// meeting to be repaired.
TEST_F(KilledRecording, ASecondCopyLeavesALiveCopysMeetingAloneAndRepairsADeadOnes) {
  play_tone();
  script_one_meeting();
  test::RecordingHost host;
  auto app = make_app(host);
  auto live = start_copy("살아 있는 회의");
  ASSERT_TRUE(live);
  live->send("go");
  auto started = live->next();
  ASSERT_TRUE(started && started->starts_with("started ")) << started.value_or("(ended)");
  const std::string id = started->substr(8);
  auto on_disk = [&] { return store::read_meta(id).value_or(store::Meta{}); };
  ASSERT_EQ(on_disk().status, "recording");

  repair_interrupted_meetings();
  EXPECT_EQ(on_disk().status, "recording") << "a live recording was marked " << on_disk().stage;
  EXPECT_EQ(on_disk().stage, "");
  auto refused = test::call(*app, "reprocess", {{"id", id}});
  EXPECT_FALSE(refused.resolved) << "a second run of a meeting being recorded";
  EXPECT_EQ(refused.text, "다른 창에서 녹음하거나 정리하는 중인 회의");

  // The live copy stops once it has recorded some sound; its run waits for the backend meanwhile.
  EXPECT_TRUE(wait_for_sound({id}));
  backend.script("/glossary", {test::Reply(200, "").with_delay(std::chrono::milliseconds(1500))});
  live->send("stop");
  auto stopped = live->next();
  ASSERT_TRUE(stopped && stopped->starts_with("stopped ")) << stopped.value_or("(ended)");
  ASSERT_EQ(on_disk().status, "processing");
  repair_interrupted_meetings();
  EXPECT_EQ(on_disk().status, "processing") << "a live run was marked " << on_disk().stage;
  EXPECT_EQ(test::call(*app, "reprocess", {{"id", id}}).text,
            "다른 창에서 녹음하거나 정리하는 중인 회의");
  EXPECT_EQ(live->next().value_or("(ended)"), "processed");
  EXPECT_EQ(live->wait(), 0);
  EXPECT_NE(on_disk().status, "error")
      << on_disk().stage << " " << on_disk().error << describe_recordings(id);
  EXPECT_NE(on_disk().stage, "정리 안 됨");

  // A copy that dies while it records: its meeting is repaired by the next start.
  auto dying = start_copy("꺼진 회의");
  ASSERT_TRUE(dying);
  dying->send("go");
  auto dying_started = dying->next();
  ASSERT_TRUE(dying_started && dying_started->starts_with("started "));
  const std::string dead_id = dying_started->substr(8);
  dying->kill();
  repair_interrupted_meetings();
  auto dead = store::read_meta(dead_id);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->status, "error");
  EXPECT_EQ(dead->stage, "정리 안 됨");
  EXPECT_EQ(dead->error, "앱이 중간에 꺼졌습니다");
  // Now free: this copy may redo it.
  EXPECT_TRUE(test::call(*app, "reprocess", {{"id", dead_id}}).resolved);
  wait_for_tasks(*app);
}

}  // namespace
}  // namespace talvenix::shell
