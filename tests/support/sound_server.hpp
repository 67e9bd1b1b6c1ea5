// A private, headless sound server for tests: a null sink as the default sink (its monitor is
// what the computer "plays") and a virtual microphone as the default source. PulseAudio itself,
// or PipeWire with WirePlumber and pipewire-pulse (each with a private runtime folder and
// session bus); clients reach either through the PulseAudio protocol.
//
//   auto server = test::SoundServer::start();              // answers once start() returns
//   ASSERT_TRUE(server) << server.error().full();
//   (*server)->export_to_this_process();                   // PULSE_SERVER & co. for libpulse here
//   test::make_tone(dir / "a4.wav", 440.0, 2.0);
//   (*server)->play(test::SoundServer::Target::microphone, dir / "a4.wav");  // blocks until played
//   for (auto& [name, value] : (*server)->environment()) ...                // for a child process
//   (*server)->stop();                                      // SIGTERM by PID (also on destruction)
//
// Each server lives in its own 0700 temporary folder (removed on destruction), so test programs
// can run in parallel. Its log is server.log in that folder (log_text()).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace talvenix::test {

// Sample spec of a null sink: format= rate= channels= as pactl spells them
// ("s16le", "s32le", "float32le", "s24le", "u8", ...).
struct SinkSpec {
  std::string format = "s16le";
  unsigned rate = 48000;
  unsigned channels = 2;
};

enum class SoundServerKind { pulseaudio, pipewire };

// The kind a test program runs on when its options do not say: TALVENIX_SOUND_SERVER=pipewire
// selects PipeWire, anything else PulseAudio.
SoundServerKind default_sound_server_kind();

struct SoundServerOptions {
  // The default sink, named "speakers"; "speakers.monitor" is the loopback source.
  SinkSpec speakers{"s16le", 48000, 2};
  // The virtual microphone: a null sink "mic_feed" whose monitor is remapped to the source "mic".
  SinkSpec microphone{"s16le", 48000, 1};
  // false: no virtual microphone; the server's default source is then speakers.monitor.
  bool with_microphone = true;
  // true: the default source is mic_feed.monitor itself, as a virtual microphone made of a null
  // sink is often set up; no remapped "mic" source is loaded.
  bool microphone_is_monitor = false;
  // PipeWire shows every device as float32le whatever format= asks for; rates and channel
  // counts are kept.
  SoundServerKind kind = default_sound_server_kind();
};

// A running paplay; waits for it (or kills it) on destruction.
class Playback {
 public:
  Playback() = default;
  explicit Playback(pid_t pid) : pid_(pid) {}
  Playback(Playback&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Playback& operator=(Playback&& other) noexcept;
  ~Playback();
  // Waits until the file has been played; an error if paplay failed.
  Result<void> wait();
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class SoundServer {
 public:
  enum class Target { speakers, microphone };
  static constexpr const char* kSpeakers = "speakers";
  static constexpr const char* kMicFeed = "mic_feed";
  static constexpr const char* kMicrophone = "mic";

  // Starts a private server and waits (at most 10 s) until it answers.
  static Result<std::unique_ptr<SoundServer>> start(SoundServerOptions options = {});

  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer();

  // "unix:<folder>/pulse/native", the value of PULSE_SERVER.
  std::string address() const;
  // The folder to use as XDG_RUNTIME_DIR (the server's socket lies in its pulse/ subfolder).
  const std::filesystem::path& runtime_dir() const { return dir_; }
  // What a client process needs: PULSE_SERVER, XDG_RUNTIME_DIR and PULSE_CLIENTCONFIG (a client
  // configuration that forbids autospawn, so a dead server is never replaced behind a test).
  std::vector<std::pair<std::string, std::string>> environment() const;
  // Sets environment() in this process, for libpulse clients created from now on.
  void export_to_this_process() const;

  SoundServerKind kind() const { return kind_; }
  // The process that serves the PulseAudio protocol (pulseaudio, or pipewire-pulse).
  pid_t pid() const { return pid_; }
  // Every process of the server: pid(), and on PipeWire also PipeWire, WirePlumber and the bus.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> all = helpers_;
    if (pid_ > 0) all.push_back(pid_);
    return all;
  }
  bool running() const { return pid_ > 0; }
  // SIGTERM by PID, then waits for the process (SIGKILL after 5 s); on PipeWire then the same
  // for WirePlumber, PipeWire and the session bus. Safe to call twice.
  void stop();
  // After stop(): the same server again, on the same socket and with the same devices (a
  // server that was restarted). Waits until it answers.
  Result<void> start_again();
  // SIGSTOP / SIGCONT of pid(): a server that accepts connections but never answers.
  void freeze();
  void thaw();

  // Runs pactl against this server; its standard output, or an error with its output.
  Result<std::string> pactl(const std::vector<std::string>& args) const;

  // Plays a sound file into the default sink or into the virtual microphone.
  Result<void> play(Target target, const std::filesystem::path& file) const;
  Result<Playback> play_async(Target target, const std::filesystem::path& file) const;

  std::string log_text() const;

 private:
  SoundServer() = default;
  Result<void> start_pulseaudio(const SoundServerOptions& options);
  Result<void> start_pipewire(const SoundServerOptions& options);
  Result<void> wait_until_it_answers();

  std::filesystem::path dir_;
  SoundServerOptions options_;
  SoundServerKind kind_ = SoundServerKind::pulseaudio;
  pid_t pid_ = -1;
  std::vector<pid_t> helpers_;  // PipeWire: the session bus, pipewire and wireplumber
  bool frozen_ = false;
};

// Runs a program (PATH lookup) with extra environment variables and returns its standard output;
// an error with the exit status and its standard error when it does not exit with 0.
Result<std::string> run_program(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts a program (PATH lookup, or a path) with extra environment variables, its output thrown
// away; Playback::wait() gives whether it exited with 0.
Result<Playback> start_program(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env = {});

// Sound files to play, made with sox and espeak-ng.
Result<void> make_tone(const std::filesystem::path& file, double hz, double seconds,
                       double amplitude = 0.5, unsigned rate = 48000);
Result<void> make_speech(const std::filesystem::path& file, const std::string& text);

}  // namespace talvenix::test
