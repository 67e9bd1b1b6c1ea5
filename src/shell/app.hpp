// The seam between the application core and the window.
//
// The window engine (platform/window.hpp) owns the window and the page. The assembly
// (application.cpp) gives the core a WindowHost over it, hands each program command of the page
// to dispatch_command with a CommandReply, asks close_guard on every close request and calls
// on_setup once the window exists. Everything else — the application state, the commands, the
// update watcher — lives behind App.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_sink.hpp"
#include "base/json.hpp"
#include "platform/window.hpp"

namespace talvenix::shell {

// What the core asks of the window layer. emit() and focus_main_window() may be called from any
// thread; the window layer carries them to its main loop.
class WindowHost : public EventSink {
 public:
  // Brings the window labelled "main" to the front (after a sign-in in the browser).
  virtual void focus_main_window() = 0;
  // Ends the program and starts the (updated) executable again.
  virtual void restart() = 0;
};

// How a command's answer travels back to the page. Exactly one of the two is called, once,
// possibly from another thread (the task commands answer from their task).
using CommandReply = platform::MessageReply;

class App;  // AppState plus the services the commands use; defined in the shell library.

// Where the updater looks and what it trusts; the rest are seams for tests.
struct AppOptions {
  std::string update_endpoint{};       // the manifest's URL
  std::string update_pubkey{};         // base64 of the minisign public-key file
  bool allow_plain_http = false;       // development builds talk to a local backend
  std::filesystem::path executable{};  // what an install replaces; empty = the running program
  std::chrono::milliseconds update_interval = std::chrono::hours(3);
  // Where the package manager records installed files (an executable named there is not
  // replaced); empty: the system's own.
  std::filesystem::path package_records{};
};
// The build's values: the updater's endpoint and key as the configuration computes them
// (config::updater_settings), plain http only in development builds.
AppOptions default_app_options();

// Builds the application with an empty recording slot. `host` must outlive the App and every
// task it starts (the processing runs and the update watcher end with the process).
std::unique_ptr<App, void (*)(App*)> make_app(WindowHost& host);
std::unique_ptr<App, void (*)(App*)> make_app(WindowHost& host, AppOptions options);

// Runs the named command with its JSON arguments (an object; may be empty) and answers through
// `reply`. Returns false for a name that is not in the command table; such a request is
// rejected here with the shell's own text ("command {name} not found"), so the caller never
// answers a request itself.
bool dispatch_command(App& app, std::string_view name, const json::Value& args, CommandReply reply);

// Decides a close request of the window labelled `window_label`: true lets the window close;
// false keeps it open (and tells the page with "close-blocked").
bool close_guard(App& app, std::string_view window_label);

// Installs one update at a time, and none during a recording: nullopt lets an install start,
// and it counts as running until end_install(); otherwise the refusal text.
std::optional<std::string> begin_install(App& app);
void end_install(App& app);

// Called once when the shell is set up: starts the update watcher.
void on_setup(App& app);

// One update check, as the watcher makes it (`first` for the check at start-up).
void check_for_update(App& app, bool first);

// Stops the update watcher and waits for every task the App started (processing runs, task
// commands). For tests and orderly shutdown; the program itself never needs it.
void wait_for_tasks(App& app);

}  // namespace talvenix::shell
