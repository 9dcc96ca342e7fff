/*
 * Picks the folder a browser profile lives in: the data folder's WebView2 folder, or, when that
 * path reports an error, one temporary folder made once per run and removed at exit. An errno
 * value from the folder check and a filesystem exception both become the reason text that is
 * logged with the fallback.
 */
#include "client/ui/browser_profile.h"

#include <stdlib.h>

#include <cstring>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "client/settings/log_text.h"
#include "platform/data_folder.h"
#include "platform/webview.h"

namespace orvane {

namespace {

// The run's stand-in folder, removed with the program's static objects: after App, and with it
// every browser, has ended.
class TemporaryProfile {
 public:
  // Errors while removing are dropped, as the program is ending.
  ~TemporaryProfile() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& Get() {
    // `tried_` allows one attempt per run: after a failed mkdtemp every later call returns the
    // empty path at once.
    if (!path_.empty() || tried_) return path_;
    tried_ = true;
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "quillon-browser-XXXXXX").string();
    // The XXXXXX tail is required by mkdtemp, which replaces it in place in `pattern`.
    if (error) pattern = "/tmp/quillon-browser-XXXXXX";
    // mkdtemp makes it readable by the user alone.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    return path_;
  }

 private:
  std::filesystem::path path_;
  bool tried_ = false;
};

// A function-local static, so the folder object exists only once it is first asked for.
TemporaryProfile& Temporary() {
  static TemporaryProfile temporary;
  return temporary;
}

}  // namespace

std::filesystem::path BrowserProfileFolder(const std::filesystem::path& sub) {
  std::filesystem::path wanted;
  std::string why;
  try {
    wanted = platform::DataFolder() / "WebView2";
    if (!sub.empty()) wanted /= sub;
    if (int error = platform::ProfileFolderError(wanted); error != 0) why = std::strerror(error);
  } catch (const std::filesystem::filesystem_error& error) {
    why = error.what();
  }
  // No reason means the wanted folder is returned without checking it again.
  if (why.empty()) return wanted;
  const std::filesystem::path& temporary = Temporary().Get();
  if (temporary.empty()) {
    spdlog::warn("Browser profile: {} cannot be used ({}), and no temporary folder could be made",
                 LogText(wanted.string()), LogText(why));
    return {};
  }
  std::filesystem::path standIn = sub.empty() ? temporary : temporary / sub;
  spdlog::warn("Browser profile: {} cannot be used ({}); this run keeps it in {}, removed when Quillon ends",
               LogText(wanted.string()), LogText(why), LogText(standIn.string()));
  return standIn;
}

}  // namespace orvane
