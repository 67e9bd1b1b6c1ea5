// The feature scripts that the window injects into the page at document start.
#pragma once

#include <vector>

#include "config/app_context.hpp"

namespace talvenix::config {

std::vector<InjectedScript> injected_scripts();

}  // namespace talvenix::config
