#include "client/app/entry_modes.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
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
#include "platform/message_box.h"
#include "platform/single_instance.h"

namespace orvane {

namespace {

constexpr const char* kVersion = QUILLON_VERSION;
constexpr const char* kNoHomeText =
    "Quillon cannot find your home folder, where it keeps its settings and log: HOME is not set and the "
    "user database names no home that exists. Start Quillon with HOME (or XDG_CONFIG_HOME) set.";

struct ModeWord {
  const char* word;
  std::size_t minArgs;
  EntryModeKind kind;
  const char* logFile;
};

// Tested in this order.
constexpr ModeWord kModeWords[] = {
    {"--usboc", 2, EntryModeKind::kUsboc, "usboc.log"},
    {"--feedbacktest", 3, EntryModeKind::kFeedbackTest, "feedbacktest.log"},
    {"--enginetest", 2, EntryModeKind::kEngineTest, "enginetest.log"},
    {"--decodetest", 2, EntryModeKind::kDecodeTest, "decodetest.log"},
    {"--fgbench", 3, EntryModeKind::kBench, "fgbench.log"},
};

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
  SetupLogging(dataFolder, mode.logFile);
  spdlog::info("Quillon {} starting", kVersion);
  try {
    App app;
    app.effectCompiler = ShaderCompilerProgram();
    if (mode.kind == EntryModeKind::kBench) {
      app.benchMode = mode.benchMode;
      app.benchDuration = mode.benchDuration;
      const int code = app.Run();
      spdlog::default_logger()->flush();
      SayResult(app.benchOutcome.empty() ? "FG bench: did not run, the client could not start." : app.benchOutcome,
                dataFolder, mode.logFile);
      return code;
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
  for (const ModeWord& candidate : kModeWords) {
    if (args[1] != candidate.word || args.size() < candidate.minArgs) continue;
    mode.kind = candidate.kind;
    mode.logFile = candidate.logFile;
    if (candidate.kind == EntryModeKind::kFeedbackTest) mode.script = args[2];
    if (candidate.kind == EntryModeKind::kBench) {
      mode.benchMode = BenchModeOf(args[2]);
      // Read like a C number: leading digits count, text that is no number reads as 0.
      mode.benchDuration = args.size() >= 4 ? std::strtod(args[3].c_str(), nullptr) : 10.0;
    }
    return mode;
  }
  return mode;
}

int RunEntry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  EntryMode mode = ParseEntryMode(args);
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
    const platform::SingleInstance::Answer answer = lock.AskHolderToFront(kHolderAnswerMs);
    if (answer == platform::SingleInstance::Answer::kAnswered) return 0;
    platform::ShowErrorBox("Quillon", AnotherRunText(lock.HolderId(), answer));
    return 1;
  }
  return RunClient(mode, dataFolder, std::move(lock));
}

}  // namespace orvane
