// The settings tool (tests/store/settings_tool.cpp) plays a second copy of the program that
// changes settings.json; the tests that use it get its path as TALVENIX_SETTINGS_TOOL.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace talvenix::test {

// Runs the tool in a process of its own with this process's environment, after the shell
// assignments in `environment` (for example "DBUS_SESSION_BUS_ADDRESS=… "); what it wrote to
// standard output and error, with "exit N" added when it fails.
inline std::string run_settings_tool(const std::vector<std::string>& args,
                                     const std::string& environment = "") {
  std::string command = environment + "'" + std::string(TALVENIX_SETTINGS_TOOL) + "'";
  for (const auto& a : args)
    command += " '" + a + "'";
  command += " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
      out += buffer;
    if (int rc = ::pclose(pipe); rc != 0) out += "exit " + std::to_string(rc);
  }
  return out;
}

// The tool holding the settings folder's lock in a process that has stopped itself (SIGSTOP), as
// a copy of the program stopped in a debugger mid-change; ready once constructed, killed with the
// object.
class StoppedLockHolder {
 public:
  StoppedLockHolder() {
    std::string tool = TALVENIX_SETTINGS_TOOL, command = "hold-lock";
    char* argv[] = {tool.data(), command.data(), nullptr};
    if (::posix_spawn(&pid_, tool.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start the settings tool");
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
      pid_ = -1;
      throw std::runtime_error("the settings tool did not stop holding the lock");
    }
  }
  ~StoppedLockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace talvenix::test
