#pragma once

// Starting the client when the user signs in: a value named "Quillon" in the user's Run list that
// holds the client's own command line. Not a setting in settings.json; the Run list is the only
// record of it. Main thread only.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

namespace platform {
class RegistryStore;
}

// Run-list values longer than this, terminator included, are not read back.
inline constexpr size_t kAutostartMaxBytes = 1040;

// The Run value for this executable: its full path in double quotes (characters that the
// desktop's command-line syntax reserves inside quotes are escaped). Empty when the executable's
// path cannot be found.
std::string AutostartCommand();
std::string AutostartCommandFor(const std::filesystem::path& executable);

// True when the value exists as text within the size limit and equals AutostartCommand without
// regard to ASCII letter case.
bool IsAutostartEnabled();
bool IsAutostartEnabled(const platform::RegistryStore& runList, std::string_view command);

// Writes (on) or deletes (off) the value; true on success. Deleting a value that is not there
// succeeds.
bool SetAutostart(bool on);
bool SetAutostart(platform::RegistryStore& runList, std::string_view command, bool on);

}  // namespace orvane
