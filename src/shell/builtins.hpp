// The page's built-in commands, "<feature>.<command>" ("app.version", "event.listen"): the shell's
// features (app, event, opener, process, updater) as the permission tables grant them to the
// window "main". The program's own commands are plain names ("status"), without a dot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "config/app_context.hpp"
#include "platform/window.hpp"
#include "shell/app.hpp"

namespace talvenix::shell {

class Builtins {
 public:
  // `context` and `window` must outlive the object.
  Builtins(App& app, const config::AppContext& context, platform::Window& window);
  ~Builtins();
  Builtins(const Builtins&) = delete;
  Builtins& operator=(const Builtins&) = delete;

  // Runs one built-in command for the window's own page; on the window's main loop.
  void run(const std::string& name, const json::Value& args, CommandReply reply);
  // The page was loaded again: the listeners it had registered are gone.
  void forget_listeners() { listeners_.clear(); }

  struct UpdateState;  // what the updater commands keep between calls

 private:
  void event(const std::string& command, const std::string& event, const json::Value& args,
             CommandReply reply);
  void opener(const std::string& command, const json::Value& args, CommandReply reply);
  void update(const std::string& command, CommandReply reply);

  App& app_;
  const config::AppContext& context_;
  platform::Window& window_;
  // Event listeners registered by the page (event name -> ids); main loop only.
  std::map<std::string, std::vector<std::uint64_t>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::shared_ptr<UpdateState> update_state_;
};

// The program's own commands: dispatch_command.
using CommandHandler = bool (*)(App&, std::string_view, const json::Value&, CommandReply);

// Whether a page message names a built-in command: it has a dot.
inline bool is_builtin_name(std::string_view command) {
  return command.find('.') != std::string_view::npos;
}

// One message of the app's own page: its arguments must be a JSON object; a built-in name goes
// to the built-in commands, any other to the command handler.
void route_page_message(App& app, Builtins& builtins, CommandHandler handler,
                        const std::string& command, const std::string& args_json,
                        CommandReply reply);

}  // namespace talvenix::shell
