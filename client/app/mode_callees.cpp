#include "client/app/mode_callees.h"

#include <spdlog/spdlog.h>

namespace orvane {

int RunPollingRateHelper(int, char**) {
  spdlog::error("The overclock helper is not part of this build");
  return kModeUnavailable;
}

int RunFeedbackTestMode(const std::string&, const std::filesystem::path&) {
  spdlog::error("The feedback test is not part of this build");
  return kModeUnavailable;
}

int RunDecodeTestMode() {
  spdlog::error("The decode test is not part of this build");
  return kModeUnavailable;
}

}  // namespace orvane
