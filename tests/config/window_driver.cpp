#include "config/window_driver.hpp"

// httplib first: X11's macros (Success, None, ...) would break it.
#include <httplib.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
// clang-format on

extern char** environ;

namespace talvenix::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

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

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log_file, int keep_fd = -1, int as_fd = -1) {
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> args, envp;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_strings)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, as_fd);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

// ---- Child ------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& log_file)
    : pid_(spawn(argv, env, log_file)) {}

Child::~Child() {
  stop();
}

bool Child::running() {
  return !wait_for_exit(std::chrono::milliseconds(0));
}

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
    if (r < 0) return status_ = -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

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
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                   "1600x1000x24", "-nolisten",  "tcp", "-noreset"};
  pid_t pid = spawn(argv, {}, "/dev/null", fds[1], 3);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  server_ = std::make_unique<Child>(pid);
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number.substr(0, number.find('\n'));
}

// ---- RequestRecorder --------------------------------------------------------------------

struct RequestRecorder::Impl {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> paths;
};

RequestRecorder::RequestRecorder() : impl_(std::make_unique<Impl>()) {
  impl_->server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(impl_->mutex);
    impl_->paths.push_back(req.path);
  });
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

RequestRecorder::~RequestRecorder() {
  impl_->server.stop();
  impl_->thread.join();
}

std::vector<std::string> RequestRecorder::paths() {
  std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

// ---- ConnectionCounter ------------------------------------------------------------------

struct ConnectionCounter::Impl {
  std::vector<int> sockets;
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // A listening socket on the loopback address of `family`; -1 with errno set on failure.
  static int listen_on(int family, int port) {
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
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }

  static int bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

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
  impl_->thread = std::thread([impl = impl_.get()] {
    std::vector<pollfd> fds;
    for (int fd : impl->sockets)
      fds.push_back(pollfd{fd, POLLIN, 0});
    while (!impl->stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        for (int c; (c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          ++impl->count;
          ::close(c);
        }
      }
    }
  });
}

ConnectionCounter::~ConnectionCounter() {
  impl_->stop = true;
  impl_->thread.join();
  for (int fd : impl_->sockets)
    ::close(fd);
}

int ConnectionCounter::connections() const {
  return impl_->count;
}

// ---- WindowSession ----------------------------------------------------------------------

WindowSession::WindowSession(const std::string& program, std::map<std::string, std::string> env,
                             const std::string& log_dir) {
  display_ = env.count("DISPLAY") ? env["DISPLAY"] : "";
  env["GTK_A11Y"] = "none";
  env["WEBKIT_A11Y_BUS_ADDRESS"] = "";
  env["NO_AT_BRIDGE"] = "1";
  for (int attempt = 0; attempt < 5 && session_.empty(); ++attempt) {
    port_ = free_port();
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_),
                                 "--host=local"},
        env, log_dir + "/webdriver.log");
    httplib::Client probe("127.0.0.1", port_);
    bool up = false;
    for (int i = 0; i < 100 && !up && driver_->running(); ++i) {
      if (probe.Get("/status"))
        up = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
      driver_.reset();
      continue;
    }
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", program}, {"args", json::array({"--automation"})}}}}}}}};
    json answer = command("POST", "/session", caps);
    session_ = answer.at("sessionId").get<std::string>();
  }
  if (session_.empty()) throw std::runtime_error("WebKitWebDriver did not start a session");
}

WindowSession::~WindowSession() {
  if (!session_.empty()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    c.Delete("/session/" + session_);
  }
  driver_.reset();
}

json WindowSession::command(const std::string& method, const std::string& path, const json& body) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  c.set_connection_timeout(5, 0);
  std::string full = path.starts_with("/session/") || path == "/session" || session_.empty()
                         ? path
                         : "/session/" + session_ + path;
  httplib::Result r =
      method == "GET" ? c.Get(full)
      : method == "DELETE"
          ? c.Delete(full)
          : c.Post(full, (body.is_null() ? json::object() : body).dump(), "application/json");
  if (!r) throw std::runtime_error("WebDriver " + method + " " + path + ": no answer");
  json answer = json::parse(r->body, nullptr, false);
  if (answer.is_discarded() || !answer.contains("value"))
    throw std::runtime_error("WebDriver " + method + " " + path + ": " + r->body);
  if (r->status != 200)
    throw std::runtime_error("WebDriver " + method + " " + path + ": " + answer["value"].dump());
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

json WindowSession::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}
json WindowSession::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

ScriptResult WindowSession::invoke(const std::string& name, const json& args) {
  json r = execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.shell.invoke(arguments[0], arguments[1]).then("
      "  (v) => done({ok: true, value: v === undefined ? null : v}),"
      "  (e) => done({ok: false, value: e, type: typeof e}));",
      json::array({name, args}));
  return ScriptResult{r.at("ok").get<bool>(), r.at("value")};
}

bool WindowSession::wait_until(const std::string& script, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    json r = execute(script);
    if (r.is_boolean() && r.get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string WindowSession::find_element(const std::string& css) {
  json r = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  return r.at(element_key).get<std::string>();
}
void WindowSession::click(const std::string& element) {
  command("POST", "/element/" + element + "/click", json::object());
}
void WindowSession::type(const std::string& element, const std::string& text) {
  command("POST", "/element/" + element + "/value", {{"text", text}});
}
std::string WindowSession::text(const std::string& element) {
  return command("GET", "/element/" + element + "/text").get<std::string>();
}

void WindowSession::screenshot(const std::string& png_path) {
  // The window as the X server shows it (ImageMagick's import), frame and all.
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", find_window());
  Child shot({"import", "-window", id, png_path}, {{"DISPLAY", display_}}, "/dev/null");
  auto status = shot.wait_for_exit(std::chrono::seconds(30));
  if (!status || *status != 0) throw std::runtime_error("screenshot of the window failed");
}

namespace {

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
    if (XGetWindowProperty(dpy, w, name, 0, 1024, False, type, &actual, &format, &count, &after,
                           &data) != Success ||
        !data)
      return std::nullopt;
    std::size_t bytes = count * (format == 32 ? sizeof(long) : format / 8);
    std::vector<unsigned char> out(data, data + bytes);
    XFree(data);
    return out;
  }
};

}  // namespace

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

pid_t WindowSession::program_pid() {
  X11 x(display_);
  auto pid = x.property(find_window(), x.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!pid || pid->size() < sizeof(long)) throw std::runtime_error("no _NET_WM_PID");
  long value;
  std::memcpy(&value, pid->data(), sizeof value);
  return static_cast<pid_t>(value);
}

std::string WindowSession::x11_window_title() {
  X11 x(display_);
  auto name = x.property(find_window(), x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
  return name ? std::string(name->begin(), name->end()) : std::string();
}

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
  XFlush(x.dpy);
}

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
