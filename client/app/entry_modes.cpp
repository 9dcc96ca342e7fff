#include "client/app/entry_modes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/app/engine_test.h"
#include "client/app/logging.h"
#include "client/app/mode_callees.h"
#include "client/effects/bytecode_exchange.h"
#include "client/settings/log_text.h"
#include "client/settings/settings_store.h"
#include "platform/data_folder.h"
#include "platform/library_output.h"
#include "platform/message_box.h"
#include "platform/single_instance.h"

namespace orvane {

namespace {

constexpr const char* kVersion = QUILLON_VERSION;
constexpr const char* kNoHomeText =
    "Quillon cannot find your home folder, where it keeps its settings and log: HOME is not set and the "
    "user database names no home that exists. Start Quillon with HOME (or XDG_CONFIG_HOME) set.";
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
    "--feedbacktest expects a script of steps, e.g. --feedbacktest \"rumble:200:200:500,wait:200\"; without one "
    "Quillon starts as usual.";
constexpr const char* kBenchUsage =
    "--fgbench expects a mode (interp, extrap, quality, or another word for the plain picture) and optional "
    "seconds, e.g. --fgbench interp 30; without a mode Quillon starts as usual.";

// The duration as the command line has always read it: the number its text starts with. A text
// that starts with no number asked for no length, and gets the length of a bench run without one
// (`unread`), not a run of nothing but the settling tail. What cannot be a bench's length (negative,
// beyond the longest) is brought to the nearest that can. `exact` tells whether the text was that
// number and nothing else.
double ReadBenchSeconds(const std::string& text, double unread, bool& exact) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  exact = end != begin && *end == '\0';
  if (end == begin || std::isnan(value)) {
    exact = false;
    return unread;
  }
  if (value < 0.0) {
    exact = false;
    return 0.0;
  }
  if (value > kLongestBenchSeconds) {
    exact = false;
    return kLongestBenchSeconds;
  }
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
  const std::string where = std::filesystem::symlink_status(log, error).type() == std::filesystem::file_type::regular
                                ? "Log: " + log.string()
                                : "No log: the data folder " + dataFolder.string() + " could not be used.";
  std::printf("%s %s\n", result.c_str(), where.c_str());
  std::fflush(stdout);
}

// How long a second start waits for the running client to take its request: that client's main
// loop takes it with its next frame, but may be busy starting up.
constexpr int kHolderAnswerMs = 10000;

// Why a second start ends without a window: another run holds the lock and did not take the
// request to come to the front.
std::string AnotherRunText(int holder, platform::SingleInstance::Answer answer) {
  const std::string process = holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string();
  const std::string end =
      holder > 0 ? "end that process (for example with \"kill " + std::to_string(holder) + "\" or the system monitor)"
                 : "end it (for example with the system monitor)";
  if (answer == platform::SingleInstance::Answer::kNoAnswer) {
    return "Quillon is already running" + process +
           " but is not answering. Wait a little and start Quillon again, or " + end + " and then start Quillon.";
  }
  return "Quillon is already running" + process + " but could not be asked to come to the front. Use that window, or " +
         end + " and then start Quillon.";
}

// The instance lock as App keeps it: released when the last holder lets go.
std::shared_ptr<void> ShareLock(platform::SingleInstance lock) {
  if (!lock.Held()) return nullptr;
  return std::make_shared<platform::SingleInstance>(std::move(lock));
}

// The program beside this one that compiles the effects' shaders.
std::filesystem::path ShaderCompilerProgram() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path() / kShaderCompilerProgram;
}

// Runs the normal client (or the benchmark) and turns what happens into the exit code. `lock` is
// held for a normal run and empty for the benchmark.
int RunClient(const EntryMode& mode, const std::filesystem::path& dataFolder, platform::SingleInstance lock) {
  const std::string logProblem = SetupLogging(dataFolder, mode.logFile);
  spdlog::info("Quillon {} starting", kVersion);
  try {
    App app;
    app.logProblem = logProblem;
    app.effectCompiler = ShaderCompilerProgram();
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
  if (word->kind == EntryModeKind::kFeedbackTest && args.size() < 3) {
    // Without its script the word means nothing: the later words are tried, and the run is normal.
    mode = EntryMode();
    mode.usageNotice = kFeedbackUsage;
    return mode;
  }
  if (word->kind == EntryModeKind::kFeedbackTest) mode.script = args[2];
  if (word->kind == EntryModeKind::kBench) {
    if (args.size() < 3) {
      mode = EntryMode();
      mode.usageNotice = kBenchUsage;
      return mode;
    }
    mode.benchMode = BenchModeOf(args[2]);
    if (args.size() >= 4) {
      bool exact = true;
      mode.benchDuration = ReadBenchSeconds(args[3], mode.benchDuration, exact);
      if (!exact) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", mode.benchDuration);
        mode.usageNotice = "--fgbench " + args[2] + " " + args[3] + ": \"" + args[3] +
                           "\" is no number of seconds from 0 to " + std::to_string(static_cast<int>(kLongestBenchSeconds)) +
                           ", so the bench runs for " + seconds + " s, then " + std::to_string(static_cast<int>(kBenchTailSeconds)) +
                           " s more for the last frames to show.";
      }
    }
  }
  return mode;
}

int RunEntry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  EntryMode mode = ParseEntryMode(args);
  if (!mode.usageNotice.empty()) std::fprintf(stderr, "Quillon: %s\n", mode.usageNotice.c_str());
  for (const std::string& unknown : mode.unknownArgs) {
    std::fprintf(stderr, "Quillon: ignoring the argument \"%s\", which it does not know.\n", unknown.c_str());
  }
  // Every mode keeps its files in the data folder, and there is none to name without a home.
  if (!platform::UserConfigFolder()) {
    platform::ShowErrorBox("Quillon", kNoHomeText);
    return 1;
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
      int code = 0;
      {
        // The encoders, the driver loaders and the display libraries talk on standard error all
        // through the test; the terminal is for the client's own lines.
        platform::LibraryOutput chatter(LogLibraryLine);
        code = RunDecodeTestMode(verdict);
      }
      SayResult(verdict, dataFolder, mode.logFile);
      return code;
    }
    case EntryModeKind::kBench:
      return RunClient(mode, dataFolder, platform::SingleInstance());
    case EntryModeKind::kNormal:
      break;
  }

  platform::SingleInstance lock;
  // A failure to try the lock at all (no data folder) leaves the run without it, but running.
  const platform::SingleInstance::Result locked = lock.Acquire(dataFolder);
  if (locked == platform::SingleInstance::Result::kUnusable) {
    // Running without the lock would let a second run share the settings and the log.
    platform::ShowErrorBox("Quillon", "Quillon cannot make sure that it runs only once: " + lock.UnusableText() +
                                          ". Remove it and start Quillon again.");
    return 1;
  }
  if (locked == platform::SingleInstance::Result::kAnotherRuns) {
    const platform::SingleInstance::Answer answer = lock.AskHolderToFront(kHolderAnswerMs);
    if (answer == platform::SingleInstance::Answer::kAnswered) return 0;
    platform::ShowErrorBox("Quillon", AnotherRunText(lock.HolderId(), answer));
    return 1;
  }
  return RunClient(mode, dataFolder, std::move(lock));
}

}  // namespace orvane
