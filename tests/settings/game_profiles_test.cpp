/*
 * Tests the per-game settings kept by App. FakeGameDetector plays the part of game detection: the
 * test reports a game or a refreshed PSN account, and App::ApplyGameProfile, called once per
 * frame, reads them. That call changes the live settings, activeProfileKey and the toast, while
 * generalSettings and the file on disk keep the user's own values. Connect and Disconnect
 * reproduce what the core does around a session. The file also covers the recent-games list, token
 * refresh, and the pure helpers SameProfileSettings, MakeGameProfile and
 * ApplyGameProfileToSettings.
 */
#include "client/settings/game_profiles.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "client/app/app.h"
#include "client/psn/game_detector.h"
#include "client/settings/profile.h"
#include "client/settings/settings_store.h"
#include "tests/support/client_log_capture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// Stands in for PSN game detection: the test reports games and refreshed accounts by hand.
class FakeGameDetector : public GameDetector {
 public:
  // Each report replaces the game and bumps the change counter, even for the same title. Because
  // Connect resets lastGameChange to 0, a nonzero count is taken as a change at the start of a new
  // session.
  void Report(std::string titleName, std::string titleId = "", std::string imageUrl = "") {
    game_ = {std::move(titleId), std::move(titleName), std::move(imageUrl)};
    ++changes_;
  }
  void Refresh(PsnAccount account) { refreshed_ = std::move(account); }

  // Hands out the change counter together with the game so the caller can compare it with the last
  // count it handled; a null pointer skips that.
  DetectedGame CurrentGame(std::uint64_t* changeCount) const override {
    if (changeCount != nullptr) *changeCount = changes_;
    return game_;
  }
  // One-shot: the stored account is delivered once and cleared, so later frames get false until
  // Refresh is called again.
  bool TakeRefreshedAccount(PsnAccount& account) override {
    if (!refreshed_) return false;
    account = *refreshed_;
    refreshed_.reset();
    return true;
  }

 private:
  DetectedGame game_;
  std::uint64_t changes_ = 0;
  std::optional<PsnAccount> refreshed_;
};

// An App with a scratch data folder, the fake detector and two games with profiles:
// "Game A" (Story, sharpness 0.5) and "Game B" (Turbo, sharpness 0.75, resolution 900).
// The general settings are Balanced with sharpness 0.25 at 720 lines.
class GameProfilesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place. Both XDG folders are redirected before any path
  // is computed, so settings, profile and key stay in the scratch tree.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-games-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The protection key lives in the data-home: keep it in the scratch folder too.
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);

    // Computed after the environment is set, so these paths resolve inside root_.
    app_.settingsPath = SettingsFilePath();
    app_.profilePath = ProfileFilePath();
    app_.gameDetector = &detector_;
    app_.settings.preset = Preset::Balanced;
    app_.settings.post.sharpness = 0.25f;
    app_.settings.stream.resolution = 720;
    // Profiles are keyed by the lowercased name, as the table's keys show for "Game A". Game B's
    // 900 lines are applied as 1080, following the resolution cases in MovesOnlyTheProfileMembers.
    app_.settings.games["game a"] = Profile("Game A", Preset::Story, 0.5f, 720);
    app_.settings.games["game b"] = Profile("Game B", Preset::Turbo, 0.75f, 900);
  }
  void TearDown() override {
    if (oldXdg_) {
      setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    if (oldDataHome_)
      setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root_);
  }

  static GameProfile Profile(std::string name, Preset preset, float sharpness, int resolution) {
    GameProfile p;
    p.name = std::move(name);
    p.preset = preset;
    p.post.sharpness = sharpness;
    p.resolution = resolution;
    return p;
  }

  // What the application core does around a session.
  void Connect() {
    // lastGameChange 0 makes the detector's current count (nonzero after any Report) count as a
    // change. reapplyProfile asks the next ApplyGameProfile to apply the profile again.
    app_.session = std::make_unique<StreamSession>();
    app_.currentGame = {};
    app_.lastGameChange = 0;
    app_.reapplyProfile = true;
  }
  void Disconnect() {
    // Clearing the game and applying once brings back the general values before they are saved;
    // the table therefore skips its own ApplyGameProfile for this step.
    app_.session = nullptr;
    app_.currentGame = {};
    app_.ApplyGameProfile();
    app_.SaveSettings();
  }

  fs::path root_;
  std::optional<std::string> oldXdg_;
  std::optional<std::string> oldDataHome_;
  FakeGameDetector detector_;
  App app_;
  testsupport::ClientLogCapture log_{spdlog::level::info};
};

TEST_F(GameProfilesTest, ProfilesFollowTheCurrentGame) {
  enum class Do { Connect, Detect, Pick, ProfilesOff, ProfilesOn, Remove, Frame, Disconnect };
  struct Step {
    const char* what;
    Do action;
    std::string arg;
    // Then, after one frame:
    std::string key;  // of the current game
    float sharpness;  // tells which values are live
    int resolution;
    std::string active;  // activeProfileKey
    std::string toastTitle;
    std::string toastBody;  // empty: no toast this frame
  };
  const std::string general = "General settings  -  Balanced";
  // Each row is one frame. Example: with profiles switched off while Game B stays current,
  // sharpness and resolution fall back to 0.25 and 720, activeProfileKey empties, and the toast
  // still names Game B with the general body.
  const Step steps[] = {
      {"session starts, no game yet", Do::Connect, "", "", 0.25f, 720, "", "", ""},
      {"game with a profile detected", Do::Detect, "Game A", "game a", 0.5f, 720, "game a", "Game A",
       "Saved settings applied  -  Story"},
      {"nothing new", Do::Frame, "", "game a", 0.5f, 720, "game a", "", ""},
      {"detected game ends", Do::Detect, "", "", 0.25f, 720, "", "No game running", general},
      {"picked by hand, other spelling", Do::Pick, " GAME  a", "game a", 0.5f, 720, "game a", "Game A",
       "Saved settings applied  -  Story"},
      {"no game detected keeps the pick", Do::Detect, "", "game a", 0.5f, 720, "game a", "", ""},
      {"another game with a profile", Do::Detect, "Game B", "game b", 0.75f, 1080, "game b", "Game B",
       "Saved settings applied  -  Turbo"},
      {"profiles switched off", Do::ProfilesOff, "", "game b", 0.25f, 720, "", "Game B", general},
      {"profiles switched on", Do::ProfilesOn, "", "game b", 0.75f, 1080, "game b", "Game B",
       "Saved settings applied  -  Turbo"},
      {"profile of the current game removed", Do::Remove, "game b", "game b", 0.25f, 720, "", "Game B",
       general},
      {"game without a profile", Do::Detect, "Game C", "game c", 0.25f, 720, "", "", ""},
      {"back to a game with one", Do::Detect, "Game A", "game a", 0.5f, 720, "game a", "Game A",
       "Saved settings applied  -  Story"},
      {"session ends", Do::Disconnect, "", "", 0.25f, 720, "", "", ""},
      {"new session: the detector's game counts as a change", Do::Connect, "", "game a", 0.5f, 720, "game a",
       "Game A", "Saved settings applied  -  Story"},
      {"same game reported again", Do::Detect, "Game A", "game a", 0.5f, 720, "game a", "", ""},
  };
  for (const Step& s : steps) {
    // Cleared before every step, so an empty expected toast means nothing was shown in this frame
    // alone.
    app_.toastTitle.clear();
    app_.toastBody.clear();
    switch (s.action) {
      case Do::Connect: Connect(); break;
      case Do::Detect: detector_.Report(s.arg); break;
      // A hand pick goes through AddRecentGame with true. " GAME  a" ends up under key "game a",
      // so spacing and case do not matter for profile lookup.
      case Do::Pick: app_.AddRecentGame(s.arg, "", true, ""); break;
      case Do::ProfilesOff: app_.settings.gameProfiles = false; break;
      case Do::ProfilesOn: app_.settings.gameProfiles = true; break;
      case Do::Remove: app_.RemoveGameProfile(s.arg); break;
      case Do::Frame: break;
      case Do::Disconnect: Disconnect(); break;
    }
    if (s.action != Do::Disconnect) app_.ApplyGameProfile();
    EXPECT_EQ(app_.currentGame.key, s.key) << s.what;
    EXPECT_EQ(app_.settings.post.sharpness, s.sharpness) << s.what;
    EXPECT_EQ(app_.settings.stream.resolution, s.resolution) << s.what;
    EXPECT_EQ(app_.activeProfileKey, s.active) << s.what;
    EXPECT_EQ(app_.toastTitle, s.toastTitle) << s.what;
    EXPECT_EQ(app_.toastBody, s.toastBody) << s.what;
    // The general values are what the user set, whatever was applied in between.
    EXPECT_EQ(app_.generalSettings.post.sharpness, 0.25f) << s.what;
  }
  // The log is checked once after all steps, so these lines may come from any of them.
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Game profile applied: Game A")) << log_.AllLeveled();
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Game profile: back to the general settings")) << log_.AllLeveled();
  // The Remove step deleted Game B's profile from the settings, not just its effect.
  EXPECT_EQ(app_.settings.games.count("game b"), 0u);
}

TEST_F(GameProfilesTest, SettingsFileKeepsTheGeneralValuesWhileAProfileIsInForce) {
  Connect();
  detector_.Report("Game A");
  app_.ApplyGameProfile();
  ASSERT_EQ(app_.activeProfileKey, "game a");
  app_.settings.audio.volume = 0.5f;  // not a profile member: saved as it is live
  app_.SaveSettings();

  // Read back from disk, the top-level values are the general ones (0.25, Balanced, 720), while
  // the profile keeps its own 0.5.
  const Settings onDisk = LoadSettingsFile(app_.settingsPath);
  EXPECT_EQ(onDisk.post.sharpness, 0.25f);
  EXPECT_EQ(onDisk.preset, Preset::Balanced);
  EXPECT_EQ(onDisk.stream.resolution, 720);
  EXPECT_EQ(onDisk.audio.volume, 0.5f);
  ASSERT_EQ(onDisk.games.count("game a"), 1u);
  EXPECT_EQ(onDisk.games.at("game a").post.sharpness, 0.5f);
  EXPECT_EQ(app_.settings.post.sharpness, 0.5f) << "saving does not change the live settings";
}

TEST_F(GameProfilesTest, SavingAProfileKeepsTheValuesFromBeforeTheTuning) {
  Connect();
  detector_.Report("Game C", "CUSA00001");
  app_.ApplyGameProfile();
  ASSERT_EQ(app_.currentGame.key, "game c");
  // No profile is stored for game c, so there is nothing for the live values to differ from.
  EXPECT_FALSE(app_.GameProfileChanged()) << "no profile yet";

  // Tuned for this game, then saved as its profile.
  app_.settings.post.sharpness = 0.9f;
  app_.settings.preset = Preset::Custom;
  // Stores the live values under the current key, taking the name and title id from the detected
  // game. It makes the profile active and saves, yet the file's top level still holds the general
  // 0.25.
  app_.SaveGameProfile();
  const GameProfile& saved = app_.settings.games.at("game c");
  EXPECT_EQ(saved.name, "Game C");
  EXPECT_EQ(saved.titleId, "CUSA00001");
  EXPECT_EQ(saved.post.sharpness, 0.9f);
  EXPECT_EQ(app_.activeProfileKey, "game c");
  EXPECT_EQ(app_.toastTitle, "Game C");
  EXPECT_EQ(app_.toastBody, "Settings saved for this game");
  EXPECT_EQ(LoadSettingsFile(app_.settingsPath).post.sharpness, 0.25f);
  EXPECT_EQ(LoadSettingsFile(app_.settingsPath).games.at("game c").post.sharpness, 0.9f);

  // Compares the live values with the active profile: false right after saving, true once
  // sharpness moves to 0.8.
  EXPECT_FALSE(app_.GameProfileChanged());
  app_.settings.post.sharpness = 0.8f;
  EXPECT_TRUE(app_.GameProfileChanged());

  // Nothing is reapplied on the next frame; the session's end brings the general values back.
  app_.toastBody.clear();
  app_.ApplyGameProfile();
  EXPECT_EQ(app_.toastBody, "");
  Disconnect();
  EXPECT_EQ(app_.settings.post.sharpness, 0.25f);
  EXPECT_EQ(app_.settings.preset, Preset::Balanced);

  // Without a current game there is nothing to save under.
  const auto games = app_.settings.games;
  app_.SaveGameProfile();
  EXPECT_EQ(app_.settings.games, games);
}

TEST_F(GameProfilesTest, RecentGamesNewestFirstWithoutRepeats) {
  app_.sessionConsoleMac = "a1b2c3d4e5f6";
  const auto before = std::chrono::system_clock::now();
  app_.AddRecentGame("The Game", "CUSA1", false, "http://img/1.png");
  app_.AddRecentGame("Other", "CUSA2", false, "");
  // The same key as "The Game", so that entry moves to the front with the new name and empty title
  // id. Its picture is kept because the new URL is empty.
  app_.AddRecentGame(" the  GAME", "", true, "");
  const auto after = std::chrono::system_clock::now();

  auto& recent = app_.settings.recentGames;
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].name, " the  GAME");
  EXPECT_EQ(recent[0].titleId, "");
  EXPECT_EQ(recent[0].imageUrl, "http://img/1.png") << "the older entry's picture is kept";
  EXPECT_EQ(recent[0].consoleMac, "a1b2c3d4e5f6");
  // lastPlayed is in whole seconds since the epoch, so it must fall between the clock readings
  // taken before and after the calls.
  EXPECT_GE(recent[0].lastPlayed,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(recent[0].lastPlayed,
            std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  EXPECT_EQ(recent[1].name, "Other");
  EXPECT_EQ(app_.currentGame, (CurrentGame{"the game", " the  GAME", "", true}));

  // An empty name clears the current game and leaves the list alone.
  app_.AddRecentGame("", "CUSA3", false, "http://img/3.png");
  EXPECT_EQ(app_.currentGame, (CurrentGame{"", "", "CUSA3", false}));
  EXPECT_EQ(recent.size(), 2u);

  // The 21st distinct game pushes the oldest out.
  for (int i = 0; i < 20; ++i) app_.AddRecentGame("Game " + std::to_string(i), "", false, "");
  ASSERT_EQ(recent.size(), kMaxRecentGames);
  EXPECT_EQ(recent.front().name, "Game 19");
  EXPECT_EQ(recent.back().name, "Game 0");
}

TEST_F(GameProfilesTest, RefreshedPresenceTokensAreKeptOnlyForTheSignedInAccount) {
  app_.profile.psn.account_id = "me";
  app_.profile.psn.access_token = "remote-play";
  PsnAccount refreshed;
  refreshed.account_id = "someone else";
  refreshed.presence_access_token = "theirs";
  detector_.Refresh(refreshed);
  // The refreshed account belongs to another id, so nothing is taken and no profile file is
  // written.
  app_.ApplyGameProfile();
  EXPECT_EQ(app_.profile.psn.presence_access_token, "");
  EXPECT_FALSE(fs::exists(app_.profilePath));

  refreshed.account_id = "me";
  refreshed.access_token = "not taken";
  refreshed.presence_access_token = "pa";
  refreshed.presence_refresh_token = "pr";
  refreshed.presence_token_expiry = 1800000000;
  detector_.Refresh(refreshed);
  app_.ApplyGameProfile();
  // Only the presence token fields come from the refresh. The access token "not taken" is ignored,
  // and the stored access token stays "remote-play".
  const PsnAccount expected{"me", "remote-play", "", 0, "pa", "pr", 1800000000};
  EXPECT_EQ(app_.profile.psn, expected);
  EXPECT_EQ(LoadProfile(app_.profilePath).psn, expected);
}

TEST(GameProfileTest, ComparesSettingsNotNames) {
  GameProfile base;
  // Two chain entries, the first with one named value, so the cases can change an on flag and a
  // value separately.
  base.effects.chain = {{"a.fx", true, {{"strength", {0.5f}}}}, {"b.fx", true, {}}};
  struct Case {
    const char* what;
    void (*change)(GameProfile&);
    bool same;
  };
  const Case cases[] = {
      {"identical", [](GameProfile&) {}, true},
      {"other name and title id",
       [](GameProfile& p) {
         p.name = "x";
         p.titleId = "y";
       },
       true},
      {"one effect switched off", [](GameProfile& p) { p.effects.chain[1].on = false; }, false},
      {"one effect value", [](GameProfile& p) { p.effects.chain[0].values["strength"][0] = 0.6f; }, false},
      {"effects flag", [](GameProfile& p) { p.effects.enabled = true; }, false},
      {"a post member", [](GameProfile& p) { p.post.hdrContentPeakNits = 999.0f; }, false},
      {"NaN equals nothing", [](GameProfile& p) { p.post.sharpness = std::nanf(""); }, false},
      {"jitter", [](GameProfile& p) { p.jitter = JitterMode::Off; }, false},
      {"resolution", [](GameProfile& p) { p.resolution = 720; }, false},
  };
  for (const Case& c : cases) {
    GameProfile other = base;
    c.change(other);
    EXPECT_EQ(SameProfileSettings(base, other), c.same) << c.what;
    // For every case that compares equal, a NaN sharpness makes even a profile unequal to itself:
    // floats are compared with ==, and NaN never equals anything.
    if (c.same) {
      GameProfile nan = other;
      nan.post.sharpness = std::nanf("");
      EXPECT_FALSE(SameProfileSettings(nan, nan)) << c.what;
    }
  }
}

TEST(GameProfileTest, MovesOnlyTheProfileMembers) {
  Settings s;
  s.preset = Preset::Smooth;
  s.post.upscaler = UpscalerMode::Lanczos;
  s.stream.jitter = JitterMode::Smooth;
  s.display.vrrPacing = VrrPacing::Smoothest;
  s.stream.resolution = 720;
  s.effects.enabled = true;
  s.effects.chain = {{"x.fx", false, {}}};
  s.audio.volume = 0.3f;
  const GameProfile p = MakeGameProfile(s);
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.titleId, "");

  Settings target;
  ApplyGameProfileToSettings(target, p);
  // The expected result is all of s except audio, which keeps target's own value: audio is the one
  // member not carried by a profile.
  Settings expected = s;
  expected.audio = target.audio;
  EXPECT_EQ(target, expected);

  struct Case {
    int profile;
    int applied;
  };
  // Only 720 and 1080 are applied as given; 900, 0 and 1440 all become 1080.
  for (const Case c : {Case{720, 720}, Case{1080, 1080}, Case{900, 1080}, Case{0, 1080}, Case{1440, 1080}}) {
    GameProfile q;
    q.resolution = c.profile;
    ApplyGameProfileToSettings(target, q);
    EXPECT_EQ(target.stream.resolution, c.applied) << c.profile;
  }
}

}  // namespace
}  // namespace orvane
