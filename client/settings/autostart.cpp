/*
 * Keeps one string value in the platform run store that holds the client's quoted executable path.
 * Reads compare the stored value with the command built now; writes either put that command in or
 * delete the value. Each public function comes in two forms. One opens the store and builds the
 * command itself, then hands both to the other form, which does the work.
 */
#include "client/settings/autostart.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/registry_store.h"

namespace orvane {
namespace {

constexpr std::string_view kValueName = "Quillon";

// Lengths must agree first, then bytes are compared after std::tolower, so only letters that
// tolower folds match across case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// readlink does not terminate the text and fills the whole buffer when the path may be cut. A full
// buffer is therefore doubled and read again. A failure gives an empty path, which makes the
// command empty.
std::filesystem::path ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Example: the path /opt/a$b%c becomes /opt/a\$b%%c inside double quotes.
std::string AutostartCommandFor(const std::filesystem::path& executable) {
  if (executable.empty()) return {};
  std::string command = "\"";
  for (const char c : executable.string()) {
    // Inside quotes the desktop's command line reserves these four; '%' starts a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') command += '\\';
    if (c == '%') command += '%';
    command += c;
  }
  command += '"';
  return command;
}

std::string AutostartCommand() { return AutostartCommandFor(ExecutablePath()); }

bool IsAutostartEnabled() {
  const auto runList = platform::OpenRunStore();
  return runList && IsAutostartEnabled(*runList, AutostartCommand());
}

bool IsAutostartEnabled(const platform::RegistryStore& runList, std::string_view command) {
  if (command.empty()) return false;
  // The read is limited to kAutostartMaxBytes; a missing, non-text or too-long value is not Ok and
  // counts as off.
  const platform::RegistryRead read = runList.ReadString(kValueName, kAutostartMaxBytes);
  return read.status == platform::RegistryStatus::Ok && EqualsIgnoringCase(read.data, command);
}

bool SetAutostart(bool on) {
  const auto runList = platform::OpenRunStore();
  if (!runList) return false;
  return SetAutostart(*runList, AutostartCommand(), on);
}

bool SetAutostart(platform::RegistryStore& runList, std::string_view command, bool on) {
  bool ok;
  if (on) {
    // A value that could not be read back would show as off while it is in force; refuse it.
    ok = !command.empty() && command.size() + 1 <= kAutostartMaxBytes &&
         runList.WriteString(kValueName, command) == platform::RegistryStatus::Ok;
  } else {
    // NotFound counts as success, so switching off twice returns true both times.
    const platform::RegistryStatus status = runList.DeleteValue(kValueName);
    ok = status == platform::RegistryStatus::Ok || status == platform::RegistryStatus::NotFound;
  }
  // Logged on every call, whether it succeeded or not.
  spdlog::info("Start with the system: {}{}", on ? "on" : "off", ok ? "" : " (failed)");
  return ok;
}

}  // namespace orvane
