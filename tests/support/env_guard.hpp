// Sets or clears environment variables for one test and puts the old values back afterwards.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace talvenix::test {

// Each name's value is saved only the first time `set` touches it, so after set("X", "a") and then
// set("X", "b") the destructor puts back what X held before "a", not "a"; a nullopt value unsets
// the variable.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_)
      apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Each name ever passed to `set`, mapped to its value before the guard first changed it; nullopt
  // means the variable was absent, so the destructor unsets it again.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace talvenix::test
