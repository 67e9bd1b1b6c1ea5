// Changes settings.json the way the program's commands do, in a process of its own (so that it
// can run where the session bus is not reachable, or beside another copy). Prints
// "token|email|glossary" as a load reads them afterwards.
//   talvenix-settings-tool glossary <text>        set the glossary
//   talvenix-settings-tool sign-in <token>        store a token and an e-mail address
//   talvenix-settings-tool sign-out               clear the token and the e-mail address
//   talvenix-settings-tool append <text> <times>  add <text> to the glossary, one change each time
//   talvenix-settings-tool show                   load only
//   talvenix-settings-tool hold-lock              take the settings folder's lock and stop
//                                                 (SIGSTOP) holding it, until killed
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "store/settings.hpp"

int main(int argc, char** argv) {
  using namespace talvenix;
  using namespace talvenix::store;
  std::string command = argc > 1 ? argv[1] : "";
  Result<void> saved;
  if (command == "glossary" && argc == 3) {
    saved = update_settings([&](StoredSettings& s) { s.glossary = argv[2]; });
  } else if (command == "sign-in" && argc == 3) {
    auto sealed = seal_token(argv[2]);
    saved = sealed ? update_settings([&](StoredSettings& s) {
      s.token = *sealed;
      s.email = "signed-in@example.org";
    })
                   : Result<void>(fail(sealed.error()));
  } else if (command == "sign-out") {
    saved = update_settings([](StoredSettings& s) {
      s.token.clear();
      s.email.clear();
    });
  } else if (command == "append" && argc == 4) {
    for (int i = std::atoi(argv[3]); i > 0 && saved; --i)
      saved = update_settings([&](StoredSettings& s) { s.glossary += argv[2]; });
  } else if (command == "hold-lock") {
    // As a copy of the program stopped in a debugger in the middle of a change.
    std::filesystem::create_directories(settings_path().parent_path());
    auto lock =
        files::FolderLock::take(settings_path().parent_path(), files::FolderLock::Wait::yes);
    if (!lock || !*lock) {
      std::fprintf(stderr, "lock: %s\n", lock ? "not taken" : lock.error().full().c_str());
      return 1;
    }
    ::raise(SIGSTOP);
    for (;;)
      ::pause();
  } else if (command != "show") {
    std::fprintf(stderr,
                 "usage: %s glossary <text> | sign-in <token> | sign-out | append <text> <n> | "
                 "show | hold-lock\n",
                 argv[0]);
    return 2;
  }
  if (!saved) {
    std::fprintf(stderr, "save: %s\n", saved.error().full().c_str());
    return 1;
  }
  Settings settings = load_settings();
  std::printf("%s|%s|%s\n", settings.token.c_str(), settings.email.c_str(),
              settings.glossary.c_str());
  return 0;
}
