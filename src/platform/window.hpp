// The window engine: one native window with a web view that shows the program's page under its
// own origin. The engine knows nothing of the program: the shell tells it what to open, serves it
// the page files and answers the page's messages; the engine carries events to the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/event_sink.hpp"

namespace talvenix::platform {

// The custom URI scheme and host of the app's own origin ("talvenix://localhost").
inline constexpr std::string_view kAppScheme = "talvenix";
inline constexpr std::string_view kAppOrigin = "talvenix://localhost";

// The answer to one page message. Exactly one of the two is called, once, possibly from another
// thread; the engine rejects a message that is never answered, so the page never waits forever.
struct MessageReply {
  std::function<void(std::string json_text)> resolve;
  std::function<void(std::string rejection_text)> reject;
};

// One page file as the engine sends it: status 200, 404 or 500, the body, its media type and the
// extra response headers (Content-Security-Policy, Cache-Control).
struct PageResponse {
  int status = 200;
  std::string body;
  std::string media_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WindowSettings {
  // The program as the desktop and an automation session see it.
  std::string product_name;
  std::string identifier;  // the desktop's application id
  std::uint64_t version_major = 0, version_minor = 0, version_patch = 0;

  std::string label;  // the window's name, handed to the close handler
  std::string page;   // the start page, a path under the app's origin: "index.html"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;                        // brought to the front when shown
  std::span<const unsigned char> icon_png;  // the window icon; empty or undecodable: none

  std::vector<std::string> scripts;  // injected into the page at document start, in order
  bool automation = false;           // let WebKitWebDriver drive the window
};

// What the engine asks of the shell. All are called on the engine's main loop.
struct WindowHandlers {
  std::function<void()> setup;                               // once, when the window exists
  std::function<bool(std::string_view window_label)> close;  // true lets the window close
  // A message of the app's own page: the command's name and its arguments as JSON text. The
  // engine refuses messages of any other page itself.
  std::function<void(std::string command, std::string args_json, MessageReply reply)> message;
  // The page file at an absolute path ("/app.js").
  std::function<PageResponse(std::string_view path)> serve;
  // The page was loaded again after its process ended: its listeners are gone.
  std::function<void()> page_reloaded;
};

// How the event loop ended: the exit code asked for, or a restart of the program.
struct RunEnd {
  int exit_code = 0;
  bool restart = false;
};

class Window : public EventSink {
 public:
  // Creates the window, runs the setup handler and the event loop until the window is gone.
  virtual RunEnd run() = 0;

  // From any thread.
  // Calls window.__talvenix_dispatch(event, payload) in the page, when it is the app's own.
  void emit(std::string_view event, std::string_view payload_json) override = 0;
  virtual void focus() = 0;
  // Ends the event loop; run() reports a restart.
  virtual void restart() = 0;
  // Ends the event loop; run() reports `code`.
  virtual void exit(int code) = 0;
};

// Initialises the window system with the settings; fails when there is no display.
Result<std::unique_ptr<Window>> make_window(WindowSettings settings, WindowHandlers handlers);

// The icon's pixels as 8-bit RGBA rows, or nullopt when the PNG cannot be decoded.
struct IconPixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;  // width * height * 4 bytes
};
std::optional<IconPixels> decode_icon_png(std::span<const unsigned char> png);

}  // namespace talvenix::platform
