// The program's entry: the command line, the start-up repair and the self-test mode.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace talvenix::shell {

struct CommandLine {
  bool self_test = false;
  std::uint64_t seconds = 8;
  std::string token;
};

// `args` holds the program's path first. Self-test mode only with "--selftest" exactly as the
// first argument; then the seconds (digits with an optional single "+", else 8) and the token.
CommandLine read_command_line(const std::vector<std::string>& args);

// Marks every meeting left in "recording" or "processing" by an earlier run as interrupted and
// mends its recordings' headers; first removes the temporary files of interrupted record writes.
void repair_interrupted_meetings();

// The warnings as the self-test prints them: ["a", "b"] with \", \\ and control characters
// escaped.
std::string warnings_text(const std::vector<std::string>& warnings);

// Records for `seconds`, prints what the capture produced, runs the self-test processing and
// prints the folder. Returns 0; a failure is a fatal stop (exit code 101).
int run_self_test(std::uint64_t seconds, const std::string& token, std::ostream& out);

}  // namespace talvenix::shell
