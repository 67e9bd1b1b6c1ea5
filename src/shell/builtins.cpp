/*
 * Runs the page's dotted built-in commands and routes every page message either to them or to the
 * program's dispatcher. route_page_message requires a JSON object of arguments and chooses the
 * path by the presence of a dot. Builtins::run splits the name into feature and command, checks
 * the permission tables for the window "main", then answers app information, keeps the listener
 * registry, opens URLs or paths, exits or restarts, or hands the command to the updater. Updater
 * commands run in the App's tasks and share UpdateState, so a check's result and a download's
 * package carry over to later calls. Installs are bracketed by begin_install and end_install.
 */
#include "shell/builtins.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "shell/core.hpp"

namespace talvenix::shell {

namespace {

constexpr const char* kMainLabel = "main";

}  // namespace

struct Builtins::UpdateState {
  // Held for a whole updater command, so concurrent update built-ins run one after another.
  std::mutex mutex;
  // Empty until a check finds an update, and emptied again by a check that finds none.
  std::optional<updater::Update> found;
  // Dropped by every check and by a successful install.
  std::optional<std::string> downloaded_package;
};

// The state sits behind a shared pointer because running update tasks hold it too.
Builtins::Builtins(App& app, const config::AppContext& context, platform::Window& window)
    : app_(app),
      context_(context),
      window_(window),
      update_state_(std::make_shared<UpdateState>()) {}

Builtins::~Builtins() = default;

void Builtins::run(const std::string& name, const json::Value& args, CommandReply reply) {
  // The name is split at the first dot. For example, "app.version" gives "app" and "version", and
  // "a.b.c" gives "a" and "b.c". A name without a dot gives an empty command.
  const auto dot = name.find('.');
  const std::string feature = name.substr(0, dot);
  const std::string command = dot == std::string::npos ? "" : name.substr(dot + 1);
  // Every page message comes from the one window's own pages (the window checks that).
  if (!config::is_permitted(context_.permissions, kMainLabel, true, feature, command)) {
    reply.reject(config::refusal_text(feature, command));
    return;
  }

  // Any app command other than version or name answers the identifier.
  if (feature == "app") {
    const std::string& value = command == "version" ? context_.identity.version
                               : command == "name"  ? context_.identity.product_name
                                                    : context_.identity.identifier;
    reply.resolve(json::quote(value));
  } else if (feature == "event") {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) {
      reply.reject(
          fmt::format("invalid args `event` for command `{}`: missing or not a string", command));
      return;
    }
    event(command, it->get<std::string>(), args, std::move(reply));
  } else if (feature == "opener") {
    opener(command, args, std::move(reply));
  } else if (feature == "process") {
    if (command == "exit") {
      auto it = args.find("code");
      // A missing or non-integer code exits with 0.
      const int code = it != args.end() && it->is_number_integer() ? it->get<int>() : 0;
      // The answer goes before the exit so that the page receives it.
      reply.resolve("null");
      window_.exit(code);
    } else {
      // Any process command other than exit restarts.
      reply.resolve("null");
      window_.restart();
    }
  } else {
    // Every remaining feature is treated as the updater, relying on the permission check above.
    update(command, std::move(reply));
  }
}

void Builtins::event(const std::string& command, const std::string& event, const json::Value& args,
                     CommandReply reply) {
  if (command == "listen") {
    // Ids start at 1 and only grow, so none is reused, even after forget_listeners.
    std::uint64_t id = next_listener_++;
    listeners_[event].push_back(id);
    reply.resolve(std::to_string(id));
  } else if (command == "unlisten") {
    auto it = args.find("id");
    if (it != args.end() && it->is_number_unsigned()) {
      // A missing or non-unsigned id is ignored and the request still succeeds. operator[] creates
      // an empty list for an unseen event.
      auto& ids = listeners_[event];
      std::erase(ids, it->get<std::uint64_t>());
    }
    reply.resolve("null");
  } else {  // emit: to every listener of the page
    auto it = args.find("payload");
    // The registry is not consulted: the window carries the event. A missing payload is sent as
    // null.
    window_.emit(event, it == args.end() ? "null" : json::compact(*it));
    reply.resolve("null");
  }
}

void Builtins::opener(const std::string& command, const json::Value& args, CommandReply reply) {
  auto it = args.find(command == "open_url" ? "url" : "path");
  if (it == args.end() || !it->is_string()) {
    reply.reject(fmt::format("invalid args for command `{}`: missing or not a string", command));
    return;
  }
  const std::string target = it->get<std::string>();
  // Only URLs are checked against the opener scope. Paths are checked by the UTF-8 conversion
  // below.
  if (command == "open_url" && !config::url_in_opener_scope(context_.permissions, target)) {
    reply.reject(fmt::format("not allowed to open url {}", target));
    return;
  }
  platform::Opener& desktop = *app_.core->opener;
  Result<void> done;
  if (command == "open_url") {
    done = desktop.open_url(target);
  } else if (auto path = text::checked_path_from_utf8(target)) {
    done = desktop.show_item(*path);
  } else {
    done = fail(std::move(path.error()));
  }
  if (done) {
    reply.resolve("null");
  } else {
    reply.reject(done.error().full());
  }
}

namespace {

// One updater built-in, start to end; what it found or downloaded stays in `state`.
Answer run_update_builtin(const Core& core, Builtins::UpdateState& state,
                          const std::string& command, const std::string& version) {
  // A fresh updater is built from the Core's current settings on every call, before the lock is
  // taken.
  auto up = set_up_updater(core);
  if (!up) return fail(up.error());
  std::lock_guard lock(state.mutex);
  if (command == "check") {
    auto found = up->check(version);
    if (!found) return fail(found.error());
    state.found = *found;
    // A new check drops any earlier package, so an install never applies a package fetched for
    // another check.
    state.downloaded_package.reset();
    if (!*found) return std::string("null");
    json::Value out = json::Value::object();
    out["version"] = (*found)->version;
    out["notes"] = (*found)->notes;
    out["pub_date"] = (*found)->pub_date;
    return json::compact(out);
  }
  if (!state.found) return fail("no update was found by a check");
  if (command == "download" || command == "download_and_install") {
    auto package = up->download(*state.found);
    if (!package) return fail(package.error());
    state.downloaded_package = std::move(*package);
    if (command == "download") return std::string("null");
  }
  // A plain "install" needs an earlier download. download_and_install arrives here with its own.
  if (!state.downloaded_package) return fail("no update was downloaded");
  if (auto done = up->install(*state.found, *state.downloaded_package); !done)
    return fail(done.error());
  // A failed install returns above and keeps the package, so a later install can try it again.
  state.downloaded_package.reset();
  return std::string("null");
}

}  // namespace

// check / download / install / download_and_install, in the App's tasks: they wait on the
// network. An install obeys the same rule as the program's own install command.
void Builtins::update(const std::string& command, CommandReply reply) {
  const std::shared_ptr<Core> core = app_.core;
  const bool installs = command == "install" || command == "download_and_install";
  if (installs) {
    // A refused install is rejected here, before any task starts.
    if (auto refused = begin_install(*core)) {
      reply.reject(refused->text);
      return;
    }
  }
  core->task_group.spawn([core, state = update_state_, command, installs,
                          version = context_.identity.version, reply = std::move(reply)] {
    // The install counts as running until it is over, and is over before the answer goes: the
    // page may send its next install as soon as it has the answer.
    struct InstallGuard {
      Core& core;
      bool active;
      // release can be called more than once. The destructor still ends the install if the update
      // command throws.
      void release() {
        if (active) end_install(core);
        active = false;
      }
      ~InstallGuard() { release(); }
    } guard{*core, installs};
    Answer answer = run_update_builtin(*core, *state, command, version);
    guard.release();
    if (answer) {
      reply.resolve(std::move(*answer));
    } else {
      reply.reject(answer.error().full());
    }
  });
}

void route_page_message(App& app, Builtins& builtins, CommandHandler handler,
                        const std::string& command, const std::string& args_json,
                        CommandReply reply) {
  json::Value args = json::Value::parse(args_json, nullptr, false);
  // A text that fails to parse comes back discarded. It, and any non-object such as an array or
  // null, gets the same rejection.
  if (args.is_discarded() || !args.is_object()) {
    reply.reject("invalid arguments: expected a JSON object");
    return;
  }
  if (is_builtin_name(command)) {
    builtins.run(command, args, std::move(reply));
  } else {
    handler(app, command, args, std::move(reply));
  }
}

}  // namespace talvenix::shell
