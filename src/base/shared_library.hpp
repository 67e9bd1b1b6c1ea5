// A system library opened while the program runs instead of linked, so that the window starts
// without it and the libraries it pulls in. It is opened privately: its symbols do not join
// those that every library loaded later is resolved against, and it stays open for the life of
// the process (its threads may outlive any one user).
//
//   auto curl = SharedLibrary::open("libcurl.so.4");          // the loader's text on failure
//   auto* init = curl->function<decltype(&curl_easy_init)>("curl_easy_init");  // or nullptr
#pragma once

#include "base/error.hpp"

namespace talvenix {

class SharedLibrary {
 public:
  static Result<SharedLibrary> open(const char* file_name);

  // The named symbol, or nullptr when the library has none by that name.
  void* symbol(const char* name) const;

  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(symbol(name));
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace talvenix
