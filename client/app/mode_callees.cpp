#include "client/app/mode_callees.h"

#include "client/controllers/usboc_helper.h"
#include "client/diagnostics/decode_test.h"
#include "client/diagnostics/feedback_test.h"

namespace orvane {

int RunPollingRateHelper(int argc, char** argv) { return usboc::HelperMain(argc, argv); }

int RunFeedbackTestMode(const std::string& script, const std::filesystem::path& csvPath) {
  return RunFeedbackTest(script, csvPath);
}

int RunDecodeTestMode() { return RunDecodeTest(); }

}  // namespace orvane
