#include <cstdio>

#include "shell/assembly.hpp"

namespace talvenix::shell {

// Placeholder until the window layer is built.
int run_application(int, char**) {
  std::fputs("Talvenix: the window is not available in this build yet\n", stderr);
  return 101;
}

}  // namespace talvenix::shell
