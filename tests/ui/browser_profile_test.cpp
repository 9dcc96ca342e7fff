// ctest: LABELS browser TIMEOUT 180
// The browser profile with a data folder the client cannot write (mounted read-only, which binds
// root too): the launcher page still comes up, the log says why and where the profile went, the
// user's own browser profile folder is never touched, and the stand-in folder is gone once the
// client has ended. The read-only mount lives in a mount namespace of a child process of its own.

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "client/ui/browser_profile.h"
#include "client/ui/web_ui.h"
#include "tests/support/client_log_capture.h"
#include "tests/ui/browser_test_support.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

class ReadOnlyDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-profile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    fs::create_directories(home_ / ".config" / "Quillon");
    fs::create_directories(home_ / ".config" / "chromium");
    std::ofstream(home_ / ".config" / "chromium" / "Local State") << "{\"the user's\":true}";
    fs::create_directories(home_ / "ui");
    std::ofstream(home_ / "ui" / "index.html") << "<script>window.chrome.webview.postMessage({cmd:'ready'})</script>";
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(home_, error);
  }

  fs::path home_;
};

// Runs in the child: the data folder read-only, then the page host as the client uses it.
// Returns the child's exit code; the log line naming the stand-in folder goes to `report`.
int RunWithReadOnlyDataFolder(const fs::path& home, const fs::path& report) {
  const fs::path data = home / ".config" / "Quillon";
  if (unshare(CLONE_NEWNS) != 0) return 10;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
  if (mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 13;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  int code = 0;
  {
    testsupport::ClientLogCapture log;
    platform::WebViewRuntime headless;
    headless.headless = true;
    WebUi page(headless);
    bool ready = false;
    platform::NativeWindow none;
    page.Create(
        &none, home / "ui", [&](const std::string& text) { ready = text.find("ready") != std::string::npos; },
        [](int, bool, bool, bool) { return false; });
    // The browser's first start with a fresh profile: on a busy machine well past half a minute.
    if (!uitest::PumpUntil([&] { return ready || page.failed; }, 120000)) code = 20;
    if (!ready) code = 21;
    std::ofstream(report, std::ios::app) << log.All();
    page.Destroy();
  }
  return code;
}

TEST_F(ReadOnlyDataFolder, TheProfileGoesToATemporaryFolderThatIsRemovedAndTheUsersOwnIsUntouched) {
  const fs::path report = home_ / "report.txt";
  const auto userProfileBefore = fs::last_write_time(home_ / ".config" / "chromium");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(RunWithReadOnlyDataFolder(home_, report));  // static objects end as in the client
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::ifstream in(report);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << log;

  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(log, match,
                        std::regex("Browser profile: (.*/WebView2) cannot be used \\((.*)\\); this run keeps it "
                                   "in (\\S+), removed when Quillon ends")))
      << log;
  EXPECT_EQ(match[1].str(), (home_ / ".config" / "Quillon" / "WebView2").string());
  EXPECT_EQ(match[2].str(), "Read-only file system");
  EXPECT_FALSE(fs::exists(match[3].str())) << "the stand-in profile outlived the client";
  // The user's own browser profile: the same one file as before, unchanged.
  std::string entries;
  for (const auto& entry : fs::recursive_directory_iterator(home_ / ".config" / "chromium")) {
    entries += entry.path().filename().string() + " ";
  }
  EXPECT_EQ(entries, "Local State ");
  EXPECT_EQ(fs::last_write_time(home_ / ".config" / "chromium"), userProfileBefore);
  EXPECT_FALSE(fs::exists(home_ / ".config" / "Quillon" / "WebView2"));
}

}  // namespace
}  // namespace orvane
