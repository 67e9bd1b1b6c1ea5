// The program's entry: the self-test mode, or the start-up repair and then the window.
#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "shell/assembly.hpp"
#include "shell/entry.hpp"
#include "shell/state.hpp"

int main(int argc, char** argv) {
  using namespace talvenix;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (!text::is_valid_utf8(arg))
      shell::fatal(
          fmt::format("Talvenix: 명령줄 인자 {}은(는) 올바른 유니코드 텍스트가 아닙니다", i));
    args.emplace_back(arg);
  }
  auto line = shell::read_command_line(args);
  if (line.self_test) return shell::run_self_test(line.seconds, line.token, std::cout);
  shell::repair_interrupted_meetings();
  return shell::run_application(argc, argv);
}
