// The App, the command dispatcher and the close guard.
#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/tasks.hpp"
#include "shell/core.hpp"

namespace talvenix::shell {

// --- the App ------------------------------------------------------------------------------

AppOptions default_app_options() {
  AppOptions options;
  options.update_endpoint = build::backend_base_url() + "/update/latest.json";
  options.update_pubkey = std::string(build::updater_public_key());
  options.allow_plain_http = build::dev_overrides_enabled();
  return options;
}

std::unique_ptr<App, void (*)(App*)> make_app(WindowHost& host) {
  return make_app(host, default_app_options());
}

std::unique_ptr<App, void (*)(App*)> make_app(WindowHost& host, AppOptions options) {
  auto core = std::make_shared<Core>(host, std::move(options));
  return std::unique_ptr<App, void (*)(App*)>(new App(std::move(core)),
                                              [](App* app) { delete app; });
}

void wait_for_tasks(App& app) {
  app.core->tasks.stop_and_wait();
}

void on_setup(App& app) {
  auto core = app.core;
  core->tasks.spawn([core] { update_watcher(core); });
}

bool close_guard(App& app, std::string_view) {
  bool recording = lock_or_die(app.core->state).slot().has_value();
  if (!recording) return true;
  app.core->host.emit("close-blocked", "null");
  return false;
}

// --- the dispatcher -----------------------------------------------------------------------

void answer(CommandReply& reply, Answer a) {
  if (a)
    reply.resolve(std::move(*a));
  else
    reply.reject(a.error().outer());
}

namespace {

// The argument reader: a missing or non-string argument rejects the request before the body runs.
std::optional<std::string> argument(const json::Value& args, std::string_view command,
                                    const char* key, CommandReply& reply) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    reply.reject(fmt::format("command {} missing required key {}", command, key));
    return std::nullopt;
  }
  if (!it->is_string()) {
    reply.reject(fmt::format("invalid args `{}` for command `{}`: expected a string, found {}", key,
                             command, it->type_name()));
    return std::nullopt;
  }
  return it->get<std::string>();
}

enum class Command {
  login,
  logout,
  get_account,
  status,
  start_recording,
  stop_recording,
  list_meetings,
  read_meeting,
  rename_meeting,
  reprocess,
  reveal,
  get_glossary,
  set_glossary,
  install_update,
};

std::optional<Command> command_named(std::string_view name) {
  // Only lengths 5 ("login") to 15 ("start_recording") can name a command.
  if (name.size() < 5 || name.size() > 15) return std::nullopt;
  static constexpr std::pair<std::string_view, Command> table[] = {
      {"login", Command::login},
      {"logout", Command::logout},
      {"get_account", Command::get_account},
      {"status", Command::status},
      {"start_recording", Command::start_recording},
      {"stop_recording", Command::stop_recording},
      {"list_meetings", Command::list_meetings},
      {"read_meeting", Command::read_meeting},
      {"rename_meeting", Command::rename_meeting},
      {"reprocess", Command::reprocess},
      {"reveal", Command::reveal},
      {"get_glossary", Command::get_glossary},
      {"set_glossary", Command::set_glossary},
      {"install_update", Command::install_update},
  };
  for (const auto& [text, command] : table)
    if (text.size() == name.size() && text == name) return command;
  return std::nullopt;
}

}  // namespace

bool dispatch_command(App& app, std::string_view name, const json::Value& args,
                      CommandReply reply) {
  auto command = command_named(name);
  if (!command) {
    reply.reject(fmt::format("command {} not found", name));
    return false;
  }
  const auto& core = app.core;
  switch (*command) {
    // The three task commands: the request moves into a task, which answers.
    case Command::login:
      core->tasks.spawn([core, reply = std::move(reply)]() mutable {
        if (auto a = login_command(*core)) answer(reply, std::move(*a));
      });
      return true;
    case Command::get_account:
      core->tasks.spawn([core, reply = std::move(reply)]() mutable {
        if (auto a = get_account_command()) answer(reply, std::move(*a));
      });
      return true;
    case Command::install_update:
      spawn_install_update(core, std::move(reply));
      return true;

    case Command::status:
      reply.resolve(status(*core));
      return true;
    case Command::start_recording:
      if (auto title = argument(args, name, "title", reply))
        answer(reply, start_recording(*core, *title));
      return true;
    case Command::stop_recording:
      answer(reply, stop_recording(core));
      return true;
    case Command::list_meetings:
      answer(reply, list_meetings());
      return true;
    case Command::read_meeting:
      if (auto id = argument(args, name, "id", reply)) answer(reply, read_meeting(*id));
      return true;
    case Command::rename_meeting: {
      auto id = argument(args, name, "id", reply);
      if (!id) return true;
      if (auto title = argument(args, name, "title", reply))
        answer(reply, rename_meeting(*id, *title));
      return true;
    }
    case Command::reprocess:
      if (auto id = argument(args, name, "id", reply)) answer(reply, reprocess(core, *id));
      return true;
    case Command::reveal:
      if (auto id = argument(args, name, "id", reply)) answer(reply, reveal(*core, *id));
      return true;
    case Command::get_glossary:
      answer(reply, get_glossary());
      return true;
    case Command::set_glossary:
      if (auto glossary = argument(args, name, "glossary", reply))
        answer(reply, set_glossary(*glossary));
      return true;
    case Command::logout:
      answer(reply, logout());
      return true;
  }
  return true;
}

}  // namespace talvenix::shell
