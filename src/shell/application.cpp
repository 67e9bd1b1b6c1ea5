// The program's assembly: registers the managed state, the hooks and the command handler,
// builds the configuration on its own thread and runs the window's event loop.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/tasks.hpp"
#include "config/app_context.hpp"
#include "platform/self_update.hpp"
#include "platform/window.hpp"
#include "shell/app.hpp"
#include "shell/assembly.hpp"
#include "shell/builtins.hpp"
#include "shell/state.hpp"

namespace talvenix::shell {

namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;
constexpr const char* kAutomationSwitch = "--automation";

// Builds the configuration (build_app_context with the embedded page files) on a thread of its
// own with an 8 MiB stack, and waits for it.
config::AppContext configuration_on_big_stack() {
  auto thread = tasks::Thread<std::optional<config::AppContext>>::start(
      {.name = "talvenix-config", .stack_size = kConfigStackSize},
      []() -> std::optional<config::AppContext> {
        try {
          auto built = config::build_app_context(config::embedded_page_files());
          if (built) return std::move(*built);
          std::fprintf(stderr, "Talvenix: building the configuration failed: %s\n",
                       built.error().full().c_str());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Talvenix: building the configuration failed: %s\n", e.what());
        } catch (...) {
          std::fputs("Talvenix: building the configuration failed\n", stderr);
        }
        return std::nullopt;
      });
  if (!thread) fatal("Talvenix: cannot create the configuration thread with an 8 MiB stack");
  auto result = thread->join();
  if (!result || !*result)
    fatal("Talvenix: the generated configuration failed during its creation");
  return std::move(**result);
}

// The shell's side of the window: the App talks to it before the window exists and after.
class WindowLink final : public WindowHost {
 public:
  void attach(platform::Window& window) { window_ = &window; }
  void emit(std::string_view event, std::string_view payload_json) override {
    if (window_) window_->emit(event, payload_json);
  }
  void focus_main_window() override {
    if (window_) window_->focus();
  }
  void restart() override {
    if (window_) window_->restart();
  }

 private:
  platform::Window* window_ = nullptr;
};

// A page file with its headers: the page's policy with its script digests, and no caching.
platform::PageResponse serve_page_file(const config::AppContext& context, std::string_view path) {
  platform::PageResponse response;
  const config::PageFile* file = config::find_page_file(context.page_files, path);
  if (!file) {
    response.status = 404;
    response.body = "Not Found";
  } else if (auto content = config::decompress(*file)) {
    response.body = std::move(*content);
    response.media_type = file->media_type;
  } else {
    response.status = 500;
    response.body = content.error().full();
  }
  response.headers.emplace_back("Cache-Control", "no-store");
  if (file && file->media_type.starts_with("text/html"))
    response.headers.emplace_back("Content-Security-Policy",
                                  config::content_security_policy_for(context.policy, *file));
  return response;
}

// What the window engine needs of the configuration.
platform::WindowSettings window_settings(const config::AppContext& context) {
  const config::WindowConfig& window = context.windows.front();
  platform::WindowSettings settings;
  settings.product_name = context.identity.product_name;
  settings.identifier = context.identity.identifier;
  settings.version_major = context.package.version.major;
  settings.version_minor = context.package.version.minor;
  settings.version_patch = context.package.version.patch;
  settings.label = window.label;
  settings.page = window.url;
  settings.title = window.title;
  settings.width = window.width;
  settings.height = window.height;
  settings.min_width = window.min_width;
  settings.min_height = window.min_height;
  settings.resizable = window.resizable;
  settings.decorations = window.decorations;
  settings.focus = window.focus;
  settings.icon_png = context.default_window_icon_png;
  for (const auto& script : context.scripts)
    settings.scripts.push_back(script.source);
  return settings;
}

// The shell's builder: what is registered, in the order it is registered.
class ShellBuilder {
 public:
  // The executable is read now: an update renames a new file over it before a restart.
  ShellBuilder(std::vector<std::string> argv, bool automation)
      : argv_(std::move(argv)),
        automation_(automation),
        executable_(platform::current_executable()) {}

  // The managed state: one App with an empty recording slot, made when the shell is built.
  ShellBuilder& manage_state() {
    manage_ = true;
    return *this;
  }
  ShellBuilder& setup(void (*hook)(App&)) {
    setup_ = hook;
    return *this;
  }
  ShellBuilder& on_window_event(bool (*handler)(App&, std::string_view)) {
    close_ = handler;
    return *this;
  }
  ShellBuilder& invoke_handler(CommandHandler handler) {
    command_ = handler;
    return *this;
  }

  Result<void> build(config::AppContext context) {
    if (!manage_ || !command_) return fail("the shell has no managed state or command handler");
    if (context.windows.empty()) return fail("the configuration has no window");
    context_ = std::move(context);
    app_.emplace(make_app(link_));

    platform::WindowSettings settings = window_settings(context_);
    settings.automation = automation_;
    platform::WindowHandlers handlers;
    if (setup_) handlers.setup = [this] { setup_(app()); };
    if (close_) handlers.close = [this](std::string_view label) { return close_(app(), label); };
    handlers.message = [this](std::string command, std::string args, CommandReply reply) {
      route_page_message(app(), *builtins_, command_, command, args, std::move(reply));
    };
    handlers.serve = [this](std::string_view path) { return serve_page_file(context_, path); };
    handlers.page_reloaded = [this] { builtins_->forget_listeners(); };
    auto window = platform::make_window(std::move(settings), std::move(handlers));
    if (!window) return fail(window.error());
    window_ = std::move(*window);
    link_.attach(*window_);
    builtins_ = std::make_unique<Builtins>(app(), context_, *window_);
    return {};
  }
  int run() {
    platform::RunEnd end = window_->run();
    if (!end.restart) return end.exit_code;
    platform::restart_executable(executable_, argv_);
    std::fprintf(stderr, "Talvenix: restart failed\n");
    return 1;
  }

 private:
  App& app() { return *app_->get(); }

  std::vector<std::string> argv_;
  bool automation_ = false;
  std::filesystem::path executable_;
  bool manage_ = false;
  void (*setup_)(App&) = nullptr;
  bool (*close_)(App&, std::string_view) = nullptr;
  CommandHandler command_ = nullptr;

  config::AppContext context_;
  WindowLink link_;
  std::optional<std::unique_ptr<App, void (*)(App*)>> app_;
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<Builtins> builtins_;
};

}  // namespace

int run_application(int argc, char** argv) {
  std::vector<std::string> args;
  bool automation = false;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
    // WebKitWebDriver starts the program with this switch; only development builds obey it.
    if (i > 0 && std::strcmp(argv[i], kAutomationSwitch) == 0 && build::dev_overrides_enabled())
      automation = true;
  }

  // Kept until the process ends: detached tasks may still emit while it goes down.
  static ShellBuilder* builder = nullptr;
  builder = new ShellBuilder(std::move(args), automation);
  builder->manage_state();
  builder->setup(&on_setup);
  builder->on_window_event(&close_guard);
  builder->invoke_handler(&dispatch_command);

  config::AppContext context = configuration_on_big_stack();

  if (auto built = builder->build(std::move(context)); !built)
    fatal("Talvenix 실행 실패: " + built.error().full());
  return builder->run();
}

}  // namespace talvenix::shell
