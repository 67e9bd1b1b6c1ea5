// The GTK 3 + WebKitGTK window: one GtkWindow with a WebKitWebView that shows the embedded page
// under the app's own origin, carries the page's commands to the core and the core's events to
// the page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/app_context.hpp"
#include "shell/app.hpp"

namespace talvenix::window {

// What the shell runs: the pieces the assembly registers.
struct ShellHandlers {
  std::function<void()> setup;                               // once, when the window exists
  std::function<bool(std::string_view window_label)> close;  // true lets the window close
  std::function<void(std::string_view, const json::Value&, shell::CommandReply)> command;
  // Asked before the page's own updater installs: nullopt lets it, and end_install follows once
  // it is over; otherwise the refusal text.
  std::function<std::optional<std::string>()> begin_install;
  std::function<void()> end_install;
};

struct ShellOptions {
  std::vector<std::string> features;  // in registration order: "updater", "process", "opener"
  bool automation = false;            // let WebKitWebDriver drive the window
  std::vector<std::string> argv;      // for a restart
};

class GtkShell final : public shell::WindowHost {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_handlers(ShellHandlers handlers);

  // Initialises GTK and WebKit with the configuration; fails when there is no display.
  Result<void> build(config::AppContext context);
  // Creates the window, runs the setup hook and the event loop until the window is gone.
  // Returns the exit code (a restart replaces the process and does not return).
  int run();

  // WindowHost, from any thread.
  void emit(std::string_view event, std::string_view payload_json) override;
  void focus_main_window() override;
  void restart() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenix::window
