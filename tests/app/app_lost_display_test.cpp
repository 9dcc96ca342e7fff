// ctest: LABELS display TIMEOUT 900
// The client's X server going away (the user logs out, the server crashes) while the App runs: the
// client ends at once, and what the user changed since the last save (a slider of the stream's
// menu, before the stream's end saves it) reaches the settings file on the way out, the stream's
// threads still running; a bench run's settings and a file the start could
// not read stay as they were. Each run is the App in a process of its own, which the loss ends.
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

#include "client/app/app.h"
#include "client/settings/settings_store.h"
#include "tests/app/client_session_support.h"
#include "tests/host/lan_console.h"
#include "tests/support/child_end.h"
#include "tests/support/child_output.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/h264_parameter_sets.h"
#include "tests/support/loopback.h"

namespace sessiontest {
namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AppLostDisplay : public SessionTest {};

TEST_F(AppLostDisplay, WhatTheUserChangedIsSavedOnTheWayOutAndNothingElse) {
  enum class File { kPlain, kDanglingLink };
  struct Case {
    const char* name;
    int signal;       // how the server ends
    int benchMode;    // below 0: the user's own run
    bool stream;      // a stream from the simulated console runs when the server goes
    bool change;      // the stream menu's sharpness slider moved after the start
    File file;
    bool saved;       // the change is in the file afterwards; otherwise the file is as it was
  };
  const Case cases[] = {
      {"a change, the session ended", SIGTERM, -1, false, true, File::kPlain, true},
      {"a change, the server crashed", SIGKILL, -1, false, true, File::kPlain, true},
      {"a change in a stream", SIGKILL, -1, true, true, File::kPlain, true},
      {"nothing changed", SIGKILL, -1, false, false, File::kPlain, false},
      {"a bench run", SIGKILL, 0, false, true, File::kPlain, false},
      {"a settings file the start could not use", SIGKILL, -1, false, true, File::kDanglingLink, false},
  };
  const fs::path file = home_ / "Quillon" / "settings.json";
  const fs::path linkTarget = home_ / "elsewhere" / "settings.json";
  const std::string original = ReadAll(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.file == File::kDanglingLink) {
      fs::create_symlink(linkTarget, file);
    } else {
      std::ofstream(file) << original;
    }
    testsupport::XvfbServer server("640x360x24");  // DISPLAY names it while it lives
    ASSERT_TRUE(server.Running()) << "Xvfb did not start";
    const fs::path err = home_ / "stderr";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (errFd >= 0) dup2(errFd, 2);
      orvane::App app;
      app.benchMode = c.benchMode;
      if (c.benchMode >= 0) app.benchDuration = 600;
      if (!app.Init()) {
        std::fprintf(stderr, "the App did not start: %s\n", app.noticeText.c_str());
        _exit(3);
      }
      std::unique_ptr<sessionhost::Console> console;
      std::unique_ptr<PacedVideo> video;
      if (c.stream) {
        const std::vector<std::vector<std::uint8_t>> units = StillStream(picturetest::MakePicture(640, 360, false, 3), 30);
        const std::string address = testsupport::TestLoopbackAddress();
        console = std::make_unique<sessionhost::Console>(address, true, testsupport::H264ParameterSets(units[0]));
        if (!console->Start()) _exit(6);
        const orvane::RegisteredConsole ps5 = Prepare(app);
        app.Connect(ps5, address, nullptr);
        if (app.session == nullptr ||
            !FrameUntil(app, [&] { return app.session->state() != ove::SessionState::Connecting; }) ||
            app.session->state() != ove::SessionState::Connected) {
          std::fprintf(stderr, "no stream: %s\n", app.noticeText.c_str());
          _exit(7);
        }
        video = std::make_unique<PacedVideo>(*console, units, 16ms, /*repeat=*/true);
        if (!FrameUntil(app, [&] {
              video->SendDue();
              return app.heldPicture;
            })) {
          std::fprintf(stderr, "no pictures shown\n");
          _exit(8);
        }
      }
      if (c.change) app.settings.post.sharpness = 0.75f;
      const char one = '1';
      if (write(ready[1], &one, 1) != 1) _exit(4);
      // The main loop, until the loss ends the process.
      FrameUntil(app, [&] {
        if (video) video->SendDue();
        return false;
      }, 300s);
      _exit(5);
    }
    close(ready[1]);
    char got = 0;
    const bool started = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    if (!started) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      FAIL() << "the App did not start\n" << testsupport::ChildOutputTail(err);
    }
    server.End(c.signal);
    int status = 0;
    if (!testsupport::WaitChildEnd(child, 300s, status)) {
      ADD_FAILURE() << "the App did not end when its X server went\n" << testsupport::ChildOutputTail(err);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
          << "status " << status << "\n" << testsupport::ChildOutputTail(err);
    }
    if (c.file == File::kDanglingLink) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)) && !fs::exists(linkTarget))
          << testsupport::ChildOutputTail(err);
    } else if (c.saved) {
      std::string kept;
      EXPECT_EQ(orvane::LoadSettingsFile(file, &kept, false).post.sharpness, 0.75f)
          << ReadAll(file) << "\n" << testsupport::ChildOutputTail(err);
    } else {
      EXPECT_EQ(ReadAll(file), original) << testsupport::ChildOutputTail(err);
    }
  }
}

}  // namespace
}  // namespace sessiontest
