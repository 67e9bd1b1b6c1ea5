// Handing things to the desktop: a URL to the default browser, a file to the file manager.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace talvenix::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Asks the system to open the URL in the default browser; returns once it has been asked.
  // The error is the system's text.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows the item selected in its folder in the file manager; where no file manager offers
  // that, opens the folder that holds it. The error is the system's text.
  virtual Result<void> show_item(const std::filesystem::path& item) = 0;
};

// The desktop's opener: the default browser through GIO, the file manager through the
// org.freedesktop.FileManager1 D-Bus service.
std::unique_ptr<Opener> system_opener();

}  // namespace talvenix::platform
