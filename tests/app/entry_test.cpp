// ctest: LABELS display TIMEOUT 300
// The Quillon program itself, run as a child with a data folder of its own: its modes, its log
// files and its single-instance rule. Normal runs show their window on an X server of the test's own
// (Xvfb), drawn by Mesa's CPU Vulkan driver, and are ended the way a desktop session ends a program,
// with SIGTERM, which the window's video layer turns into a quit message once it is up; the test
// waits for that before it sends one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/app/entry_modes.h"
#include "platform/child_process.h"
#include "tests/support/child_output.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_engine.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise rename names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::EntryMode;
using orvane::EntryModeKind;
using orvane::kLongestBenchSeconds;
using orvane::ParseEntryMode;

// Generous: the program runs under the sanitizers on a loaded machine, where its start alone (a
// software Vulkan device, the engine) has taken 40 s and its exit after the last log line 10 s more;
// with every core busy, a window opened more than 60 s after the start (a second start's request is
// taken only then). Each wait ends as soon as what it waits for comes.
constexpr int kExitTimeoutMs = 180000;
constexpr auto kLogTimeout = 180s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

constexpr const char* kNoUpdateCheckSettings = R"({"checkUpdates": false})";

class QuillonRun {
 public:
  // `overrides` ("NAME=value", or "NAME" to leave it unset) replace the test's defaults; the child's standard error goes to
  // `stderrPath` when one is given.
  QuillonRun(const fs::path& configHome, const std::vector<std::string>& args,
             const std::vector<std::string>& overrides = {}, const fs::path& stderrPath = {}) {
    // The test's own X server (DISPLAY as the fixture set it), no real sound, and the child's own
    // data folder and engine.
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string item(*entry);
      std::size_t eq = item.find('=');
      if (eq != std::string::npos) vars[item.substr(0, eq)] = item.substr(eq + 1);
    }
    vars.erase("WAYLAND_DISPLAY");
    vars["XDG_CONFIG_HOME"] = configHome.string();
    vars["XDG_DATA_HOME"] = (configHome / "data").string();
    vars["XDG_RUNTIME_DIR"] = configHome.string();
    vars["SDL_VIDEODRIVER"] = "x11";
    vars["VK_ICD_FILENAMES"] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    vars["SDL_AUDIODRIVER"] = "dummy";
    // The engine built for tests, its discovery aimed at ports of the test's own loopback address
    // where nothing answers, so that no search leaves the machine.
    vars["ORVANE_ENGINE"] = ORVANE_ENGINE_TEST_PATH;
    vars["ORVANE_TEST_DISCOVERY_TARGET"] = testsupport::TestLoopbackAddress() + ":19872:19873";
    // Mesa's CPU driver and layers keep allocations for the life of the process; kept loaded when
    // the Vulkan loader lets go of them, they are still known as theirs to the leak checker at exit
    // and gpu_lsan.supp names them, as in the test process itself.
    vars["LD_PRELOAD"] = KEEP_LIBRARIES_LOADED_PATH;
    std::string& asan = vars["ASAN_OPTIONS"];
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    for (const std::string& item : overrides) {
      std::size_t eq = item.find('=');
      if (eq == std::string::npos) {
        vars.erase(item);  // a bare name leaves the variable out
      } else {
        vars[item.substr(0, eq)] = item.substr(eq + 1);
      }
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);

    // No daily update check, which would ask the update site on the internet: the settings a run
    // starts from say so, unless the test put its own there.
    const fs::path settings = configHome / "Quillon" / "settings.json";
    std::error_code ignored;
    if (fs::is_directory(configHome) && !fs::exists(settings, ignored)) {
      fs::create_directories(settings.parent_path(), ignored);
      if (fs::is_directory(settings.parent_path(), ignored)) std::ofstream(settings) << kNoUpdateCheckSettings;
    }

    std::vector<std::string> argv{QUILLON_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output is kept for the test to read: each mode ends with a line there.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (configHome / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!stderrPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    started_ = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    stderrPath_ = stderrPath;
  }
  ~QuillonRun() {
    // A failing test shows what the child said on standard error (when the test kept it apart).
    if (!stderrPath_.empty() && ::testing::Test::HasFailure()) {
      std::cerr << testsupport::ChildOutputTail(stderrPath_) << std::endl;
    }
    if (started_ && !reaped_) {
      orvane::platform::ChildExit ignored;
      orvane::platform::KillChild(pid_, ignored);
    }
  }

  bool Started() const { return started_; }
  pid_t Pid() const { return pid_; }
  bool Running() {
    orvane::platform::ChildExit result;
    return started_ && !reaped_ && !orvane::platform::WaitChild(pid_, 0, result);
  }
  // The exit code, or -1 when it did not end by itself in time (or ended by a signal).
  int Wait(int timeoutMs = kExitTimeoutMs) {
    orvane::platform::ChildExit result;
    if (!orvane::platform::WaitChild(pid_, timeoutMs, result)) return -1;
    reaped_ = true;
    return result.exited ? result.code : -1;
  }
  // Waits until the program turns SIGTERM into a quit (its window's video layer is up).
  bool WaitUntilStoppable() {
    auto deadline = std::chrono::steady_clock::now() + kLogTimeout;
    const std::uint64_t term = std::uint64_t{1} << (SIGTERM - 1);
    while (std::chrono::steady_clock::now() < deadline && Running()) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & term) != 0) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int Stop() {
    if (!WaitUntilStoppable()) return -1;
    kill(pid_, SIGTERM);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
  fs::path stderrPath_;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string tmpl = (fs::temp_directory_path() / "quillon-entry-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  testsupport::XvfbServer xvfb_{"640x480x24"};
  fs::path Data() const { return home_ / "Quillon"; }
  std::string Log(const std::string& name) const { return ReadFile(Data() / name); }

  // Waits until the log file holds `text`.
  bool WaitForLog(const std::string& name, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kLogTimeout;
    while (Log(name).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The requests to come to the front that the running client has taken (it counts them at the
  // start of its lock file).
  std::uint64_t FrontAnswers() const {
    std::uint64_t answers = 0;
    std::ifstream(Data() / "instance.lock", std::ios::binary).read(reinterpret_cast<char*>(&answers), sizeof answers);
    return answers;
  }
  bool WaitForFrontAnswers(std::uint64_t count) const {
    auto deadline = std::chrono::steady_clock::now() + kLogTimeout;
    while (FrontAnswers() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits until `run` takes a second start's request at once, as its main loop does: a run still
  // starting (slow on a busy machine: its video, the effects) takes one only as its window opens,
  // and a second start gives up after a while. Asked as a second start asks, twice, since the
  // first may be the one the opening window takes.
  bool WaitUntilAnswering(QuillonRun& run) const {
    if (!run.WaitUntilStoppable()) return false;
    for (int ask = 0; ask < 2; ++ask) {
      const std::uint64_t before = FrontAnswers();
      if (kill(run.Pid(), SIGUSR1) != 0 || !WaitForFrontAnswers(before + 1)) return false;
    }
    return true;
  }

  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(Data())) return names;
    for (const auto& entry : fs::directory_iterator(Data())) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".log")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path home_;
};

constexpr const char* kStarting = "Quillon 1.0.0 starting";
// A bench stopped from outside ends as a normal run, or with 2 when it had measured nothing by then
// (no picture shown, or for the quality bench no pair compared).
const auto kBenchStopped = ::testing::AnyOf(0, 2);

// Modes that end by themselves: their log file, exit code and the line that shows what ran.
TEST_F(EntryTest, DiagnosticModesWriteTheirOwnLogAndReturnTheirCode) {
  struct Case {
    std::vector<std::string> args;
    std::string logFile;
    int exitCode;
    std::string line;
  };
  const Case cases[] = {
      // No driver beside the test build: the helper stops before it changes anything.
      {{"--usboc", "apply", "1000"}, "usboc.log", 2, "Overclock helper finished with code 2"},
      // The helper handles a missing operation itself, so "--usboc" alone still reaches it.
      {{"--usboc"}, "usboc.log", 1, "Overclock helper finished with code 1"},
      // No controller on a test machine: the test ends after its wait for one.
      {{"--feedbacktest", "rumble:1:1:10"}, "feedbacktest.log", 2, "Feedback test: no controller found"},
      {{"--enginetest"}, "enginetest.log", 0, "engine -> app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()) + " argument(s)");
    fs::remove_all(Data());
    QuillonRun run(home_, c.args);
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), c.exitCode);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{c.logFile});
    EXPECT_NE(Log(c.logFile).find(c.line), std::string::npos) << Log(c.logFile);
    EXPECT_EQ(Log(c.logFile).find(kStarting), std::string::npos);
  }
}

// The build lays the engine out where an installed client finds it: beside the client, in "engine".
TEST_F(EntryTest, EngineTestFindsTheEngineBesideTheClient) {
  QuillonRun run(home_, {"--enginetest"}, {"ORVANE_ENGINE"});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(), 0) << Log("enginetest.log");
  EXPECT_NE(Log("enginetest.log").find("engine -> app"), std::string::npos) << Log("enginetest.log");
}

TEST_F(EntryTest, EngineTestWithoutAnEngineFails) {
  QuillonRun run(home_, {"--enginetest"}, {"ORVANE_ENGINE=" + (home_ / "no-such-engine").string()});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_EQ(LogFiles(), std::vector<std::string>{"enginetest.log"});
}

// Arguments the client does not know, mode words not written exactly among them, are named on
// standard error, one line each, and the normal run goes on; so is a mode word without its argument.
TEST_F(EntryTest, UnknownArgumentsAreNamedAndTheClientRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--FGBENCH", "interp"},
       "Quillon: ignoring the argument \"--FGBENCH\", which it does not know.\n"
       "Quillon: ignoring the argument \"interp\", which it does not know.\n"},
      {{"--EngineTest"}, "Quillon: ignoring the argument \"--EngineTest\", which it does not know.\n"},
      {{"--enginetest=1"}, "Quillon: ignoring the argument \"--enginetest=1\", which it does not know.\n"},
      {{"anything"}, "Quillon: ignoring the argument \"anything\", which it does not know.\n"},
      {{"--fgbench"}, "Quillon: --fgbench expects a mode (interp, extrap, quality, or another word for the plain picture)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    fs::remove_all(Data());
    QuillonRun run(home_, c.args, {}, home_ / "stderr.txt");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForLog("quillon.log", kStarting));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"quillon.log"});
    EXPECT_NE(Log("quillon.log").find("Quillon exited cleanly"), std::string::npos);
    EXPECT_EQ(Log("quillon.log").find("FG bench"), std::string::npos);
    // A normal run keeps its settings.
    EXPECT_TRUE(fs::exists(Data() / "settings.json"));
    const std::string said = ReadFile(home_ / "stderr.txt");
    EXPECT_EQ(said.substr(0, std::min(said.size(), c.said.size())), c.said) << said;
    if (c.said.empty()) {
      EXPECT_EQ(said.find("ignoring"), std::string::npos) << said;
    }
  }
}

// A mode's arguments past those it uses are named too; the mode runs.
TEST_F(EntryTest, ArgumentsAModeDoesNotUseAreNamedAndItRuns) {
  QuillonRun run(home_, {"--enginetest", "extra"}, {}, home_ / "stderr.txt");
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(), 0) << Log("enginetest.log");
  EXPECT_EQ(ReadFile(home_ / "stderr.txt"), "Quillon: ignoring the argument \"extra\", which it does not know.\n");
  EXPECT_EQ(LogFiles(), std::vector<std::string>{"enginetest.log"});
}

// A mode word without its argument is a normal run, and a duration is read as far as it is a number
// (the usual length when it starts with none); either way one line on standard error says what the
// mode expects and what runs.
TEST(EntryModeArguments, MissingOrWrongModeArgumentsAreSaidAndReadAsAlways) {
  struct Case {
    std::vector<std::string> args;
    EntryModeKind kind;
    int benchMode;
    double seconds;
    std::string notice;  // the start of the line, empty for none
  };
  const Case cases[] = {
      {{"--fgbench"}, EntryModeKind::kNormal, -1, 10.0, "--fgbench expects a mode"},
      {{"--feedbacktest"}, EntryModeKind::kNormal, -1, 10.0, "--feedbacktest expects a script"},
      {{"--fgbench", ""}, EntryModeKind::kBench, 0, 10.0, ""},
      {{"--fgbench", "interp", "30"}, EntryModeKind::kBench, 1, 30.0, ""},
      // No number at all asks for no length: the usual one, not a run of the settling tail alone.
      {{"--fgbench", "interp", "abc"}, EntryModeKind::kBench, 1, 10.0,
       "--fgbench interp abc: \"abc\" is no number of seconds from 0 to 86400, so the bench runs for 10 s, then 3 s "
       "more for the last frames to show."},
      {{"--fgbench", "interp", "-5"}, EntryModeKind::kBench, 1, 0.0, "--fgbench interp -5: \"-5\" is no number"},
      {{"--fgbench", "extrap", "25s"}, EntryModeKind::kBench, 2, 25.0,
       "--fgbench extrap 25s: \"25s\" is no number of seconds from 0 to 86400, so the bench runs for 25 s, then 3 s "
       "more for the last frames to show."},
      {{"--fgbench", "quality", "nan"}, EntryModeKind::kBench, 3, 10.0, "--fgbench quality nan: \"nan\" is no"},
      {{"--fgbench", "plain", "1e9"}, EntryModeKind::kBench, 0, kLongestBenchSeconds,
       "--fgbench plain 1e9: \"1e9\" is no number of seconds from 0 to 86400, so the bench runs for 86400 s, then 3 "
       "s more for the last frames to show."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"Quillon"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const EntryMode mode = ParseEntryMode(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(mode.kind, c.kind);
    EXPECT_EQ(mode.benchMode, c.benchMode);
    EXPECT_EQ(mode.benchDuration, c.seconds);
    EXPECT_EQ(mode.usageNotice.substr(0, c.notice.size()), c.notice);
    EXPECT_EQ(mode.usageNotice.empty(), c.notice.empty()) << mode.usageNotice;
    EXPECT_EQ(mode.logFile, c.kind == EntryModeKind::kNormal ? "quillon.log" : "fgbench.log");
  }
}

TEST_F(EntryTest, BenchModeAndDurationComeFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--fgbench", "interp", "30"}, "FG bench: mode 1 for 30 s"},
      {{"--fgbench", "extrap"}, "FG bench: mode 2 for 10 s"},
      {{"--fgbench", "quality", "12.4"}, "FG bench: mode 3 for 12 s"},
      {{"--fgbench", "plain", "25"}, "FG bench: mode 0 for 25 s"},
      {{"--fgbench", "Interp", "20"}, "FG bench: mode 0 for 20 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(Data());
    QuillonRun run(home_, c.args);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForLog("fgbench.log", c.line)) << Log("fgbench.log");
    EXPECT_NE(Log("fgbench.log").find(kStarting), std::string::npos);
    EXPECT_THAT(run.Stop(), kBenchStopped);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"fgbench.log"});
    // A bench run changes the settings for itself only.
    EXPECT_EQ(ReadFile(Data() / "settings.json"), kNoUpdateCheckSettings);
  }
}

// A duration of 0: the run ends by itself once the tail has passed. A quality run that compared no
// pair in that time says so and ends with 2, as a run that measured nothing. What the NVIDIA
// loaders say on standard error on the way (no NVIDIA driver here) goes to the log, not to the
// terminal.
TEST_F(EntryTest, BenchRunEndsAfterItsDuration) {
  QuillonRun run(home_, {"--fgbench", "quality", "0"}, {}, home_ / "stderr.txt");
  ASSERT_TRUE(run.Started());
  const int code = run.Wait();
  const std::string said = ReadFile(home_ / "stderr.txt");
  EXPECT_EQ(said.find("Cannot load "), std::string::npos) << said;
  const std::string log = Log("fgbench.log");
  EXPECT_NE(log.find("FG bench: mode 3 for 0 s"), std::string::npos);
  EXPECT_NE(log.find("FG quality"), std::string::npos);
  EXPECT_NE(log.find("Quillon exited cleanly"), std::string::npos);
  const bool measuredNothing = log.find("FG quality: no frame pairs were measured") != std::string::npos;
  EXPECT_EQ(code, measuredNothing ? 2 : 0) << log << said;
  const std::string out = ReadFile(home_ / "stdout.txt");
  const std::regex line(measuredNothing
                            ? R"(FG bench, quality, \d+\.\d s run \(0\.0 s asked \+ \d+\.\d s settling tail\): FG quality: no frame pairs were measured\. Log: .*\n)"
                            : R"(FG bench, quality, \d+\.\d s run \(0\.0 s asked \+ \d+\.\d s settling tail\): FG quality over .*\. Log: .*\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST_F(EntryTest, EachRunRotatesTheLogOfTheRunBefore) {
  for (int run_index = 0; run_index < 3; ++run_index) {
    QuillonRun run(home_, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForLog("quillon.log", kStarting));
    EXPECT_EQ(run.Stop(), 0);
    // The latest run's log and exactly one before it.
    EXPECT_EQ(CountOf(Log("quillon.log"), kStarting), 1u);
  }
  EXPECT_EQ(LogFiles(), (std::vector<std::string>{"quillon.1.log", "quillon.log"}));
  EXPECT_EQ(CountOf(Log("quillon.1.log"), kStarting), 1u);
  EXPECT_EQ(CountOf(Log("quillon.1.log"), "Quillon exited cleanly"), 1u);
}

TEST_F(EntryTest, SecondStartBringsTheFirstForwardAndLeavesNoTrace) {
  QuillonRun first(home_, {});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(WaitForLog("quillon.log", kStarting));
  ASSERT_TRUE(WaitUntilAnswering(first));

  QuillonRun second(home_, {});
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(LogFiles(), std::vector<std::string>{"quillon.log"});
  EXPECT_EQ(CountOf(Log("quillon.log"), kStarting), 1u);

  EXPECT_TRUE(first.Running());

  // A bench run does not ask for the single instance.
  QuillonRun bench(home_, {"--fgbench", "interp", "60"});
  ASSERT_TRUE(bench.Started());
  EXPECT_TRUE(WaitForLog("fgbench.log", "FG bench: mode 1 for 60 s"));
  EXPECT_THAT(bench.Stop(), kBenchStopped);

  // The first instance took the request and ran on until it was stopped.
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_NE(Log("quillon.log").find("Window: brought to the front for a second start"), std::string::npos);
  EXPECT_NE(Log("quillon.log").find("Quillon exited cleanly"), std::string::npos);

  // With the first gone, the next start is the first again.
  QuillonRun third(home_, {});
  ASSERT_TRUE(third.Started());
  ASSERT_TRUE(WaitForLog("quillon.log", kStarting));
  EXPECT_EQ(third.Stop(), 0);
  EXPECT_TRUE(fs::exists(Data() / "quillon.1.log"));
}

// A first run whose main thread no longer answers (here: stopped) is named to a second start,
// which says so instead of ending without a word; once the first answers again, a second start
// brings it forward as before.
TEST_F(EntryTest, SecondStartSaysWhenTheFirstDoesNotAnswer) {
  QuillonRun first(home_, {});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(WaitForLog("quillon.log", kStarting));
  ASSERT_TRUE(WaitUntilAnswering(first));
  ASSERT_EQ(kill(first.Pid(), SIGSTOP), 0);

  // No display, so that the message goes to standard error instead of waiting for a click.
  const fs::path stderrPath = home_ / "second.err";
  QuillonRun second(home_, {}, {"DISPLAY"}, stderrPath);
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.Wait(), 1);
  const std::string pid = std::to_string(first.Pid());
  EXPECT_EQ(ReadFile(stderrPath), "Quillon: Quillon is already running (process " + pid +
                                      ") but is not answering. Wait a little and start Quillon again, or end that "
                                      "process (for example with \"kill " +
                                      pid + "\" or the system monitor) and then start Quillon.\n");
  EXPECT_EQ(LogFiles(), std::vector<std::string>{"quillon.log"});

  // The request the second start left comes through once the first runs again; on a busy machine
  // that may take a while, and only then is the first answering.
  const std::uint64_t answered = FrontAnswers();
  ASSERT_EQ(kill(first.Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitForFrontAnswers(answered + 1)) << "the first run did not take the request it got while stopped";
  QuillonRun third(home_, {}, {"DISPLAY"});
  ASSERT_TRUE(third.Started());
  EXPECT_EQ(third.Wait(), 0);
  EXPECT_EQ(first.Stop(), 0);
}

// Something other than the client's own lock file where the lock belongs would turn the guard off
// (two runs sharing the settings and the log) or make a running client look silent: the start
// ends at once and says what is there.
TEST_F(EntryTest, ALockThatIsNotOurFileIsNamedAndTheRunEnds) {
  const fs::path lock = Data() / "instance.lock";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"is a folder", [&] { fs::create_directory(lock); }},
      {"is a link", [&] {
         std::ofstream(Data() / "elsewhere") << "";
         fs::create_symlink(Data() / "elsewhere", lock);
       }},
      {"is not a regular file", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
      {"belongs to another user", [&] {
         std::ofstream(lock) << "";
         ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == std::string("belongs to another user") && geteuid() != 0) continue;  // cannot be made
    fs::remove_all(Data());
    fs::create_directories(Data());
    fs::permissions(Data(), fs::perms::owner_all);
    c.make();
    const fs::path stderrPath = home_ / "lock.err";
    QuillonRun run(home_, {}, {"DISPLAY"}, stderrPath);
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(ReadFile(stderrPath), "Quillon: Quillon cannot make sure that it runs only once: " + lock.string() + " " +
                                        c.what + ". Remove it and start Quillon again.\n");
    EXPECT_EQ(LogFiles(), std::vector<std::string>{});
  }
}

// Without a window there is no client: the user is told (on standard error, with no display to
// show a box on) and the run ends with 1, after the usual shutdown. No display is named, so the run
// never waits on a message box, whichever fonts the machine's X server has.
TEST_F(EntryTest, WindowThatCannotOpenEndsTheRunWithOne) {
  const std::string modes[] = {"", "--fgbench"};
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    fs::remove_all(Data());
    std::vector<std::string> args;
    if (!mode.empty()) args = {mode, "interp"};
    QuillonRun run(home_, args, {"SDL_VIDEODRIVER=no-such-driver", "DISPLAY"}, home_ / "stderr.txt");
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(ReadFile(home_ / "stderr.txt").find("Quillon: Quillon could not open its window. See quillon.log."),
              std::string::npos);
    std::string log = Log(mode.empty() ? "quillon.log" : "fgbench.log");
    EXPECT_NE(log.find("Quillon exited cleanly"), std::string::npos) << log;
  }
}

// A machine without a display (none named, none asked for) has no one to show the client to: the
// run ends by itself with 1 and says why, on standard error and in the log, instead of running on
// with a window nobody can see. The display libraries' own complaints (here that there is no
// desktop session either) go to the log, not after the client's line.
TEST_F(EntryTest, NoDisplayEndsTheRunWithOneAndSaysWhy) {
  QuillonRun run(home_, {}, {"SDL_VIDEODRIVER", "DISPLAY", "XDG_RUNTIME_DIR"}, home_ / "stderr.txt");
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(), 1);
  const std::string said = ReadFile(home_ / "stderr.txt");
  EXPECT_EQ(said, "Quillon: Quillon needs a display to show its window, and this session has none.\n");
  const std::string log = Log("quillon.log");
  EXPECT_NE(log.find("[error] Window: video start failed: no display"), std::string::npos) << log;
}

// The processes that still have `home` as their XDG_CONFIG_HOME: what a run started (its engine,
// its browser and the browser's helpers) and that has not ended yet.
std::vector<std::string> ProcessesOfRun(const fs::path& home) {
  const std::string mark = "XDG_CONFIG_HOME=" + home.string();
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string item;
    while (std::getline(environ, item, '\0')) {
      if (item != mark) continue;
      std::string name;
      std::getline(std::ifstream(entry.path() / "comm"), name);
      found.push_back(entry.path().filename().string() + " " + name);
      break;
    }
  }
  return found;
}

// What of the run in `home` still runs once the processes it started had up to a minute to end.
std::vector<std::string> ProcessesOfRunLeft(const fs::path& home) {
  std::vector<std::string> left = ProcessesOfRun(home);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !left.empty() && std::chrono::steady_clock::now() < deadline; left = ProcessesOfRun(home)) {
    std::this_thread::sleep_for(50ms);
  }
  return left;
}

// The X server going away under a running client (the desktop session ends, the server crashes):
// nothing can be shown any more, so the run ends at once with 1, its log says why, and its engine
// and browser end with it. The client's other threads still run at that moment, here the engine's
// reader busy with an engine that logs without pause; an end through the exit-time destructors (as
// Xlib's own handler ends a program) pulled the log out from under that thread and crashed.
TEST_F(EntryTest, LosingTheXServerEndsTheRunAndWhatItStarted) {
  using testsupport::Emit;
  using testsupport::Frame;
  using testsupport::Str;
  const testsupport::ScriptEngine engine(Emit(testsupport::HelloReply(1, "chatty")) + "while :; do\n" +
                                         Emit(Frame(102, std::string(1, '\2') + Str("a line from the engine"))) +
                                         "done\n");
  const struct {
    const char* how;
    int signal;
  } cases[] = {{"the session ends", SIGTERM}, {"the server crashes", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(Data());
    testsupport::XvfbServer server("640x480x24");  // DISPLAY names it while it lives
    ASSERT_TRUE(server.Running()) << "Xvfb did not start";
    QuillonRun run(home_, {}, {"ORVANE_ENGINE=" + engine.path()}, home_ / "stderr.txt");
    ASSERT_TRUE(run.Started());
    // Running as a user sees it: the engine's lines coming in, the window and the launcher page's
    // browser up.
    ASSERT_TRUE(WaitForLog("quillon.log", "[engine] a line from the engine")) << ReadFile(home_ / "stderr.txt");
    ASSERT_TRUE(run.WaitUntilStoppable()) << "the window did not come up";
    const auto browserDeadline = std::chrono::steady_clock::now() + kLogTimeout;
    bool browser = false;
    while (!browser && run.Running() && std::chrono::steady_clock::now() < browserDeadline) {
      for (const std::string& process : ProcessesOfRun(home_)) browser = browser || process.ends_with(" chromium");
      if (!browser) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(browser) << "the launcher page's browser did not start";
    server.End(c.signal);
    EXPECT_EQ(run.Wait(), 1) << "the run did not end by itself with 1 (it crashed, or still ran after the wait)";
    const std::string log = Log("quillon.log");
    EXPECT_NE(log.find("The connection to the X server"), std::string::npos)
        << log.substr(log.size() - std::min<std::size_t>(log.size(), 2000));
    EXPECT_THAT(ProcessesOfRunLeft(home_), ::testing::IsEmpty()) << "still running after the client ended";
  }
}

// How many top-level windows are shown on the display DISPLAY names, or -1 when it cannot be asked.
// Asked from a process of its own: the test's own connection must not outlive a server the test
// ends, nor hang the test when the server is slow.
int ShownWindows() {
  const pid_t asker = fork();
  if (asker < 0) return -1;
  if (asker == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) _exit(255);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int shown = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable) ++shown;
      }
      if (children != nullptr) XFree(children);
    }
    XCloseDisplay(display);
    _exit(std::min(shown, 254));
  }
  orvane::platform::ChildExit result;
  if (!orvane::platform::WaitChild(asker, 10000, result)) {
    orvane::platform::KillChild(asker, result);
    return -1;
  }
  return result.exited && result.code != 255 ? result.code : -1;
}

// The X server going away while an error box is up (here the one for a PC without a Vulkan driver,
// shown with the window already open): SDL shows the box in a process it forks, which keeps the
// client's handler for a lost connection. That process must end quietly: it is not the client, which
// goes on once the box is gone, and a lock of the log that one of the client's other threads held at
// the fork would stay held there for ever, the forked process waiting on it and the client on that
// process. The run ends with 1, the loss said once in its log, nothing of it left running. (The
// engine is the quiet one: under the sanitizers a fork while another thread allocates can leave the
// box's process waiting on the allocator's lock before the box shows.)
TEST_F(EntryTest, LosingTheXServerUnderAnErrorBoxEndsTheRunOnce) {
  testsupport::XvfbServer server("640x480x24");  // DISPLAY names it while it lives
  ASSERT_TRUE(server.Running()) << "Xvfb did not start";
  QuillonRun run(home_, {}, {"VK_ICD_FILENAMES=" + (home_ / "no-driver.json").string()}, home_ / "stderr.txt");
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(WaitForLog("quillon.log", "[error] Presenter:")) << ReadFile(home_ / "stderr.txt");
  // The main window and the box.
  const auto deadline = std::chrono::steady_clock::now() + kLogTimeout;
  while (run.Running() && ShownWindows() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(ShownWindows(), 2) << "the box did not come up";
  server.End(SIGTERM);
  EXPECT_EQ(run.Wait(), 1) << "the run did not end by itself with 1 (it crashed, or still ran after the wait)";
  const std::string log = Log("quillon.log");
  EXPECT_EQ(CountOf(log, "The connection to the X server"), 1u)
      << log.substr(log.size() - std::min<std::size_t>(log.size(), 2000));
  EXPECT_THAT(ProcessesOfRunLeft(home_), ::testing::IsEmpty()) << "still running after the client ended";
}

// Without its engine the client cannot do anything a user asks of it: a normal start says so and
// ends with 1 (after the usual shutdown); a bench run, which brings its own pictures, goes on. The
// normal start names no display (the engine is started before the window), so what it says goes to
// standard error instead of a message box that would wait for a click.
TEST_F(EntryTest, MissingEngineEndsANormalRunButNotABenchRun) {
  const std::string missing = "ORVANE_ENGINE=" + (home_ / "no-such-engine").string();
  {
    QuillonRun run(home_, {}, {missing, "DISPLAY"}, home_ / "stderr.txt");
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), 1);
    const std::string said = ReadFile(home_ / "stderr.txt");
    EXPECT_NE(said.find("Quillon could not start its connection engine (" + (home_ / "no-such-engine").string() +
                        ").\n\nBuilding Quillon again (bash scripts/run.sh) puts it back. Details are in quillon.log."),
              std::string::npos)
        << said;
    EXPECT_NE(Log("quillon.log").find("Quillon exited cleanly"), std::string::npos);
  }
  QuillonRun bench(home_, {"--fgbench", "plain", "60"}, {missing});
  ASSERT_TRUE(bench.Started());
  ASSERT_TRUE(WaitForLog("fgbench.log", "FG bench: mode 0 for 60 s")) << Log("fgbench.log");
  EXPECT_THAT(bench.Stop(), kBenchStopped);
}

// A data folder that cannot be made leaves the program without a log file, but it still runs.
TEST_F(EntryTest, UnusableDataFolderStillRuns) {
  std::ofstream(home_ / "Quillon") << "a file where the folder should be";
  QuillonRun run(home_, {"--usboc"});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(), 1);
}

// What a user who ran a mode from a shell sees: its last line on standard output says the result in
// words (figures, an outcome, never a bare code) and where the log is.
TEST_F(EntryTest, EachModeEndsWithOneLineSayingItsResultAndItsLog) {
  struct Case {
    std::vector<std::string> args;
    std::string logFile;
    int exitCode;
    std::string line;  // a regular expression for the whole line before " Log: <path>"
  };
  const Case cases[] = {
      {{"--usboc", "clear"}, "usboc.log", 6,
       R"(Polling-rate helper, clear: no DualSense was found on USB \(plug it in with a cable\); nothing was changed\.)"},
      // This build ships no driver: verify, apply and autotune say so.
      {{"--usboc", "verify"}, "usboc.log", 2,
       R"(Polling-rate helper, verify: this build ships no driver file \(drivers/ratefilt\.sys beside Quillon\) and )"
       R"(knows no signed one to check a file against, so it cannot change the polling rate; nothing was changed\.)"},
      {{"--usboc", "autotune"}, "usboc.log", 2,
       R"(Polling-rate helper, autotune: this build ships no driver file .*; nothing was changed\.)"},
      {{"--usboc"}, "usboc.log", 1,
       R"(Polling-rate helper: nothing was done: the helper takes "verify", "apply HZ", "clear" or "autotune"\.)"},
      {{"--feedbacktest", "rumble:1:1:10"}, "feedbacktest.log", 2,
       R"(Feedback test: no controller was found, so nothing was played\.)"},
      {{"--enginetest"}, "enginetest.log", 0,
       R"(Engine test passed: median times app -> engine / engine -> app: 0 KB answer \d+ / \d+ us, )"
       R"(100 KB answer \d+ / \d+ us, 300 KB answer \d+ / \d+ us\.)"},
      {{"--enginetest"}, "enginetest.log", 1, R"(Engine test failed: the engine \S+no-such-engine could not be started\.)"},
      {{"--fgbench", "interp", "1"}, "fgbench.log", 0,
       R"(FG bench, interpolation, \d+\.\d s run \(1\.0 s asked \+ \d+\.\d s settling tail\): \d+ pictures shown )"
       R"(\(\d+ real \+ \d+ generated \+ \d+ repeated\), \d+\.\d a second\.( (No|Only) .*\.)?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    fs::remove_all(Data());
    std::vector<std::string> env;
    if (c.exitCode == 1 && c.args[0] == "--enginetest") env = {"ORVANE_ENGINE=" + (home_ / "no-such-engine").string()};
    QuillonRun run(home_, c.args, env);
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), c.exitCode);
    std::string out = ReadFile(home_ / "stdout.txt");
    ASSERT_TRUE(out.ends_with("\n")) << out;
    out.pop_back();
    const std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    const std::string log = " Log: " + (Data() / c.logFile).string();
    ASSERT_TRUE(last.ends_with(log)) << last;
    EXPECT_TRUE(std::regex_match(last.substr(0, last.size() - log.size()), std::regex(c.line))) << last;
  }
}

// Without a data folder there is no log to point to, and the line says so.
TEST_F(EntryTest, ModeLineSaysWhenThereIsNoLog) {
  std::ofstream(home_ / "Quillon") << "a file where the folder should be";
  QuillonRun run(home_, {"--usboc", "apply", "1000"});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(), 2);
  EXPECT_EQ(ReadFile(home_ / "stdout.txt"),
            "Polling-rate helper, apply: this build ships no driver file (drivers/ratefilt.sys beside Quillon) and "
            "knows no signed one to check a file against, so it cannot change the polling rate; nothing was changed. "
            "No log: the data folder " +
                Data().string() + " could not be used.\n");
}

// A run as a service manager or `env -i` starts it: neither HOME nor XDG_CONFIG_HOME, the working
// folder `work`, and a password database (a file bind-mounted over /etc/passwd in a mount namespace
// of the child's own) that gives the user `home`. Standard error goes to `stderrPath`. Returns the
// exit code; 77 when the namespace could not be made.
int RunWithoutHomeVariable(const fs::path& scratch, const fs::path& home, const fs::path& work,
                           const std::vector<std::string>& args, const fs::path& stderrPath) {
  const fs::path passwd = scratch / "passwd";
  std::ofstream(passwd) << "root:x:0:0:root:" << home.string() << ":/bin/sh\n";
  std::vector<std::string> argv{QUILLON_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = open((scratch / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(work.c_str()) != 0)
      _exit(78);
    execve(argp[0], argp.data(), envp.data());
    _exit(79);
  }
  orvane::platform::ChildExit result;
  if (!orvane::platform::WaitChild(child, kExitTimeoutMs, result)) {
    orvane::platform::KillChild(child, result);
    return -1;
  }
  return result.exited ? result.code : -1;
}

// Without HOME the home comes from the password database; without a home there either, the run
// says so and ends before it writes anything. The working folder is never taken for the data folder
// (a run started from / would lock every other user out of it).
TEST_F(EntryTest, WithoutHomeTheHomeComesFromTheUserDatabaseOrTheRunRefuses) {
  const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  const fs::path work = home_ / "work";
  fs::create_directory(work);
  fs::permissions(work, shared);
  const fs::path stderrPath = home_ / "stderr.txt";
  struct Case {
    const char* what;
    fs::path home;
    int exitCode;
  };
  const Case cases[] = {
      {"a home that is there", home_ / "user", 1},
      {"a home that is not", home_ / "no-such-home", 1},
  };
  fs::create_directory(home_ / "user");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = RunWithoutHomeVariable(home_, c.home, work, {"--usboc"}, stderrPath);
    if (code == 77) GTEST_SKIP() << "no mount namespace here to give the user a home";
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(fs::status(work).permissions(), shared);
    EXPECT_TRUE(fs::is_empty(work)) << "nothing of the run in the working folder";
  }
  const fs::path data = home_ / "user" / ".config" / "Quillon";
  EXPECT_NE(ReadFile(data / "usboc.log").find("Overclock helper finished with code 1"), std::string::npos);
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(home_ / "no-such-home"));
  EXPECT_NE(ReadFile(stderrPath).find("Quillon: Quillon cannot find your home folder"), std::string::npos)
      << ReadFile(stderrPath);
}

}  // namespace
