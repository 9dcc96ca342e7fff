// The launcher page's commands against plain App records: each command's effect on the settings,
// the profile and the flags, the pushes that follow, the refusals during a stream, "set" with its
// read-back, and messages that must be refused.

#include "client/ui/web_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <filesystem>

#include "client/settings/settings_store.h"
#include "client/ui/web_state.h"
#include "tests/support/client_log_capture.h"

using namespace orvane;
using json = nlohmann::json;

namespace {

// Fixture that drives a real WebCommands through a WebCommandHost whose callbacks only count or
// record what they are asked, so each test sends page JSON and then reads the counters, the
// recorded vectors and the Settings and ProfileData fields directly.
class WebCommandsTest : public ::testing::Test {
 protected:
  // commands_ is built from MakeHost() in the initializer list, which runs after every member
  // declared above it, so the pointers and the log capture exist first. The body then sets the
  // baseline that BadMessagesAreRefusedWithALogLine compares against: one linked console,
  // selected, and a signed-in account.
  WebCommandsTest() : commands_(MakeHost()) {
    RegisteredConsole console;
    console.nickname = "Living room";
    console.mac = "a1b2c3d4e5f6";
    profile_.consoles = {console};
    profile_.psn.account_id = "AAAAAAAAAAA=";
    settings_.consoles.selected = "a1b2c3d4e5f6";
  }

  // The host holds raw pointers into this fixture and lambdas capturing this, so it is valid only
  // as long as the fixture lives and is not copied.
  WebCommandHost MakeHost() {
    WebCommandHost host;
    host.settings = &settings_;
    host.profile = &profile_;
    host.currentGame = &currentGame_;
    host.pendingGame = &pendingGame_;
    host.gameProfileChanged = &gameProfileChanged_;
    // Read at call time, so a test that sets session_ = true later turns every command into the
    // during-a-stream case.
    host.hasSession = [this] { return session_; };
    host.sessionState = [] { return ove::SessionState::Connected; };
    host.setNotice = [this](const std::string& text, bool error) { notices_.push_back({text, error}); };
    host.saveSettings = [this] { ++settingsSaves_; };
    // The comma operator counts the save and still reports success to WebCommands.
    host.saveConsoles = [this] { return ++consoleSaves_, true; };
    host.onHotkey = [this](std::uint32_t key) { hotkeys_.push_back(key); return key == 0x151; };
    host.applySettingsChange = [this](const Settings&) { ++applied_; };
    host.forgetNetworkPath = [this] { ++pathForgotten_; };
    host.startRegistration = [this](const std::string& address, std::uint32_t target, std::uint32_t pin,
                                    std::uint32_t consolePin) {
      registrations_.push_back(address + " " + std::to_string(target) + " " + std::to_string(pin) + " " +
                               std::to_string(consolePin));
    };
    host.launchConsole = [this](const std::string& mac, bool, const std::string&) { launches_.push_back(mac); };
    // Each push is counted, so a test takes the difference around one Send to see whether that
    // command refreshed the page.
    host.pushState = [this] { ++pushes_; };
    return host;
  }

  void Send(const std::string& text) { commands_.OnWebMessage(text); }

  Settings settings_;
  ProfileData profile_;
  CurrentGame currentGame_;
  std::string pendingGame_;
  bool gameProfileChanged_ = false;
  bool session_ = false;
  std::vector<std::pair<std::string, bool>> notices_;
  int settingsSaves_ = 0, consoleSaves_ = 0, applied_ = 0, pathForgotten_ = 0, pushes_ = 0;
  std::vector<std::uint32_t> hotkeys_;
  std::vector<std::string> registrations_, launches_;
  testsupport::ClientLogCapture log_;
  // Declared last on purpose: its initializer uses the host built from the members above, and
  // moving it up would hand WebCommands pointers to unconstructed fields.
  WebCommands commands_;
};

TEST_F(WebCommandsTest, PageFlagsAndKeys) {
  struct Case {
    const char* message;
    int pushes;
  } cases[] = {
      {R"({"cmd":"key","key":81})", 1}, {R"({"cmd":"capture","on":true})", 0}, {R"({"cmd":"key","key":82})", 1},
      {R"({"cmd":"ready"})", 1},        {R"({"cmd":"closeMenu"})", 0},         {R"({"cmd":"disconnect"})", 0},
      {R"({"cmd":"nothingLikeThis"})", 1}, {R"({"cmd":"openLink","id":"elsewhere"})", 1},
  };
  commands_.menuOpen = true;
  for (const auto& c : cases) {
    // Pushes are compared as a per-message difference, so a wrong count names the message that
    // caused it.
    const int before = pushes_;
    Send(c.message);
    EXPECT_EQ(pushes_ - before, c.pushes) << c.message;
  }
  EXPECT_EQ(hotkeys_, std::vector<std::uint32_t>{81});  // 82 arrived while the page captured keys
  EXPECT_FALSE(commands_.keyCapture);
  EXPECT_FALSE(commands_.menuOpen);
  EXPECT_FALSE(commands_.disconnectRequested);  // no session to end
  EXPECT_EQ(log_.Count("Launcher: unknown command (nothingLikeThis)"), 1);

  std::vector<std::string> posted;
  auto post = [&](const std::string& m) { posted.push_back(m); };
  // Arguments read as key code, Ctrl, one more modifier, Shift; false means the key stays with the
  // page and nothing is posted.
  EXPECT_FALSE(commands_.OnWebKey(16, false, false, true, post));  // Shift alone
  EXPECT_FALSE(commands_.OnWebKey(27, false, false, false, post));  // Escape stays with the page
  EXPECT_TRUE(commands_.OnWebKey('Q', true, false, false, post));   // Ctrl+Q, a hotkey
  EXPECT_EQ(hotkeys_.back(), 0x151u);
  commands_.keyCapture = true;
  // With keyCapture on, Escape is taken and sent back to the page as a "key" message instead of
  // staying with the page.
  EXPECT_TRUE(commands_.OnWebKey(27, false, false, false, post));
  // Only the captured Escape was posted; none of the three earlier calls posted anything.
  EXPECT_EQ(posted, std::vector<std::string>{R"({"type":"key","key":27})"});
}

TEST_F(WebCommandsTest, ConsoleCommands) {
  settings_.consoles.hidden = {"a1b2c3d4e5f6"};
  // The upper-case id is stored in lower case, and changing the selection asks the host to forget
  // its network path once.
  Send(R"({"cmd":"selectConsole","mac":"0A0B0C0D0E0F"})");
  EXPECT_EQ(settings_.consoles.selected, "0a0b0c0d0e0f");
  EXPECT_EQ(pathForgotten_, 1);
  Send(R"({"cmd":"hideConsole","mac":"0A0B0C0D0E0F","hidden":true})");
  // The two spellings of one id add a single hidden entry, which shows that ids are lower-cased
  // before the duplicate check.
  Send(R"({"cmd":"hideConsole","mac":"0a0b0c0d0e0f","hidden":true})");
  EXPECT_EQ(settings_.consoles.hidden, (std::vector<std::string>{"a1b2c3d4e5f6", "0a0b0c0d0e0f"}));
  // Hiding the selected console also clears the selection.
  EXPECT_EQ(settings_.consoles.selected, "");

  // "forget" with the id in the letter case a LAN answer carries still removes the console.
  settings_.consoles.selected = "a1b2c3d4e5f6";
  Send(R"({"cmd":"forget","mac":"A1B2C3D4E5F6"})");
  EXPECT_TRUE(profile_.consoles.empty());
  EXPECT_EQ(settings_.consoles.selected, "");
  // Only "forget" saves the console list; selecting and hiding change Settings only.
  EXPECT_EQ(consoleSaves_, 1);
  // 4 = one push each for selectConsole, the two hideConsole messages and forget.
  EXPECT_EQ(pushes_, 4);
}

TEST_F(WebCommandsTest, LinkInputIsValidatedFirst) {
  const char* kBad = "Enter the 8-digit code from the console (and an optional 4-digit login PIN).";
  // Three invalid forms: a 7-digit code, a login PIN with a letter, and an empty address. Each
  // must produce exactly one error notice and no registration.
  for (const char* message : {R"({"cmd":"link","pin":"1234567","address":"10.0.0.2"})",
                              R"({"cmd":"link","pin":"12345678","consolePin":"12a4","address":"10.0.0.2"})",
                              R"({"cmd":"link","pin":"12345678","address":""})"}) {
    notices_.clear();
    Send(message);
    ASSERT_EQ(notices_.size(), 1u) << message;
    EXPECT_EQ(notices_[0], std::make_pair(std::string(kBad), true));
  }
  // Validation refuses before startRegistration is reached.
  EXPECT_TRUE(registrations_.empty());
  commands_.linkFinished = true;
  Send(R"({"cmd":"link","pin":"01234567","consolePin":"0042","address":"255.255.255.255"})");
  EXPECT_EQ(registrations_, std::vector<std::string>{"255.255.255.255 1000100 1234567 42"});
  // Starting a new link clears the finished flag from the previous one.
  EXPECT_FALSE(commands_.linkFinished);
  const int pushes = pushes_;
  // A string target where another type is expected makes the whole message ignored: no
  // registration, no push, one log line.
  Send(R"({"cmd":"link","pin":"01234567","address":"10.0.0.2","target":"ps5"})");
  EXPECT_EQ(registrations_.size(), 1u);
  EXPECT_EQ(pushes_, pushes);
  // The count is 1 across the test, so the three validation refusals above were shown as notices
  // and did not log as ignored messages.
  EXPECT_EQ(log_.Count("Launcher: message ignored ("), 1);
}

TEST_F(WebCommandsTest, SetWritesThroughTheSettingsReader) {
  Send(R"({"cmd":"set","path":"/stream/bitrateKbps","value":20000})");
  EXPECT_EQ(settings_.stream.bitrateKbps, 20000);
  EXPECT_EQ(settings_.preset, Preset::Balanced);
  Send(R"({"cmd":"set","path":"/stream/resolution","value":720})");
  EXPECT_EQ(settings_.stream.resolution, 720);
  EXPECT_EQ(settings_.preset, Preset::Custom);
  // Each accepted "set" saves, applies and pushes exactly once: two sets give 2, 2 and 2.
  EXPECT_EQ(settingsSaves_, 2);
  EXPECT_EQ(applied_, 2);
  EXPECT_EQ(pushes_, 2);

  // Snapshot compared after every refusal, so none of them may touch any field.
  const Settings stored = settings_;
  struct Case {
    const char* message;
    const char* log;
    int pushes;
  } refused[] = {
      {R"({"cmd":"set","path":"stream/resolution","value":1})", "Launcher: bad setting path (", 0},
      {R"({"cmd":"set","path":"/stream/bitrateKbps/x","value":1})", "Launcher: bad setting path (", 0},
      {R"({"cmd":"set","path":"/stream/resolution"})", "Launcher: bad setting path (", 0},
      // Far past the end of an array: it would be filled with null entries up to the index.
      {R"({"cmd":"set","path":"/recentGames/20000","value":{"name":"x"}})", "Launcher: bad setting path (", 0},
      {R"({"cmd":"set","path":"/nothing/here","value":1})", "Launcher: bad setting path (", 0},
      {R"({"cmd":"set","path":"/stream/resolution","value":"high"})", "Settings change rejected: ", 1},
  };
  for (const auto& c : refused) {
    const int pushes = pushes_, logged = log_.Count(c.log);
    Send(c.message);
    EXPECT_EQ(settings_, stored) << c.message;
    EXPECT_EQ(pushes_ - pushes, c.pushes) << c.message;
    EXPECT_EQ(log_.Count(c.log), logged + 1) << c.message;
  }
  // Still 2: no refused case reached saveSettings.
  EXPECT_EQ(settingsSaves_, 2);

  // The preset command leaves the 720 resolution chosen earlier in place.
  Send(R"({"cmd":"preset","value":"turbo"})");
  EXPECT_EQ(settings_.preset, Preset::Turbo);
  EXPECT_EQ(settings_.stream.resolution, 720);
  // An empty path replaces everything: what the value leaves out takes its default.
  Send(R"({"cmd":"set","path":"","value":{"stream":{"bitrateKbps":5000}}})");
  EXPECT_EQ(settings_.stream.bitrateKbps, 5000);
  EXPECT_EQ(settings_.stream.resolution, Settings().stream.resolution);

  // The end of an array and a new game's profile are places that may be set.
  Send(R"({"cmd":"set","path":"/recentGames/0","value":{"name":"Astro Bot"}})");
  Send(R"({"cmd":"set","path":"/recentGames/-","value":{"name":"Gran Turismo"}})");
  ASSERT_EQ(settings_.recentGames.size(), 2u);
  EXPECT_EQ(settings_.recentGames[1].name, "Gran Turismo");
  // A key containing a space, absent before, creates a new game profile.
  Send(R"({"cmd":"set","path":"/games/astro bot","value":{"name":"Astro Bot"}})");
  EXPECT_EQ(settings_.games.count("astro bot"), 1u);
}

// A key that another action already answers to is refused with the reason, whichever way the
// change comes (a recorded key, a slot turned on, the whole section at once); the settings stay,
// and the push shows the stored keys again.
TEST_F(WebCommandsTest, AKeyAnotherActionHasIsRefusedAndSaid) {
  const char* kF1Taken =
      "F1 is already the key of Menu, so it was not given to Turbo. Choose another key, or clear it from Menu first.";
  // Smooth holds S but is off, which is what lets the fourth case give S to Turbo.
  settings_.hotkeys.smooth = {'S', false};
  struct Case {
    const char* message;
    const char* notice;  // "" when the change is taken
  } cases[] = {
      {R"({"cmd":"set","path":"/hotkeys/turbo","value":{"key":112,"on":true}})", kF1Taken},
      {R"({"cmd":"set","path":"/hotkeys/menu","value":{"key":337,"on":true}})",
       "Ctrl+Q is already the key of Disconnect, so it was not given to Menu. Choose another key, or clear it from "
       "Disconnect first."},
      {R"({"cmd":"set","path":"/hotkeys","value":{"turbo":{"key":122,"on":true}}})",
       "F11 is already the key of Full screen, so it was not given to Turbo. Choose another key, or clear it from "
       "Full screen first."},
      // A slot that is off answers to nothing, so Smooth's S is free for Turbo; turning Smooth on
      // then is the clash (below).
      {R"({"cmd":"set","path":"/hotkeys/turbo","value":{"key":83,"on":true}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Settings stored = settings_;
    const int pushes = pushes_, saves = settingsSaves_;
    notices_.clear();
    Send(c.message);
    // Every case pushes once, taken or refused, so the page redraws the keys that are actually
    // stored.
    EXPECT_EQ(pushes_, pushes + 1);
    // An empty notice marks a change that must be taken and saved.
    if (*c.notice == '\0') {
      EXPECT_TRUE(notices_.empty());
      EXPECT_EQ(settingsSaves_, saves + 1);
      continue;
    }
    EXPECT_EQ(notices_, (std::vector<std::pair<std::string, bool>>{{c.notice, true}}));
    EXPECT_EQ(settings_, stored);
    EXPECT_EQ(settingsSaves_, saves);
    // The log line carries the same sentence as the notice after a fixed prefix.
    EXPECT_EQ(log_.Count(std::string("Launcher: hotkey not changed: ") + c.notice), 1);
  }
  notices_.clear();
  // Turbo now holds S from the fourth case, so turning Smooth's slot on is the clash and the slot
  // stays off.
  Send(R"({"cmd":"set","path":"/hotkeys/smooth/on","value":true})");
  EXPECT_EQ(notices_, (std::vector<std::pair<std::string, bool>>{
                          {"S is already the key of Turbo, so it was not given to Smooth. Choose another key, or "
                           "clear it from Turbo first.",
                           true}}));
  EXPECT_FALSE(settings_.hotkeys.smooth.on);
  // Clearing the menu's key leaves it on F1, so F1 stays taken.
  Send(R"({"cmd":"set","path":"/hotkeys/menu","value":{"key":0,"on":false}})");
  notices_.clear();
  // F1 is still Menu's even with Menu's slot off, so Story keeps key 0.
  Send(R"({"cmd":"set","path":"/hotkeys/story","value":{"key":112,"on":true}})");
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(settings_.hotkeys.story.key, 0);
}

TEST_F(WebCommandsTest, PageTextInLogLinesCannotForgeALineOrDriveTheTerminal) {
  struct Case {
    const char* message;
    const char* logged;
  } cases[] = {
      {R"({"cmd":"x\n[2026-12-14 02:00:00.000] [info] forged\u001b[2J"})",
       R"(Launcher: unknown command (x\n[2026-12-14 02:00:00.000] [info] forged\x1b[2J))"},
      // The pointer's own error quotes the path.
      {R"({"cmd":"set","path":"x\r\n[2026-12-14 02:00:00.000] [info] forged\u001b[2J","value":1})",
       R"(was: 'x\r\n[2026-12-14 02:00:00.000] [info] forged\x1b[2J'))"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Send(c.message);
    EXPECT_EQ(log_.Count(c.logged), 1) << log_.All();
    // No raw CR or ESC anywhere in the captured log.
    EXPECT_EQ(log_.All().find_first_of("\r\x1b"), std::string::npos) << log_.All();
    // No raw newline either, so each refusal stayed on a single log line.
    EXPECT_EQ(log_.Count("\n"), 0) << log_.All();
  }
}

TEST_F(WebCommandsTest, EffectAndGameCommands) {
  Send(R"({"cmd":"effectAdd","file":"A.fx"})");
  Send(R"({"cmd":"effectAdd","file":"B.fx"})");
  // A second add of A.fx is ignored, which keeps the chain at two entries.
  Send(R"({"cmd":"effectAdd","file":"A.fx"})");
  ASSERT_EQ(settings_.effects.chain.size(), 2u);
  // Booleans become 1 or 0 and a non-numeric string becomes 0, giving {1, 0.5, 0}.
  Send(R"({"cmd":"effectSet","file":"A.fx","name":"k","value":[true,0.5,"x"]})");
  EXPECT_EQ(settings_.effects.chain[0].values["k"], (std::vector<float>{1.0f, 0.5f, 0.0f}));
  Send(R"({"cmd":"effectMove","file":"A.fx","dir":0})");
  Send(R"({"cmd":"effectMove","file":"A.fx","dir":1})");
  // After the two moves of A.fx, starting from [A, B], B.fx is first.
  EXPECT_EQ(settings_.effects.chain[0].file, "B.fx");
  const int pushes = pushes_, saves = settingsSaves_;
  // Switching off an effect that is not in the chain neither pushes nor saves.
  Send(R"({"cmd":"effectOn","file":"missing.fx","on":false})");
  EXPECT_EQ(pushes_, pushes);
  EXPECT_EQ(settingsSaves_, saves);
  // effectLook replaces the whole chain and drops the entry with an empty file. Here true reads as
  // 0, unlike effectSet above, and the look turns effects on.
  Send(R"({"cmd":"effectLook","chain":[{"file":"C.fx","values":{"k":[true,0.5]}},{"file":""}]})");
  ASSERT_EQ(settings_.effects.chain.size(), 1u);
  EXPECT_EQ(settings_.effects.chain[0].values["k"], (std::vector<float>{0.0f, 0.5f}));
  EXPECT_TRUE(settings_.effects.enabled);

  currentGame_.key = "astro bot";
  // "custom" for a game with no profile stores nothing.
  Send(R"({"cmd":"gameMode","name":"Astro Bot","value":"custom"})");
  EXPECT_TRUE(settings_.games.empty());
  // The doubled space still maps to the key "astro bot". Since that key is the current game, the
  // changed flag is raised.
  Send(R"({"cmd":"gameMode","name":"Astro  Bot","value":"story"})");
  ASSERT_EQ(settings_.games.count("astro bot"), 1u);
  EXPECT_EQ(settings_.games["astro bot"].preset, Preset::Story);
  EXPECT_TRUE(gameProfileChanged_);
  // "auto" removes the game's profile again.
  Send(R"({"cmd":"gameMode","name":"Astro Bot","value":"auto"})");
  EXPECT_TRUE(settings_.games.empty());
}

// A number typed on the page beyond float's range is held as the largest float, and the settings
// file it is saved in reads back whole at the next start.
TEST_F(WebCommandsTest, AHugeTypedNumberSurvivesSaveAndLoad) {
  // A non-default preset and a recent game make the saved file hold more than defaults, so the
  // round trip covers them.
  settings_.preset = Preset::Story;
  settings_.recentGames.push_back(RecentGame{"Game", "CUSA00001", "aa:bb:cc:dd:ee:ff", 1700000000, ""});
  Send(R"({"cmd":"effectAdd","file":"A.fx"})");
  // 1e39 and -1e39 are beyond float, so they are held as FLT_MAX and -FLT_MAX.
  Send(R"({"cmd":"effectSet","file":"A.fx","name":"k","value":[1e39,-1e39,0.5]})");
  EXPECT_EQ(settings_.effects.chain.at(0).values["k"], (std::vector<float>{FLT_MAX, -FLT_MAX, 0.5f}));

  // The folder name carries the process id, so that runs in parallel do not share a file.
  const auto folder = std::filesystem::temp_directory_path() / ("quillon-web-" + std::to_string(::getpid()));
  const auto file = folder / "settings.json";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(SaveSettingsFile(settings_, file));
  const Settings read = LoadSettingsFile(file);
  // The folder is removed before the comparison, so a failing check still leaves no file behind.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(read, settings_);

  // effectLook clamps in the same way.
  Send(R"({"cmd":"effectLook","chain":[{"file":"C.fx","values":{"k":[-1e39]}}]})");
  EXPECT_EQ(settings_.effects.chain.at(0).values["k"], (std::vector<float>{-FLT_MAX}));
}

// An effect parameter takes at most 16 numbers and the chain at most 1024 effects: what the
// effect chain can use. More is refused with an error on the page and neither kept nor saved, so
// that no command can make a settings file larger than the next start reads.
TEST_F(WebCommandsTest, EffectValuesAndChainsBeyondWhatEffectsUseAreRefused) {
  const std::string sixteen = json(std::vector<float>(16, 0.5f)).dump();
  const std::string seventeen = json(std::vector<float>(17, 0.5f)).dump();
  // 200000 numbers, far past 16, take the same refusal as 17.
  const std::string million = json(std::vector<int>(200000, 1)).dump();
  json longChain = json::array();
  // 1025 entries, one more than the chain allows.
  for (int i = 0; i < 1025; ++i) longChain.push_back({{"file", "E" + std::to_string(i) + ".fx"}});
  json wideValues = {{{"file", "C.fx"}, {"values", {{"k", json::parse(seventeen)}}}}};
  const std::string tooMany = "An effect setting holds at most 16 numbers, so that one was not kept.";
  const std::string tooLong = "The effect chain holds at most 1024 effects, so the change was not kept.";
  struct Case {
    std::string message;
    std::string refusal;  // empty: taken
  };
  const Case cases[] = {
      {R"({"cmd":"effectSet","file":"A.fx","name":"k","value":)" + sixteen + "}", ""},
      {R"({"cmd":"effectSet","file":"A.fx","name":"k","value":)" + seventeen + "}", tooMany},
      {R"({"cmd":"effectSet","file":"A.fx","name":"big","value":)" + million + "}", tooMany},
      {json({{"cmd", "effectLook"}, {"chain", wideValues}}).dump(), tooMany},
      {json({{"cmd", "effectLook"}, {"chain", longChain}}).dump(), tooLong},
      {json({{"cmd", "set"}, {"path", "/effects/chain"}, {"value", longChain}}).dump(), tooLong},
      {json({{"cmd", "set"}, {"path", "/effects/chain/0/values/k"}, {"value", json::parse(seventeen)}}).dump(),
       tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    // Each case starts from a single A.fx entry, giving effectSet a target and giving the snapshot
    // one known shape.
    settings_.effects.chain = {EffectEntry{"A.fx", true, {}}};
    const Settings before = settings_;
    notices_.clear();
    const int pushes = pushes_, saves = settingsSaves_;
    Send(c.message);
    EXPECT_EQ(pushes_, pushes + 1) << "the page shows the stored values again";
    if (c.refusal.empty()) {
      EXPECT_EQ(settingsSaves_, saves + 1);
      EXPECT_TRUE(notices_.empty());
      continue;
    }
    EXPECT_EQ(settings_, before);
    EXPECT_EQ(settingsSaves_, saves);
    EXPECT_EQ(notices_, (std::vector<std::pair<std::string, bool>>{{c.refusal, true}}));
  }

  // A full chain takes no further effect; one already there is still found.
  settings_.effects.chain.clear();
  // The chain is filled exactly to 1024.
  for (int i = 0; i < 1024; ++i)
    settings_.effects.chain.push_back(EffectEntry{"E" + std::to_string(i) + ".fx", true, {}});
  notices_.clear();
  // Adding an effect already in a full chain finds it and raises no notice.
  Send(R"({"cmd":"effectAdd","file":"E5.fx"})");
  EXPECT_TRUE(notices_.empty());
  Send(R"({"cmd":"effectAdd","file":"new.fx"})");
  EXPECT_EQ(settings_.effects.chain.size(), 1024u);
  EXPECT_EQ(notices_, (std::vector<std::pair<std::string, bool>>{{tooLong, true}}));
  // Settings that were over the limits before them still take other changes.
  settings_.effects.chain.push_back(EffectEntry{"old.fx", true, {{"k", std::vector<float>(20, 1.0f)}}});
  notices_.clear();
  Send(R"({"cmd":"set","path":"/audio/volume","value":0.25})");
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(settings_.audio.volume, 0.25f);
}

TEST_F(WebCommandsTest, AStreamRefusesWhatWouldDisturbIt) {
  session_ = true;
  // Each of these commands, sent with a mac, must give the same error notice and one push, and do
  // nothing else.
  for (const char* cmd : {"launch", "signIn", "signOut", "link", "forget", "overclock"}) {
    notices_.clear();
    const int pushes = pushes_;
    Send(std::string(R"({"cmd":")") + cmd + R"(","mac":"a1b2c3d4e5f6"})");
    EXPECT_EQ(notices_, (std::vector<std::pair<std::string, bool>>{{"Disconnect first to change that.", true}}))
        << cmd;
    EXPECT_EQ(pushes_, pushes + 1) << cmd;
  }
  EXPECT_TRUE(launches_.empty());
  EXPECT_EQ(profile_.consoles.size(), 1u);
  EXPECT_FALSE(profile_.psn.account_id.empty());
  // Selecting a console is still allowed during a stream.
  Send(R"({"cmd":"selectConsole","mac":"0a0b0c0d0e0f"})");
  EXPECT_EQ(settings_.consoles.selected, "0a0b0c0d0e0f");
  // With a session present, disconnect now sets the flag that stayed false in PageFlagsAndKeys.
  Send(R"({"cmd":"disconnect"})");
  EXPECT_TRUE(commands_.disconnectRequested);
}

TEST_F(WebCommandsTest, BadMessagesAreRefusedWithALogLine) {
  // 10u << 20 is 10485760 bytes of value, past the size bound.
  std::string huge = R"({"cmd":"set","path":"/ui/theme","value":")" + std::string(10u << 20, 'x') + "\"}";
  // 100000 nested arrays, far past the depth of 64.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string message;
    const char* log;
  } cases[] = {
      {"{not json", "Launcher: message ignored (not JSON)"},
      {huge, "Launcher: message ignored (too large: "},
      {deep, "Launcher: message ignored (nested deeper than 64)"},
      {R"("bare")", "Launcher: message ignored ("},
      {R"({"cmd":42})", "Launcher: message ignored ("},
      {R"({"cmd":"effectMove","file":"A.fx","dir":"up"})", "Launcher: message ignored ("},
  };
  for (const auto& c : cases) {
    const int logged = log_.Count(c.log);
    Send(c.message);
    EXPECT_EQ(log_.Count(c.log), logged + 1) << c.message.substr(0, 40);
  }
  // No refused message pushed or saved.
  EXPECT_EQ(pushes_, 0);
  EXPECT_EQ(settingsSaves_, 0);
  // The settings equal defaults except for the fixture's selection, so nothing was partly applied.
  EXPECT_EQ(settings_, Settings{[] {
              Settings s;
              s.consoles.selected = "a1b2c3d4e5f6";
              return s;
            }()});
}

// FramePush must contain an exception thrown while gathering the state: the frame goes on, nothing
// is posted, and the message text is logged.
TEST(WebStateFramePush, AnErrorWhileBuildingIsLoggedAndTheFrameGoesOn) {
  testsupport::ClientLogCapture log;
  WebStatePush push;
  push.now = [] { return 10.0; };
  push.gather = [](WebStateInput&) { throw std::runtime_error("state broke"); };
  int posted = 0;
  // The post callback counts calls, so posted == 0 shows that the throw stopped the post.
  EXPECT_NO_THROW(push.FramePush(true, [&](const std::string&) { return ++posted > 0; }));
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(log.Count("Launcher: state not pushed (state broke)"), 1);
}

}  // namespace
