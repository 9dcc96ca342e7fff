// ctest: LABELS display_browser TIMEOUT 300
// The client from its start to a launcher at rest, in process as the main loop runs it: App starts
// (the engine built for tests beside it, a window on an X server of the test's own, the launcher
// page in headless Chromium) with a console on the LAN answering the engine's searches. The
// searches keep their rhythm while the client starts, and once the launcher rests the client and
// its engine use next to no processor time.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "tests/app/app_on_display.h"
#include "tests/simconsole/sim_discovery.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/loopback.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// User and system CPU seconds of a process so far, from its stat line; -1 when it is gone.
double ProcessCpuSeconds(const fs::path& proc) {
  std::ifstream file(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1.0;
  // After the name in parentheses: state is field 3, utime and stime are fields 14 and 15.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process (the App) and its engine children: CPU seconds so far.
double ClientAndEngineCpuSeconds() {
  double total = ProcessCpuSeconds("/proc/self");
  const fs::path engine = fs::canonical(ORVANE_ENGINE_TEST_PATH);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != engine || ec) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    long ppid = 0;
    stat >> pid >> name >> state >> ppid;
    if (ppid == getpid()) total += std::max(ProcessCpuSeconds(entry.path()), 0.0);
  }
  return total;
}

// CPU seconds of each thread of this process, by "name (tid)".
std::map<std::string, double> ThreadCpuSeconds() {
  std::map<std::string, double> threads;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[name + " (" + task.path().filename().string() + ")"] = std::max(ProcessCpuSeconds(task.path()), 0.0);
  }
  return threads;
}

// The engine's searches go to the console on the test's address.
class AppIdle : public apptest::AppOnDisplay {
 protected:
  AppIdle() : AppOnDisplay("640x360x24", "quillon-idle", testsupport::TestLoopbackAddress() + ":19871:9302", "") {}

  void FrameFor(std::chrono::seconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    FrameUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
  }

  const std::string address_ = testsupport::TestLoopbackAddress();
};

// Discovery searches every 500 ms from the first one on; a gap of 2 s drops the console from the
// list. Whatever the client does while it starts (its window, the GPU, the page, the browser), the
// engine's searches must go on.
TEST_F(AppIdle, DiscoveryKeepsItsRhythmWhileTheClientStartsThenTheLauncherRests) {
  testsupport::ClientLogCapture log;
  simconsole::SimDiscoveryConfig found;
  found.address = address_;
  found.host_id = "A1B2C3D4E5F6";
  found.host_name = "PS5-Den";
  simconsole::SimDiscovery discovery(found);
  ASSERT_TRUE(discovery.Start());

  ASSERT_NO_FATAL_FAILURE(StartAppWithPage(PageBrowser::kHeadless));
  ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr; })) << log.All();
  FrameFor(10s);

  const std::vector<simconsole::SimDatagram> searches = discovery.Searches();
  ASSERT_GE(searches.size(), 10u) << log.All();
  double largestMs = 0.0;
  std::size_t largestAt = 0;
  for (std::size_t i = 1; i < searches.size(); ++i) {
    const double gap =
        std::chrono::duration<double, std::milli>(searches[i].received - searches[i - 1].received).count();
    if (gap > largestMs) {
      largestMs = gap;
      largestAt = i;
    }
  }
  std::printf("discovery: %zu searches, largest interval %.0f ms (after search %zu)\n", searches.size(), largestMs,
              largestAt);
  // Below the 2 s that drop the console, with room for a loaded machine's scheduling (a search
  // sent late once is harmless; searches that stop are the fault, which showed gaps of 19 s).
  EXPECT_LT(largestMs, 1500.0) << "the searches stopped after search " << largestAt << "\n" << log.All();
  EXPECT_EQ(log.All().find("is no longer available"), std::string::npos) << log.All();

  // The launcher at rest: no stream, no controller. 30 s of the App's and the engine's processor
  // time, as the system counts it.
  const double cpuBefore = ClientAndEngineCpuSeconds();
  const std::map<std::string, double> threadsBefore = ThreadCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  FrameFor(30s);
  const double cpu = ClientAndEngineCpuSeconds() - cpuBefore;
  // Where the time went, for the record: the client's threads that used any.
  for (const auto& [thread, seconds] : ThreadCpuSeconds()) {
    const auto before = threadsBefore.find(thread);
    const double used = seconds - (before == threadsBefore.end() ? 0.0 : before->second);
    if (used >= 0.05) std::printf("  %s: %.2f s\n", thread.c_str(), used);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  std::printf("idle launcher: %.2f CPU seconds in %.1f s (%.1f %% of one core), client and engine\n", cpu, wall,
              100.0 * cpu / wall);
  RecordProperty("idle_cpu_percent", std::to_string(100.0 * cpu / wall));
  // The figure itself is a measurement for the record; a test build with sanitizers costs several
  // times the release build's. A spinning thread costs a whole core, which this bound catches.
  EXPECT_LT(cpu / wall, 0.5);
}

// The client's X server stops answering for a while (stopped here; one starved on a busy machine
// behaves alike): the loop goes on meanwhile, skipping the frames it cannot show, and draws again
// once the server answers.
TEST_F(AppIdle, TheLoopGoesOnWhileTheXServerDoesNotAnswer) {
  testsupport::ClientLogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartAppWithPage(PageBrowser::kHeadless, &log));
  // The launcher draws a frame in every turn of the loop only until its headless page is there;
  // after that it presents nothing. Its browser is held before it answers, so that the loop draws
  // all through the case however fast the browser would start.
  pid_t browser = 0;
  ASSERT_TRUE(FrameUntil([&] {
    const std::vector<int> browsers = xtest::BrowserChildren(getpid());
    if (browsers.size() == 1) browser = browsers[0];
    return browser != 0;
  })) << log.All();
  ASSERT_EQ(kill(browser, SIGSTOP), 0);
  struct ResumeAtTheEnd {
    pid_t pid;
    ~ResumeAtTheEnd() { kill(pid, SIGCONT); }
  } resumeBrowser{browser};
  ASSERT_EQ(app_->page->webview, nullptr) << "the browser answered before it could be held";
  ASSERT_TRUE(FrameUntil([&] { return app_->presenter.LastPresentCount() >= 3; })) << log.All();

  int frames = 0;
  {
    auto stop = xvfb_.StopFor(4s);
    ASSERT_TRUE(stop->Stopped());
    FrameUntil([&] {
      if (!stop->Stopped()) return true;
      ++frames;
      return frames >= 5;
    });
  }
  // Frames the loop ended while the server was stopped; a loop held by it ends none before it
  // goes on (the first count is the check before any frame).
  EXPECT_GE(frames, 5) << log.All();

  const std::uint64_t before = app_->presenter.LastPresentCount();
  EXPECT_TRUE(FrameUntil([&] { return app_->presenter.LastPresentCount() >= before + 3; })) << log.All();
  EXPECT_EQ(log.Count("frames are skipped until it does"), 1) << log.All();
  EXPECT_EQ(log.Count("Window: buffers to draw into come again after"), 1) << log.All();
}

}  // namespace
}  // namespace orvane
