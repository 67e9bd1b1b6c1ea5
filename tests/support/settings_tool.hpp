// The settings tool (tests/store/settings_tool.cpp) plays a second copy of the program that
// changes settings.json; the tests that use it get its path as TALVENIX_SETTINGS_TOOL.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace talvenix::test
