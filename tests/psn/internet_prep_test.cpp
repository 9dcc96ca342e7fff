// ctest: LABELS slow TIMEOUT 300
// Internet-play preparation against the real orvane-engine (its PSN web requests pointed at the
// loopback PSN peer) and the same peer playing the token endpoint for the refresh.
#include "client/psn/internet_prep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/app.h"
#include "platform/http_request.h"
#include "client/psn/psn_config.h"
#include "client/psn/psn_remote_play_auth.h"
#include "client/settings/profile.h"
#include "protocol/writer.h"
#include "tests/psn/psn_test_peer.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using psntest::Reply;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Device ids of 64 hex digits; ReplyPayload turns each pair of digits into one byte.
const std::string kDuidA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kDuidB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// Requests whose path starts with this are token refreshes; every other request is a device-list
// request.
const std::string kTokenPath = "/2.0/oauth/token";
// The error expected when the account has no refresh token; no request is made then.
const std::string kNotSignedIn = "sign in to PSN first (the sign-in from before internet play existed may need redoing)";

// One console in a scripted device list: its name, its id, and whether remotePlay is among its
// enabled features.
struct Listed {
  std::string name;
  std::string duid;
  bool remote_play;
};

// The device-list answer of PSN for PS5 consoles (the engine asks for nothing else).
std::string DeviceJson(const std::vector<Listed>& devices) {
  // Builds a clients array in which each console has an id and a device object; a console with
  // remote_play false gets an empty enabledFeatures array.
  std::string text = "{\"clients\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"duid\":\"" + devices[i].duid + "\",\"device\":{\"name\":\"" + devices[i].name +
            "\",\"enabledFeatures\":[" + (devices[i].remote_play ? "\"remotePlay\"" : "") + "]}}";
  }
  return text + "]}";
}

// The renewed Remote Play tokens; expires_in 1200 moves the access expiry about 1200 s ahead,
// which the cases check as more than 1000 s.
const std::string kFreshToken = R"({"access_token":"NEW","refresh_token":"R2","expires_in":1200})";

// The expiry belongs to the Remote Play access token: 0 makes a refresh due, while an hour ahead
// keeps OLD. The presence fields are filled so that tests can show internet preparation leaves
// them alone.
PsnAccount Account(std::int64_t expiry) {
  PsnAccount account;
  account.account_id = "AQIDBAUGBwg=";
  account.access_token = "OLD";
  account.refresh_token = "R1";
  account.access_token_expiry = expiry;
  account.presence_access_token = "PA";
  account.presence_refresh_token = "PR";
  account.presence_token_expiry = 77;
  return account;
}

// target defaults to 1000100; the ChoosePsnConsole cases show that 1000000 counts as a PS5 and
// 999999 or 900000 as a PS4.
RegisteredConsole Console(std::string nickname, std::int32_t target = 1000100) {
  RegisteredConsole console;
  console.nickname = std::move(nickname);
  console.mac = "a0b1c2d3e4f5";
  console.target = target;
  return console;
}

// The PSN peer and a real engine whose PSN web requests go to it. The engine is started through
// EngineClient from a small script that adds the engine's test option, since the client starts
// its engine without arguments.
class InternetPrepTest : public ::testing::Test {
 protected:
  // Points the config and data homes at a scratch folder and starts the peer. It then writes a
  // shell script that runs the test engine with --test-psn-web, the auth server host and the
  // peer's CA file.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-inetprep-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The protection key lives in the data-home: keep it in the scratch folder too.
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);

    peer_.emplace([this](const HttpRequest& request) { return Answer(request); });
    const std::string host = CurrentPsnConfig().authServerHost;
    enginePath_ = root_ / "engine-with-psn-peer";
    {
      std::ofstream script(enginePath_);
      script << "#!/bin/sh\nexec '" << ORVANE_ENGINE_TEST_PATH << "' --test-psn-web '" << host << "' '"
             << psntest::Pki().ca_file() << "'\n";
    }
    // EngineClient launches the script by path, so it must be executable.
    ASSERT_EQ(chmod(enginePath_.c_str(), 0755), 0);
  }

  void TearDown() override {
    // The peer is destroyed first, ending its server thread while the answers it reads still exist
    // and before the scratch folder is removed.
    peer_.reset();
    if (oldXdg_) setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    if (oldDataHome_) setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1); else unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Token requests wait while holdToken_ is set and then get token_; every other request gets
  // list_. Both are read under mutex_, so SetAnswers can change them between cases.
  HttpReply Answer(const HttpRequest& request) {
    std::unique_lock lock(mutex_);
    if (request.path.rfind(kTokenPath, 0) == 0) {
      released_.wait(lock, [&] { return !holdToken_; });
      return token_;
    }
    return list_;
  }
  void SetAnswers(HttpReply token, HttpReply list) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
    list_ = std::move(list);
  }
  // The flag is written under the lock before notifying, so a held token request cannot miss its
  // release.
  void HoldToken(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holdToken_ = hold;
    }
    released_.notify_all();
  }
  // Counts all recorded requests of one kind; since the peer keeps requests across cases, callers
  // compare counts taken before and after.
  std::size_t Count(bool tokenRequests) {
    std::size_t count = 0;
    for (const HttpRequest& request : peer_->Requests())
      if ((request.path.rfind(kTokenPath, 0) == 0) == tokenRequests) ++count;
    return count;
  }
  // Returns the authorization header of the latest device-list request, or an empty string when
  // there was none.
  std::string LastListAuthorization() {
    std::string header;
    for (HttpRequest& request : peer_->Requests())
      if (request.path.rfind(kTokenPath, 0) != 0) header = request.headers["authorization"];
    return header;
  }

  fs::path root_;
  std::optional<std::string> oldXdg_;
  std::optional<std::string> oldDataHome_;
  fs::path enginePath_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool holdToken_ = false;
  HttpReply token_ = Reply(200, kFreshToken);
  HttpReply list_ = Reply(200, DeviceJson({}));
  std::optional<psntest::PsnTestPeer> peer_;
};

// PickPsnConsole renews the Remote Play token when due, asks the engine for the device list, and
// picks a console. Each case checks the error, the account, the target, and how many token and
// list requests were made.
TEST_F(InternetPrepTest, PickPsnConsoleRefreshesListsAndChoosesTheRegisteredConsole) {
  EngineClient engine;
  ASSERT_TRUE(engine.Start(enginePath_));
  const std::int64_t fresh = UnixTimeNow() + 3600;
  const std::string failedList = "PSN device list failed: ";
  struct Case {
    const char* what;
    PsnAccount account;
    HttpReply token;
    std::vector<Listed> devices;
    int listStatus;
    RegisteredConsole console;
    std::string error;      // exact, or the start of it when errorPrefix
    bool errorPrefix;
    std::string duid;       // on success
    std::string token_out;  // the token in the target and in the account afterwards
    std::size_t tokenRequests, listRequests;
  };
  PsnAccount signedOut = Account(0);
  signedOut.refresh_token.clear();
  // Worked choices: "DEN" matches "Den" ignoring case. With "den" and "DEN" both listed, the later
  // entry wins. With no name match, a single listed PS5 is taken, but two give an error. Remote
  // Play off fails after the refresh, and the account keeps NEW.
  const Case cases[] = {
      {"refreshed, chosen by name ignoring case", Account(0), Reply(200, kFreshToken),
       {{"Living room", kDuidA, true}, {"Den", kDuidB, true}}, 200, Console("DEN"), "", false, kDuidB, "NEW", 1, 1},
      {"token still good: no refresh", Account(fresh), Reply(200, kFreshToken),
       {{"Den", kDuidB, true}}, 200, Console("den"), "", false, kDuidB, "OLD", 0, 1},
      {"two names differing in case: the later wins", Account(fresh), Reply(200, kFreshToken),
       {{"den", kDuidA, true}, {"DEN", kDuidB, true}}, 200, Console("Den"), "", false, kDuidB, "OLD", 0, 1},
      {"no name match, the only PS5", Account(fresh), Reply(200, kFreshToken),
       {{"Living room", kDuidA, true}}, 200, Console("Attic"), "", false, kDuidA, "OLD", 0, 1},
      {"no name match among two", Account(fresh), Reply(200, kFreshToken),
       {{"Living room", kDuidA, true}, {"Den", kDuidB, true}}, 200, Console("Attic"),
       "'Attic' was not found on your PSN account", false, "", "OLD", 0, 1},
      {"Remote Play off", Account(0), Reply(200, kFreshToken),
       {{"Den", kDuidB, false}}, 200, Console("den"),
       "Remote Play is turned off on 'Den' (PS5 Settings > System > Remote Play)", false, "", "NEW", 1, 1},
      {"not signed in", signedOut, Reply(200, kFreshToken), {{"Den", kDuidB, true}}, 200, Console("Den"),
       kNotSignedIn, false, "", "OLD", 0, 0},
      {"refresh expired", Account(0), Reply(400, "{}"), {{"Den", kDuidB, true}}, 200, Console("Den"),
       "PSN sign-in expired - please sign in again", false, "", "OLD", 1, 0},
      {"refresh rejected", Account(0), Reply(401, "{}"), {{"Den", kDuidB, true}}, 200, Console("Den"),
       "PSN rejected the request (HTTP 401)", false, "", "OLD", 1, 0},
      {"PSN lists no console", Account(fresh), Reply(200, kFreshToken), {}, 200, Console("Den"), failedList, true,
       "", "OLD", 0, 1},
      {"PSN device list fails", Account(fresh), Reply(200, kFreshToken), {{"Den", kDuidB, true}}, 500,
       Console("Den"), failedList, true, "", "OLD", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply list = Reply(c.listStatus, DeviceJson(c.devices));
    SetAnswers(c.token, list);
    // Counts taken before the call let each case check only its own requests.
    const std::size_t tokensBefore = Count(true), listsBefore = Count(false);
    PsnAccount account = c.account;
    // The target starts as "untouched", so failing cases can show that PickPsnConsole writes it
    // only on success.
    RemoteTarget target{"untouched", "untouched"};
    psntest::LogCapture log;
    const std::string error = PickPsnConsole(account, c.console, engine, target);
    if (c.errorPrefix) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      // A prefix error must carry a detail after "PSN device list failed: ".
      EXPECT_GT(error.size(), c.error.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(account.access_token, c.token_out);
    EXPECT_EQ(account.presence_access_token, "PA");  // the presence tokens are never touched
    EXPECT_EQ(Count(true) - tokensBefore, c.tokenRequests);
    EXPECT_EQ(Count(false) - listsBefore, c.listRequests);
    // The list request carries the token the account ends with, so a token renewed in this call is
    // used at once.
    if (c.listRequests > 0) {
      EXPECT_EQ(LastListAuthorization(), "Bearer " + c.token_out);
    }
    if (c.error.empty()) {
      EXPECT_EQ(target.accessToken, c.token_out);
      EXPECT_EQ(target.deviceId, c.duid);
      // On success each listed console is logged once, with its name and its Remote Play state.
      for (const Listed& device : c.devices)
        EXPECT_EQ(log.CountExact("PSN console: '" + device.name + "' (PS5, remote play " +
                                 (device.remote_play ? "on" : "off") + ")"),
                  1u);
    } else {
      EXPECT_EQ(target.accessToken, "untouched");
      EXPECT_EQ(target.deviceId, "untouched");
    }
    // A refresh also replaces the refresh token and moves the expiry ahead.
    if (c.token_out == "NEW") {
      EXPECT_EQ(account.refresh_token, "R2");
      EXPECT_GT(account.access_token_expiry, UnixTimeNow() + 1000);
    }
  }
}

// Without a started engine ListPsnConsoles returns the no-answer text and empties the list it was
// given.
TEST_F(InternetPrepTest, AnEngineThatIsGoneOrStopsGivesTheNoAnswerText) {
  const std::string noAnswer = "PSN device list failed: no answer from the connection engine";
  std::vector<PsnConsole> consoles{{"stale", kDuidA, true, true}};
  EngineClient engine;
  EXPECT_EQ(ListPsnConsoles("tok", engine, consoles), noAnswer);
  EXPECT_TRUE(consoles.empty());

  // PSN holds its answer; the engine ends while the client waits for it.
  ASSERT_TRUE(engine.Start(enginePath_));
  HttpReply slow = Reply(200, DeviceJson({{"Den", kDuidB, true}}));
  // The list answer is delayed 20 s, so the engine is still waiting on PSN when it is stopped.
  slow.delay_ms = 20000;
  SetAnswers(Reply(200, kFreshToken), slow);
  auto pending = std::async(std::launch::async, [&] {
    std::vector<PsnConsole> found;
    return ListPsnConsoles("tok", engine, found);
  });
  // One request at the peer means the engine's list request is in flight and held.
  ASSERT_TRUE(peer_->WaitForCount(1));
  const auto stopped = std::chrono::steady_clock::now();
  engine.Stop();
  EXPECT_EQ(pending.get(), noAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);  // well before the 30 s time-out
}

// Builds the payload of a device-list reply the way the engine lays it out.
std::vector<std::uint8_t> ReplyPayload(const std::string& error, std::uint32_t count,
                                       const std::vector<Listed>& devices, std::size_t cutLastBy = 0) {
  // Layout: a u32 9, the error string, the device count, then for each device its name, its id as
  // raw bytes, a true flag and the Remote Play flag.
  ove::Writer writer(ove::Msg::PsnDeviceListReply);
  writer.U32(9);
  writer.Str(error);
  writer.U32(count);
  for (const Listed& device : devices) {
    writer.Str(device.name);
    for (std::size_t i = 0; i < device.duid.size(); i += 2)
      writer.U8(static_cast<std::uint8_t>(std::stoul(device.duid.substr(i, 2), nullptr, 16)));
    writer.Bool(true);
    writer.Bool(device.remote_play);
  }
  // The frame header is dropped, so the payload starts where ReadPsnDeviceListReply expects it to.
  std::vector<std::uint8_t> payload(writer.data() + ove::kFrameHeaderSize, writer.data() + writer.size());
  // cutLastBy trims the end to leave the last device incomplete: 1 drops its Remote Play flag, and
  // 20 drops both flags and cuts into its id.
  payload.resize(payload.size() - cutLastBy);
  return payload;
}

// Only complete devices are kept, up to the count, and each is marked as a PS5. The engine's error
// is returned only when no device was read, and with neither devices nor an error the no-consoles
// text is returned. A stale entry never survives.
TEST(PsnDeviceListReply, KeepsWholeDevicesAndWordsAnEmptyList) {
  const Listed a{"Living room", kDuidA, true};
  const Listed b{"Den", kDuidB, false};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::string error;
    std::vector<Listed> expected;
  };
  const Case cases[] = {
      {"two devices beside an error text", ReplyPayload("PSN device list failed: PS4", 2, {a, b}), "", {a, b}},
      {"second device cut short", ReplyPayload("", 2, {a, b}, 1), "", {a}},
      {"count above the devices sent", ReplyPayload("", 5, {a}), "", {a}},
      {"engine error, no device", ReplyPayload("PSN device list failed: boom", 0, {}), "PSN device list failed: boom",
       {}},
      {"nothing and no error", ReplyPayload("", 0, {}), "no consoles found on your PSN account", {}},
      {"only device cut short", ReplyPayload("", 1, {a}, 20), "no consoles found on your PSN account", {}},
      {"empty payload", {}, "no consoles found on your PSN account", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PsnConsole> consoles{{"stale", kDuidA, true, true}};
    EXPECT_EQ(ReadPsnDeviceListReply(c.payload, consoles), c.error);
    ASSERT_EQ(consoles.size(), c.expected.size());
    for (std::size_t i = 0; i < consoles.size(); ++i) {
      EXPECT_EQ(consoles[i].name, c.expected[i].name);
      EXPECT_EQ(consoles[i].duid, c.expected[i].duid);
      EXPECT_TRUE(consoles[i].is_ps5);
      EXPECT_EQ(consoles[i].remote_play, c.expected[i].remote_play);
    }
  }
}

// The engine lists PS5 consoles only, so the PS4 side of the choice is covered here.
TEST(ChoosePsnConsole, PicksByKindThenNameThenTheOnlyOne) {
  // Fields in order: name, id, whether it is a PS5, and whether Remote Play is on.
  const std::vector<PsnConsole> devices = {
      {"Den", kDuidA, true, true}, {"Bedroom", kDuidB, false, true}, {"Living room", "c1", true, true}};
  struct Case {
    const char* what;
    RegisteredConsole console;
    std::vector<PsnConsole> devices;
    const char* duid;  // null for none
  };
  // The kind is matched before the name: a PS4 named like a PS5 still takes the only PS4. The PS5
  // name match ignores case. A target of 1000000 counts as a PS5, and a console with Remote Play
  // off can still be chosen.
  const Case cases[] = {
      {"PS4 named like a PS5 takes the only PS4", Console("Den", 900000), devices, kDuidB.c_str()},
      {"PS5 by name", Console("living ROOM"), devices, "c1"},
      {"PS5 without a match among two", Console("Attic"), devices, nullptr},
      {"PS4 without a match among two", Console("Attic", 999999),
       {{"One", "d1", false, true}, {"Two", "d2", false, true}}, nullptr},
      {"first PS5 target counts as PS5", Console("Attic", 1000000), {{"Only", "d3", true, false}}, "d3"},
      {"nothing listed", Console("Den"), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PsnConsole* chosen = ChoosePsnConsole(c.devices, c.console);
    if (c.duid == nullptr) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(chosen->duid, c.duid);
    }
  }
}

// App with a signed-in account, the stream side replaced by recorders.
class AppInternetTest : public InternetPrepTest {
 protected:
  // The callbacks record instead of streaming: connect keeps the console, host and target;
  // abandonWake counts its calls; hasVideoDecoder returns decoder_.
  void SetUp() override {
    InternetPrepTest::SetUp();
    app_.profilePath = root_ / "profile.dat";
    app_.profile.psn = Account(0);
    app_.hasVideoDecoder = [this] { return decoder_; };
    app_.abandonWake = [this] { ++wakesAbandoned_; };
    app_.connect = [this](const RegisteredConsole& console, const std::string& host, const RemoteTarget* target) {
      ++connects_;
      connectedConsole_ = console;
      connectedHost_ = host;
      if (target) connectedTarget_ = *target;
    };
  }
  // Collects on the main thread as the frame loop would, until the preparation is taken.
  void CollectWhenDone() {
    // Calls CollectRemotePrep every 5 ms until internetPrep is taken or 60 s pass; the assert then
    // fails if it is still pending.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (app_.internetPrep.valid() && std::chrono::steady_clock::now() < deadline) {
      app_.CollectRemotePrep();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(app_.internetPrep.valid());
  }

  App app_;
  bool decoder_ = true;
  int wakesAbandoned_ = 0;
  int connects_ = 0;
  RegisteredConsole connectedConsole_;
  std::string connectedHost_ = "unset";
  std::optional<RemoteTarget> connectedTarget_;
};

TEST_F(AppInternetTest, ConnectOverInternetPreparesAndConnectsWithTheRefreshedToken) {
  ASSERT_TRUE(app_.engine.Start(enginePath_));
  SetAnswers(Reply(200, kFreshToken), Reply(200, DeviceJson({{"Living room", kDuidA, true}, {"Den", kDuidB, true}})));
  app_.pendingGame = "Some Game";
  // Holding the token answer keeps the preparation running, so a second press and an early collect
  // can be tried meanwhile.
  HoldToken(true);
  app_.ConnectOverInternet(Console("Den"));
  EXPECT_EQ(app_.noticeText, "Contacting PSN for Den...");
  EXPECT_FALSE(app_.noticeIsError);
  EXPECT_EQ(app_.internetConsole.nickname, "Den");
  // The press abandons a pending wake exactly once.
  EXPECT_EQ(wakesAbandoned_, 1);

  // A second press while the first runs changes nothing, not even the notice.
  ASSERT_TRUE(peer_->WaitForCount(1));
  app_.SetNotice("something else", false);
  app_.ConnectOverInternet(Console("Attic"));
  EXPECT_EQ(app_.noticeText, "something else");
  EXPECT_EQ(app_.internetConsole.nickname, "Den");
  EXPECT_EQ(wakesAbandoned_, 1);
  app_.CollectRemotePrep();  // not ready yet: nothing taken
  EXPECT_TRUE(app_.internetPrep.valid());
  HoldToken(false);

  CollectWhenDone();
  EXPECT_EQ(Count(true), 1u);
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(connectedConsole_.nickname, "Den");
  // An internet connect passes an empty host and a target with the renewed token and the chosen
  // console's id.
  EXPECT_EQ(connectedHost_, "");
  ASSERT_TRUE(connectedTarget_);
  EXPECT_EQ(connectedTarget_->accessToken, "NEW");
  EXPECT_EQ(connectedTarget_->deviceId, kDuidB);
  EXPECT_EQ(app_.pendingGame, "Some Game");
  // The renewed tokens are stored and saved; the presence tokens stay.
  EXPECT_EQ(app_.profile.psn.access_token, "NEW");
  EXPECT_EQ(app_.profile.psn.refresh_token, "R2");
  EXPECT_EQ(app_.profile.psn.presence_access_token, "PA");
  // The profile loaded from disk equals the one in memory, so the renewed tokens were also saved.
  EXPECT_EQ(LoadProfile(app_.profilePath).psn, app_.profile.psn);
}

// A decoder callback returning false, no decoder callback, and an existing session each refuse the
// press. None starts a preparation, sets a notice, abandons a wake or reaches the peer.
TEST_F(AppInternetTest, ConnectOverInternetRefusesWithoutDecoderOrDuringAStream) {
  ASSERT_TRUE(app_.engine.Start(enginePath_));
  decoder_ = false;
  app_.ConnectOverInternet(Console("Den"));
  app_.hasVideoDecoder = nullptr;
  app_.ConnectOverInternet(Console("Den"));
  decoder_ = true;
  app_.hasVideoDecoder = [this] { return decoder_; };
  app_.session = std::make_unique<StreamSession>();  // never started
  app_.ConnectOverInternet(Console("Den"));
  app_.session = nullptr;
  EXPECT_FALSE(app_.internetPrep.valid());
  EXPECT_EQ(app_.noticeText, "");
  EXPECT_EQ(wakesAbandoned_, 0);
  EXPECT_EQ(peer_->Count(), 0u);

  // A failure through the whole path: the notice names it and no stream starts.
  SetAnswers(Reply(200, kFreshToken), Reply(200, DeviceJson({{"Den", kDuidB, false}})));
  app_.pendingGame = "Some Game";
  app_.ConnectOverInternet(Console("Den"));
  CollectWhenDone();
  EXPECT_EQ(app_.noticeText, "Internet play: Remote Play is turned off on 'Den' (PS5 Settings > System > Remote Play)");
  EXPECT_TRUE(app_.noticeIsError);
  // A failed preparation clears the pending game.
  EXPECT_EQ(app_.pendingGame, "");
  EXPECT_EQ(connects_, 0);
  EXPECT_EQ(app_.profile.psn.access_token, "NEW");  // refreshed before the failure, kept
}

// Tokens from the preparation are stored only for the same account id and only when they were
// renewed: expiry 5000 against the profile's 0. Stored tokens are also saved to the profile file.
// The preparation's presence token "other" never replaces "PA".
TEST_F(AppInternetTest, CollectKeepsRenewedTokensOnlyForTheSameAccount) {
  struct Case {
    const char* what;
    std::string error;
    std::string accountId;
    std::int64_t expiry;
    bool tokensStored;
    std::string notice;
  };
  const Case cases[] = {
      {"failed after a refresh", "PSN device list failed: x", "AQIDBAUGBwg=", 5000, true,
       "Internet play: PSN device list failed: x"},
      {"failed without a refresh", "'Den' was not found on your PSN account", "AQIDBAUGBwg=", 0, false,
       "Internet play: 'Den' was not found on your PSN account"},
      {"another account meanwhile", "not signed in", "CQgHBgUEAwI=", 5000, false, "Internet play: not signed in"},
      {"succeeded after a refresh", "", "AQIDBAUGBwg=", 5000, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.profile.psn = Account(0);
    app_.noticeText.clear();
    app_.noticeIsError = false;
    app_.pendingGame = "Some Game";
    connects_ = 0;
    std::error_code ignored;
    fs::remove(app_.profilePath, ignored);

    App::RemotePrep prep;
    prep.error = c.error;
    prep.account = Account(c.expiry);
    prep.account.account_id = c.accountId;
    prep.account.access_token = "NEW";
    prep.account.refresh_token = "R2";
    prep.account.presence_access_token = "other";
    if (c.error.empty()) prep.target = {"NEW", kDuidA};
    // A promise set at once gives a ready future, so a single CollectRemotePrep takes it.
    std::promise<App::RemotePrep> done;
    done.set_value(prep);
    app_.internetPrep = done.get_future();
    app_.internetConsole = Console("Den");

    app_.CollectRemotePrep();
    EXPECT_FALSE(app_.internetPrep.valid());
    app_.CollectRemotePrep();  // taken once only
    EXPECT_EQ(app_.profile.psn.access_token, c.tokensStored ? "NEW" : "OLD");
    EXPECT_EQ(app_.profile.psn.refresh_token, c.tokensStored ? "R2" : "R1");
    EXPECT_EQ(app_.profile.psn.access_token_expiry, c.tokensStored ? c.expiry : 0);
    EXPECT_EQ(app_.profile.psn.presence_access_token, "PA");
    // The file was removed before each case, so it exists only when the tokens were stored and
    // saved.
    EXPECT_EQ(fs::exists(app_.profilePath), c.tokensStored);
    EXPECT_EQ(app_.noticeText, c.notice);
    EXPECT_EQ(app_.noticeIsError, !c.error.empty());
    EXPECT_EQ(app_.pendingGame, c.error.empty() ? "Some Game" : "");
    EXPECT_EQ(connects_, c.error.empty() ? 1 : 0);
  }
}

}  // namespace
}  // namespace orvane
