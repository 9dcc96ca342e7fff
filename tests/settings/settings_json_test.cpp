/*
 * Checks how client settings convert to and from JSON: the defaults of each record, the exact text
 * written for the defaults, round trips, the enum words that get written, and a table of read
 * rules with their coercions and errors. Writing goes through SettingsToJson, and reading goes
 * through from_json or get<Settings>. DumpAsFile turns a written document into file text with CRLF
 * line ends, so it can be compared byte for byte with the golden file. Each read case states only
 * how it differs from a default Settings, and RulesTable applies that change to fresh defaults to
 * build the expected value.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>

#include "client/settings/settings_json.h"
#include "settings_test_util.h"

namespace orvane {
namespace {

using json = nlohmann::json;

// Dumps with a two-space indent, then puts '\r' before each '\n', so "{\n  " becomes "{\r\n  ".
// The dump escapes control characters inside strings, so every raw '\n' it emits is a line break.
std::string DumpAsFile(const Settings& s) {
  std::string out;
  for (char c : SettingsToJson(s).dump(2)) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Default construction alone must give these values; the golden-file test below relies on the same
// defaults.
TEST(SettingsDefaults, RecordsHoldTheirDefaults) {
  const Settings s;
  EXPECT_EQ(s.preset, Preset::Balanced);
  EXPECT_EQ(s.decoder, DecoderChoice::Auto);
  EXPECT_EQ(s.stream.codec, Codec::Hevc);
  EXPECT_EQ(s.stream.bitrateKbps, 30000);
  EXPECT_EQ(s.stream.internetBitrateKbps, 15000);
  EXPECT_EQ(s.stream.resolution, 1080);
  EXPECT_EQ(s.post.upscaler, UpscalerMode::RtxVsr);
  EXPECT_EQ(s.post.hdr, HdrMode::Passthrough);
  EXPECT_EQ(s.post.hdrContentPeakNits, 1000.0f);
  EXPECT_EQ(s.display.windowMode, WindowMode::Borderless);
  EXPECT_TRUE(s.display.allowTearing);
  EXPECT_TRUE(s.input.directHid);
  EXPECT_FALSE(s.input.overclockEnabled);
  EXPECT_EQ(s.input.overclockManualHz, 500);
  EXPECT_EQ(s.perf.mode, PerfOverlayMode::Off);
  EXPECT_EQ(s.audio.volume, 1.0f);
  EXPECT_EQ(s.ui.theme, "dark");
  EXPECT_EQ(s.ui.streamMenu, "full");
  // Index i of active pairs with index i of keys, and both arrays hold six entries for the loop
  // below.
  const Hotkey active[] = {s.hotkeys.menu, s.hotkeys.stats, s.hotkeys.compare,
                           s.hotkeys.mute, s.hotkeys.fullscreen, s.hotkeys.disconnect};
  const int keys[] = {112, 114, 116, 119, 122, 337};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(active[i], (Hotkey{keys[i], true}));
  // The six mode hotkeys start with key 0 and switched off.
  for (const Hotkey& idle : {s.hotkeys.nextMode, s.hotkeys.turbo, s.hotkeys.competitive, s.hotkeys.balanced,
                             s.hotkeys.story, s.hotkeys.smooth}) {
    EXPECT_EQ(idle, (Hotkey{0, false}));
  }
  EXPECT_TRUE(s.consoles.selected.empty() && s.consoles.hidden.empty());
  EXPECT_FALSE(s.effects.enabled);
  EXPECT_TRUE(s.effects.chain.empty());
  EXPECT_TRUE(s.gameProfiles);
  EXPECT_TRUE(s.checkUpdates);
  EXPECT_TRUE(s.games.empty() && s.recentGames.empty());

  // A game profile's preset defaults to Custom, unlike the Balanced of a whole Settings, and an
  // effect entry starts switched on.
  EXPECT_EQ(GameProfile{}.preset, Preset::Custom);
  EXPECT_TRUE(EffectEntry{}.on);
}

// Copying must copy the maps and vectors deeply. Changing the copy, or inserting a new key into
// it, must leave the source at one game with its old name and time.
TEST(SettingsDefaults, CopiesOwnTheirMapsAndLists) {
  Settings source;
  // operator[] inserts a default GameProfile under the key, then sets its name.
  source.games["a game"].name = "A Game";
  source.recentGames.push_back(RecentGame{"A Game", "CUSA1", "aa:bb", 5, ""});
  Settings copy = source;
  copy.games["a game"].name = "Changed";
  copy.recentGames[0].lastPlayed = 9;
  copy.games["other"] = GameProfile{};
  EXPECT_EQ(source.games.size(), 1u);
  EXPECT_EQ(source.games["a game"].name, "A Game");
  EXPECT_EQ(source.recentGames[0].lastPlayed, 5);
}

// The exact bytes that the defaults produce: key order, indent, line ends and float texts.
TEST(SettingsJsonWrite, DefaultsMatchTheGoldenFile) {
  // The golden file holds the defaults as the store writes them, CRLF line ends included.
  const std::string golden = test::ReadBytes(std::filesystem::path(QUILLON_TEST_DATA_DIR) / "default_settings.json");
  // An empty golden text stops the test here instead of being compared.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(DumpAsFile(Settings{}), golden);
}

// The values are chosen to stress conversion: a negative bitrate, 1/3, FLT_MIN and FLT_MAX,
// duplicate hidden consoles, relative and absolute effect paths, a non-ASCII profile name and a
// time above the 32-bit range.
TEST(SettingsJsonWrite, EveryValueSurvivesARoundTrip) {
  Settings s;
  s.preset = Preset::Smooth;
  s.decoder = DecoderChoice::WindowsSafe;
  s.stream.bitrateKbps = -1;
  s.post.cleanupStrength = 0.1f;
  s.post.sharpness = 1.0f / 3.0f;
  s.perf.scale = FLT_MIN;
  s.audio.volume = FLT_MAX;
  s.ui.accent = "#ff00aa";
  // A key code above 255 must come back unchanged.
  s.hotkeys.turbo = Hotkey{0x100 | 'T', true};
  s.consoles.hidden = {"aa:bb", "aa:bb"};
  s.effects.chain.push_back(EffectEntry{"../outside.fx", false, {{"strength", {0.5f, 2.0f}}}});
  s.effects.chain.push_back(EffectEntry{"/abs/path.fx", true, {}});
  GameProfile profile;
  profile.name = "Über Game";
  profile.post.upscaler = UpscalerMode::Nis;
  profile.effects.enabled = true;
  s.games["über game"] = profile;
  s.recentGames.push_back(RecentGame{"Über Game", "PPSA1", "aa:bb", 1700000000123, "https://x/y.png"});

  // The round trip stays in memory as json values, with no text in between;
  // FloatsReadBackIdentical covers the path through text.
  const Settings back = SettingsToJson(s).get<Settings>();
  EXPECT_EQ(back, s);
  // Effect file names are kept as read, escapes of their folder included.
  EXPECT_EQ(back.effects.chain[0].file, "../outside.fx");
  EXPECT_EQ(back.effects.chain[1].file, "/abs/path.fx");
}

// Aliases read to an enum value (see "max_quality" in the read table) but write its first word.
// Values outside the table also write the first word: Preset 7 gives "custom", DecoderChoice 9
// gives "auto" and OverlayCorner -1 gives "top_left".
TEST(SettingsJsonWrite, AliasesAndOutOfTableValuesWriteTheFirstWord) {
  struct Case {
    json written;
    const char* word;
  };
  Settings s;
  s.preset = static_cast<Preset>(7);
  s.decoder = static_cast<DecoderChoice>(9);
  const Case cases[] = {
      {json(Preset::Story), "story"},
      {json(Preset::Smooth), "smooth"},
      {json(DecoderChoice::Windows), "windows"},
      {json(s.preset), "custom"},
      {json(s.decoder), "auto"},
      {json(static_cast<OverlayCorner>(-1)), "top_left"},
  };
  // json(word) builds a string value, so each case compares as a JSON string.
  for (const Case& c : cases) EXPECT_EQ(c.written, json(c.word));
}

TEST(SettingsJsonWrite, NonAsciiIsWrittenAsItselfAndUnknownKeysVanish) {
  const json in = json::parse(R"({"ui": {"theme": "grün", "extra": 1}, "future": {"x": true}})");
  const json out = SettingsToJson(in.get<Settings>());
  EXPECT_FALSE(out.contains("future"));
  EXPECT_FALSE(out["ui"].contains("extra"));
  EXPECT_NE(out.dump(2).find("\"grün\""), std::string::npos);
}

// One case per read rule: the input file, then either the change it makes to the defaults or the
// error text the read must fail with.
struct ReadCase {
  const char* name;
  const char* input;
  std::function<void(Settings&)> expect;  // applied to the defaults; unused when error is set
  // A non-null error selects the throwing path, and expect is then null.
  const char* error = nullptr;
};

// Each read starts from the defaults, so "{}" and a null root change nothing. A root or section
// that is neither an object nor null throws type_error 306.
const ReadCase kReadCases[] = {
    {"empty object", "{}", [](Settings&) {}},
    {"null root", "null", [](Settings&) {}},
    {"array root", "[]", nullptr, "[json.exception.type_error.306] cannot use value() with array"},
    {"number root", "3", nullptr, "cannot use value() with number"},
    {"null section", R"({"stream": null, "post": null})", [](Settings&) {}},
    {"number section", R"({"stream": 5})", nullptr, "[json.exception.type_error.306] cannot use value() with number"},
    {"string section", R"({"ui": "dark"})", nullptr, "cannot use value() with string"},
    {"absent keys keep defaults", R"({"stream": {"bitrateKbps": 20000}})",
     [](Settings& s) { s.stream.bitrateKbps = 20000; }},
    {"unknown keys ignored", R"({"nope": [1], "stream": {"nope": "x"}})", [](Settings&) {}},
    {"integer from fraction", R"({"stream": {"bitrateKbps": 20000.9}})",
     [](Settings& s) { s.stream.bitrateKbps = 20000; }},
    {"integer from negative fraction", R"({"stream": {"bitrateKbps": -3.7}})",
     [](Settings& s) { s.stream.bitrateKbps = -3; }},
    {"integer from exponent", R"({"stream": {"resolution": 7.2e2}})", [](Settings& s) { s.stream.resolution = 720; }},
    {"integer from boolean", R"({"stream": {"bitrateKbps": true}})", [](Settings& s) { s.stream.bitrateKbps = 1; }},
    {"integer low 32 bits", R"({"stream": {"bitrateKbps": 4294967297}})",
     [](Settings& s) { s.stream.bitrateKbps = 1; }},
    {"integer fraction beyond range saturates", R"({"stream": {"bitrateKbps": 1e12}})",
     [](Settings& s) { s.stream.bitrateKbps = INT32_MAX; }},
    {"no range checks", R"({"stream": {"bitrateKbps": -1}, "audio": {"volume": 5}})",
     [](Settings& s) {
       // No range checks apply, so a negative bitrate and a volume of 5 are kept as read.
       s.stream.bitrateKbps = -1;
       s.audio.volume = 5.0f;
     }},
    {"integer from string", R"({"stream": {"bitrateKbps": "20000"}})", nullptr,
     "[json.exception.type_error.302] type must be number, but is string"},
    {"integer from null", R"({"stream": {"bitrateKbps": null}})", nullptr, "type must be number, but is null"},
    {"float from integer and boolean", R"({"audio": {"volume": 0}, "perf": {"scale": true}})",
     [](Settings& s) {
       s.audio.volume = 0.0f;
       // A boolean reads as a number, so true gives 1.0f here and 1 in the integer case above.
       s.perf.scale = 1.0f;
     }},
    {"float beyond range holds the largest float", R"({"audio": {"volume": 1e300}, "perf": {"scale": -1e39}})",
     [](Settings& s) {
       // 1e300 lies beyond float range and clamps to FLT_MAX, while -1e39 clamps to -FLT_MAX
       // instead of becoming infinite.
       s.audio.volume = FLT_MAX;
       s.perf.scale = -FLT_MAX;
     }},
    {"float from string", R"({"audio": {"volume": "1"}})", nullptr, "type must be number, but is string"},
    {"boolean from number", R"({"stream": {"hdr": 1}})", nullptr,
     "[json.exception.type_error.302] type must be boolean, but is number"},
    {"boolean from null", R"({"gameProfiles": null})", nullptr, "type must be boolean, but is null"},
    {"text from number", R"({"ui": {"theme": 1}})", nullptr, "type must be string, but is number"},
    {"enum words and aliases",
     R"({"preset": "max_quality", "decoder": "d3d12_video", "post": {"upscaler": "fsr1"}})",
     [](Settings& s) {
       // "max_quality" is read as Story and "d3d12_video" as Windows; writing gives "story" and
       // "windows".
       s.preset = Preset::Story;
       s.decoder = DecoderChoice::Windows;
       s.post.upscaler = UpscalerMode::Fsr1;
     }},
    {"unknown enum words read as the first word",
     R"({"preset": "Balanced", "stream": {"codec": "av1", "jitter": null}, "display": {"windowMode": 1,
        "vrrPacing": "x"}, "post": {"upscaler": []}, "perf": {"corner": {}}})",
     [](Settings& s) {
       // Word matching is case-sensitive, so "Balanced" is unknown and gives Custom, the first
       // word. Non-string values such as null, 1, [] and {} also give the first word.
       s.preset = Preset::Custom;
       // "av1" is not in the codec table, so the first codec, H264, is used.
       s.stream.codec = Codec::H264;
       s.stream.jitter = JitterMode::Off;
       s.display.windowMode = WindowMode::Windowed;
       s.display.vrrPacing = VrrPacing::LowestLatency;
       s.post.upscaler = UpscalerMode::Off;
       s.perf.corner = OverlayCorner::TopLeft;
     }},
    {"preset as a number", R"({"preset": 2})", [](Settings& s) { s.preset = Preset::Custom; }},
    {"hotkey bare integer", R"({"hotkeys": {"menu": 113, "stats": 0}})",
     [](Settings& s) {
       // A bare integer turns a hotkey on when it is nonzero, so 113 gives {113, true} and 0 gives
       // {0, false}.
       s.hotkeys.menu = {113, true};
       s.hotkeys.stats = {0, false};
     }},
    {"hotkey object without on", R"({"hotkeys": {"menu": {"key": 113}, "turbo": {"on": true}}})",
     [](Settings& s) {
       // In the object form, a missing "on" means off and a missing "key" means 0, unlike the
       // bare-integer form.
       s.hotkeys.menu = {113, false};
       s.hotkeys.turbo = {0, true};
     }},
    {"hotkey fraction", R"({"hotkeys": {"menu": 113.0}})", nullptr, "cannot use value() with number"},
    {"hotkey boolean", R"({"hotkeys": {"menu": true}})", nullptr, "cannot use value() with boolean"},
    {"hotkey null", R"({"hotkeys": {"menu": null}})", nullptr, "cannot use value() with null"},
    {"hotkey string", R"({"hotkeys": {"menu": "F1"}})", nullptr, "cannot use value() with string"},
    {"missing games and recent games", R"({"games": {}, "recentGames": []})", [](Settings&) {}},
    {"games null", R"({"games": null})", nullptr, "[json.exception.type_error.302] type must be object, but is null"},
    {"recent games null", R"({"recentGames": null})", nullptr, "type must be array, but is null"},
    {"hidden holds strings", R"({"consoles": {"hidden": ["a", "a", 3]}})", nullptr,
     "type must be string, but is number"},
    {"duplicates in hidden are kept", R"({"consoles": {"hidden": ["a", "a"]}})",
     [](Settings& s) { s.consoles.hidden = {"a", "a"}; }},
    {"null chain element is a default effect", R"({"effects": {"chain": [null, {"file": "x.fx"}]}})",
     [](Settings& s) { s.effects.chain = {EffectEntry{}, EffectEntry{"x.fx", true, {}}}; }},
    {"non-object chain element", R"({"effects": {"chain": ["x.fx"]}})", nullptr, "cannot use value() with string"},
    {"effect values", R"({"effects": {"chain": [{"file": "a.fx", "values": {"k": [1, 0.5, true]}}]}})",
     [](Settings& s) { s.effects.chain = {EffectEntry{"a.fx", true, {{"k", {1.0f, 0.5f, 1.0f}}}}}; }},
    {"effect values not an object", R"({"effects": {"chain": [{"values": []}]}})", nullptr,
     "type must be object, but is array"},
    {"effect value not an array", R"({"effects": {"chain": [{"values": {"k": 1}}]}})", nullptr,
     "type must be array, but is number"},
    {"game profile post defaults are the post defaults",
     R"({"post": {"sharpness": 0.9}, "games": {"g": {"post": {"upscaler": "nis"}}, "h": null}})",
     [](Settings& s) {
       // The top-level post sharpness of 0.9 is not passed into profiles: profile g keeps default
       // post values apart from its upscaler, and the null profile h becomes a default
       // GameProfile.
       s.post.sharpness = 0.9f;
       GameProfile g;
       g.post.upscaler = UpscalerMode::Nis;
       s.games["g"] = g;
       s.games["h"] = GameProfile{};
     }},
    {"recent game time", R"({"recentGames": [{"name": "A", "lastPlayed": 1700000000.9}, null]})",
     [](Settings& s) { s.recentGames = {RecentGame{"A", "", "", 1700000000, ""}, RecentGame{}}; }},
    {"recent game time from boolean", R"({"recentGames": [{"lastPlayed": true}]})", nullptr,
     "[json.exception.type_error.302] type must be number, but is boolean"},
    {"more than twenty recent games are read whole",
     R"({"recentGames": [{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]})",
     [](Settings& s) { s.recentGames.resize(22); }},
};

// An error case passes only when from_json throws json::type_error and what() contains c.error.
// Any other exception type escapes the try and fails the test.
TEST(SettingsJsonRead, RulesTable) {
  for (const ReadCase& c : kReadCases) {
    // Labels every failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    const json in = json::parse(c.input);
    // Starts at the defaults, as every case's expectation assumes.
    Settings read;
    if (c.error != nullptr) {
      try {
        from_json(in, read);
        // Reached only when the read did not throw.
        ADD_FAILURE() << "read succeeded";
      } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    Settings expected;
    // A case without an error must supply expect; calling an empty std::function would throw.
    c.expect(expected);
    ASSERT_NO_THROW(from_json(in, read));
    EXPECT_EQ(read, expected);
  }
}

// "hdr": 0 is a number where a boolean is needed, so the read throws. The bitrate of 1 read before
// it must not reach the target, which keeps 1234.
TEST(SettingsJsonRead, AFailedSectionReadLeavesTheTargetUnchanged) {
  StreamSettings stream;
  stream.bitrateKbps = 1234;
  EXPECT_THROW(from_json(json::parse(R"({"bitrateKbps": 1, "hdr": 0})"), stream), json::type_error);
  EXPECT_EQ(stream.bitrateKbps, 1234);
}

// Values such as 0.35f and 1e-7f have no short exact decimal form. Dumping them to text and
// parsing back must still give the same floats.
TEST(SettingsJsonRead, FloatsReadBackIdentical) {
  Settings s;
  s.post.cleanupStrength = 0.35f;
  s.post.sharpness = 0.2f;
  s.input.hapticsStrength = 0.1f;
  s.perf.opacity = 1e-7f;
  // Unlike the round trip above, this one goes through text via dump and parse.
  const Settings back = json::parse(SettingsToJson(s).dump()).get<Settings>();
  EXPECT_EQ(back, s);
  // The defaults must also survive the trip through text unchanged.
  EXPECT_EQ(json::parse(SettingsToJson(Settings{}).dump()).get<Settings>(), Settings{});
}

}  // namespace
}  // namespace orvane
