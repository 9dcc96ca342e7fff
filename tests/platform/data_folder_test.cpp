#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "client/settings/settings_store.h"
#include "platform/data_folder.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Sets or clears one environment variable for the life of the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The home the password database gives the user the tests run as.
fs::path PasswordHome() {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

TEST(DataFolder, FollowsTheUserConfigurationFolder) {
  ASSERT_TRUE(fs::is_directory(PasswordHome())) << "the test user has a home";
  const fs::path fromDatabase = PasswordHome() / ".config" / "Quillon";
  struct Case {
    const char* xdg;
    const char* home;
    fs::path folder;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", fs::path("/cfg/Quillon")},
      {nullptr, "/home/u", fs::path("/home/u/.config/Quillon")},
      {"", "/home/u", fs::path("/home/u/.config/Quillon")},
      {"relative/cfg", "/home/u", fs::path("/home/u/.config/Quillon")},
      // A service manager or `env -i`: the home is the user's own, never the working folder.
      {nullptr, nullptr, fromDatabase},
      {"", "", fromDatabase},
      {nullptr, "relative/home", fromDatabase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
    EnvOverride home("HOME", c.home);
    EXPECT_EQ(DataFolder(), c.folder);
    EXPECT_EQ(SettingsFilePath(), c.folder / "settings.json");
    EXPECT_EQ(UserConfigFolder(), c.folder.parent_path());
  }
}

// Without HOME and with a password database whose home for the user is missing (a file bind-mounted
// over /etc/passwd in a mount namespace of a child's own), there is no data folder at all: asking
// for it throws, and nothing names the working folder instead. Returns the child's exit code: 0 as
// expected, 1 not, 77 the namespace could not be made.
int CheckWithoutAnyHome(const fs::path& scratch) {
  const fs::path passwd = scratch / "passwd";
  std::ofstream(passwd) << "root:x:0:0:root:" << (scratch / "no-such-home").string() << ":/bin/sh\n";
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    bool threw = false;
    try {
      (void)DataFolder();
    } catch (const fs::filesystem_error&) {
      threw = true;
    }
    _exit(threw && !UserConfigFolder() && !UserKeyFolder(scratch) ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(DataFolder, NoHomeAnywhereGivesNoFolder) {
  std::string tmpl = (fs::temp_directory_path() / "quillon-no-home-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const int code = CheckWithoutAnyHome(tmpl);
  fs::remove_all(tmpl);
  if (code == 77) GTEST_SKIP() << "no mount namespace here to take the user's home away";
  EXPECT_EQ(code, 0);
}

// The client makes its data folder for the user alone, but never changes the mode of a folder that
// was there before it: a data folder named by mistake after a shared one must not lock others out.
TEST(DataFolder, MakesOnlyItsOwnFolderPrivate) {
  std::string tmpl = (fs::temp_directory_path() / "quillon-make-folder-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(root, shared);

  EXPECT_TRUE(MakeDataFolder(root));
  EXPECT_EQ(fs::status(root).permissions(), shared) << "a folder that was there keeps its mode";

  const mode_t before = ::umask(0);  // the folder is private whatever the umask lets through
  const bool made = MakeDataFolder(root / "config" / "Quillon");
  ::umask(before);
  EXPECT_TRUE(made);
  EXPECT_EQ(fs::status(root / "config" / "Quillon").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root).permissions(), shared);

  std::ofstream(root / "file") << "a file where the folder should be";
  EXPECT_FALSE(MakeDataFolder(root / "file"));
  fs::remove_all(root);
}

TEST(DataFolder, OnlyComputesThePath) {
  const fs::path base = fs::temp_directory_path() / "quillon-data-folder-test-never-created";
  EnvOverride xdg("XDG_CONFIG_HOME", base.c_str());
  EXPECT_EQ(SettingsFilePath(), base / "Quillon" / "settings.json");
  EXPECT_FALSE(fs::exists(base));
}

}  // namespace
}  // namespace orvane::platform
