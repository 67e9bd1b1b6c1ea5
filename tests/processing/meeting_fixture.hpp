// The processing tests' private home (support/temp_home.hpp) and a meeting record to put in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/meta.hpp"
#include "support/temp_home.hpp"

namespace talvenix::test {

inline store::Meta meta(std::string id, std::string title, std::string started,
                        std::string status = "done") {
  store::Meta m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.started = std::move(started);
  m.status = std::move(status);
  return m;
}

}  // namespace talvenix::test
