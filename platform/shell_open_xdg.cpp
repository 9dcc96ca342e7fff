#include "platform/shell_open.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/child_process.h"

namespace orvane::platform {
namespace {

constexpr char kOpener[] = "xdg-open";
// What a login shell would search when PATH is unset.
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

// The first executable `name` in the folders of PATH; empty when there is none. An empty entry
// means the working directory, which is never searched here.
std::string FindOnPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env && env[0] != '\0' ? env : kDefaultPath;
  while (!path.empty()) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

bool OpenInBrowser(const std::string& url) {
  const std::string opener = FindOnPath(kOpener);
  if (opener.empty()) return false;
  return StartDetached(opener, {url}) == 0;
}

bool OpenAndConfirm(const std::string& url, int verdictMs) {
  const std::string opener = FindOnPath(kOpener);
  if (opener.empty()) return false;
  bool failed = false;
  return StartDetachedWatched(opener, {url}, verdictMs, failed) == 0 && !failed;
}

}  // namespace orvane::platform
