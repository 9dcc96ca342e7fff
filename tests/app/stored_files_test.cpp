// ctest: LABELS display TIMEOUT 900
// The program's stored files when what is at their names is not a plain file it can read: a file
// it has no right to read, a named pipe, a folder, a link out of the data folder, a link to nothing,
// and a file near its size limit. Each run of the real program (on the test's own X server, ended
// with SIGTERM as a desktop session ends it) puts one such thing at one name of each of the three
// stored files at once: the settings file's, profile.dat's and the log's names never meet in the
// program. Bounds: the window is up (the program takes SIGTERM) within 120 s of the start, and the
// program has ended within 120 s of SIGTERM. After each run nothing the user had is lost (every
// thing the run found is still there, at its name or moved aside in the data folder, with its
// bytes) and nothing outside the data folder has changed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/settings/profile.h"
#include "client/settings/settings_json.h"
#include "client/settings/settings_store.h"
#include "platform/child_process.h"
#include "platform/data_protection.h"
#include "tests/support/child_output.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/loopback.h"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the program runs under the sanitizers, whose leak check at the exit alone takes
// seconds, on a machine that may be busy.
constexpr auto kWindowBound = 120s;
constexpr int kExitBoundMs = 120000;
// The log's own limit, past which it is rotated.
constexpr std::uintmax_t kLogLimit = 32u * 1024u * 1024u;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file's bytes whatever its mode: a test run by a user other than root lends itself the right to
// read for a moment.
std::string ReadAnyFile(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if ((st.st_mode & S_IRUSR) != 0 || ::geteuid() == 0) return ReadBytes(path);
  ::chmod(path.c_str(), st.st_mode | S_IRUSR);
  std::string bytes = ReadBytes(path);
  ::chmod(path.c_str(), st.st_mode);
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// What one name of a folder holds.
struct Entry {
  ino_t inode = 0;
  mode_t mode = 0;  // type and rights
  std::string bytes;  // a regular file's bytes, a link's target, or the names and bytes inside a folder
  bool operator==(const Entry&) const = default;
};

std::map<std::string, Entry> Snapshot(const fs::path& folder) {
  std::map<std::string, Entry> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    Entry entry{st.st_ino, st.st_mode, {}};
    if (S_ISREG(st.st_mode)) entry.bytes = ReadAnyFile(item.path());
    if (S_ISLNK(st.st_mode)) entry.bytes = fs::read_symlink(item.path()).string();
    if (S_ISDIR(st.st_mode)) {
      for (const auto& [name, inner] : Snapshot(item.path())) entry.bytes += name + "=" + inner.bytes + ";";
    }
    names[item.path().filename().string()] = entry;
  }
  return names;
}

// The same contents and rights, whatever the inode.
bool SameContent(const Entry& a, const Entry& b) { return a.mode == b.mode && a.bytes == b.bytes; }

enum class Kind { kUnreadable, kPipe, kFolder, kLinkOut, kDanglingLink, kNearCap };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kUnreadable: return "a file it may not read";
    case Kind::kPipe: return "a named pipe";
    case Kind::kFolder: return "a folder";
    case Kind::kLinkOut: return "a link out of the data folder";
    case Kind::kDanglingLink: return "a link to nothing";
    case Kind::kNearCap: return "a file near the size limit";
  }
  return "?";
}

// The settings a user of these runs keeps: no daily update check, which would ask the update site,
// and some choices of their own.
Settings UserSettings() {
  Settings settings;
  settings.checkUpdates = false;
  settings.stream.bitrateKbps = 23456;
  return settings;
}

std::string UserSettingsText() { return SettingsFileText(UserSettings()); }

// Valid settings in the compact form, exactly one byte under the limit, whose pretty form would
// not fit in it: a file the program takes in and must be able to save again.
std::string NearCapSettingsText() {
  Settings settings = UserSettings();
  for (int i = 0; i < 3000; ++i) {
    GameProfile profile;
    profile.name = "Game " + std::to_string(i);
    settings.games["game " + std::to_string(i)] = profile;
  }
  const auto compact = [&] { return SettingsToJson(settings).dump(); };
  settings.games["game 0"].name += std::string(kMaxSettingsFileBytes - 1 - compact().size(), 'n');
  return compact();
}

RegisteredConsole Console(const std::string& mac) {
  RegisteredConsole console;
  console.nickname = "PS5-" + mac;
  console.mac = mac;
  console.target = 1000100;
  console.regist_key.fill(1);
  console.rp_key.fill(2);
  return console;
}

class StoredFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string pattern = (fs::temp_directory_path() / "quillon-stored-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path Data() const { return home_ / "Quillon"; }
  fs::path Outside() const { return home_ / "outside"; }
  fs::path KeyFile() const { return home_ / "data" / "Quillon" / "protection.key"; }

  // A fresh data folder and outside folder.
  void Fresh() {
    fs::remove_all(Data());
    fs::remove_all(Outside());
    fs::remove_all(home_ / "data");
    fs::create_directories(Data());
    fs::permissions(Data(), fs::perms::owner_all);
    fs::create_directories(Outside());
  }

  // Puts `kind` at `name` in the data folder. `plain` is what a regular file there holds (for the
  // unreadable kind and the target of a link out), `nearCap` one near that file's limit.
  void Place(Kind kind, const std::string& name, const std::string& plain, const std::string& nearCap) {
    const fs::path at = Data() / name;
    switch (kind) {
      case Kind::kUnreadable:
        WriteFile(at, plain);
        fs::permissions(at, fs::perms::none);
        break;
      case Kind::kPipe:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Kind::kFolder:
        fs::create_directory(at);
        WriteFile(at / "inside", "kept " + name);
        break;
      case Kind::kLinkOut:
        WriteFile(Outside() / name, plain);
        fs::permissions(Outside() / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        fs::create_symlink(Outside() / name, at);
        break;
      case Kind::kDanglingLink:
        fs::create_symlink(Outside() / ("missing-" + name), at);
        break;
      case Kind::kNearCap:
        WriteFile(at, nearCap);
        break;
    }
  }

  // Runs the program until its window is up, then ends it; true when both happened in time.
  // `benchRun`: a bench stopped before its time says so in its exit code, so only a normal end is
  // asked of it.
  void RunAndStop(const std::string& row, const std::vector<std::string>& arguments = {}, bool benchRun = false) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      const std::size_t eq = item.find('=');
      if (eq != std::string::npos) vars[item.substr(0, eq)] = item.substr(eq + 1);
    }
    vars.erase("WAYLAND_DISPLAY");
    // No session bus: the key stays in the key file the test seals with.
    vars.erase("DBUS_SESSION_BUS_ADDRESS");
    vars["XDG_CONFIG_HOME"] = home_.string();
    vars["XDG_DATA_HOME"] = (home_ / "data").string();
    vars["XDG_RUNTIME_DIR"] = home_.string();
    vars["SDL_VIDEODRIVER"] = "x11";
    vars["VK_ICD_FILENAMES"] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    vars["SDL_AUDIODRIVER"] = "dummy";
    vars["ORVANE_ENGINE"] = ORVANE_ENGINE_TEST_PATH;
    vars["ORVANE_TEST_DISCOVERY_TARGET"] = testsupport::TestLoopbackAddress() + ":19872:19873";
    vars["LD_PRELOAD"] = KEEP_LIBRARIES_LOADED_PATH;
    std::string& asan = vars["ASAN_OPTIONS"];
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);

    std::vector<std::string> argv = launcher_;
    argv.push_back(QUILLON_CLIENT_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path errors = home_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << row;

    // The window's video layer is up once the program takes SIGTERM.
    const std::uint64_t term = std::uint64_t{1} << (SIGTERM - 1);
    bool up = false, ended = false;
    platform::ChildExit result;
    for (auto deadline = std::chrono::steady_clock::now() + kWindowBound;
         !up && !ended && std::chrono::steady_clock::now() < deadline;) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) up = (std::stoull(line.substr(7), nullptr, 16) & term) != 0;
      }
      if (!up) {
        ended = platform::WaitChild(pid, 0, result);
        std::this_thread::sleep_for(20ms);
      }
    }
    // What the run wrote, for a failure: its own log (with times) when it is a plain file here (a
    // row may have put a pipe, which a read would wait on for ever, or a link at its name).
    const auto runOutput = [&] {
      std::string text = testsupport::ChildOutputTail(errors);
      const fs::path log = Data() / "quillon.log";
      std::error_code error;
      if (fs::is_regular_file(fs::symlink_status(log, error))) text += "\n" + testsupport::ChildOutputTail(log);
      return text;
    };
    if (up) {
      ::kill(pid, SIGTERM);
      ended = platform::WaitChild(pid, kExitBoundMs, result);
      EXPECT_TRUE(ended) << row << ": still running " << kExitBoundMs << " ms after SIGTERM\n"
                         << runOutput();
    } else {
      ADD_FAILURE() << row << (ended ? ": ended before its window was up\n" : ": no window within the bound\n")
                    << runOutput();
    }
    if (!ended) platform::KillChild(pid, result);
    EXPECT_TRUE(ended && result.exited && (benchRun || result.code == 0))
        << row << ": exit code " << result.code << "\n"
        << runOutput();
  }

  testsupport::XvfbServer xvfb_{"640x480x24"};
  fs::path home_;
  // What the program is started through: as root, without the rights that let root read any file.
  std::vector<std::string> launcher_;
};

// A file the run found, and whether it may be gone after the run.
struct Found {
  std::string name;
  Entry entry;
  bool expendable;  // a temporary file, or a bad copy the next bad file replaces by design
};

TEST_F(StoredFilesTest, WhatIsAtAStoredFilesNameNeitherHoldsTheRunNorIsLost) {
  // Root reads any file: as root, the program runs without that right, so that mode 000 keeps it
  // out as it keeps out a user (setpriv, of util-linux, drops it from the capability bounding set).
  bool unreadableRows = true;
  std::string skipped;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) == 0) {
      launcher_ = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    } else {
      unreadableRows = false;
      skipped = "the rows of a file the program may not read are skipped: the test runs as root, which reads any "
                "file, and /usr/bin/setpriv is not there to run the program without that right";
    }
  }

  const std::string userSettings = UserSettingsText();
  const std::string nearCapSettings = NearCapSettingsText();
  ASSERT_EQ(nearCapSettings.size(), kMaxSettingsFileBytes - 1);
  Settings nearCapRead;
  from_json(nlohmann::json::parse(nearCapSettings), nearCapRead);
  ASSERT_GT(SettingsToJson(nearCapRead).dump(2).size(), kMaxSettingsFileBytes)
      << "the near-cap settings must not fit in the pretty form";
  std::string nearCapProfile(kMaxProfileFileBytes - 1, '\0');
  std::mt19937 random(7);
  for (char& c : nearCapProfile) c = static_cast<char>(random());

  const Kind kinds[] = {Kind::kUnreadable, Kind::kPipe,         Kind::kFolder,
                        Kind::kLinkOut,    Kind::kDanglingLink, Kind::kNearCap};
  for (const Kind kind : kinds) {
    if (kind == Kind::kUnreadable && !unreadableRows) continue;
    for (int group = 0; group < 3; ++group) {
      Fresh();
      const platform::DataProtection protection(KeyFile());
      std::string row = KindName(kind);
      bool profilesToMerge = false;
      bool settingsSaved = false;  // settings.json holds the user's settings, saved again at the exit
      if (group == 0) {
        row += " at settings.json, profile.dat and quillon.log";
        Place(kind, "settings.json", userSettings, nearCapSettings);
        Place(kind, "profile.dat", "not a profile", nearCapProfile);
        Place(kind, "quillon.log", "the log of the run before\n", [&] {
          std::string log = "the log of the run before\n";
          return log + std::string(kLogLimit - 1 - log.size(), 'l');
        }());
        settingsSaved = kind == Kind::kNearCap || kind == Kind::kLinkOut;
      } else if (group == 1) {
        // settings.bad.json matters when the settings file is invalid and must be moved there.
        row += " at settings.bad.json (settings.json invalid) and profile.unopened.dat";
        WriteFile(Data() / "settings.json", "{\"checkUpdates\": false, broken");
        Place(kind, "settings.bad.json", "an earlier bad copy", std::string(kMaxSettingsFileBytes - 1, 'b'));
        Place(kind, "profile.unopened.dat", "not a profile", nearCapProfile);
      } else {
        // The temporary files are written at the exit's save and at the merge of a kept profile that
        // opens again.
        row += " at settings.json.tmp and profile.dat.tmp (a kept profile to merge)";
        WriteFile(Data() / "settings.json", userSettings);
        ProfileData a, b;
        a.consoles = {Console("aaaaaaaaaaaa")};
        b.consoles = {Console("bbbbbbbbbbbb")};
        ASSERT_TRUE(SaveProfile(a, Data() / "profile.dat", protection));
        ASSERT_TRUE(SaveProfile(b, Data() / "profile.unopened.dat", protection));
        Place(kind, "settings.json.tmp", "a stale temporary file", std::string(kMaxSettingsFileBytes - 1, 't'));
        Place(kind, "profile.dat.tmp", "a stale temporary file", nearCapProfile);
        profilesToMerge = true;
        settingsSaved = true;
      }
      if (HasFatalFailure()) return;
      SCOPED_TRACE(row);

      const std::set<std::string> expendable{"settings.bad.json", "settings.json.tmp", "profile.dat.tmp"};
      std::vector<Found> before;
      for (const auto& [name, entry] : Snapshot(Data())) before.push_back({name, entry, expendable.count(name) > 0});
      const auto outsideBefore = Snapshot(Outside());

      RunAndStop(row);

      const auto after = Snapshot(Data());
      // Everything the run found is still in the data folder, at its name or moved aside, with the
      // same bytes; what a save rewrites holds the same settings, byte for byte.
      for (const Found& found : before) {
        if (found.expendable) continue;
        if (found.name == "settings.json" && settingsSaved) {
          const auto now = after.find("settings.json");
          ASSERT_NE(now, after.end()) << "settings.json is gone";
          if (S_ISLNK(found.entry.mode)) {
            EXPECT_EQ(now->second, found.entry) << "the link is kept";
          } else {
            EXPECT_TRUE(now->second.bytes == found.entry.bytes) << "settings.json is not the user's settings";
          }
          continue;
        }
        if (profilesToMerge && found.name.starts_with("profile.")) continue;  // checked below
        bool kept = false;
        for (const auto& [name, entry] : after) kept = kept || entry == found.entry;
        EXPECT_TRUE(kept) << found.name << " (" << std::oct << found.entry.mode << std::dec
                          << ") is not in the data folder any more";
      }
      if (profilesToMerge) {
        // Both consoles are there: merged into profile.dat, or still in the kept copy.
        std::set<std::string> macs;
        for (const auto& [name, entry] : after) {
          if (!name.starts_with("profile.") || !S_ISREG(entry.mode)) continue;
          const std::vector<std::uint8_t> blob(entry.bytes.begin(), entry.bytes.end());
          if (const auto plain = protection.Unprotect(blob)) {
            for (const RegisteredConsole& c : ProfileFromJson(*plain).consoles) macs.insert(c.mac);
          }
        }
        EXPECT_EQ(macs, (std::set<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}));
      }
      // Outside the data folder: the same names with the same contents and rights (a settings file
      // saved through its link is written anew, with the same bytes).
      const auto outsideAfter = Snapshot(Outside());
      EXPECT_EQ(outsideAfter.size(), outsideBefore.size());
      for (const auto& [name, entry] : outsideBefore) {
        const auto now = outsideAfter.find(name);
        ASSERT_NE(now, outsideAfter.end()) << name << " outside is gone";
        EXPECT_TRUE(SameContent(now->second, entry)) << name << " outside has changed";
      }
    }
  }
  if (!skipped.empty()) std::cout << skipped << std::endl;
}

// A bench run leaves the user's files as it found them: a broken settings file is not moved aside
// over the bad copy an earlier run kept, and nothing is saved in its place.
TEST_F(StoredFilesTest, ABenchRunLeavesABrokenSettingsFileAndTheBadCopyAsTheyAre) {
  Fresh();
  WriteFile(Data() / "settings.json", "{\"checkUpdates\": false, broken by hand");
  WriteFile(Data() / "settings.bad.json", UserSettingsText());
  const auto before = Snapshot(Data());
  RunAndStop("a bench run", {"--fgbench", "plain", "600"}, /*benchRun=*/true);
  const auto after = Snapshot(Data());
  for (const char* name : {"settings.json", "settings.bad.json"}) {
    const auto now = after.find(name);
    ASSERT_NE(now, after.end()) << name << " is gone";
    EXPECT_EQ(now->second, before.at(name)) << name << " has changed";
  }
}

}  // namespace
}  // namespace orvane
