// Named text values that the desktop session reads at sign-in: the per-user "Run" list of
// programs to start.
//
// The interface keeps the contract the client relies on: one text value per name, read back only
// when it is a text value that fits a caller's size limit, written whole, deleted with "not there"
// told apart from a failure. On Linux the Run list is the XDG autostart folder: the value "Name"
// is the entry $XDG_CONFIG_HOME/autostart/Name.desktop (default ~/.config/autostart) and its data
// is the entry's command line (Exec), so the session really starts what the value names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::platform {

enum class RegistryStatus {
  Ok,
  NotFound,   // no such value
  WrongType,  // the name holds something that is not a text value
  TooLong,    // the data does not fit the caller's limit
  Failed,     // the store could not be read or written
};

struct RegistryRead {
  RegistryStatus status = RegistryStatus::Failed;
  std::string data;  // the value's text when status is Ok
};

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // maxBytes counts the data with its terminating NUL, as the stored size does.
  virtual RegistryRead ReadString(std::string_view name, size_t maxBytes) const = 0;
  virtual RegistryStatus WriteString(std::string_view name, std::string_view data) = 0;
  virtual RegistryStatus DeleteValue(std::string_view name) = 0;
};

// The current user's Run list; null when the user's configuration folder cannot be found.
std::unique_ptr<RegistryStore> OpenRunStore();

// The Run list kept in the given folder (the autostart folder itself).
std::unique_ptr<RegistryStore> OpenRunStoreAt(const std::filesystem::path &autostartFolder);

}  // namespace orvane::platform
