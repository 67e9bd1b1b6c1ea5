/*
 * Runs a private sound server for tests, PulseAudio or PipeWire with pipewire-pulse, in a fresh
 * mkdtemp folder that serves as its home and runtime directory, plus helpers that run sox,
 * espeak-ng, pactl and paplay. SoundServer::start makes the folder and a client.conf, then
 * start_pulseaudio or start_pipewire spawns the processes and polls "pactl info" until it
 * succeeds; the PipeWire path also loads the null sinks through pactl and waits for the defaults
 * to settle. Clients reach the server through the variables environment() returns, which pactl and
 * play_async pass on. stop ends the main process first and the helpers in reverse start order, and
 * start_again restarts in the same folder with the saved options.
 */
#include "support/sound_server.hpp"

#include "support/tied_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

extern char** environ;

namespace talvenix::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Copies this process's environment, drops every entry whose name appears in `extra`, then appends
// `extra`; with HOME=/root inherited and {"HOME", "/tmp/x"} given, only HOME=/tmp/x remains. An
// empty value sets the variable to an empty string rather than removing it.
std::vector<std::string> merged_environment(const Env& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (auto& [name, value] : extra) {
      if (entry.starts_with(name + "=")) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (auto& [name, value] : extra)
    out.push_back(name + "=" + value);
  return out;
}

// The pointers point into the strings' own buffers and the list ends with a null, as exec-style
// calls need; they stay valid only while `strings` lives unchanged, which is why spawn keeps its
// string vectors alive across the spawn call.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with stdout/stderr sent to the given descriptors (-1: /dev/null). A server (the
// sound server and its helpers) is tied to the test: it cannot outlive the test process.
Result<pid_t> spawn(std::vector<std::string> argv, const Env& env, int out_fd, int err_fd,
                    bool server = false) {
  auto env_strings = merged_environment(env);
  auto envp = c_strings(env_strings);
  auto args = c_strings(argv);
  // The callback redirects descriptors 0 to 2 as the file actions below do; a negative pid carries
  // a negated errno, hence strerror(-pid).
  if (server) {
    pid_t pid = spawn_tied(args.data(), envp.data(), [&] {
      const int null_in = ::open("/dev/null", O_RDONLY);
      const int null_out = ::open("/dev/null", O_WRONLY);
      ::dup2(null_in, 0);
      ::dup2(out_fd >= 0 ? out_fd : null_out, 1);
      ::dup2(err_fd >= 0 ? err_fd : null_out, 2);
    });
    if (pid < 0) return fail(argv[0] + ": " + std::strerror(-pid));
    return pid;
  }
  // stdin is always /dev/null; stdout and stderr take the given descriptors or /dev/null.
  // posix_spawnp searches PATH for argv[0], and the caller still owns out_fd and err_fd and must
  // close them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp reports failure as its return value rather than through errno, so rc is what
  // strerror gets.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Reads until end of file, retrying reads interrupted by a signal; any other read error also ends
// the loop, returning what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

// Blocks until the child is reaped, retrying waits interrupted by a signal.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// For example a normal exit with 1 gives "exit code 1" and a kill by SIGKILL gives "signal 9".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Gives the module arguments for one null sink, e.g. format s16le, rate 48000, 2 channels gives
// "format=s16le rate=48000 channels=2".
std::string sink_args(const SinkSpec& spec) {
  return "format=" + spec.format + " rate=" + std::to_string(spec.rate) +
         " channels=" + std::to_string(spec.channels);
}

}  // namespace

// Runs argv to completion and returns its standard output; on a non-zero exit or a signal the
// error carries the status, then standard error, then standard output.
Result<std::string> run_program(const std::vector<std::string>& argv, const Env& env) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the read ends out of the child; spawn's dup2 onto 1 and 2 gives the child
  // copies without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(std::strerror(errno));
  }
  // The parent's write ends are closed right after spawning; while they stay open, read_all would
  // never see end of file.
  auto pid = spawn(argv, env, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(pid.error());
  }
  // Both pipes are read at once so that neither can fill up and stall the child.
  std::string err_text;
  std::thread err_reader([&] { err_text = read_all(err_pipe[0]); });
  std::string out_text = read_all(out_pipe[0]);
  err_reader.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // Reaped only after both pipes reached end of file, which means the child has closed its output.
  int status = wait_exit(*pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(argv[0] + " failed (" + describe_status(status) + "): " + err_text + out_text);
  }
  return out_text;
}

Result<void> make_tone(const fs::path& file, double hz, double seconds, double amplitude,
                       unsigned rate) {
  auto r = run_program({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16",
                        file.string(), "synth", std::to_string(seconds), "sine", std::to_string(hz),
                        "vol", std::to_string(amplitude)});
  if (!r) return fail(r.error());
  return {};
}

Result<void> make_speech(const fs::path& file, const std::string& text) {
  auto r = run_program({"espeak-ng", "-w", file.string(), text});
  if (!r) return fail(r.error());
  return {};
}

// Ends this object's own child before taking the other's pid; the other is left at -1, so its
// destructor does nothing. Self-assignment is left alone.
Playback& Playback::operator=(Playback&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Playback::~Playback() {
  kill();
}

// The pid is cleared before waiting, so a second wait, kill or the destructor finds nothing to do;
// with no child the result is success.
Result<void> Playback::wait() {
  if (pid_ <= 0) return {};
  int status = wait_exit(std::exchange(pid_, -1));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("the program failed (" + describe_status(status) + ")");
  return {};
}

// Reaps the child after SIGKILL, so no zombie is left; with no child it does nothing.
void Playback::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(std::exchange(pid_, -1));
}

// Only the exact value "pipewire" selects PipeWire; unset or any other value gives PulseAudio.
SoundServerKind default_sound_server_kind() {
  const char* kind = std::getenv("TALVENIX_SOUND_SERVER");
  return kind && std::string_view(kind) == "pipewire" ? SoundServerKind::pipewire
                                                      : SoundServerKind::pulseaudio;
}

namespace {

// The sinks and sources of the options, as PulseAudio commands (a server script, or pactl
// arguments one line each).
std::vector<std::string> device_commands(const SoundServerOptions& options) {
  // The speakers sink always comes first and becomes the default sink. The default source is the
  // speakers' monitor without a microphone, the mic feed's monitor when microphone_is_monitor is
  // set, and otherwise a remap source named kMicrophone over that monitor; in both microphone
  // cases sound played into kMicFeed reaches the default source.
  std::vector<std::string> lines;
  lines.push_back(std::string("load-module module-null-sink sink_name=") + SoundServer::kSpeakers +
                  " " + sink_args(options.speakers));
  lines.push_back(std::string("set-default-sink ") + SoundServer::kSpeakers);
  if (options.with_microphone) {
    lines.push_back(std::string("load-module module-null-sink sink_name=") + SoundServer::kMicFeed +
                    " " + sink_args(options.microphone));
    if (options.microphone_is_monitor) {
      lines.push_back(std::string("set-default-source ") + SoundServer::kMicFeed + ".monitor");
    } else {
      lines.push_back(std::string("load-module module-remap-source source_name=") +
                      SoundServer::kMicrophone + " master=" + SoundServer::kMicFeed + ".monitor");
      lines.push_back(std::string("set-default-source ") + SoundServer::kMicrophone);
    }
  } else {
    lines.push_back(std::string("set-default-source ") + SoundServer::kSpeakers + ".monitor");
  }
  return lines;
}

// Splits on whitespace, so "set-default-sink x" becomes {"set-default-sink", "x"} for pactl; the
// device commands contain no quoted spaces.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

// Polls every 10 ms, so a false result may come one sleep after the limit.
bool wait_for(const fs::path& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// SIGCONT comes first so that a process stopped by freeze can act on SIGTERM; after 5 s of polling
// it is killed and reaped. A waitpid error other than EINTR, such as the child being already
// reaped, ends the wait at once.
void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      wait_exit(pid);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// If any later step fails, `server` is destroyed on return, and its destructor stops whatever was
// started and removes the folder. client.conf turns off autospawn for clients pointed at it
// through PULSE_CLIENTCONFIG.
Result<std::unique_ptr<SoundServer>> SoundServer::start(SoundServerOptions options) {
  std::string tmpl = (fs::temp_directory_path() / "talvenix-sound-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  std::unique_ptr<SoundServer> server(new SoundServer());
  server->dir_ = tmpl;
  server->kind_ = options.kind;
  server->options_ = options;
  ::chmod(tmpl.c_str(), 0700);
  std::error_code ec;
  fs::create_directories(server->dir_ / "pulse", ec);
  if (ec) return fail("create " + (server->dir_ / "pulse").string() + ": " + ec.message());
  {
    std::ofstream conf(server->dir_ / "client.conf");
    conf << "autospawn = no\n";
  }
  auto started = options.kind == SoundServerKind::pipewire ? server->start_pipewire(options)
                                                           : server->start_pulseaudio(options);
  if (!started) return fail(started.error());
  return server;
}

// With -n PulseAudio skips its default script, so server.pa alone defines the native socket that
// address() names and the devices. PULSE_SERVER, PULSE_CLIENTCONFIG and DBUS_SESSION_BUS_ADDRESS
// are set empty, not removed, so the test's own values do not reach the server.
Result<void> SoundServer::start_pulseaudio(const SoundServerOptions& options) {
  {
    std::ofstream script(dir_ / "server.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
           << (dir_ / "pulse" / "native").string() << "\n";
    for (const auto& line : device_commands(options))
      script << line << "\n";
  }
  int log_fd =
      ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Env env = {{"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}};
  for (const char* v : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "DBUS_SESSION_BUS_ADDRESS"})
    env.emplace_back(v, "");
  auto pid =
      spawn({"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no",
             "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--log-target=stderr"},
            env, log_fd, log_fd, /*server=*/true);
  // If the log failed to open, log_fd is -1 and spawn sends the output to /dev/null; the parent's
  // copy is closed here.
  if (log_fd >= 0) ::close(log_fd);
  if (!pid) return fail(pid.error());
  // Stored before waiting so that wait_until_it_answers can notice an early exit and stop can end
  // the process.
  pid_ = *pid;
  return wait_until_it_answers();
}

// Starts, in order, a session bus, pipewire, wireplumber and pipewire-pulse, each after the socket
// file of the step before appears; all XDG folders point into the server's folder.
Result<void> SoundServer::start_pipewire(const SoundServerOptions& options) {
  // WirePlumber is kept away from the machine's own devices: the test's sinks are its only ones.
  for (auto [folder, file, text] :
       {std::tuple{"main.lua.d", "60-headless.lua",
                   "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                   "libcamera_monitor.enabled = false\n"},
        std::tuple{"bluetooth.lua.d", "60-headless.lua", "bluez_monitor.enabled = false\n"}}) {
    const fs::path at = dir_ / ".config" / "wireplumber" / folder;
    std::error_code ec;
    fs::create_directories(at, ec);
    std::ofstream(at / file) << text;
  }
  int log_fd =
      ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string bus = "unix:path=" + (dir_ / "bus").string();
  Env env = {{"HOME", dir_.string()},
             {"XDG_RUNTIME_DIR", dir_.string()},
             {"XDG_CONFIG_HOME", (dir_ / ".config").string()},
             {"XDG_STATE_HOME", (dir_ / ".state").string()},
             {"XDG_DATA_HOME", (dir_ / ".local").string()},
             {"DBUS_SESSION_BUS_ADDRESS", bus},
             {"PIPEWIRE_RUNTIME_DIR", dir_.string()}};
  for (const char* v : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PIPEWIRE_REMOTE", "DISPLAY"})
    env.emplace_back(v, "");
  // Every helper pid goes into helpers_ as soon as it exists, so stop ends it even when a later
  // step fails.
  auto run = [&](std::vector<std::string> argv) -> Result<pid_t> {
    auto pid = spawn(std::move(argv), env, log_fd, log_fd, /*server=*/true);
    if (pid) helpers_.push_back(*pid);
    return pid;
  };
  auto started = [&]() -> Result<void> {
    if (auto r = run({"dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile"});
        !r)
      return fail(r.error());
    if (!wait_for(dir_ / "bus", 10s)) return fail("the session bus did not start within 10 s");
    if (auto r = run({"pipewire"}); !r) return fail(r.error());
    if (!wait_for(dir_ / "pipewire-0", 10s)) return fail("pipewire did not start within 10 s");
    if (auto r = run({"wireplumber"}); !r) return fail(r.error());
    auto pulse = spawn({"pipewire-pulse"}, env, log_fd, log_fd, /*server=*/true);
    if (!pulse) return fail(pulse.error());
    pid_ = *pulse;
    return {};
  }();
  if (log_fd >= 0) ::close(log_fd);
  // The shared log is added to the error, since every process writes to it.
  if (!started) return fail(started.error().full() + ": " + log_text());
  if (auto r = wait_until_it_answers(); !r) return r;

  // Right after it answers, pipewire-pulse may still refuse a module ("Not supported") until
  // the session manager is up; a refused module is not loaded, so asking again is safe.
  for (const auto& line : device_commands(options)) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto r = pactl(words(line));
      if (r) break;
      if (std::chrono::steady_clock::now() > give_up)
        return fail("pactl " + line + ": " + r.error().full());
      std::this_thread::sleep_for(50ms);
    }
  }
  // WirePlumber takes the defaults over a moment after pactl has asked for them.
  const std::string sink = std::string("Default Sink: ") + kSpeakers + "\n";
  const std::string source = std::string("Default Source: ") +
                             (!options.with_microphone        ? std::string(kSpeakers) + ".monitor"
                              : options.microphone_is_monitor ? std::string(kMicFeed) + ".monitor"
                                                              : std::string(kMicrophone)) +
                             "\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto info = pactl({"info"});
    if (info && info->find(sink) != std::string::npos && info->find(source) != std::string::npos)
      return {};
    if (std::chrono::steady_clock::now() > deadline)
      return fail("pipewire did not take the default devices within 10 s: " +
                  (info ? *info : info.error().full()));
    std::this_thread::sleep_for(20ms);
  }
}

// stop resets frozen_ and empties helpers_, so the restart begins from nothing in the same folder
// with the options from the first start.
Result<void> SoundServer::start_again() {
  stop();
  if (kind_ == SoundServerKind::pipewire) {
    // The sockets the stopped processes leave behind; the new ones wait for them to appear.
    std::error_code ec;
    for (const char* name :
         {"bus", "pipewire-0", "pipewire-0.lock", "pipewire-0-manager", "pipewire-0-manager.lock"})
      fs::remove(dir_ / name, ec);
  }
  return kind_ == SoundServerKind::pipewire ? start_pipewire(options_) : start_pulseaudio(options_);
}

// Runs any program with stdin, stdout and stderr on /dev/null; the Playback kills it on
// destruction unless it was waited for.
Result<Playback> start_program(const std::vector<std::string>& argv, const Env& env) {
  auto pid = spawn(argv, env, -1, -1);
  if (!pid) return fail(pid.error());
  return Playback(*pid);
}

// Polls "pactl info" every 50 ms for up to 10 s and also checks whether the main process has
// exited, so a server that dies at once is reported with its log; pid_ is then cleared so stop
// does not signal the reaped pid.
Result<void> SoundServer::wait_until_it_answers() {
  const char* name = kind_ == SoundServerKind::pipewire ? "pipewire-pulse" : "pulseaudio";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (pactl({"info"})) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail(std::string(name) + " ended (" + describe_status(status) + "): " + log_text());
    }
    if (std::chrono::steady_clock::now() > deadline)
      return fail(std::string(name) + " did not answer within 10 s: " + log_text());
    std::this_thread::sleep_for(50ms);
  }
}

SoundServer::~SoundServer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The same socket path that server.pa gives module-native-protocol-unix.
std::string SoundServer::address() const {
  return "unix:" + (dir_ / "pulse" / "native").string();
}

// pactl and paplay get these through merged_environment, which replaces any values the test
// process already has.
std::vector<std::pair<std::string, std::string>> SoundServer::environment() const {
  return {{"PULSE_SERVER", address()},
          {"XDG_RUNTIME_DIR", dir_.string()},
          {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}};
}

// Sets the variables in the test process itself with overwrite on; nothing here puts the old
// values back.
void SoundServer::export_to_this_process() const {
  for (auto& [name, value] : environment())
    ::setenv(name.c_str(), value.c_str(), 1);
}

// frozen_ is cleared because end_process resumes the process before ending it.
void SoundServer::stop() {
  if (pid_ > 0) {
    frozen_ = false;
    end_process(std::exchange(pid_, -1));
  }
  // Then WirePlumber, PipeWire and the session bus, last started first.
  while (!helpers_.empty()) {
    end_process(helpers_.back());
    helpers_.pop_back();
  }
}

// A stopped server keeps its socket, so clients can connect but get no answers; frozen_ changes
// only when the signal was delivered.
void SoundServer::freeze() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) frozen_ = true;
}

void SoundServer::thaw() {
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) frozen_ = false;
}

Result<std::string> SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, environment());
}

// Target::speakers plays into the speakers sink; any other target plays into the mic feed, which
// the default source hears through its monitor.
Result<Playback> SoundServer::play_async(Target target, const fs::path& file) const {
  const char* sink = target == Target::speakers ? kSpeakers : kMicFeed;
  auto pid = spawn({"paplay", "-d", sink, file.string()}, environment(), -1, -1);
  if (!pid) return fail(pid.error());
  return Playback(*pid);
}

// Blocks until paplay exits; a non-zero exit or a signal becomes the error.
Result<void> SoundServer::play(Target target, const fs::path& file) const {
  auto playback = play_async(target, file);
  if (!playback) return fail(playback.error());
  return playback->wait();
}

// The whole shared log of the server and its helpers, or an empty string when the file cannot be
// opened.
std::string SoundServer::log_text() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace talvenix::test
