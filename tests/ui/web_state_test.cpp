// The launcher state object for fixed inputs: the whole text against a golden file, the console
// list's rules, and the throttled push.

#include "client/ui/web_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace orvane;
using json = nlohmann::json;

namespace {

RegisteredConsole Linked(std::string nickname, std::string mac, std::string host, std::uint32_t target) {
  RegisteredConsole c;
  c.nickname = std::move(nickname);
  c.mac = std::move(mac);
  c.last_host = std::move(host);
  c.target = target;
  return c;
}

DiscoveredConsole Found(std::string name, std::string id, std::string address, ove::ConsoleState state, bool ps5,
                        std::uint32_t target) {
  DiscoveredConsole d;
  d.name = std::move(name);
  d.host_id = std::move(id);
  d.address = std::move(address);
  d.state = state;
  d.is_ps5 = ps5;
  d.target = target;
  return d;
}

// One fixed App state touching every member: a linked PS5 on the LAN under an upper-case id, an
// unlinked PS4 reporting target 0, a linked console away, a recent game with a saved profile, an
// effect with a parameter, a finished session, and texts with invalid UTF-8.
struct Fixture {
  Settings settings;
  ProfileData profile;
  SessionSummary summary;
  WebStateInput input;

  Fixture() {
    profile.psn.account_id = "AAAAAAAAAAA=";
    profile.psn.refresh_token = "r";
    profile.consoles = {Linked("Living room", "a1b2c3d4e5f6", "192.168.1.20", 1000100),
                        Linked("Den", "0a0b0c0d0e0f", "192.168.1.30", 1000)};
    settings.consoles.selected = "a1b2c3d4e5f6";
    settings.consoles.hidden = {"112233445566"};
    RecentGame recent;
    recent.name = "Astro\xE2\x84\xA2 Bot";
    recent.consoleMac = "A1B2C3D4E5F6";
    recent.lastPlayed = 1700000000;
    recent.imageUrl = "https://img.example/astro.png";
    settings.recentGames = {recent};
    GameProfile saved;
    saved.name = "Astro Bot";
    saved.preset = Preset::Story;
    saved.post.frameGen = FrameGenMode::NvFruc;
    saved.post.upscaler = UpscalerMode::Fsr1;
    settings.games["astro bot"] = saved;
    EffectEntry effect;
    effect.file = "Vibrance.fx";
    effect.values["Strength"] = {0.5f, 0.25f};  // another count than the defaults
    settings.effects.chain = {effect};

    summary.valid = true;
    summary.console = "Living room";
    summary.game = "Astro Bot";
    summary.startedAt = "2026-01-02 10:00";
    summary.durationS = 8.0;
    summary.avgFps = 59.5f;
    summary.stutters = {{1.5, 40.0f}};
    summary.stutterCount = 1;
    summary.upscaler = "AMD FSR 1";
    summary.frameGen = "off";

    input.update = {{"checking", false}};
    input.noticeText = "bad \xFF byte";
    input.noticeError = true;
    input.streamActive = false;
    input.currentGame.key = "astro bot";
    input.currentGame.name = "Astro Bot";
    input.discovered = {Found("PS5-123", "A1B2C3D4E5F6", "192.168.1.21", ove::ConsoleState::Ready, true, 0),
                        Found("PS4-9", "112233445566", "192.168.1.40", ove::ConsoleState::Standby, false, 0)};
    input.settings = &settings;
    input.profile = &profile;
    input.effectFiles = {"Sharpen.fx", "Vibrance.fx"};
    WebEffectParam strength;
    strength.name = "Strength";
    strength.label = "Strength";
    strength.widget = "slider";
    strength.max = 1.0f;
    strength.step = 0.125f;
    strength.defaults = {0.5f};
    input.effectStatuses = {{true, "ready", {strength}}};
    input.effectsFolder = "/home/u/.config/Quillon/effects";
    input.caps.gpuVendorId = 0x1002;
    input.caps.decoder = "cpu";
    input.caps.refreshHz = 59.94f;
    input.caps.engine = "orvane-engine 1.0.0";
    input.controller.status.connected = true;
    input.controller.status.reportRateHz = 125.0f;
    input.controller.health = "dropped to ~125 Hz";
    input.link.signal = -1;
    input.registrationState = 3;
    input.registrationMessage = "PIN rejected";
    input.summary = &summary;
    input.upscalerName = [](int i) { return i == 4 ? std::string("AMD FSR 1") : std::string("?"); };
  }
};

TEST(WebState, MatchesTheGoldenText) {
  Fixture f;
  bool changed = false;
  std::string text = StateText(BuildWebState(f.input, changed));
  std::ifstream golden(QUILLON_TEST_DATA_DIR "/launcher_state.json");
  std::stringstream expected;
  expected << golden.rdbuf();
  std::string want = expected.str();
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(text, want);
  // The linked console answered from a new address: stored, and the caller told to save.
  EXPECT_TRUE(changed);
  EXPECT_EQ(f.profile.consoles[0].last_host, "192.168.1.21");
  // A second build with nothing new gives the same text and stores nothing.
  changed = false;
  EXPECT_EQ(StateText(BuildWebState(f.input, changed)), text);
  EXPECT_FALSE(changed);
}

TEST(WebState, ConsolesListEachConsoleOnce) {
  Fixture f;
  bool changed = false;
  json consoles = BuildConsoles(f.input.discovered, f.profile, f.settings.consoles, changed);
  ASSERT_EQ(consoles.size(), 3u);
  EXPECT_EQ(consoles[0]["name"], "Living room");  // linked: the stored nickname
  EXPECT_EQ(consoles[0]["linked"], true);
  EXPECT_EQ(consoles[0]["selected"], true);
  EXPECT_EQ(consoles[0]["target"], 1000100);  // reported 0 by a PS5
  EXPECT_EQ(consoles[1]["target"], 1000);     // reported 0 by a PS4
  EXPECT_EQ(consoles[1]["hidden"], true);
  EXPECT_EQ(consoles[1]["state"], "rest");
  EXPECT_EQ(consoles[2]["state"], "away");
  EXPECT_EQ(consoles[2]["ps5"], false);
  EXPECT_EQ(consoles[2]["onLan"], false);

  // An empty discovered address keeps the stored one; upper case in the selection never matches.
  f.input.discovered[0].address.clear();
  f.settings.consoles.selected = "A1B2C3D4E5F6";
  changed = false;
  consoles = BuildConsoles(f.input.discovered, f.profile, f.settings.consoles, changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(f.profile.consoles[0].last_host, "192.168.1.21");
  for (const auto& c : consoles) EXPECT_EQ(c["selected"], false);

  ProfileData none;
  EXPECT_EQ(BuildConsoles({}, none, {}, changed), json::array());
}

TEST(WebState, PushIsThrottledAndForcedPushesAlwaysPost) {
  Fixture f;
  double clock = 100.0;
  int saves = 0;
  std::vector<std::string> posted;
  WebStatePush push;
  push.now = [&] { return clock; };
  push.gather = [&](WebStateInput& in) { in = f.input; };
  push.saveProfile = [&] { ++saves; };
  auto post = [&](const std::string& m) {
    posted.push_back(m);
    return true;
  };

  push.Push(false, false, post);  // no browser: nothing built
  EXPECT_TRUE(posted.empty());
  push.Push(false, true, post);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].rfind(R"({"type":"state","state":{"account":)", 0), 0u);
  EXPECT_EQ(posted[0].back(), '}');
  EXPECT_TRUE(json::accept(posted[0]));
  EXPECT_EQ(saves, 1);

  clock += 0.1;
  push.Push(false, true, post);  // too soon
  clock += 0.15;
  push.Push(false, true, post);  // exactly 0.25 s: built, but the text did not change
  EXPECT_EQ(posted.size(), 1u);
  push.Push(true, true, post);  // forced: posts the unchanged text
  EXPECT_EQ(posted.size(), 2u);
  f.input.noticeText = "new";
  clock += 0.25;
  push.Push(false, true, post);
  EXPECT_EQ(posted.size(), 3u);

  // A console switching between two addresses: the profile is saved at most once a second.
  for (int i = 0; i < 8; ++i) {
    f.input.discovered[0].address = i % 2 ? "192.168.1.21" : "192.168.1.22";
    clock += 0.25;
    push.Push(false, true, post);
  }
  EXPECT_EQ(saves, 3);  // the first one, then one per second of the two seconds
}

// A page whose browser refused a state (stopped so long that its commands reached their bound) is
// sent it again once the browser takes commands, though the state has not changed since; only a
// change would reach the page otherwise, and it would show the state from before the stop.
TEST(WebState, AStateThePageRefusedIsPostedAgain) {
  Fixture f;
  double clock = 100.0;
  WebStatePush push;
  push.now = [&] { return clock; };
  push.gather = [&](WebStateInput& in) { in = f.input; };
  std::vector<std::string> taken;
  bool refusing = false;
  auto post = [&](const std::string& m) {
    if (refusing) return false;
    taken.push_back(m);
    return true;
  };

  push.Push(false, true, post);
  ASSERT_EQ(taken.size(), 1u);
  f.input.noticeText = "changed while the browser was stopped";
  refusing = true;
  clock += 0.25;
  push.Push(false, true, post);
  ASSERT_EQ(taken.size(), 1u);
  refusing = false;
  clock += 0.1;
  push.Push(false, true, post);  // too soon still
  EXPECT_EQ(taken.size(), 1u);
  clock += 0.15;
  push.Push(false, true, post);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_NE(taken[1].find("changed while the browser was stopped"), std::string::npos);
  clock += 0.25;
  push.Push(false, true, post);  // taken: unchanged text is not sent twice
  EXPECT_EQ(taken.size(), 2u);
}

// A controller that stopped reporting leaves its last rates in the reader's status: the state
// carries no rate without one, as it carries no rate health.
TEST(WebState, ControllerRatesOnlyWhileAControllerReports) {
  Fixture f;
  f.input.controller.status.connected = false;
  f.input.controller.status.reportRateHz = 120.0f;
  f.input.controller.status.newSampleRateHz = 118.0f;
  bool changed = false;
  json state = BuildWebState(f.input, changed);
  EXPECT_EQ(state["controller"]["reportHz"], 0.0);
  EXPECT_EQ(state["controller"]["sampleHz"], 0.0);
  EXPECT_EQ(state["controller"]["health"], "");
  f.input.controller.status.connected = true;
  state = BuildWebState(f.input, changed);
  EXPECT_EQ(state["controller"]["reportHz"], 120.0);
  EXPECT_EQ(state["controller"]["sampleHz"], 118.0);
}

}  // namespace
