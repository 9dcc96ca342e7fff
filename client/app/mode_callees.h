#pragma once

// The programs behind the diagnostic modes; each returns the process exit code.

#include <filesystem>
#include <string>

namespace orvane {

// The elevated polling-rate helper, given the unchanged argument count and vector; returns its
// exit code.
int RunPollingRateHelper(int argc, char** argv);
// What the helper's exit code means, in words, for the operation in `argv[2]` (none when absent).
std::string PollingRateOutcome(int argc, char** argv, int code);
// The controller feedback test with its script; writes its measurements to `csvPath`.
int RunFeedbackTestMode(const std::string& script, const std::filesystem::path& csvPath);
// What the feedback test's exit code means, in words.
std::string FeedbackTestOutcome(int code, const std::filesystem::path& csvPath);
// The decoder test; `verdict` receives its outcome in one sentence.
int RunDecodeTestMode(std::string& verdict);

}  // namespace orvane
