// ctest: LABELS display TIMEOUT 300
// The X server going away under a window (the user logs out, the server crashes): the process ends
// at once with 1, and the work it set for that moment (the client saves what the user changed) is
// done first, once, and only by the thread that set it. Each run is a process of its own, which the
// loss ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/app_window.h"
#include "tests/support/child_end.h"
#include "tests/support/child_output.h"
#include "tests/support/gpu_test_env.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LostDisplay, TheWorkSetForItIsDoneOnceByItsOwnThreadBeforeTheEnd) {
  struct Case {
    const char* name;
    bool setOnAnotherThread;  // then the loss, met on the window's thread, must leave it undone
    bool cleared;             // set and then cleared again
    const char* written;
  };
  const Case cases[] = {
      {"set by the window's thread", false, false, "saved 1\n"},
      {"set by another thread", true, false, ""},
      {"cleared", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::XvfbServer server("320x240x24");  // DISPLAY names it while it lives
    ASSERT_TRUE(server.Running()) << "Xvfb did not start";
    const fs::path dir = fs::temp_directory_path() / ("lost_display_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path saved = dir / "saved", err = dir / "stderr";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (errFd >= 0) dup2(errFd, 2);
      std::string error;
      NativeWindow window;
      if (!NativeWindow::StartVideo(error) || !window.Create("Quillon", 0, 0, 200, 100, error)) {
        std::fprintf(stderr, "no window: %s\n", error.c_str());
        _exit(3);
      }
      window.Show();
      int times = 0;
      auto work = [&saved, &times] { std::ofstream(saved, std::ios::app) << "saved " << ++times << "\n"; };
      if (c.setOnAnotherThread) {
        std::thread([&] { NativeWindow::SetLastWorkOnLostDisplay(work); }).join();
      } else {
        NativeWindow::SetLastWorkOnLostDisplay(work);
      }
      if (c.cleared) NativeWindow::SetLastWorkOnLostDisplay({});
      const char one = '1';
      if (write(ready[1], &one, 1) != 1) _exit(4);
      // The window's loop, as the client runs it, until the loss ends the process.
      for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
        WindowEvent event;
        while (window.NextEvent(event)) {
        }
        window.WaitForEvent(50);
      }
      _exit(5);
    }
    close(ready[1]);
    char got = 0;
    const bool started = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    if (!started) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      FAIL() << "the window did not come up\n" << testsupport::ChildOutputTail(err);
    }
    server.End(SIGKILL);
    int status = 0;
    if (!testsupport::WaitChildEnd(child, 120s, status)) {
      ADD_FAILURE() << "the process did not end when its X server went\n" << testsupport::ChildOutputTail(err);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
          << "status " << status << "\n" << testsupport::ChildOutputTail(err);
    }
    EXPECT_EQ(ReadAll(saved), c.written);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace orvane::platform
