#pragma once

// The programs behind the modes. Those this build does not contain yet log that their mode is
// missing and return kModeUnavailable; the real programs take their place here.

#include <filesystem>
#include <string>

namespace orvane {

constexpr int kModeUnavailable = 1;

// The elevated polling-rate helper, given the unchanged argument count and vector; returns its
// exit code.
int RunPollingRateHelper(int argc, char** argv);
// The controller feedback test with its script; writes its measurements to `csvPath`.
int RunFeedbackTestMode(const std::string& script, const std::filesystem::path& csvPath);
// The decoder test.
int RunDecodeTestMode();

}  // namespace orvane
