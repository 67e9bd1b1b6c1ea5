// Changes settings.json the way the program's commands do, in a process of its own (so that it
// can run where the session bus is not reachable). Prints "token|email|glossary" afterwards.
//   talvenix-settings-tool glossary <text>   load, set the glossary, save
//   talvenix-settings-tool sign-in <token>   load, set the token and an e-mail address, save
//   talvenix-settings-tool sign-out          load, clear the token and the e-mail address, save
//   talvenix-settings-tool show              load only
#include <cstdio>
#include <string>

#include "store/settings.hpp"

int main(int argc, char** argv) {
  using namespace talvenix::store;
  std::string command = argc > 1 ? argv[1] : "";
  Settings settings = load_settings();
  if (command == "glossary" && argc == 3) {
    settings.glossary = argv[2];
  } else if (command == "sign-in" && argc == 3) {
    settings.token = argv[2];
    settings.email = "signed-in@example.org";
  } else if (command == "sign-out") {
    settings.token.clear();
    settings.unopened_token.clear();
    settings.email.clear();
  } else if (command != "show") {
    std::fprintf(stderr, "usage: %s glossary <text> | sign-in <token> | sign-out | show\n",
                 argv[0]);
    return 2;
  }
  if (command != "show") {
    if (auto saved = save_settings(settings); !saved) {
      std::fprintf(stderr, "save: %s\n", saved.error().full().c_str());
      return 1;
    }
  }
  std::printf("%s|%s|%s\n", settings.token.c_str(), settings.email.c_str(),
              settings.glossary.c_str());
  return 0;
}
