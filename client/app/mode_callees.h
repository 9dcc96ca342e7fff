#pragma once

// The programs behind the diagnostic modes; each returns the process exit code.

#include <filesystem>
#include <string>

namespace orvane {

// The elevated polling-rate helper, given the unchanged argument count and vector; returns its
// exit code.
int RunPollingRateHelper(int argc, char** argv);
// The controller feedback test with its script; writes its measurements to `csvPath`.
int RunFeedbackTestMode(const std::string& script, const std::filesystem::path& csvPath);
// The decoder test.
int RunDecodeTestMode();

}  // namespace orvane
