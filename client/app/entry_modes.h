#pragma once

// The one executable serves several purposes, picked by the first command-line argument: the
// elevated polling-rate helper, three diagnostic modes, the frame-generation benchmark and the
// normal client. Each mode writes its own log file in the data folder.

#include <string>
#include <vector>

namespace orvane {

enum class EntryModeKind { kUsboc, kFeedbackTest, kEngineTest, kDecodeTest, kBench, kNormal };

struct EntryMode {
  EntryModeKind kind = EntryModeKind::kNormal;
  std::string logFile = "quillon.log";
  std::string script;           // the feedback test's script
  int benchMode = -1;           // -1 outside the benchmark
  double benchDuration = 10.0;  // seconds
  // Set when the mode word's own arguments are missing or wrong: one line saying what it expects and
  // what runs instead (a mode word without its argument is a normal run; a duration is read as far
  // as it is a number, and one that starts with none is the usual length).
  std::string usageNotice;
  // Arguments the chosen mode does not use; the run goes on without them.
  std::vector<std::string> unknownArgs;
};

// The longest bench run the command line may ask for, in seconds; a longer one is cut to this.
constexpr double kLongestBenchSeconds = 86400.0;

// Picks the mode from the arguments (element 0 the program). Mode words match whole and
// case-sensitively; anything else is a normal run.
EntryMode ParseEntryMode(const std::vector<std::string>& args);

// The whole program: picks the mode, sets up its log, keeps normal runs to one per user, runs the
// mode and returns the process exit code.
int RunEntry(int argc, char** argv);

}  // namespace orvane
