#include "client/app/mode_callees.h"

#include <spdlog/spdlog.h>

#include "client/controllers/usboc_helper.h"

namespace orvane {

int RunPollingRateHelper(int argc, char** argv) { return usboc::HelperMain(argc, argv); }

int RunFeedbackTestMode(const std::string&, const std::filesystem::path&) {
  spdlog::error("The feedback test is not part of this build");
  return kModeUnavailable;
}

int RunDecodeTestMode() {
  spdlog::error("The decode test is not part of this build");
  return kModeUnavailable;
}

}  // namespace orvane
