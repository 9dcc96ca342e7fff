#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

TEST(DataFolder, FollowsTheUserConfigurationFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> folder;  // nothing: the current directory
  };
  const Case cases[] = {
      {"/cfg", "/home/u", fs::path("/cfg/Quillon")},
      {nullptr, "/home/u", fs::path("/home/u/.config/Quillon")},
      {"", "/home/u", fs::path("/home/u/.config/Quillon")},
      {"relative/cfg", "/home/u", fs::path("/home/u/.config/Quillon")},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
    EnvOverride home("HOME", c.home);
    const fs::path expected = c.folder.value_or(fs::current_path());
    EXPECT_EQ(DataFolder(), expected);
    EXPECT_EQ(SettingsFilePath(), expected / "settings.json");
    EXPECT_EQ(UserConfigFolder().has_value(), c.folder.has_value());
  }
}

TEST(DataFolder, OnlyComputesThePath) {
  const fs::path base = fs::temp_directory_path() / "quillon-data-folder-test-never-created";
  EnvOverride xdg("XDG_CONFIG_HOME", base.c_str());
  EXPECT_EQ(SettingsFilePath(), base / "Quillon" / "settings.json");
  EXPECT_FALSE(fs::exists(base));
}

}  // namespace
}  // namespace orvane::platform
