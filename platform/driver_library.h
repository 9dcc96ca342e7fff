// A vendor driver library loaded by name at run time, with its entry points looked up one by one.
//
// The driver is optional: every user of it has a fallback. So a missing library or entry point is
// an ordinary outcome, told on standard error as "Cannot load <name>" (the line the driver loaders
// have always printed) and answered by a failed load that leaves nothing loaded.
#pragma once

#include <utility>

namespace orvane::platform {

class DriverLibrary {
 public:
  DriverLibrary() = default;
  ~DriverLibrary() { Close(); }
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;
  DriverLibrary(DriverLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DriverLibrary& operator=(DriverLibrary&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  // False (after printing "Cannot load <name>") when the library cannot be loaded.
  bool Open(const char* name);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  // False (after printing "Cannot load <name>") when the library has no such entry point.
  template <typename Fn>
  bool Resolve(const char* name, Fn*& fn) {
    void* address = Symbol(name);
    fn = reinterpret_cast<Fn*>(address);
    return address != nullptr;
  }

 private:
  void* Symbol(const char* name);

  void* handle_ = nullptr;
};

}  // namespace orvane::platform
