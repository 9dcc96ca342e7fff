#include <dlfcn.h>

#include <cstdio>

#include "platform/driver_library.h"

namespace orvane::platform {

bool DriverLibrary::Open(const char* name) {
  Close();
  // RTLD_LOCAL: a driver's symbols must not satisfy lookups of libraries loaded after it.
  handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) std::fprintf(stderr, "Cannot load %s\n", name);
  return handle_ != nullptr;
}

void DriverLibrary::Close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

void* DriverLibrary::Symbol(const char* name) {
  void* address = handle_ ? dlsym(handle_, name) : nullptr;
  if (!address) std::fprintf(stderr, "Cannot load %s\n", name);
  return address;
}

}  // namespace orvane::platform
