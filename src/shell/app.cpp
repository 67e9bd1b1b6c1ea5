// The App, the command dispatcher and the close guard.
#include <span>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/tasks.hpp"
#include "config/app_context.hpp"
#include "shell/core.hpp"

namespace talvenix::shell {

// --- the App ------------------------------------------------------------------------------

AppOptions default_app_options() {
  // Only the updater's endpoint, its key and the plain-http switch are filled in. The executable
  // path and the package records stay empty, which AppOptions reads as the running program and the
  // system's own records. The update interval keeps its three-hour default.
  AppOptions options;
  config::UpdaterSettings updater = config::updater_settings();
  options.update_endpoint = std::move(updater.endpoint);
  options.update_pubkey = std::move(updater.pubkey);
  options.allow_plain_http = build::dev_overrides_enabled();
  return options;
}

// Forwards to the two-argument overload with the build's own options.
std::unique_ptr<App, void (*)(App*)> make_app(WindowHost& host) {
  return make_app(host, default_app_options());
}

std::unique_ptr<App, void (*)(App*)> make_app(WindowHost& host, AppOptions options) {
  // The Core is held by a shared pointer so that tasks capturing it keep it alive after the App
  // handle is destroyed. The captureless lambda converts to the plain function-pointer deleter
  // that the return type names.
  auto core = std::make_shared<Core>(host, std::move(options));
  return std::unique_ptr<App, void (*)(App*)>(new App(std::move(core)),
                                              [](App* app) { delete app; });
}

void wait_for_tasks(App& app) {
  // Stops the whole group, so this also ends the update watcher that on_setup spawned.
  app.core->task_group.stop_and_wait();
}

void on_setup(App& app) {
  auto core = app.core;
  // The task captures its own copy of the shared pointer, so the watcher keeps the Core alive.
  // Because it runs in task_group, wait_for_tasks can stop it.
  core->task_group.spawn([core] { update_watcher(core); });
}

bool close_guard(App& app, std::string_view) {
  // The window label is ignored. Every close request is refused while the state's recording slot
  // holds a value, and the page is told through a "close-blocked" event with a null payload.
  bool recording = lock_or_die(app.core->state).slot().has_value();
  if (!recording) return true;
  app.core->host.emit("close-blocked", "null");
  return false;
}

// --- the dispatcher -----------------------------------------------------------------------

void answer(CommandReply& reply, Answer a) {
  // A failure sends only the outermost error text, not the whole chain that the built-ins report
  // with full().
  if (a)
    reply.resolve(std::move(*a));
  else
    reply.reject(a.error().outer());
}

namespace {

// The argument reader: a missing or non-string argument rejects the request before the body runs.
std::optional<std::string> argument(const json::Value& args, std::string_view command,
                                    const char* key, CommandReply& reply) {
  // find is only called on an object. For anything else end() stands in, so a non-object and an
  // absent key both give the "missing required key" rejection.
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

using Runs = CommandEntry::Runs;
using CoreRef = std::shared_ptr<Core>;
using Args = CommandEntry::Args;

// The program's commands. Adding one is one entry here, its handler and the page's call.
// `args` holds the entry's keys' values, in the entry's order.
const CommandEntry kCommands[] = {
    {"login",
     {},
     Runs::task,
     [](const CoreRef& core, const Args&) { return login_command(*core); }},
    {"logout",
     {},
     Runs::main_loop,
     [](const CoreRef&, const Args&) -> std::optional<Answer> { return logout(); }},
    {"get_account",
     {},
     Runs::task,
     [](const CoreRef&, const Args&) { return get_account_command(); }},
    {"status",
     {},
     Runs::main_loop,
     [](const CoreRef& core, const Args&) -> std::optional<Answer> { return status(*core); }},
    {"start_recording",
     {"title"},
     Runs::main_loop,
     [](const CoreRef& core, const Args& args) -> std::optional<Answer> {
       // Main-loop bodies wrap their Answer in an optional that is always set, so every such
       // request gets a reply.
       return start_recording(*core, args[0]);
     }},
    {"stop_recording",
     {},
     Runs::main_loop,
     [](const CoreRef& core, const Args&) -> std::optional<Answer> {
       // This body receives the shared pointer itself rather than the Core, so it can pass
       // ownership of the Core on.
       return stop_recording(core);
     }},
    {"list_meetings",
     {},
     Runs::main_loop,
     [](const CoreRef& core, const Args&) -> std::optional<Answer> {
       return list_meetings(*core);
     }},
    {"read_meeting",
     {"id"},
     Runs::main_loop,
     [](const CoreRef& core, const Args& args) -> std::optional<Answer> {
       return read_meeting(*core, args[0]);
     }},
    {"rename_meeting",
     {"id", "title"},
     Runs::main_loop,
     [](const CoreRef& core, const Args& args) -> std::optional<Answer> {
       // args[0] is the id and args[1] the title, in the order of the entry's keys.
       return rename_meeting(*core, args[0], args[1]);
     }},
    {"reprocess",
     {"id"},
     Runs::main_loop,
     [](const CoreRef& core, const Args& args) -> std::optional<Answer> {
       return reprocess(core, args[0]);
     }},
    {"reveal",
     {"id"},
     Runs::main_loop,
     [](const CoreRef& core, const Args& args) -> std::optional<Answer> {
       return reveal(*core, args[0]);
     }},
    {"get_glossary",
     {},
     Runs::main_loop,
     [](const CoreRef&, const Args&) -> std::optional<Answer> { return get_glossary(); }},
    {"set_glossary",
     {"glossary"},
     Runs::main_loop,
     [](const CoreRef&, const Args& args) -> std::optional<Answer> {
       return set_glossary(args[0]);
     }},
    {"install_update",
     {},
     Runs::task,
     [](const CoreRef& core, const Args&) { return install_update(*core); }},
};

const CommandEntry* command_named(std::string_view name) {
  // Names are compared exactly, and the first match wins, so with a duplicate name the earlier
  // entry is the one that runs.
  for (const auto& entry : kCommands)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace

std::span<const CommandEntry> command_table() {
  // A view of the static table, valid for the whole run of the program.
  return kCommands;
}

bool dispatch_command(App& app, std::string_view name, const json::Value& args,
                      CommandReply reply) {
  const CommandEntry* entry = command_named(name);
  if (!entry) {
    reply.reject(fmt::format("command {} not found", name));
    // This is the only false return. A known command whose arguments are bad still returns true
    // below.
    return false;
  }
  CommandEntry::Args values;
  for (const char* key : entry->keys) {
    // A null key ends the list. For example, "read_meeting" has {"id", null}, so values ends up
    // holding one string, while entries written as {} have no keys at all.
    if (!key) break;
    auto value = argument(args, name, key, reply);
    // argument() has already rejected the request.
    if (!value) return true;
    values.push_back(std::move(*value));
  }
  const auto& core = app.core;
  if (entry->runs == Runs::main_loop) {
    // A body's nullopt leaves the reply unanswered.
    if (auto a = entry->run(core, values)) answer(reply, std::move(*a));
    return true;
  }
  // A task command: the request moves into a task, which answers.
  core->task_group.spawn(
      [core, run = entry->run, values = std::move(values), reply = std::move(reply)]() mutable {
        // The lambda is mutable because answer() takes the moved-in reply by non-const reference.
        // The captured Core copy keeps the Core alive for the task.
        if (auto a = run(core, values)) answer(reply, std::move(*a));
      });
  return true;
}

}  // namespace talvenix::shell
