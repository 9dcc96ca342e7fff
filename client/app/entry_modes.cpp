#include "client/app/entry_modes.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/app/engine_test.h"
#include "client/app/logging.h"
#include "client/app/mode_callees.h"
#include "client/settings/settings_store.h"
#include "platform/message_box.h"
#include "platform/single_instance.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

constexpr const char* kVersion = QUILLON_VERSION;
// The bench's exit code when it ran but showed no picture or, for the quality bench, compared no pair.
constexpr int kBenchMeasuredNothing = 2;

struct ModeWord {
  const char* word;
  EntryModeKind kind;
  const char* logFile;
  std::size_t usedArgs;  // including the program and the mode word; "--usboc" hands all to its helper
};

// Tested in this order.
constexpr ModeWord kModeWords[] = {
    {"--usboc", EntryModeKind::kUsboc, "usboc.log", SIZE_MAX},
    {"--feedbacktest", EntryModeKind::kFeedbackTest, "feedbacktest.log", 3},
    {"--enginetest", EntryModeKind::kEngineTest, "enginetest.log", 2},
    {"--decodetest", EntryModeKind::kDecodeTest, "decodetest.log", 2},
    {"--fgbench", EntryModeKind::kBench, "fgbench.log", 4},
};

constexpr const char* kFeedbackUsage =
    "--feedbacktest expects a script of steps, e.g. --feedbacktest \"rumble:200:200:500,wait:200\".";
constexpr const char* kBenchUsage =
    "--fgbench expects a mode (interp, extrap, quality, or another word for the plain picture) and optional "
    "seconds from 0 to 86400, e.g. --fgbench interp 30.";

// The whole text as a number of seconds the bench can run for; nothing when it is not one.
std::optional<double> ParseBenchSeconds(const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  if (value < 0.0 || value > kLongestBenchSeconds) return std::nullopt;
  return value;
}

int BenchModeOf(const std::string& word) {
  if (word == "interp") return 1;
  if (word == "extrap") return 2;
  if (word == "quality") return 3;
  return 0;
}

// A mode's last word on the terminal: one plain line on standard output with its result and where
// its log is, so that a user who ran it from a shell need not go looking for either.
void SayResult(const std::string& result, const std::filesystem::path& dataFolder, const std::string& logFile) {
  const std::filesystem::path log = dataFolder / logFile;
  std::error_code error;
  const std::string where = std::filesystem::is_regular_file(log, error)
                                ? "Log: " + log.string()
                                : "No log: the data folder " + dataFolder.string() + " could not be used.";
  std::printf("%s %s\n", result.c_str(), where.c_str());
  std::fflush(stdout);
}

// The instance lock as App keeps it: released when the last holder lets go.
std::shared_ptr<void> ShareLock(platform::SingleInstance lock) {
  if (!lock.Held()) return nullptr;
  return std::make_shared<platform::SingleInstance>(std::move(lock));
}

// Runs the normal client (or the benchmark) and turns what happens into the exit code. `lock` is
// held for a normal run and empty for the benchmark.
int RunClient(const EntryMode& mode, const std::filesystem::path& dataFolder, platform::SingleInstance lock) {
  SetupLogging(dataFolder, mode.logFile);
  spdlog::info("Quillon {} starting", kVersion);
  try {
    App app;
    if (mode.kind == EntryModeKind::kBench) {
      app.benchMode = mode.benchMode;
      app.benchDuration = mode.benchDuration;
      const int code = app.Run();
      spdlog::default_logger()->flush();
      SayResult(app.benchOutcome.empty() ? "FG bench: did not run, the client could not start." : app.benchOutcome,
                dataFolder, mode.logFile);
      // A run that measured nothing is no result to build on.
      return code == 0 && app.benchMeasuredNothing ? kBenchMeasuredNothing : code;
    } else {
      app.singleInstanceMutex = ShareLock(std::move(lock));
      // After the installer failed to start: the run takes the lock again, unless a new instance
      // was quicker.
      app.createSingleInstanceMutex = [dataFolder]() -> std::shared_ptr<void> {
        platform::SingleInstance again;
        if (again.Acquire(dataFolder) != platform::SingleInstance::Result::kFirst) return nullptr;
        return ShareLock(std::move(again));
      };
    }
    return app.Run();
  } catch (const std::exception& e) {
    spdlog::critical("Unhandled error: {}", LogText(e.what()));
    spdlog::default_logger()->flush();
    platform::ShowErrorBox("Quillon", "Quillon ran into a problem and has to close.\n\nThe details are in quillon.log in " +
                                          dataFolder.string() +
                                          " (the log of the run before is kept as quillon.1.log).");
    return 1;
  }
}

}  // namespace

EntryMode ParseEntryMode(const std::vector<std::string>& args) {
  EntryMode mode;
  if (args.size() < 2) return mode;
  const ModeWord* word = nullptr;
  for (const ModeWord& candidate : kModeWords) {
    if (args[1] != candidate.word) continue;
    word = &candidate;
    break;
  }
  if (word == nullptr) {
    mode.unknownArgs.assign(args.begin() + 1, args.end());
    return mode;
  }
  mode.kind = word->kind;
  mode.logFile = word->logFile;
  if (args.size() > word->usedArgs)
    mode.unknownArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(word->usedArgs), args.end());
  if (word->kind == EntryModeKind::kFeedbackTest) {
    if (args.size() < 3 || args[2].empty()) {
      mode.usageError = kFeedbackUsage;
    } else {
      mode.script = args[2];
    }
  }
  if (word->kind == EntryModeKind::kBench) {
    if (args.size() < 3 || args[2].empty()) {
      mode.usageError = kBenchUsage;
      return mode;
    }
    mode.benchMode = BenchModeOf(args[2]);
    if (args.size() >= 4) {
      const std::optional<double> seconds = ParseBenchSeconds(args[3]);
      if (seconds) {
        mode.benchDuration = *seconds;
      } else {
        mode.usageError =
            "--fgbench " + args[2] + " " + args[3] + ": \"" + args[3] + "\" is no number of seconds. " + kBenchUsage;
      }
    }
  }
  return mode;
}

int RunEntry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  EntryMode mode = ParseEntryMode(args);
  if (!mode.usageError.empty()) {
    std::fprintf(stderr, "Quillon: %s\n", mode.usageError.c_str());
    return 1;
  }
  for (const std::string& unknown : mode.unknownArgs) {
    std::fprintf(stderr, "Quillon: ignoring the argument \"%s\", which it does not know.\n", unknown.c_str());
  }
  const std::filesystem::path dataFolder = SettingsFilePath().parent_path();

  switch (mode.kind) {
    case EntryModeKind::kUsboc: {
      SetupLogging(dataFolder, mode.logFile);
      int code = RunPollingRateHelper(argc, argv);
      spdlog::info("Overclock helper finished with code {}", code);
      SayResult(PollingRateOutcome(argc, argv, code), dataFolder, mode.logFile);
      return code;
    }
    case EntryModeKind::kFeedbackTest: {
      SetupLogging(dataFolder, mode.logFile);
      const std::filesystem::path csv = dataFolder / "feedbacktest.csv";
      const int code = RunFeedbackTestMode(mode.script, csv);
      SayResult(FeedbackTestOutcome(code, csv), dataFolder, mode.logFile);
      return code;
    }
    case EntryModeKind::kEngineTest: {
      SetupLogging(dataFolder, mode.logFile);
      std::string outcome;
      const int code = RunEngineTest(&outcome);
      SayResult(outcome, dataFolder, mode.logFile);
      return code;
    }
    case EntryModeKind::kDecodeTest: {
      SetupLogging(dataFolder, mode.logFile);
      std::string verdict;
      const int code = RunDecodeTestMode(verdict);
      SayResult(verdict, dataFolder, mode.logFile);
      return code;
    }
    case EntryModeKind::kBench:
      return RunClient(mode, dataFolder, platform::SingleInstance());
    case EntryModeKind::kNormal:
      break;
  }

  platform::SingleInstance lock;
  // Any failure other than a running instance leaves the run without the lock, but running.
  if (lock.Acquire(dataFolder) == platform::SingleInstance::Result::kAnotherRuns) {
    lock.AskHolderToFront();
    return 0;
  }
  return RunClient(mode, dataFolder, std::move(lock));
}

}  // namespace orvane
