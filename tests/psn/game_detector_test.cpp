// Game detection against a loopback HTTPS server that plays the PSN presence and presence-token
// endpoints. The poll intervals are shortened; the waits are on requests the server has seen or on
// the detector's state, never on time alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/psn/psn_game_detector.h"
#include "client/psn/psn_remote_play_auth.h"
#include "tests/psn/psn_test_peer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using psntest::LogCapture;
using psntest::PsnTestPeer;
using psntest::Reply;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// The path and query of every presence poll; the refusal test checks each recorded request against
// it, together with its method and headers.
constexpr char kPresencePath[] = "/api/userProfile/v1/internal/users/1/basicPresences?type=primary";
// A presence answer with a basicPresence object but no game list, which parses as no game running;
// the fixture answers every presence request with it until a test calls Script.
constexpr char kNoGame[] = R"({"basicPresence":{"availability":"availableToPlay"}})";

// Builds a one-entry game list with a PS5 launch platform and a concept icon address ending in the
// id, so two answers that differ only in id share their title name.
std::string GameAnswer(const std::string& name, const std::string& id) {
  return R"({"basicPresence":{"gameTitleInfoList":[{"npTitleId":")" + id + R"(","titleName":")" + name +
         R"(","launchPlatform":"PS5","conceptIconUrl":"https://img/)" + id + R"("}]}})";
}

// Fills both token pairs but sets only the presence expiry, which decides whether the detector
// renews presence tokens first: 0 makes them due and leads to a token POST, while FarExpiry lets
// it poll at once.
PsnAccount PresenceAccount(std::int64_t expiry) {
  PsnAccount account;
  account.account_id = "AQAAAAAAAAA=";  // account number 1
  account.access_token = "rp-a";
  account.refresh_token = "rp-r";
  account.presence_access_token = "p-a";
  account.presence_refresh_token = "p-r";
  account.presence_token_expiry = expiry;
  return account;
}

// Checks the predicate every 5 ms until it holds or the timeout passes; the predicate is tested
// before the deadline, so a condition met just in time still returns true.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Each case starts from a game filled with "stale", so a passing case proves the parser overwrites
// all three fields, with empty strings when no game is found. The cases show that a PS5 entry,
// marked by launchPlatform or by format, wins over PS4 entries. Among PS4 entries only, the first
// one wins. conceptIconUrl is taken before npTitleIconUrl.
TEST(PsnPresenceParseTest, ChoosesTheRunningGame) {
  struct Case {
    const char* name;
    std::string body;
    std::string titleId, titleName, imageUrl;
  };
  const Case cases[] = {
      {"PS4 then PS5",
       R"({"basicPresence":{"gameTitleInfoList":[{"npTitleId":"CUSA1","titleName":"Old","launchPlatform":"PS4"},
           {"npTitleId":"PPSA2","titleName":"New","launchPlatform":"PS5","npTitleIconUrl":"i2"}]}})",
       "PPSA2", "New", "i2"},
      {"two PS4 entries",
       R"({"basicPresence":{"gameTitleInfoList":[{"npTitleId":"CUSA1","titleName":"One","launchPlatform":"PS4"},
           {"npTitleId":"CUSA2","titleName":"Two","launchPlatform":"PS4"}]}})",
       "CUSA1", "One", ""},
      {"PS5 format of a PS4 launch",
       R"({"basicPresence":{"gameTitleInfoList":[{"npTitleId":"CUSA1","titleName":"One","launchPlatform":"PS4"},
           {"npTitleId":"CUSA2","titleName":"Two","format":"PS5"}]}})",
       "CUSA2", "Two", ""},
      {"concept icon before title icon",
       R"({"basicPresence":{"gameTitleInfoList":[{"npTitleId":"P","titleName":"G","conceptIconUrl":"c",
           "npTitleIconUrl":"t"}]}})",
       "P", "G", "c"},
      {"missing members read as empty", R"({"basicPresence":{"gameTitleInfoList":[{}]}})", "", "", ""},
      {"no list", kNoGame, "", "", ""},
      {"empty list", R"({"basicPresence":{"gameTitleInfoList":[]}})", "", "", ""},
      {"list not an array", R"({"basicPresence":{"gameTitleInfoList":{"titleName":"X"}}})", "", "", ""},
      {"presence not an object", R"({"basicPresence":"offline"})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectedGame game{"stale", "stale", "stale"};
    // An empty return means success: a missing list, an empty list, a list that is not an array
    // and a presence that is not an object are all read as no game, not as faults.
    EXPECT_EQ(ParsePsnPresence(c.body, game), "");
    EXPECT_EQ(game.titleId, c.titleId);
    EXPECT_EQ(game.titleName, c.titleName);
    EXPECT_EQ(game.imageUrl, c.imageUrl);
  }
}

// Text that is not JSON, an empty body, a missing basicPresence, a root that is not an object, a
// list entry that is not an object, and members of the wrong type or null all give a non-empty
// error text. In each of these the title name is cleared rather than left as "stale".
TEST(PsnPresenceParseTest, MalformedAnswersAreFaults) {
  const std::string cases[] = {
      "not json",
      "",
      R"({"presence":{}})",
      R"(["basicPresence"])",
      R"({"basicPresence":{"gameTitleInfoList":["PS5"]}})",
      R"({"basicPresence":{"gameTitleInfoList":[{"titleName":5}]}})",
      R"({"basicPresence":{"gameTitleInfoList":[{"launchPlatform":null}]}})",
      R"({"basicPresence":{"gameTitleInfoList":[{"titleName":"G","conceptIconUrl":false}]}})",
  };
  for (const std::string& body : cases) {
    DetectedGame game{"stale", "stale", "stale"};
    EXPECT_NE(ParsePsnPresence(body, game), "") << body;
    EXPECT_EQ(game.titleName, "") << body;
  }
}

// A detector with short waits and a server that answers presence requests from a script (the last
// answer repeats) and token requests with `tokens_`. A test can hold presence answers back: request
// n (counting from 0) is answered once Allow(n + 1) was called.
class GameDetectorTest : public ::testing::Test {
 protected:
  // The three waits are the wait before the first poll, the wait after an answer and the wait
  // after a failure; the interval tests below tell them apart by making one of them an hour.
  static constexpr PsnGameDetector::Intervals kFast{10ms, 10ms, 10ms};

  // Token POSTs get tokens_ at once. Each GET takes the next index and blocks on gate_ until
  // allowed_ is above that index, then gets that scripted reply. The condition wait releases
  // mutex_, so Allow and Script can run while a request is held.
  void SetUp() override {
    peer_.SetHandler([this](const HttpRequest& r) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (r.method == "POST") return tokens_;
      const std::size_t index = presenceSeen_++;
      gate_.wait(lock, [&] { return index < allowed_; });
      // Past the end of the script the last reply repeats: with three replies, requests 3, 4 and
      // later all get presence_[2].
      return presence_[std::min(index, presence_.size() - 1)];
    });
  }
  // Opens the gate fully so that a request still held in the handler returns, and the peer's
  // server thread can end when peer_ is destroyed.
  void TearDown() override { Allow(SIZE_MAX); }

  // Resets presenceSeen_ so the next detector starts at the first reply. allowed_ is left as it
  // was, so a test that holds answers calls Allow after Script. Tokens default to HTTP 500.
  void Script(std::vector<HttpReply> presence, HttpReply tokens = Reply(500, "{}")) {
    std::lock_guard<std::mutex> lock(mutex_);
    presence_ = std::move(presence);
    tokens_ = std::move(tokens);
    presenceSeen_ = 0;
  }
  // allowed_ is written under the lock before notifying, so a handler about to test its predicate
  // cannot miss the change.
  void Allow(std::size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      allowed_ = count;
    }
    gate_.notify_all();
  }
  // An expiry an hour ahead, so the detector treats the presence token as valid and polls without
  // renewing it first.
  static std::int64_t FarExpiry() { return UnixTimeNow() + 3600; }

  LogCapture log_;
  std::mutex mutex_;
  std::condition_variable gate_;
  std::vector<HttpReply> presence_{Reply(200, kNoGame)};
  std::size_t presenceSeen_ = 0;
  // SIZE_MAX lets every request through; Allow(1) lets only request 0 be answered.
  std::size_t allowed_ = SIZE_MAX;
  HttpReply tokens_;
  PsnTestPeer peer_;  // last: its server thread ends before the script it reads goes
};

// Without a presence refresh token the detector starts in kSignInNeeded and never sends a request.
// The game counter reads 1 even though no game was seen. Stop moves the state to kOff but leaves
// the status text, and nothing is logged.
TEST_F(GameDetectorTest, StartWithoutPresenceSignInDoesNotPoll) {
  PsnGameDetector detector(kFast);
  PsnAccount account = PresenceAccount(FarExpiry());
  account.presence_refresh_token.clear();
  detector.Start(account);
  EXPECT_EQ(detector.State(), PsnGameDetector::kSignInNeeded);
  EXPECT_EQ(detector.StatusText(), "game detection not enabled yet");
  EXPECT_FALSE(peer_.WaitForCount(1, 200ms));
  std::uint64_t counter = 0;
  EXPECT_EQ(detector.CurrentGame(&counter).titleName, "");
  EXPECT_EQ(counter, 1u);
  detector.Stop(true);
  EXPECT_EQ(detector.State(), PsnGameDetector::kOff);
  EXPECT_EQ(detector.StatusText(), "game detection not enabled yet");
  EXPECT_EQ(log_.Count("Game detection"), 0u);
}

TEST_F(GameDetectorTest, FollowsTheGameUntilPsnRefuses) {
  // Two answers naming Game A with different ids, then no game, a 500 and Game B; after that the
  // 403 repeats for every later request.
  Script({Reply(200, GameAnswer("Game A", "PPSA1")), Reply(200, GameAnswer("Game A", "PPSA9")), Reply(200, kNoGame),
          Reply(500, "busy"), Reply(200, GameAnswer("Game B", "PPSA2")), Reply(403, "forbidden")});
  // Only request 0 is answered, so the detector stays blocked in request 1 until the first step
  // has been checked.
  Allow(1);
  PsnGameDetector detector(kFast);
  detector.Start(PresenceAccount(FarExpiry()));
  EXPECT_EQ(detector.State(), PsnGameDetector::kChecking);
  EXPECT_EQ(detector.StatusText(), "checking PSN...");

  struct Step {
    int state;
    std::string status;
    std::string titleName, titleId;
    std::uint64_t counter;
  };
  // What the detector holds after each answer: answer n is complete once request n + 1 arrived,
  // which is held until the step has been checked.
  const Step steps[] = {
      {PsnGameDetector::kAnswered, "from PSN", "Game A", "PPSA1", 2},
      {PsnGameDetector::kAnswered, "from PSN", "Game A", "PPSA1", 2},  // same name, other id: no change
      {PsnGameDetector::kAnswered, "no game running", "", "", 3},
      {PsnGameDetector::kError, "PSN presence error (HTTP 500)", "", "", 3},  // keeps polling
      {PsnGameDetector::kAnswered, "from PSN", "Game B", "PPSA2", 4},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // For example, i = 0: request 1 arriving means answer 0 (Game A) was handled; it is checked,
    // and then Allow(2) releases request 1.
    ASSERT_TRUE(peer_.WaitForCount(i + 2));
    const Step& s = steps[i];
    EXPECT_EQ(detector.State(), s.state);
    EXPECT_EQ(detector.StatusText(), s.status);
    std::uint64_t counter = 0;
    const DetectedGame game = detector.CurrentGame(&counter);
    EXPECT_EQ(game.titleName, s.titleName);
    EXPECT_EQ(game.titleId, s.titleId);
    // The counter moves only when the title name changes: 2 for Game A, unchanged for the same
    // name with another id, 3 for no game, still 3 through the 500, and 4 for Game B.
    EXPECT_EQ(counter, s.counter);
    Allow(i + 2);
  }
  // The loop ended with Allow(6), so request 5, the first 403, is answered and leaves the detector
  // in kError.
  EXPECT_TRUE(WaitUntil([&] { return detector.State() == PsnGameDetector::kError; }));
  EXPECT_EQ(detector.StatusText(), "PSN refused the presence request (HTTP 403) - pick the game manually");
  // No seventh request arrives within 300 ms, so after a 403 the detector sends nothing more.
  EXPECT_FALSE(peer_.WaitForCount(7, 300ms)) << "polling goes on after a refusal";

  const auto requests = peer_.Requests();
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kPresencePath);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer p-a");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
  }
  // Only the first answer is logged with its HTTP status. Later changes log the game name and id,
  // or the status text for no game and errors. The repeat of Game A with another id is not logged,
  // and the "from PSN" status never reaches the log.
  EXPECT_EQ(log_.Count("PSN presence HTTP"), 1u);
  EXPECT_EQ(log_.CountExact("Game detection: PSN presence HTTP 200"), 1u);
  EXPECT_EQ(log_.CountExact("Game detection: Game A (PPSA1)"), 1u);
  EXPECT_EQ(log_.CountExact("Game detection: no game running"), 1u);
  EXPECT_EQ(log_.CountExact("Game detection: PSN presence error (HTTP 500)"), 1u);
  EXPECT_EQ(log_.CountExact("Game detection: Game B (PPSA2)"), 1u);
  EXPECT_EQ(log_.Count("from PSN"), 0u);
}

// Each detector logs its first presence answer once, with status and body. The body is cut to 200
// characters. A newline or escape character in it is written as a backslash escape, so it stays on
// that one line.
TEST_F(GameDetectorTest, FirstAnswerIsLoggedWithItsBody) {
  struct Case {
    std::string body;
    std::string logged;  // after "HTTP 503 "
  };
  const Case cases[] = {
      {std::string(300, 'x'), std::string(200, 'x')},
      // The answer cannot end the line and write one of its own, nor drive the terminal.
      {"busy\n[2026-12-14 02:00:00.000] [info] Game detection: forged\x1b[2J",
       "busy\\n[2026-12-14 02:00:00.000] [info] Game detection: forged\\x1b[2J"},
  };
  std::size_t detectors = 0;
  for (const Case& c : cases) {
    // The 503 repeats for every request of this detector, and Script restarts the index for each
    // case.
    Script({Reply(503, c.body)});
    const std::size_t seen = peer_.Requests().size();
    PsnGameDetector detector(kFast);
    detector.Start(PresenceAccount(FarExpiry()));
    // Three requests from this detector show it polled past its first answer, so any second log
    // line for that answer would already be written.
    ASSERT_TRUE(peer_.WaitForCount(seen + 3));
    detector.Stop(true);
    EXPECT_EQ(log_.CountExact("Game detection: PSN presence HTTP 503 " + c.logged), 1u);
    // The count of "PSN presence HTTP" lines runs across cases, so it checks that each new
    // detector logs its own first answer exactly once.
    EXPECT_EQ(log_.Count("PSN presence HTTP"), ++detectors);  // each detector says its first answer alone
  }
}

TEST_F(GameDetectorTest, WaitsLongerAfterAFailureThanAfterAnAnswer) {
  // Each run makes the other interval an hour: the third request can only come through the wait
  // under test.
  {
    Script({Reply(200, kNoGame), Reply(200, kNoGame), Reply(500, "{}")});
    // Only the wait after an answer is short here: the second answer leads to the third request
    // through it, and the 500 then starts the hour-long failure wait.
    PsnGameDetector detector({10ms, 10ms, 1h});
    detector.Start(PresenceAccount(FarExpiry()));
    EXPECT_TRUE(peer_.WaitForCount(3));
    EXPECT_TRUE(WaitUntil([&] { return detector.State() == PsnGameDetector::kError; }));
    detector.Stop(true);  // wakes the hour-long wait
  }
  // The peer counts the requests of both runs, so 6 means three from this detector; its second and
  // third requests can only come through the short failure wait.
  Script({Reply(500, "{}"), Reply(404, "{}"), Reply(200, kNoGame)});
  PsnGameDetector detector({10ms, 1h, 10ms});
  detector.Start(PresenceAccount(FarExpiry()));
  EXPECT_TRUE(peer_.WaitForCount(6));
  EXPECT_TRUE(WaitUntil([&] { return detector.State() == PsnGameDetector::kAnswered; }));
  detector.Stop(true);
}

// Stop(true) during an hour-long first wait returns at once, and no request has been sent.
TEST_F(GameDetectorTest, StopEndsTheFirstWaitAndClearsTheGame) {
  {
    PsnGameDetector detector({1h, 1h, 1h});
    detector.Start(PresenceAccount(FarExpiry()));
    detector.Stop(true);
    EXPECT_EQ(detector.State(), PsnGameDetector::kOff);
    EXPECT_EQ(peer_.Count(), 0u);
  }
  Script({Reply(200, GameAnswer("Game A", "PPSA1"))});
  PsnGameDetector detector({10ms, 1h, 1h});
  detector.Start(PresenceAccount(FarExpiry()));
  ASSERT_TRUE(WaitUntil([&] { return detector.State() == PsnGameDetector::kAnswered; }));
  // After Stop(false) the game reads empty while the counter stays at the 2 it reached with Game
  // A, and the status text still says "from PSN".
  detector.Stop(false);
  std::uint64_t counter = 0;
  EXPECT_EQ(detector.CurrentGame(&counter).titleName, "");
  EXPECT_EQ(counter, 2u);
  EXPECT_EQ(detector.State(), PsnGameDetector::kOff);
  EXPECT_EQ(detector.StatusText(), "from PSN");
}

// With expiry 0 the first request is the token POST, and the poll after it already sends the new
// access token.
TEST_F(GameDetectorTest, RenewsDueTokensBeforeAskingAndHandsThemOver) {
  Script({Reply(200, kNoGame)}, Reply(200, R"({"access_token":"p-new","refresh_token":"p-r2","expires_in":3600})"));
  PsnGameDetector detector({10ms, 1h, 1h});
  const PsnAccount account = PresenceAccount(0);
  detector.Start(account);
  ASSERT_TRUE(peer_.WaitForCount(2));
  ASSERT_TRUE(WaitUntil([&] { return detector.State() == PsnGameDetector::kAnswered; }));

  const auto requests = peer_.Requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/authz/v3/oauth/token");
  EXPECT_EQ(requests[1].path, kPresencePath);
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer p-new");

  PsnAccount taken;
  // The account handed back is the start account with only the presence tokens and expiry
  // replaced; a second call returns false because it was already taken.
  ASSERT_TRUE(detector.TakeRefreshedAccount(taken));
  EXPECT_EQ(taken.account_id, account.account_id);
  EXPECT_EQ(taken.access_token, account.access_token);
  EXPECT_EQ(taken.presence_access_token, "p-new");
  EXPECT_EQ(taken.presence_refresh_token, "p-r2");
  // expires_in 3600 puts the expiry about an hour ahead; the 3500 bound leaves room for the
  // seconds between the refresh and this check.
  EXPECT_GE(taken.presence_token_expiry, UnixTimeNow() + 3500);
  EXPECT_FALSE(detector.TakeRefreshedAccount(taken));
}

// A 400 from the token endpoint stops the detector in kSignInNeeded. A 500 or an unreadable token
// answer gives kError and the detector keeps retrying. An empty account id also stops it, in
// kSignInNeeded, even though the token answer is valid.
TEST_F(GameDetectorTest, RefreshAndAccountFailuresSetTheirState) {
  struct Case {
    const char* name;
    std::string accountId;
    HttpReply tokens;
    int state;
    std::string status;  // a text ending in ": " is a prefix
    bool goesOn;
  };
  const Case cases[] = {
      {"grant gone", "AQAAAAAAAAA=", Reply(400, "{}"), PsnGameDetector::kSignInNeeded,
       "game detection sign-in expired - enable it again", false},
      {"token server error", "AQAAAAAAAAA=", Reply(500, "{}"), PsnGameDetector::kError,
       "PSN unreachable (PSN rejected the request (HTTP 500))", true},
      {"token answer malformed", "AQAAAAAAAAA=", Reply(200, "{"), PsnGameDetector::kError,
       "PSN unreachable (unexpected token response: ", true},
      {"no account id", "", Reply(200, R"({"access_token":"p-new"})"), PsnGameDetector::kSignInNeeded,
       "no PSN account id - sign in to detect games", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({Reply(200, kNoGame)}, c.tokens);
    const std::size_t before = peer_.Count();
    PsnGameDetector detector(kFast);
    PsnAccount account = PresenceAccount(0);
    account.account_id = c.accountId;
    detector.Start(account);
    ASSERT_TRUE(WaitUntil([&] { return detector.State() == c.state; }));
    const std::string status = detector.StatusText();
    // A status ending in a space is checked as a prefix, since the parse detail after it is not
    // fixed.
    if (c.status.back() == ' ') {
      EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
    } else {
      EXPECT_EQ(status, c.status);
    }
    // A stopping detector sends at most its one token request, so before + 2 is never reached
    // within 300 ms; a retrying one reaches it.
    EXPECT_EQ(peer_.WaitForCount(before + 2, c.goesOn ? 30s : 300ms), c.goesOn);
    detector.Stop(true);
    // The peer keeps the requests of all cases, and none is a presence GET: each failure here is
    // decided before any poll.
    for (const HttpRequest& r : peer_.Requests()) EXPECT_EQ(r.method, "POST");
  }
}

// A reply that is not HTTP gives a transport failure. The status is kError with a "request failed"
// text, and the first answer is logged as HTTP 0. The second request shows that polling goes on.
TEST_F(GameDetectorTest, UnansweredPresenceRequestKeepsPolling) {
  HttpReply broken;
  broken.raw = "nonsense\r\n\r\n";
  Script({broken});
  PsnGameDetector detector(kFast);
  detector.Start(PresenceAccount(FarExpiry()));
  ASSERT_TRUE(peer_.WaitForCount(2));
  EXPECT_EQ(detector.State(), PsnGameDetector::kError);
  EXPECT_EQ(detector.StatusText().rfind("PSN unreachable (request failed (error ", 0), 0u) << detector.StatusText();
  detector.Stop(true);
  EXPECT_EQ(log_.Count("Game detection: PSN presence HTTP 0"), 1u);
}

TEST_F(GameDetectorTest, TokensRenewedByAReleasedPollAreStillHandedOver) {
  // The presence answer is held until the detector has been started again, so the first poll is
  // under way (its tokens already renewed) when its thread is let go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Replaces the fixture's handler: token POSTs are answered at once, and every GET is held until
  // release is set.
  peer_.SetHandler([&, released](const HttpRequest& r) {
    if (r.method == "POST") return Reply(200, R"({"access_token":"p-new","refresh_token":"p-r2"})");
    released.wait();
    return Reply(200, GameAnswer("Game A", "PPSA1"));
  });
  // Sets the promise when the block ends, also when an ASSERT inside it returns early, so the held
  // handler is always let go.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };

  PsnGameDetector detector(kFast);
  {
    Release guard{release};
    // Expiry 0 makes this first poll renew its tokens before its GET, which is then held;
    // WaitForCount(2) sees both requests.
    detector.Start(PresenceAccount(0));
    ASSERT_TRUE(peer_.WaitForCount(2));
    PsnAccount other = PresenceAccount(FarExpiry());
    other.presence_refresh_token.clear();
    // Starting again with an account that has no presence refresh token replaces the running poll
    // while its GET is still held.
    detector.Start(other);
  }
  // The old poll's answer is thrown away; it still logs the first answer of its start.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Game detection: PSN presence HTTP 200") == 1; }));
  // State, game and counter are those of the second start. The old poll's Game A is never applied
  // or logged, yet its renewed tokens are still kept for TakeRefreshedAccount.
  EXPECT_EQ(detector.State(), PsnGameDetector::kSignInNeeded);
  std::uint64_t counter = 0;
  EXPECT_EQ(detector.CurrentGame(&counter).titleName, "");
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(log_.Count("Game A"), 0u);

  PsnAccount taken;
  ASSERT_TRUE(detector.TakeRefreshedAccount(taken));
  EXPECT_EQ(taken.presence_access_token, "p-new");
  EXPECT_EQ(taken.presence_refresh_token, "p-r2");
  EXPECT_FALSE(detector.TakeRefreshedAccount(taken));
}

}  // namespace
}  // namespace orvane
