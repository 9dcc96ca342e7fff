#include "client/settings/autostart.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "platform/registry_store.h"
#include "tests/support/client_log_capture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// Runs `check` in a child process whose password database (a file bind-mounted over /etc/passwd in a
// mount namespace of its own) gives the user `home`. Returns 0 when the check held, 1 when not, 77
// when the namespace could not be made.
int InChildWithPasswordHome(const fs::path& scratch, const fs::path& home, const std::function<bool()>& check) {
  const fs::path passwd = scratch / "passwd";
  std::ofstream(passwd) << "root:x:0:0:root:" << home.string() << ":/bin/sh\n";
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A scratch $XDG_CONFIG_HOME, so the test's Run list is the autostart folder in it.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-autostart-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    }
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(root_);
  }

  fs::path Entry() const { return root_ / "config" / "autostart" / "Quillon.desktop"; }
  void WriteEntry(const std::string& exec, const std::string& extra = "") const {
    fs::create_directories(Entry().parent_path());
    std::ofstream(Entry()) << "[Desktop Entry]\nType=Application\nName=Quillon\nExec=" << exec << "\n"
                           << extra;
  }
  // The lines logged since the last call, as "<level> <text>" lines.
  std::string TakeLog() {
    std::string text = log_.AllLeveled();
    log_.Clear();
    return text;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  testsupport::ClientLogCapture log_{spdlog::level::info};
};

TEST_F(AutostartTest, EntryAppearsIsRecognisedAndIsRemoved) {
  const std::string command = AutostartCommand();
  std::string quotedSelf = "\"";
  quotedSelf += fs::read_symlink("/proc/self/exe").string();
  quotedSelf += '"';
  EXPECT_EQ(command, quotedSelf);
  EXPECT_FALSE(IsAutostartEnabled());

  EXPECT_TRUE(SetAutostart(true));
  EXPECT_EQ(TakeLog(), "info Start with the system: on\n");
  ASSERT_TRUE(fs::is_regular_file(Entry()));
  std::ifstream in(Entry());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=" + command + "\n"), std::string::npos) << text.str();
  EXPECT_TRUE(IsAutostartEnabled());

  EXPECT_TRUE(SetAutostart(false));
  EXPECT_EQ(TakeLog(), "info Start with the system: off\n");
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_FALSE(IsAutostartEnabled());

  // Switching off what is not there succeeds.
  EXPECT_TRUE(SetAutostart(false));
  EXPECT_EQ(TakeLog(), "info Start with the system: off\n");
}

TEST_F(AutostartTest, OnlyAnEntryForThisExecutableCountsAsOn) {
  const std::string command = AutostartCommand();
  std::string upper = command;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* what;
    std::string exec;
    std::string extra;
    bool on;
  };
  const Case cases[] = {
      {"this executable", command, "", true},
      {"differs only in letter case", upper, "", true},
      {"another copy of the client", "\"/opt/old/Quillon\"", "", false},
      {"without the quotes", command.substr(1, command.size() - 2), "", false},
      {"with an argument", command + " --minimized", "", false},
      {"switched off by the desktop", command, "Hidden=true\n", false},
  };
  for (const Case& c : cases) {
    WriteEntry(c.exec, c.extra);
    EXPECT_EQ(IsAutostartEnabled(), c.on) << c.what;
  }

  // After the executable has moved, switching on rewrites the entry with the new path.
  WriteEntry("\"/opt/old/Quillon\"");
  EXPECT_TRUE(SetAutostart(true));
  EXPECT_TRUE(IsAutostartEnabled());
}

TEST_F(AutostartTest, FailuresAreReportedAndLogged) {
  // The autostart folder cannot be made: a file has its name.
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "autostart") << "x";
  EXPECT_FALSE(SetAutostart(true));
  EXPECT_EQ(TakeLog(), "info Start with the system: on (failed)\n");
  EXPECT_FALSE(IsAutostartEnabled());

  // A command that could not be read back is not written.
  auto runList = platform::OpenRunStoreAt(root_ / "elsewhere");
  EXPECT_FALSE(SetAutostart(*runList, "\"" + std::string(kAutostartMaxBytes, 'x') + "\"", true));
  EXPECT_EQ(TakeLog(), "info Start with the system: on (failed)\n");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

  // Without HOME the home comes from the password database; with no home there either, there is no
  // configuration folder at all: nothing to open, nothing logged.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  fs::create_directories(root_ / "home");
  const int withHome = InChildWithPasswordHome(root_, root_ / "home", [this] {
    return SetAutostart(true) && IsAutostartEnabled() && fs::exists(root_ / "home" / ".config" / "autostart");
  });
  if (withHome == 77) GTEST_SKIP() << "no mount namespace here to give the user a home";
  EXPECT_EQ(withHome, 0);
  EXPECT_EQ(
      InChildWithPasswordHome(root_, root_ / "no-such-home",
                              [this] { return !SetAutostart(true) && !IsAutostartEnabled() && TakeLog().empty(); }),
      0);
  EXPECT_FALSE(fs::exists(root_ / "no-such-home"));
}

TEST(AutostartCommandTest, QuotesThePathForTheDesktopCommandLine) {
  struct Case {
    const char* path;
    const char* command;
  };
  const Case cases[] = {
      {"/opt/Quillon/Quillon", R"("/opt/Quillon/Quillon")"},
      {"/home/a b/Quillon", R"("/home/a b/Quillon")"},
      {"/tmp/q\"$`\\/Quillon", R"("/tmp/q\"\$\`\\/Quillon")"},
      {"/tmp/100%/Quillon", R"("/tmp/100%%/Quillon")"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AutostartCommandFor(c.path), c.command) << c.path;
}

}  // namespace
}  // namespace orvane
