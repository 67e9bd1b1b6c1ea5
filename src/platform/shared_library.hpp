// A system library opened while the program runs instead of linked, so that the window starts
// without it and the libraries it pulls in. It is opened privately: its symbols do not join
// those that every library loaded later is resolved against, and it stays open for the life of
// the process (its threads may outlive any one user).
//
//   auto curl = SharedLibrary::open(kCurlLibrary);            // the loader's text on failure
//   auto init = curl->function<decltype(&curl_easy_init)>("curl_easy_init");  // or "... has no"
//
// Each platform names the libraries that the portable code opens.
#pragma once

#include <string>

#include "base/error.hpp"

namespace talvenix::platform {

// libcurl, which the HTTP client opens, as this platform's loader finds it.
extern const char* const kCurlLibrary;

class SharedLibrary {
 public:
  static Result<SharedLibrary> open(const char* file_name);

  // The named function, or an error naming the library and the function it lacks.
  template <typename Function>
  Result<Function> function(const char* name) const {
    if (void* found = symbol(name)) return reinterpret_cast<Function>(found);
    return fail(file_name_ + " has no " + name);
  }

 private:
  SharedLibrary(void* handle, std::string file_name)
      : handle_(handle), file_name_(std::move(file_name)) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string file_name_;
};

}  // namespace talvenix::platform
