/*
 * Thin entry points for the diagnostic modes, and the texts that turn their exit codes into a
 * sentence for the user. Each Run function hands its arguments straight to the polling-rate
 * helper, the feedback test or the decoder test and returns that program's code.
 * PollingRateOutcome and FeedbackTestOutcome take that code afterwards and turn it into words. The
 * decoder test fills its own verdict instead.
 */
#include "client/app/mode_callees.h"

#include <string_view>

#include <fmt/format.h>

#include "client/controllers/usboc_helper.h"
#include "client/controllers/usboc_rate.h"
#include "client/diagnostics/decode_test.h"
#include "client/diagnostics/feedback_test.h"

namespace orvane {

namespace {

// A build without the signed driver carries no digest to check a driver file against: verify,
// apply and autotune can never pass there.
bool BuildShipsDriver() {
  return std::string_view(usboc::kExpectedDriverDigest).find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

// Passes argc and argv through unchanged. PollingRateOutcome later reads the same vector: the
// operation at argv[2] and, for apply, the rate at argv[3].
int RunPollingRateHelper(int argc, char** argv) { return usboc::HelperMain(argc, argv); }

std::string PollingRateOutcome(int argc, char** argv, int code) {
  // The operation is taken only when argv has a third entry that is not null. Otherwise it stays
  // empty and the head reads just "Polling-rate helper: ". For example, argv[2] = "apply" gives
  // "Polling-rate helper, apply: ".
  const std::string op = argc >= 3 && argv != nullptr && argv[2] != nullptr ? argv[2] : "";
  const std::string head = op.empty() ? "Polling-rate helper: " : "Polling-rate helper, " + op + ": ";
  // Auto-tune ends with the rate it settled on instead of a code.
  if (op == "autotune" && code >= 125 && code <= usboc::kStockHz) {
    return head + "no stable raised rate was found; the controller stays at its stock 250 Hz.";
  }
  // Above the stock rate and up to 8000, the code is the rate reached: an exit code of 1000 reads
  // "the controller now reports at 1000 Hz, its best stable rate."
  if (op == "autotune" && code > usboc::kStockHz && code <= 8000) {
    return head + fmt::format("the controller now reports at {} Hz, its best stable rate.", code);
  }
  // Reached only when neither autotune range matched. So for autotune, an exit code inside those
  // ranges is read as a rate, never as one of the helper's codes.
  switch (code) {
    case usboc::kDone:
      if (op == "verify") return head + "the bundled driver file passed its hash and signature checks.";
      if (op == "clear") return head + "the controller is back at its stock rate of 250 Hz.";
      // For apply, the rate shown is parsed again from argv[3], the value the helper was asked
      // for, and is not reported by the helper. A missing argv[3] is parsed as an empty string.
      return head + fmt::format("the controller now reports at {} Hz.",
                                usboc::ParseRate(argc >= 4 && argv[3] != nullptr ? argv[3] : ""));
    case usboc::kBadRequest:
      return head + "nothing was done: the helper takes \"verify\", \"apply HZ\", \"clear\" or \"autotune\".";
    case usboc::kDriverFileBad:
      // One code, two texts: the build-level cause is named when BuildShipsDriver says this build
      // has nothing to check a driver file against.
      if (!BuildShipsDriver()) {
        return head + "this build ships no driver file (drivers/ratefilt.sys beside Quillon) and knows no signed one "
                      "to check a file against, so it cannot change the polling rate; nothing was changed.";
      }
      return head + "the bundled driver file (drivers/ratefilt.sys beside Quillon) is missing or failed its "
                    "hash or signature check; nothing was changed.";
    case usboc::kDriverCopyFailed:
      return head + "the driver file could not be installed.";
    case usboc::kServiceFailed:
      return head + "the driver service could not be registered.";
    case usboc::kDriverBlocked:
      return head + "the system refused to load the driver; nothing on the controller was changed.";
    case usboc::kNoController:
      return head + "no DualSense was found on USB (plug it in with a cable); nothing was changed.";
    case usboc::kWriteFailed:
      return head + "the setting could not be written for the controller.";
    case usboc::kRestartFailed:
      return head + "the controller could not be restarted to take the new rate.";
    case usboc::kRolledBack:
      return head + "the controller did not accept the setting; it was put back to stock.";
    // Codes the helper does not name, negative ones included, are shown as the bare number.
    default:
      return head + fmt::format("the helper ended with code {}, which it does not explain.", code);
  }
}

int RunFeedbackTestMode(const std::string& script, const std::filesystem::path& csvPath) {
  return RunFeedbackTest(script, csvPath);
}

// Only the three known codes get sentences; any other code is reported as its number. The CSV path
// is named only on success.
std::string FeedbackTestOutcome(int code, const std::filesystem::path& csvPath) {
  switch (code) {
    case kFeedbackTestDone:
      return "Feedback test done: the controller's states are in " + csvPath.string() + ".";
    case kFeedbackTestNoController:
      return "Feedback test: no controller was found, so nothing was played.";
    case kFeedbackTestNoHapticsDevice:
      return "Feedback test stopped: a tone step found no haptics sound device for the controller.";
    default:
      return fmt::format("Feedback test ended with code {}.", code);
  }
}

// The caller's string is passed by address. After the call it holds the test's one-sentence
// outcome, and the return value is the exit code.
int RunDecodeTestMode(std::string& verdict) { return RunDecodeTest(&verdict); }

}  // namespace orvane
