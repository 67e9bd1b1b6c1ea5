// Normal mode after the start-up repair: sets up the shell, opens the window and runs the event
// loop until the window closes. Returns the process exit code (101 when the shell cannot be built).
#pragma once

namespace talvenix::shell {

int run_application(int argc, char** argv);

}  // namespace talvenix::shell
