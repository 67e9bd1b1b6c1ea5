// Drives the real program's window in tests: a private Xvfb display, WebKitWebDriver starting
// the program with its automation switch, and a little X11 for what WebDriver cannot do (the
// window manager's close request, the window's title).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace talvenix::test {

// A child process with its own environment; killed (SIGTERM, then SIGKILL) when dropped, and
// by the kernel (SIGKILL) when the thread that started it ends, so that it goes with the test
// process however that ends (support/tied_child.hpp). With `own_group` it leads a process group
// of its own, which what it starts joins.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& log_file, bool own_group = false);
  // Takes over a process started elsewhere.
  explicit Child(pid_t adopted) : pid_(adopted) {}
  ~Child();
  pid_t pid() const { return pid_; }
  bool running();
  // Whether its end has been collected (until then its number stays its own).
  bool reaped() const { return status_.has_value(); }
  // Waits for the process to end; its exit status or nullopt on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"
  pid_t pid() const { return server_ ? server_->pid() : -1; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

// A D-Bus session bus of its own (dbus-daemon), as a desktop session has one: without it GLib
// would start one through dbus-launch, which can hang. It activates no services, so nothing on it
// can wait for a person (a keyring's password prompt); its socket is in `folder`.
class SessionBus {
 public:
  explicit SessionBus(const std::string& folder);
  const std::string& address() const { return address_; }
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// An HTTP server on 127.0.0.1 that records the paths it is asked for and answers 404.
class RequestRecorder {
 public:
  RequestRecorder();
  ~RequestRecorder();
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Plain TCP listeners on the loopback addresses (127.0.0.1 and ::1) that count every connection
// they accept and close it at once. Listens on a free port, and on each extra port asked for
// (port 80 is where a "*.localhost" URL without a port goes); waits while another process holds
// such a port.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(const std::vector<int>& extra_ports = {});
  ~ConnectionCounter();
  int port() const { return port_; }
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

struct ScriptResult {
  bool ok = false;
  nlohmann::json value;  // the result, or the rejection value
};

// One WebKitWebDriver with one session whose browser is the program.
class WindowSession {
 public:
  // Starts WebKitWebDriver with `env`, then a session running `program --automation`. Unless
  // `env` names a DBUS_SESSION_BUS_ADDRESS, they get a session bus of their own. A session that
  // has not started within `start_limit` throws with the stacks of every process the driver
  // started, after ending them all; so does the end of the session for whatever is left.
  WindowSession(const std::string& program, std::map<std::string, std::string> env,
                const std::string& log_dir,
                std::chrono::milliseconds start_limit = std::chrono::seconds(60));
  ~WindowSession();
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  // WebDriver commands (throw std::runtime_error on a WebDriver error).
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);
  std::string url();
  std::string title();
  nlohmann::json window_rect();
  nlohmann::json set_window_rect(int width, int height);
  // Runs an async script: the last argument is the callback.
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // window.shell.invoke(command, args): resolved value or rejection value.
  ScriptResult invoke(const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object());
  // Waits until the script returns true.
  bool wait_until(const std::string& script, std::chrono::milliseconds timeout);
  std::string find_element(const std::string& css);
  void click(const std::string& element);
  void type(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  // Saves a PNG of the program's window.
  void screenshot(const std::string& png_path);

  // The program's process (from its window's _NET_WM_PID) and X11 helpers.
  pid_t program_pid();
  std::string x11_window_title();
  // Sends the window manager's close request (WM_DELETE_WINDOW) to the program's window.
  void request_close();
  // Whether a process has ended (gone or a zombie) within the time.
  static bool process_ended(pid_t pid, std::chrono::milliseconds timeout);

  const std::string& display() const { return display_; }
  // The session bus its processes use.
  const std::string& bus_address() const { return bus_address_; }
  // The processes started for this session that are still alive (the driver, the program and
  // whatever they started, wherever it went).
  std::vector<pid_t> processes() const;

 private:
  unsigned long find_window();
  // Ends every process started for this session.
  void end_processes();
  // What each of them is doing: per thread its state and kernel wait, and the stacks gdb reads.
  std::string stacks() const;

  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Child> driver_;
  int port_ = 0;
  std::string session_;
  std::string display_;
  std::string bus_address_;
  std::string log_dir_;
  std::string mark_;  // an environment entry every process of this session inherits
};

}  // namespace talvenix::test
