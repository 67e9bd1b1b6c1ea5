/*
 * Starts, watches and ends the helper processes of the real-window tests: an Xvfb display, a
 * private D-Bus session bus, and WebKitWebDriver, which launches the program under test and is
 * driven over its HTTP JSON protocol on 127.0.0.1. Child reaps each process it started and stops
 * it with SIGTERM, then SIGKILL. WindowSession puts the driver in its own process group and gives
 * every process it starts a unique environment entry, so it can find, report and kill all of them
 * from /proc. X11 calls find the program's top-level window for screenshots, its pid, its title
 * and close requests. RequestRecorder and ConnectionCounter are loopback listeners that record
 * request paths or count accepted connections on their own threads.
 */
#include "config/window_driver.hpp"

#include "support/tied_child.hpp"

// httplib first: X11's macros (Success, None, ...) would break it.
#include <httplib.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
// clang-format on

extern char** environ;

namespace talvenix::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The key under which WebDriver answers carry a found element's id; find_element reads the id from
// it.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// Binds port 0 on loopback so the kernel picks a free port, then reads the number back. The socket
// is closed before returning, so another process can take the port before the driver binds it;
// WindowSession's five attempts cover that case.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns "KEY=VALUE" strings from the test process's own environment, with `extra` applied on
// top. The map keeps one entry per key, so a key present in both takes its value from `extra`, and
// the output is sorted by key. Entries without '=' are dropped.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra)
    all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all)
    out.push_back(k + "=" + v);
  return out;
}

// Every process a window test starts goes with the test process, however that ends.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log_file, int keep_fd = -1, int as_fd = -1, bool own_group = false) {
  // env_strings and argv must outlive the spawn, because args and envp point into their buffers.
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> args, envp;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_strings)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* log = log_file.c_str();
  // The hook redirects stdin, the kept descriptor and stdout/stderr; by its own comment at the
  // fcntl line, what it leaves open must survive the exec.
  pid_t pid = spawn_tied(args.data(), envp.data(), [&] {
    // Makes the child the leader of a new group whose id equals its pid. WindowSession relies on
    // this to kill the driver's whole group with kill(-pid).
    if (own_group) ::setpgid(0, 0);
    // Puts /dev/null on stdin so children never read the test's terminal. When open returns 0,
    // stdin was closed and the new descriptor already sits on 0, so nothing needs moving.
    if (int in = ::open("/dev/null", O_RDONLY); in > 0) {
      ::dup2(in, 0);
      ::close(in);
    }
    // When the descriptor already has the wanted number, dup2 would do nothing and leave
    // close-on-exec set, so the flag is cleared instead. Otherwise dup2 makes a copy without the
    // flag. For example, VirtualDisplay passes the pipe's write end and 3, which matches Xvfb's
    // "-displayfd 3".
    if (keep_fd >= 0 && keep_fd == as_fd)
      ::fcntl(as_fd, F_SETFD, 0);  // kept across the exec
    else if (keep_fd >= 0)
      ::dup2(keep_fd, as_fd);
    // O_APPEND lets several writers share one log without overwriting each other. O_CLOEXEC closes
    // the original descriptor at exec, leaving only 1 and 2. If the log cannot be opened, output
    // goes wherever the test's own output goes.
    if (int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
  });
  // spawn_tied's negative result is turned back into an errno for the message.
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(-pid));
  return pid;
}

// The first line a child writes on the pipe `fd`, without its line feed; empty when none comes
// within the time.
std::string first_line(int fd, std::chrono::milliseconds timeout) {
  // Polls in 200 ms slices so the deadline is rechecked even when nothing arrives. A read of 0
  // (every write end closed, e.g. the child died) or an error ends the wait early. A partial line
  // without '\n' counts as none, so "99\n" gives "99" but "99" alone gives "".
  std::string text;
  pollfd p{fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  auto end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

// Reads until end of file, which also works for /proc files that report size 0. A missing or
// unreadable file yields an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fields taken from /proc/<pid>/stat: the pid, the parent, the process group, the one-letter state
// ('Z' for zombie) and the command name.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  char state = '?';
  std::string name;
};

// The name is in parentheses and may hold spaces or ')', so the last ')' ends it, and state, ppid
// and pgrp follow after ") ". Example: "42 (my prog) S 1 42 ..." gives pid 42, name "my prog",
// state 'S', ppid 1, group 42. A vanished process reads as empty and yields nullopt.
std::optional<ProcessInfo> process_info(const std::string& stat_path) {
  std::string line = read_all(stat_path);
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
    return std::nullopt;
  ProcessInfo info;
  info.pid = static_cast<pid_t>(std::atol(line.c_str()));
  info.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  rest >> info.state >> info.ppid >> info.group;
  if (!rest) return std::nullopt;
  return info;
}

// Only all-digit /proc entries are processes; others such as "self" are skipped. A process that
// exits between the listing and the read is dropped. A failed listing sets ec instead of throwing
// and yields an empty list.
std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = process_info(entry.path().string() + "/stat")) out.push_back(*info);
  }
  return out;
}

// Whether the process's environment holds exactly this entry.
bool has_entry(pid_t pid, const std::string& entry) {
  // Entries in environ end with NUL, so wrapping the text in NULs makes NUL+entry+NUL match only
  // whole entries, the first and last included. Example: "A=1\0B=2\0" becomes "\0A=1\0B=2\0\0",
  // where "\0B=2\0" is found. An unreadable environ matches nothing.
  const std::string environ_text = std::string(1, '\0') +
                                   read_all("/proc/" + std::to_string(pid) + "/environ") +
                                   std::string(1, '\0');
  return environ_text.find('\0' + entry + '\0') != std::string::npos;
}

// Makes cmdline's NUL-separated arguments and wchan printable on one line, trimming the trailing
// space left by the final NUL.
std::string one_line(std::string text) {
  for (auto& c : text)
    if (c == '\0' || c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// gdb's (or eu-stack's) stacks of every thread of the process; empty when neither can read them.
std::string debugger_stacks(pid_t pid, const std::string& scratch) {
  // Tries gdb, then eu-stack. A tool whose start throws is skipped, and one that runs past 30 s is
  // stopped. Only lines starting with "Thread ", "TID " or "#" (thread headers and frames) are
  // kept; if none remain, the next tool is tried.
  const std::string out = scratch + "/stacks-" + std::to_string(pid) + ".txt";
  const std::vector<std::vector<std::string>> tools = {
      {"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "set pagination off", "-ex",
       "thread apply all bt"},
      {"eu-stack", "-p", std::to_string(pid)}};
  for (const auto& argv : tools) {
    std::error_code ec;
    // Removes any earlier file so its lines are not taken for this tool's output.
    fs::remove(out, ec);
    try {
      Child tool(argv, {}, out);
      if (!tool.wait_for_exit(std::chrono::seconds(30))) tool.stop();
    } catch (const std::runtime_error&) {
      continue;  // not installed
    }
    std::istringstream in(read_all(out));
    fs::remove(out, ec);
    std::string kept;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Thread ") || line.starts_with("TID ") || line.starts_with("#"))
        kept += line + "\n";
    if (!kept.empty()) return kept;
  }
  return {};
}

}  // namespace

// ---- Child ------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& log_file, bool own_group)
    : pid_(spawn(argv, env, log_file, -1, -1, own_group)) {}

// Stops the process so no child outlives its object; stop returns at once once the process is
// reaped.
Child::~Child() {
  stop();
}

// A zero timeout checks once. This also reaps an exited process and caches its status.
bool Child::running() {
  return !wait_for_exit(std::chrono::milliseconds(0));
}

// The status is cached once reaped, because waitpid cannot report a reaped pid again. The result
// follows the shell convention: the exit code, or 128 plus the signal, so SIGKILL gives 137. Polls
// every 20 ms until the timeout.
std::optional<int> Child::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // A waitpid error caches -1, so running() and stop() then treat the process as ended.
    if (r < 0) return status_ = -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGTERM with 5 s of grace, then SIGKILL. The second wait reaps the process so it does not stay a
// zombie.
void Child::stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for_exit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(5));
  }
}

// ---- VirtualDisplay ---------------------------------------------------------------------

VirtualDisplay::VirtualDisplay() {
  // Xvfb picks a free display number itself and writes it on descriptor 3. "-nolisten tcp" keeps
  // it off the network, and "-noreset" keeps it from resetting when its last client leaves.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                   "1600x1000x24", "-nolisten",  "tcp", "-noreset"};
  // The parent's write end is closed right after, so first_line can see end of file if Xvfb dies
  // without writing.
  pid_t pid = spawn(argv, {}, "/dev/null", fds[1], 3);
  ::close(fds[1]);
  const std::string number = first_line(fds[0], std::chrono::seconds(15));
  ::close(fds[0]);
  // server_ is set before the check, so when the constructor throws, this already-built member is
  // destroyed and stops Xvfb.
  server_ = std::make_unique<Child>(pid);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  // For example, "99" becomes ":99", the value tests put in DISPLAY.
  name_ = ":" + number;
}

// ---- SessionBus -------------------------------------------------------------------------

SessionBus::SessionBus(const std::string& folder) {
  // Writes a session-bus config that listens on a unix socket in `folder`, uses EXTERNAL auth and
  // allows every name to be owned, sent to and eavesdropped on. The program talks to this bus
  // instead of the desktop's.
  const std::string config = folder + "/session-bus.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
      << folder
      << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  int fds[2];
  // Both ends close on exec; spawn's dup2 to 3 makes the only copy without the flag, so
  // dbus-daemon keeps just descriptor 3 for --print-address.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = spawn(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=3"},
        {}, folder + "/session-bus.log", fds[1], 3);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    // Both pipe ends are closed first, so a failed start leaks no descriptors.
    throw;
  }
  ::close(fds[1]);
  // The daemon writes its address as one line; empty if nothing comes within 15 s.
  address_ = first_line(fds[0], std::chrono::seconds(15));
  ::close(fds[0]);
  // As with Xvfb, daemon_ is set before the check, so a throw still stops the daemon.
  daemon_ = std::make_unique<Child>(pid);
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
}

// ---- RequestRecorder --------------------------------------------------------------------

struct RequestRecorder::Impl {
  // The server runs on `thread`. The mutex guards `paths`, which the logger fills on server
  // threads while tests read it.
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> paths;
};

RequestRecorder::RequestRecorder() : impl_(std::make_unique<Impl>()) {
  // Records the path of each request the server logs.
  impl_->server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(impl_->mutex);
    impl_->paths.push_back(req.path);
  });
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits until the server listens, so requests sent right after construction are not refused.
  while (!impl_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// stop() makes listen_after_bind return; without it, join would block.
RequestRecorder::~RequestRecorder() {
  impl_->server.stop();
  impl_->thread.join();
}

// Returns a copy taken under the lock, a snapshot of the paths seen so far.
std::vector<std::string> RequestRecorder::paths() {
  std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

// ---- ConnectionCounter ------------------------------------------------------------------

struct ConnectionCounter::Impl {
  // sockets holds listening descriptors for the main port and each extra port, IPv4 and IPv6 for
  // each. count is written by the accept thread and read by connections().
  std::vector<int> sockets;
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // A listening socket on the loopback address of `family`; -1 with errno set on failure.
  static int listen_on(int family, int port) {
    // Non-blocking, so the accept loop drains every pending connection and stops at the first
    // failure instead of blocking.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(fd, 64) != 0) {
      // errno is saved across close so the caller sees the bind or listen error.
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }

  // Reads back the kernel-chosen port; it is used only on IPv4 sockets, matching sockaddr_in.
  static int bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // Listens on a fixed port for both families. EADDRINUSE is retried every 100 ms up to 600 times,
  // about 60 s. Any other error stops the retries and throws with its message.
  void open_pair(int port) {
    for (int family : {AF_INET, AF_INET6}) {
      int fd = -1;
      // Another test run on this machine may hold the port for a while: wait for it.
      for (int attempt = 0; attempt < 600 && fd < 0; ++attempt) {
        fd = listen_on(family, port);
        if (fd < 0 && errno != EADDRINUSE) break;
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fd < 0)
        throw std::runtime_error("cannot listen on loopback port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
      sockets.push_back(fd);
    }
  }
};

// Listens on IPv4 port 0, then on IPv6 with the same number. If the IPv6 bind fails, the IPv4
// socket is closed and a new pair is tried, up to 50 times.
ConnectionCounter::ConnectionCounter(const std::vector<int>& extra_ports)
    : impl_(std::make_unique<Impl>()) {
  // A free port that is free on both addresses.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    int v4 = Impl::listen_on(AF_INET, 0);
    if (v4 < 0) continue;
    int port = Impl::bound_port(v4);
    int v6 = Impl::listen_on(AF_INET6, port);
    if (v6 < 0) {
      ::close(v4);
      continue;
    }
    impl_->sockets = {v4, v6};
    port_ = port;
  }
  if (port_ == 0) throw std::runtime_error("no free loopback port");
  for (int port : extra_ports)
    impl_->open_pair(port);
  // The thread holds a raw Impl pointer; the destructor joins it before impl_ is freed. The 50 ms
  // poll timeout means the stop flag is noticed within about that time.
  impl_->thread = std::thread([impl = impl_.get()] {
    std::vector<pollfd> fds;
    for (int fd : impl->sockets)
      fds.push_back(pollfd{fd, POLLIN, 0});
    while (!impl->stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        // Each connection is counted and closed at once, never served. The loop runs until accept
        // fails, which on these non-blocking sockets includes having no more pending connections.
        for (int c; (c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          ++impl->count;
          ::close(c);
        }
      }
    }
  });
}

// Stop and join come before closing, so the thread never polls closed descriptors.
ConnectionCounter::~ConnectionCounter() {
  impl_->stop = true;
  impl_->thread.join();
  for (int fd : impl_->sockets)
    ::close(fd);
}

// The number of connections accepted so far, on every listening socket.
int ConnectionCounter::connections() const {
  return impl_->count;
}

// ---- WindowSession ----------------------------------------------------------------------

WindowSession::WindowSession(const std::string& program, std::map<std::string, std::string> env,
                             const std::string& log_dir, std::chrono::milliseconds start_limit) {
  // Kept for the X11 calls and for import's DISPLAY.
  display_ = env.count("DISPLAY") ? env["DISPLAY"] : "";
  log_dir_ = log_dir;
  // These variables keep GTK, WebKit and the accessibility bridge from reaching for an
  // accessibility bus.
  env["GTK_A11Y"] = "none";
  env["WEBKIT_A11Y_BUS_ADDRESS"] = "";
  env["NO_AT_BRIDGE"] = "1";
  // Every process of this session carries the mark, so that what left the driver's process
  // group is found too.
  static std::atomic<unsigned> sessions{0};
  // The value combines the test pid, a per-process session counter and a random number, so
  // sessions within one run and across parallel runs differ. Example: the second session in pid
  // 1234 gives "1234-2-<random>".
  const std::string mark_value = std::to_string(::getpid()) + "-" + std::to_string(++sessions) +
                                 "-" + std::to_string(std::random_device{}());
  env["TALVENIX_TEST_SESSION"] = mark_value;
  mark_ = "TALVENIX_TEST_SESSION=" + mark_value;
  // A bus address given by the caller is used as is. Otherwise an own bus is started in log_dir,
  // and bus_ keeps it alive for the session.
  if (!env.count("DBUS_SESSION_BUS_ADDRESS")) {
    bus_ = std::make_unique<SessionBus>(log_dir);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  }
  bus_address_ = env.at("DBUS_SESSION_BUS_ADDRESS");
  // Up to five attempts, each on a new port. An attempt is dropped when the driver exits or
  // /status has not answered after 100 tries 50 ms apart.
  for (int attempt = 0; attempt < 5 && session_.empty(); ++attempt) {
    port_ = free_port();
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_),
                                 "--host=local"},
        env, log_dir + "/webdriver.log", /*own_group=*/true);
    httplib::Client probe("127.0.0.1", port_);
    bool up = false;
    // running() ends the wait early when the driver has already exited, for example because its
    // port was taken.
    for (int i = 0; i < 100 && !up && driver_->running(); ++i) {
      if (probe.Get("/status"))
        up = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
      // Kills whatever the failed driver started before the next attempt.
      end_processes();
      driver_.reset();
      continue;
    }
    // Asks WebKitWebDriver to launch `program` with "--automation".
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", program}, {"args", json::array({"--automation"})}}}}}}}};
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    // start_limit bounds how long the driver may take to answer with a session, which includes
    // starting the program.
    c.set_read_timeout(start_limit);
    httplib::Result r = c.Post("/session", caps.dump(), "application/json");
    // Stacks are collected before the kill, because afterwards nothing is left to inspect.
    if (!r) {
      // Hung: say where, then leave nothing behind.
      const std::string report = stacks();
      end_processes();
      driver_.reset();
      throw std::runtime_error("WebDriver POST /session: no session within " +
                               std::to_string(start_limit.count()) +
                               " ms; what its processes were doing:\n" + report);
    }
    json answer = json::parse(r->body, nullptr, false);
    // A refused session throws at once; only a driver that never came up is retried.
    if (r->status != 200 || answer.is_discarded() || !answer.contains("value") ||
        !answer["value"].contains("sessionId")) {
      end_processes();
      driver_.reset();
      throw std::runtime_error("WebDriver POST /session: " + r->body);
    }
    session_ = answer["value"]["sessionId"].get<std::string>();
  }
  // Reached when all five attempts failed.
  if (session_.empty()) throw std::runtime_error("WebKitWebDriver did not start a session");
}

// The DELETE asks the driver to close the session, with up to 5 s for an answer. process_ended
// only reads /proc and does not reap, so the driver's pid stays a valid group id for
// end_processes. driver_.reset() finally reaps it.
WindowSession::~WindowSession() {
  if (!session_.empty()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    c.Delete("/session/" + session_);
  }
  // The driver first, in its own time; then whatever it leaves.
  if (driver_ && driver_->running()) {
    ::kill(driver_->pid(), SIGTERM);
    process_ended(driver_->pid(), std::chrono::seconds(5));
  }
  end_processes();
  driver_.reset();
}

std::vector<pid_t> WindowSession::processes() const {
  // The driver's group counts only while the driver is not reaped: until then no other process
  // can get its number as a group.
  const pid_t group = driver_ && !driver_->reaped() ? driver_->pid() : -1;
  const std::vector<ProcessInfo> all = all_processes();
  std::set<pid_t> found;
  for (const auto& p : all) {
    // Skips the test itself, and zombies, which need no signal and only wait for their parent.
    if (p.pid == ::getpid() || p.state == 'Z') continue;
    if ((group > 0 && p.group == group) || has_entry(p.pid, mark_)) found.insert(p.pid);
  }
  // And what descends from those, marked or not.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (p.state != 'Z' && found.count(p.ppid) && found.insert(p.pid).second) grew = true;
  }
  return {found.begin(), found.end()};
}

// Kills repeatedly for up to 10 s, since children can appear between the listing and the kill. It
// stops once processes() finds none (zombies aside) and gives up silently at the deadline.
void WindowSession::end_processes() {
  const pid_t group = driver_ && !driver_->reaped() ? driver_->pid() : -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::vector<pid_t> left = processes();
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    // The group kill also reaches group members that are not yet in the list.
    if (group > 0) ::kill(-group, SIGKILL);
    for (pid_t pid : left)
      ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// For each session process, writes a header with its parent, state and command line, then one line
// per thread with its name, state and wchan. A debugger's user stacks replace the kernel stacks
// when any were read. The driver gets no debugger and shows only kernel stacks.
std::string WindowSession::stacks() const {
  std::ostringstream out;
  for (pid_t pid : processes()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto info = process_info(dir + "/stat");
    if (!info) continue;
    out << "== " << pid << " (parent " << info->ppid << ", " << info->state
        << "): " << one_line(read_all(dir + "/cmdline")) << "\n";
    std::error_code ec;
    std::vector<fs::path> tasks;
    for (const auto& t : fs::directory_iterator(dir + "/task", ec))
      tasks.push_back(t.path());
    // Sorting the thread paths gives a stable order.
    std::sort(tasks.begin(), tasks.end());
    std::string kernel;
    for (const auto& t : tasks) {
      auto thread = process_info(t.string() + "/stat");
      if (!thread) continue;
      out << "   thread " << thread->pid << " " << thread->name << " " << thread->state << " in "
          << one_line(read_all(t.string() + "/wchan")) << "\n";
      // The kernel's stack where it may be read (root), frames innermost first.
      std::istringstream frames(read_all(t.string() + "/stack"));
      std::string line, joined;
      while (std::getline(frames, line)) {
        // Each /stack line looks like "[<0>] do_poll+0x1/0x2"; the text after "] " is kept and
        // joined innermost first with " < ".
        auto name = line.find("] ");
        if (name != std::string::npos)
          joined += (joined.empty() ? "" : " < ") + line.substr(name + 2);
      }
      if (!joined.empty())
        kernel += "   kernel " + std::to_string(thread->pid) + ": " + joined + "\n";
    }
    const std::string user =
        driver_ && pid == driver_->pid() ? std::string() : debugger_stacks(pid, log_dir_);
    out << (user.empty() ? kernel : user);
  }
  return out.str();
}

// Relative paths get the session prefix, so "/url" becomes "/session/<id>/url". Paths that already
// name a session, and any path before a session exists, go as given.
json WindowSession::command(const std::string& method, const std::string& path, const json& body) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  c.set_connection_timeout(5, 0);
  std::string full = path.starts_with("/session/") || path == "/session" || session_.empty()
                         ? path
                         : "/session/" + session_ + path;
  // Any method other than GET and DELETE is sent as POST. A null body is sent as {}, since
  // WebDriver expects a JSON object.
  httplib::Result r =
      method == "GET" ? c.Get(full)
      : method == "DELETE"
          ? c.Delete(full)
          : c.Post(full, (body.is_null() ? json::object() : body).dump(), "application/json");
  if (!r)
    throw std::runtime_error("WebDriver " + method + " " + path +
                             ": no answer; what its processes were doing:\n" + stacks());
  json answer = json::parse(r->body, nullptr, false);
  if (answer.is_discarded() || !answer.contains("value"))
    throw std::runtime_error("WebDriver " + method + " " + path + ": " + r->body);
  if (r->status != 200) {
    // What the driver and the program said last (the program's stderr goes there too: a page
    // process that ended says so) tells an error WebDriver names only as "unknown error".
    std::string log = read_all(log_dir_ + "/webdriver.log");
    // Keeps the last 3000 bytes, with "..." in front.
    if (log.size() > 3000) log = "..." + log.substr(log.size() - 3000);
    throw std::runtime_error("WebDriver " + method + " " + path + ": " + answer["value"].dump() +
                             "\nthe end of webdriver.log:\n" + log);
  }
  return answer["value"];
}

std::string WindowSession::url() {
  return command("GET", "/url").get<std::string>();
}
std::string WindowSession::title() {
  return command("GET", "/title").get<std::string>();
}
json WindowSession::window_rect() {
  return command("GET", "/window/rect");
}
json WindowSession::set_window_rect(int width, int height) {
  return command("POST", "/window/rect", {{"width", width}, {"height", height}});
}

// The script must call its last argument with the result; the call's answer is what it passed.
json WindowSession::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}
// The answer is the script's return value.
json WindowSession::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// undefined becomes null because JSON cannot carry it. A rejection gives ok false with the error
// as the value.
ScriptResult WindowSession::invoke(const std::string& name, const json& args) {
  json r = execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.shell.invoke(arguments[0], arguments[1]).then("
      "  (v) => done({ok: true, value: v === undefined ? null : v}),"
      "  (e) => done({ok: false, value: e, type: typeof e}));",
      json::array({name, args}));
  return ScriptResult{r.at("ok").get<bool>(), r.at("value")};
}

// Only a strict boolean true counts, so a truthy 1 does not. Errors from execute propagate as
// exceptions instead of false. A slow script can overrun the deadline by up to one call.
bool WindowSession::wait_until(const std::string& script, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    json r = execute(script);
    if (r.is_boolean() && r.get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Returns the first element matching the selector; no match is a WebDriver error, so command
// throws.
std::string WindowSession::find_element(const std::string& css) {
  json r = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  return r.at(element_key).get<std::string>();
}
// The click endpoint expects a JSON object body, here empty.
void WindowSession::click(const std::string& element) {
  command("POST", "/element/" + element + "/click", json::object());
}
// Sends `text` to the element as typed keys.
void WindowSession::type(const std::string& element, const std::string& text) {
  command("POST", "/element/" + element + "/value", {{"text", text}});
}
std::string WindowSession::text(const std::string& element) {
  return command("GET", "/element/" + element + "/text").get<std::string>();
}

void WindowSession::screenshot(const std::string& png_path) {
  // The window as the X server shows it (ImageMagick's import), frame and all.
  char id[32];
  // Formats the window id in hex, e.g. "0x400007", as import takes it.
  std::snprintf(id, sizeof id, "0x%lx", find_window());
  Child shot({"import", "-window", id, png_path}, {{"DISPLAY", display_}}, "/dev/null");
  auto status = shot.wait_for_exit(std::chrono::seconds(30));
  // A nonzero exit or a run over 30 s both throw; the Child's destructor stops a hung import.
  if (!status || *status != 0) throw std::runtime_error("screenshot of the window failed");
}

namespace {

// Holds one display connection for the object's lifetime; it throws when the display cannot be
// opened.
struct X11 {
  Display* dpy;
  explicit X11(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {
    if (!dpy) throw std::runtime_error("cannot open display " + name);
  }
  ~X11() { XCloseDisplay(dpy); }
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }
  std::optional<std::vector<unsigned char>> property(Window w, Atom name, Atom type) {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Reads up to 1024 32-bit units. A missing property leaves data null and yields nullopt.
    if (XGetWindowProperty(dpy, w, name, 0, 1024, False, type, &actual, &format, &count, &after,
                           &data) != Success ||
        !data)
      return std::nullopt;
    // Xlib hands format-32 items back as C longs, so one CARDINAL takes sizeof(long) bytes, 8 on a
    // 64-bit build.
    std::size_t bytes = count * (format == 32 ? sizeof(long) : format / 8);
    std::vector<unsigned char> out(data, data + bytes);
    XFree(data);
    return out;
  }
};

}  // namespace

// Takes the first viewable top-level child of the root that has _NET_WM_PID, in the bottom-to-top
// order XQueryTree gives. Throws when there is none.
unsigned long WindowSession::find_window() {
  X11 x(display_);
  Window root = DefaultRootWindow(x.dpy), parent, *children = nullptr;
  unsigned int n = 0;
  XQueryTree(x.dpy, root, &root, &parent, &children, &n);
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x.dpy, children[i], &attrs) || attrs.map_state != IsViewable)
      continue;
    if (x.property(children[i], x.atom("_NET_WM_PID"), XA_CARDINAL)) found = children[i];
  }
  if (children) XFree(children);
  if (!found) throw std::runtime_error("the program's window is not on the display");
  return found;
}

// Copies the first long of the _NET_WM_PID property; less than one long throws.
pid_t WindowSession::program_pid() {
  X11 x(display_);
  auto pid = x.property(find_window(), x.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!pid || pid->size() < sizeof(long)) throw std::runtime_error("no _NET_WM_PID");
  long value;
  std::memcpy(&value, pid->data(), sizeof value);
  return static_cast<pid_t>(value);
}

// Returns the raw UTF8_STRING bytes, or an empty string when the property is absent.
std::string WindowSession::x11_window_title() {
  X11 x(display_);
  auto name = x.property(find_window(), x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
  return name ? std::string(name->begin(), name->end()) : std::string();
}

// Sends the WM_DELETE_WINDOW client message a window manager sends for the close button; the
// program decides how to react.
void WindowSession::request_close() {
  Window w = find_window();
  X11 x(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = x.atom("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.dpy, w, False, NoEventMask, &ev);
  // Sends the event now instead of leaving it in Xlib's buffer.
  XFlush(x.dpy);
}

// A missing /proc entry or the zombie state 'Z' both count as ended, so an exited but unreaped
// child qualifies. The state sits after the last ')', as in process_info. Polls every 50 ms and
// returns false at the timeout.
bool WindowSession::process_ended(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace talvenix::test
