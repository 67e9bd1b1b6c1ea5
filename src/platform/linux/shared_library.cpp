#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace talvenix::platform {

// The soname of libcurl's current ABI (Debian's libcurl4 and its TLS variants).
const char* const kCurlLibrary = "libcurl.so.4";

Result<SharedLibrary> SharedLibrary::open(const char* file_name) {
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    return fail(text ? text : std::string(file_name) + " cannot be loaded");
  }
  return SharedLibrary(handle, file_name);
}

void* SharedLibrary::symbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace talvenix::platform
