// The launcher page's commands as the App carries them out, entered where the page's messages enter
// (App::OnWebMessage): settings changes reaching settings.json, sound, autostart, launching a
// console, the flags the App keeps, the state object gathered from the App, and the open commands,
// which open only the client's own folders and files and web addresses. What the desktop is asked
// to open is recorded by an xdg-open of the test's own, first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/app.h"
#include "client/settings/autostart.h"
#include "client/settings/settings_store.h"
#include "client/ui/background_tasks.h"
#include "tests/support/client_log_capture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class AppPageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-commands-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dataFolder_ = root_ / "config" / "Quillon";
    fs::create_directories(dataFolder_);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // The desktop's opener: records its one argument.
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened").string()
                                              << "'\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    app_.settingsPath = dataFolder_ / "settings.json";
    app_.profilePath = dataFolder_ / "profile.dat";
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(root_);
  }

  void Send(const json& message) { app_.OnWebMessage(message.dump()); }

  // What the desktop was asked to open, once `count` requests arrived (or the wait ended).
  std::vector<std::string> Opened(std::size_t count) {
    std::vector<std::string> lines;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      lines.clear();
      std::ifstream in(root_ / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

  fs::path root_, dataFolder_;
  std::string oldPath_;
  App app_;
  testsupport::ClientLogCapture log_;
};

TEST_F(AppPageCommands, SettingsChangesPersistAndRejectedOnesChangeNothing) {
  Send({{"cmd", "set"}, {"path", "/stream/bitrateKbps"}, {"value", 25000}});
  Send({{"cmd", "set"}, {"path", "/audio/volume"}, {"value", 0.25}});
  EXPECT_EQ(LoadSettingsFile(app_.settingsPath).stream.bitrateKbps, 25000);
  EXPECT_FLOAT_EQ(LoadSettingsFile(app_.settingsPath).audio.volume, 0.25f);

  // A value the settings reader refuses, and a path that leads nowhere: neither the live settings
  // nor the file change.
  const std::string before = [&] {
    std::ifstream in(app_.settingsPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  Send({{"cmd", "set"}, {"path", "/stream/bitrateKbps"}, {"value", "fast"}});
  Send({{"cmd", "set"}, {"path", "/stream/bitrateKbps/deeper"}, {"value", 1}});
  EXPECT_EQ(app_.settings.stream.bitrateKbps, 25000);
  std::ifstream in(app_.settingsPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_EQ(log_.Count("Launcher: bad setting path"), 1) << log_.All();

  // A preset through the page, and a preset-controlled value turning it to custom, both stored.
  Send({{"cmd", "preset"}, {"value", "competitive"}});
  EXPECT_EQ(LoadSettingsFile(app_.settingsPath).preset, Preset::Competitive);
  Send({{"cmd", "set"}, {"path", "/stream/resolution"}, {"value", 1080}});
  EXPECT_EQ(LoadSettingsFile(app_.settingsPath).preset, Preset::Custom);

  // Mute flips the flag, says so, and reaches the file with the next save.
  Send({{"cmd", "mute"}});
  EXPECT_TRUE(app_.settings.audio.muted);
  EXPECT_EQ(app_.screens.toastText, "Sound muted");
  Send({{"cmd", "mute"}});
  EXPECT_FALSE(app_.settings.audio.muted);
  EXPECT_EQ(app_.screens.toastText, "Sound on");

  // Autostart writes the desktop's autostart entry and takes it away again.
  Send({{"cmd", "autostart"}, {"on", true}});
  EXPECT_TRUE(IsAutostartEnabled());
  Send({{"cmd", "autostart"}, {"on", false}});
  EXPECT_FALSE(IsAutostartEnabled());
}

// Page changes that would make settings.json larger than the next start reads are not written: the
// file keeps the last settings that fit, the page shows the failure as an error, and the change is
// dropped so that later ones are saved.
TEST_F(AppPageCommands, ASaveTheReaderWouldRefuseKeepsTheOldFileAndSaysSo) {
  app_.settings.effects.chain = {EffectEntry{std::string(kMaxSettingsFileBytes - 200 * 1024, 'x'), true, {}}};
  ASSERT_TRUE(app_.SaveSettings());
  EXPECT_EQ(app_.noticeText, "");
  const auto read = [&] {
    std::ifstream in(app_.settingsPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read();

  Send({{"cmd", "effectAdd"}, {"file", std::string(300 * 1024, 'y')}});
  EXPECT_EQ(app_.noticeText, "Could not save your settings.");
  EXPECT_TRUE(app_.noticeIsError);
  // The last settings that fit stay whole, rather than a file the next start would refuse.
  EXPECT_TRUE(read() == before);
  // The change that made them too large is undone, so the next change is saved again.
  ASSERT_EQ(app_.settings.effects.chain.size(), 1u);
  EXPECT_EQ(app_.settings.effects.chain[0].file[0], 'x');
  app_.noticeText.clear();
  Send({{"cmd", "preset"}, {"value", "competitive"}});
  EXPECT_EQ(app_.noticeText, "");
  const Settings saved = LoadSettingsFile(app_.settingsPath);
  EXPECT_EQ(saved.preset, Preset::Competitive);
  EXPECT_EQ(saved.effects.chain.size(), 1u);
}

// A bench run tunes the settings for its own measurement: a change in its menu reaches the live
// settings, never the user's file, which stays byte for byte as it was, nor makes one where there
// was none.
TEST_F(AppPageCommands, ABenchRunNeverSavesTheSettingsItChanged) {
  const auto read = [&] {
    std::ifstream in(app_.settingsPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Settings mine;
  mine.stream.resolution = 1080;
  ASSERT_TRUE(SaveSettingsFile(mine, app_.settingsPath));
  const std::string before = read();

  app_.benchMode = 0;
  Send({{"cmd", "preset"}, {"value", "competitive"}});
  Send({{"cmd", "set"}, {"path", "/stream/resolution"}, {"value", 720}});
  EXPECT_EQ(app_.settings.stream.resolution, 720);
  EXPECT_TRUE(read() == before);

  fs::remove(app_.settingsPath);
  Send({{"cmd", "set"}, {"path", "/audio/volume"}, {"value", 0.25}});
  EXPECT_FALSE(fs::exists(app_.settingsPath));
  EXPECT_EQ(app_.noticeText, "") << "not saving is the bench's way, no failure";
}

// A save from the page runs on the frame thread: what is left at the temporary file's name (here a
// named pipe, which a plain open would wait on for good) is replaced, never waited on; a
// settings.json changed into something else while the client runs is left as it is.
TEST_F(AppPageCommands, APageSaveNeitherWaitsOnNorSavesOverWhatIsNotItsFile) {
  const fs::path temp = fs::path(app_.settingsPath).concat(".tmp");
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  Send({{"cmd", "set"}, {"path", "/audio/volume"}, {"value", 0.25}});
  EXPECT_EQ(LoadSettingsFile(app_.settingsPath).audio.volume, 0.25f);
  EXPECT_FALSE(fs::exists(temp));

  fs::remove(app_.settingsPath);
  ASSERT_EQ(::mkfifo(app_.settingsPath.c_str(), 0600), 0);
  Send({{"cmd", "set"}, {"path", "/audio/volume"}, {"value", 0.5}});
  EXPECT_EQ(fs::symlink_status(app_.settingsPath).type(), fs::file_type::fifo);
  EXPECT_TRUE(app_.noticeIsError) << app_.noticeText;
}

TEST_F(AppPageCommands, LaunchNeedsALinkedConsole) {
  Send({{"cmd", "launch"}, {"mac", "a1b2c3d4e5f6"}, {"remote", false}, {"game", "Astro Bot"}});
  EXPECT_EQ(app_.noticeText, "That console isn't linked yet - link it first.");
  EXPECT_TRUE(app_.noticeIsError);
  EXPECT_FALSE(app_.pendingWake.has_value());
  EXPECT_TRUE(app_.requestedGame.empty());

  // A linked console that discovery has not seen is woken at its last address; "cancelConnect"
  // forgets the wake and the game.
  RegisteredConsole console;
  console.nickname = "PS5-Den";
  console.mac = "A1B2C3D4E5F6";
  console.last_host = "127.0.0.1";
  console.target = 1000100;
  app_.profile.consoles.push_back(console);
  Send({{"cmd", "launch"}, {"mac", "a1b2c3d4e5f6"}, {"remote", false}, {"game", "Astro Bot"}});
  ASSERT_TRUE(app_.pendingWake.has_value());
  EXPECT_EQ(app_.pendingWake->host, "127.0.0.1");
  EXPECT_EQ(app_.noticeText, "Waking PS5-Den...");
  EXPECT_EQ(app_.requestedGame, "Astro Bot");
  // A second launch while the wake runs does nothing.
  Send({{"cmd", "launch"}, {"mac", "a1b2c3d4e5f6"}, {"remote", false}, {"game", "Other"}});
  EXPECT_EQ(app_.requestedGame, "Astro Bot");
  Send({{"cmd", "cancelConnect"}});
  EXPECT_FALSE(app_.pendingWake.has_value());
  EXPECT_TRUE(app_.requestedGame.empty());
  EXPECT_EQ(app_.noticeText, "Cancelled.");
}

TEST_F(AppPageCommands, HapticsTestSaysWhereItWentAndRunsOnceAtATime) {
  // No controller at all: an error that says what to plug in.
  Send({{"cmd", "testHaptics"}});
  EXPECT_EQ(app_.noticeText, "No controller found for haptics. Plug the DualSense in with a USB cable.");
  EXPECT_TRUE(app_.noticeIsError);
  // While that test plays, another one neither starts nor says anything.
  app_.SetNotice("quiet", false);
  Send({{"cmd", "testHaptics"}});
  EXPECT_EQ(app_.noticeText, "quiet");
}

TEST_F(AppPageCommands, OpenCommandsOpenOnlyTheClientsOwnFilesAndWebPages) {
  fs::create_directories(dataFolder_ / "sessions");
  fs::create_directories(dataFolder_ / "effects");  // as a run's start makes it
  std::ofstream(dataFolder_ / "sessions" / "last.csv") << "t\n";
  // A link inside the data folder that leads out of it.
  fs::create_directory_symlink(root_, dataFolder_ / "escape");
  std::ofstream(root_ / "secret.txt") << "x\n";

  struct Case {
    json message;
    fs::path lastCsv;   // the last session's log as the App knows it
    std::string opened;  // what the desktop is asked to open; empty: nothing
  };
  const std::string data = fs::canonical(dataFolder_).string();
  const Case cases[] = {
      {{{"cmd", "openAppFolder"}}, {}, data},
      {{{"cmd", "openEffects"}}, {}, data + "/effects"},
      {{{"cmd", "openLogs"}}, {}, data + "/sessions"},
      {{{"cmd", "openSessionLog"}}, dataFolder_ / "sessions" / "last.csv", data + "/sessions/last.csv"},
      {{{"cmd", "openSessionLog"}}, "/etc/passwd", ""},
      {{{"cmd", "openSessionLog"}}, dataFolder_ / "sessions" / ".." / ".." / ".." / "secret.txt", ""},
      {{{"cmd", "openSessionLog"}}, dataFolder_ / "escape" / "secret.txt", ""},
      {{{"cmd", "openSessionLog"}}, {}, ""},
      {{{"cmd", "openLink"}, {"id", "engine"}}, {}, "https://quillon.app/engine"},
      {{{"cmd", "openLink"}, {"id", "/etc/passwd"}}, {}, ""},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    app_.lastSummary.csvPath = c.lastCsv;
    Send(c.message);
    if (!c.opened.empty()) expected.push_back(c.opened);
    // Each request is seen before the next is sent, so the order of the record is the order sent.
    EXPECT_EQ(Opened(expected.size()), expected) << c.message.dump() << " " << c.lastCsv;
  }
  // Nothing refused turns up late.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Opened(expected.size()), expected);
  EXPECT_EQ(log_.Count("not one of Quillon's own files"), 3) << log_.All();
  EXPECT_TRUE(fs::is_directory(dataFolder_ / "sessions"));
}

// When the desktop's opener fails (here: no program takes the address, as xdg-open says when it
// cannot start a browser), the page says so and where the file, folder or page is, and the log once.
TEST_F(AppPageCommands, AnOpenerThatFailsIsShownWithWhereTheTargetIs) {
  std::ofstream(root_ / "bin" / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  const std::string data = fs::canonical(dataFolder_).string();
  struct Case {
    json message;
    std::string notice;
  };
  const Case cases[] = {
      {{{"cmd", "openAppFolder"}}, "Could not open " + data + " here: no program on this PC opened it."},
      {{{"cmd", "openLogs"}}, "Could not open " + data + "/sessions here: no program on this PC opened it."},
      {{{"cmd", "openLink"}, {"id", "engine"}},
       "Could not open https://quillon.app/engine here: no browser on this PC opened it."},
      {{{"cmd", "openSessionLog"}}, "Could not open " + data + "/sessions/gone.csv: it is not there."},
  };
  BackgroundHost host;
  host.profile = &app_.profile;
  host.settings = &app_.settings;
  host.setNotice = [this](const std::string& text, bool isError) { app_.SetNotice(text, isError); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    app_.SetNotice("", false);
    app_.lastSummary.csvPath = dataFolder_ / "sessions" / "gone.csv";
    Send(c.message);
    for (auto end = std::chrono::steady_clock::now() + 20s;
         app_.noticeText.empty() && std::chrono::steady_clock::now() < end;) {
      PollBackgroundTasks(app_.tasks, host);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(app_.noticeText, c.notice);
    EXPECT_TRUE(app_.noticeIsError);
    // Said once in the log too, not a second time by the task that waited for the opener.
    EXPECT_EQ(log_.Count(c.notice), 1) << log_.All();
  }
  // One that works says nothing.
  std::ofstream(root_ / "bin" / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  app_.SetNotice("", false);
  Send({{"cmd", "openAppFolder"}});
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !app_.tasks.openers.empty() && std::chrono::steady_clock::now() < end;) {
    PollBackgroundTasks(app_.tasks, host);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(app_.tasks.openers.empty());
  EXPECT_EQ(app_.noticeText, "");
}

// Linking before any sign-in: nothing is asked of the engine, the dialog's state says where to
// sign in, and the refusal is in the log.
TEST_F(AppPageCommands, LinkingWithoutASignInSaysWhereToSignIn) {
  app_.WirePage();
  Send({{"cmd", "link"}, {"pin", "12345678"}, {"consolePin", ""}, {"address", "10.0.0.7"}});
  std::string posted;
  app_.statePush.Push(true, true, [&](const std::string& message) {
    posted = message;
    return true;
  });
  const json state = json::parse(posted, nullptr, false)["state"];
  ASSERT_TRUE(state.is_object()) << posted;
  EXPECT_EQ(state["register"],
            json({{"state", "failed"},
                  {"error", "Sign in to PlayStation Network first (Account, then \"Sign in to PlayStation Network\"), "
                            "then link the console."},
                  {"linked", false}}));
  EXPECT_EQ(log_.CountLeveled("warning Linking refused: no PSN account is signed in"), 1) << log_.All();
}

TEST_F(AppPageCommands, TheStateObjectIsGatheredFromTheApp) {
  RegisteredConsole console;
  console.nickname = "PS5-Den";
  console.mac = "a1b2c3d4e5f6";
  app_.profile.consoles.push_back(console);
  app_.profile.psn.account_id = "AQIDBAUGBwg=";
  app_.benchMode = 0;
  app_.pendingWake = App::PendingWake{console, "10.0.0.9", 0, 0};
  app_.tasks.linkFinished = true;
  std::promise<usboc::Result> helper;
  app_.tasks.pollingRateJob = helper.get_future();
  app_.tasks.pollingRateMessage = "Applying...";
  app_.lastSummary.valid = true;
  app_.lastSummary.console = "PS5-Den";
  app_.showSummary = true;
  app_.netPath.valid = true;
  app_.netPath.mbps = 940;
  app_.netPath.adapter = "eth0";
  app_.SetNotice("Waking PS5-Den...", false);

  app_.WirePage();
  std::string posted;
  app_.statePush.Push(true, true, [&](const std::string& message) {
    posted = message;
    return true;
  });
  const json state = json::parse(posted, nullptr, false)["state"];
  ASSERT_TRUE(state.is_object()) << posted;
  EXPECT_EQ(state["stream"]["active"], true);  // a bench run counts as a stream
  EXPECT_EQ(state["stream"]["console"], "Test stream");
  EXPECT_EQ(state["pending"], json({{"wake", "PS5-Den"}, {"internet", ""}}));
  EXPECT_EQ(state["account"]["signedIn"], true);
  EXPECT_EQ(state["account"]["busy"], false);
  EXPECT_EQ(state["status"], json({{"text", "Waking PS5-Den..."}, {"error", false}}));
  EXPECT_EQ(state["register"], json({{"state", "idle"}, {"error", ""}, {"linked", true}}));
  EXPECT_EQ(state["controller"]["overclockBusy"], true);
  EXPECT_EQ(state["controller"]["overclockMessage"], "Applying...");
  EXPECT_EQ(state["summary"]["show"], true);
  EXPECT_EQ(state["summary"]["console"], "PS5-Den");
  EXPECT_EQ(state["link"]["mbps"], 940);
  EXPECT_EQ(state["autostart"], false);
  EXPECT_EQ(state["effects"]["folder"], (dataFolder_ / "effects").string());
  EXPECT_EQ(state["settings"]["stream"]["bitrateKbps"], app_.settings.stream.bitrateKbps);

  // The page's commands change the flags the App keeps: the link result is put away, the summary
  // closed, the menu closed.
  app_.streamMenuOpen = true;
  Send({{"cmd", "linkDone"}});
  Send({{"cmd", "summary"}, {"show", false}});
  Send({{"cmd", "closeMenu"}});
  EXPECT_FALSE(app_.tasks.linkFinished);
  EXPECT_FALSE(app_.showSummary);
  EXPECT_FALSE(app_.streamMenuOpen);
  helper.set_value({});
}

}  // namespace
}  // namespace orvane
