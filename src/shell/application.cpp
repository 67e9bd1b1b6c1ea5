// The program's assembly: registers the features, the managed state, the hooks and the command
// handler, builds the configuration on its own thread and runs the window's event loop.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/tasks.hpp"
#include "config/app_context.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "shell/app.hpp"
#include "shell/assembly.hpp"
#include "shell/state.hpp"

namespace talvenix::shell {

namespace {

constexpr std::size_t config_stack_size = 8 * 1024 * 1024;
constexpr const char* automation_switch = "--automation";

// Builds the configuration (build_app_context with the embedded page files) on a thread of its
// own with an 8 MiB stack, and waits for it.
config::AppContext configuration_on_big_stack() {
  auto thread = tasks::Thread<std::optional<config::AppContext>>::start(
      {.name = "talvenix-config", .stack_size = config_stack_size},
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

// The shell's builder: what is registered, in the order it is registered.
class ShellBuilder {
 public:
  explicit ShellBuilder(window::ShellOptions options) : options_(std::move(options)) {}

  ShellBuilder& feature(std::string name) {
    options_.features.push_back(std::move(name));
    return *this;
  }
  // The managed state: one App with an empty recording slot. It is made when the shell is built,
  // so that its updater takes its endpoint and key from the configuration.
  ShellBuilder& manage_state() {
    shell_ = std::make_unique<window::GtkShell>(options_);
    manage_ = true;
    return *this;
  }
  ShellBuilder& setup(void (*hook)(App&)) {
    handlers_.setup = [this, hook] { hook(app()); };
    return *this;
  }
  ShellBuilder& on_window_event(bool (*handler)(App&, std::string_view)) {
    handlers_.close = [this, handler](std::string_view label) { return handler(app(), label); };
    return *this;
  }
  ShellBuilder& invoke_handler(bool (*handler)(App&, std::string_view, const json::Value&,
                                               CommandReply)) {
    handlers_.command = [this, handler](std::string_view name, const json::Value& args,
                                        CommandReply reply) {
      handler(app(), name, args, std::move(reply));
    };
    return *this;
  }

  ShellBuilder& install_guard(std::optional<std::string> (*begin)(App&), void (*end)(App&)) {
    handlers_.begin_install = [this, begin] { return begin(app()); };
    handlers_.end_install = [this, end] { end(app()); };
    return *this;
  }

  Result<void> build(config::AppContext context) {
    if (manage_) {
      AppOptions app_options = default_app_options();
      const json::Value& updater = context.features["updater"];
      app_options.update_endpoint = updater["endpoints"][0].get<std::string>();
      app_options.update_pubkey = updater["pubkey"].get<std::string>();
      app_.emplace(make_app(*shell_, std::move(app_options)));
    }
    shell_->set_handlers(handlers_);
    return shell_->build(std::move(context));
  }
  int run() { return shell_->run(); }

 private:
  App& app() { return *app_->get(); }

  window::ShellOptions options_;
  window::ShellHandlers handlers_;
  std::unique_ptr<window::GtkShell> shell_;
  bool manage_ = false;
  std::optional<std::unique_ptr<App, void (*)(App*)>> app_;
};

}  // namespace

int run_application(int argc, char** argv) {
  window::ShellOptions options;
  for (int i = 0; i < argc; ++i) {
    options.argv.emplace_back(argv[i]);
    // WebKitWebDriver starts the program with this switch; only development builds obey it.
    if (i > 0 && std::strcmp(argv[i], automation_switch) == 0 && build::dev_overrides_enabled())
      options.automation = true;
  }

  // Kept until the process ends: detached tasks may still emit while it goes down.
  static ShellBuilder* builder = nullptr;
  builder = new ShellBuilder(std::move(options));
  builder->feature("updater").feature("process").feature("opener");
  builder->manage_state();
  builder->setup(&on_setup);
  builder->on_window_event(&close_guard);
  builder->invoke_handler(&dispatch_command);
  builder->install_guard(&begin_install, &end_install);

  config::AppContext context = configuration_on_big_stack();

  if (auto built = builder->build(std::move(context)); !built)
    fatal("Talvenix 실행 실패: " + built.error().full());
  return builder->run();
}

}  // namespace talvenix::shell
