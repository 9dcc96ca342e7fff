// ctest: LABELS slow TIMEOUT 300
// Linking a console through the real orvane-engine with the simulated console's registration server
// on loopback, and through a scripted engine for answers the real engine never sends.
#include "client/psn/console_linking.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/psn/scripted_engine.h"
#include "tests/simconsole/sim_regist.h"
#include "tests/support/loopback.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr char kAccountId[] = "AQIDBAUGBwg=";  // account number 0x0807060504030201
constexpr char kRejectedText[] =
    "the console rejected the code (check the 8-digit code and that both devices are on the same network)";
// In the loopback range but never claimed by a test: a registration sent there waits for an answer.
constexpr char kSilentHost[] = "127.255.255.254";

bool WaitEnded(Registration& registration) {
  return WaitUntil([&] { return registration.State() != Registration::kRunning; });
}

ConsoleKey Key(const std::string& bytes) {
  ConsoleKey key{};
  std::memcpy(key.data(), bytes.data(), std::min(bytes.size(), key.size()));
  return key;
}

TEST(ConsoleLinking, RealEngineLinksTheConsoleAndStoresItsKeys) {
  ScopedClientLog log;
  const std::string address = testsupport::TestLoopbackAddress();
  simconsole::SimRegistConfig config;
  config.address = address;
  config.target = 1000100;
  config.pin = 24681357;
  config.nickname = "PS5-Den";
  config.mac = "0ab7c2d3e4f5";
  simconsole::SimRegist console(config);
  ASSERT_TRUE(console.Start());

  EngineClient client;
  ASSERT_TRUE(client.Start(ORVANE_ENGINE_PATH)) << log->All();
  Registration registration;
  EXPECT_EQ(registration.State(), Registration::kIdle);

  // A wrong code fails with the engine's own text.
  EXPECT_TRUE(registration.Start(client, address, 1000100, kAccountId, 99998888, 0));
  ASSERT_TRUE(WaitEnded(registration));
  EXPECT_EQ(registration.State(), Registration::kFailed);
  EXPECT_EQ(registration.Message(), kRejectedText);

  // A request that is replaced while it runs: the engine's answer to its stop must not be taken as
  // the answer to the new one.
  EXPECT_TRUE(registration.Start(client, kSilentHost, 1000100, kAccountId, 24681357, 0));
  EXPECT_EQ(registration.State(), Registration::kRunning);
  EXPECT_EQ(registration.Message(), "");
  EXPECT_TRUE(registration.Start(client, address, 1000100, kAccountId, 24681357, 4321));
  ASSERT_TRUE(WaitEnded(registration));
  ASSERT_EQ(registration.State(), Registration::kDone) << registration.Message() << "\n" << log->All();
  EXPECT_EQ(registration.Message(), "");

  RegisteredConsole expected;
  expected.nickname = "PS5-Den";
  expected.mac = "0ab7c2d3e4f5";
  expected.last_host = address;
  expected.target = 1000100;
  expected.regist_key = Key("12345678");
  expected.rp_key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  expected.rp_key_type = 2;
  expected.console_pin = 4321;
  EXPECT_EQ(registration.Result(), expected);
  EXPECT_EQ(log->Count("Registered with PS5-Den"), 1) << log->All();
  // The account number reached the console as its 8 little-endian bytes.
  EXPECT_NE(console.LastRequest().client_text.find("Np-AccountId: AQIDBAUGBwg=\r\n"), std::string::npos);

  // Collected: cancelled back to idle, the console kept.
  registration.Cancel();
  EXPECT_EQ(registration.State(), Registration::kIdle);
  EXPECT_EQ(registration.Result(), expected);

  // A cancel while the request runs goes back to idle; the engine's late answer to it is not seen,
  // and the next request still gets its own answer.
  EXPECT_TRUE(registration.Start(client, kSilentHost, 1000100, kAccountId, 24681357, 0));
  registration.Cancel();
  EXPECT_EQ(registration.State(), Registration::kIdle);
  EXPECT_EQ(registration.Message(), "");
  EXPECT_TRUE(registration.Start(client, address, 1000100, kAccountId, 11112222, 0));
  ASSERT_TRUE(WaitEnded(registration));
  EXPECT_EQ(registration.State(), Registration::kFailed);
  EXPECT_EQ(registration.Message(), kRejectedText);
  EXPECT_EQ(registration.Result(), expected);

  registration.Cancel();
  client.Stop();
}

TEST(ConsoleLinking, StartFailsAtOnceWithoutAnAccountOrAnEngine) {
  ScopedClientLog log;
  ScriptedEngine script(10, "");
  EngineClient client;
  ASSERT_TRUE(client.Start(script.path())) << log->All();
  Registration registration;
  // Nobody signed in is told where to sign in; a stored id that does not decode, to sign in again.
  // Each refusal is logged, without the id.
  constexpr const char* kNotSignedIn = "Linking refused: no PSN account is signed in";
  constexpr const char* kInvalid = "Linking refused: the stored PSN account id is invalid";
  struct Case {
    const char* account_id;
    const char* why;
    const char* message;
    const char* logLine;
  };
  const Case cases[] = {
      {"", "nobody signed in",
       "Sign in to PlayStation Network first (Account, then \"Sign in to PlayStation Network\"), then link the "
       "console.",
       kNotSignedIn},
      {"AQIDBAUGBw==", "7 bytes", "PSN account id is invalid - sign in again", kInvalid},
      {"AQIDBAUGBwgJ", "9 bytes", "PSN account id is invalid - sign in again", kInvalid},
      {"AQIDBAUG Bwg=", "a blank inside", "PSN account id is invalid - sign in again", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int logged = log->Count(c.logLine);
    EXPECT_FALSE(registration.Start(client, "10.0.0.7", 1000100, c.account_id, 12345678, 0));
    EXPECT_EQ(registration.State(), Registration::kFailed);
    EXPECT_EQ(registration.Message(), c.message);
    EXPECT_EQ(log->Count(c.logLine), logged + 1) << log->All();
  }
  EXPECT_EQ(log->Count("AQIDBAUG"), 0) << "the id stays out of the log";
  registration.Cancel();
  EXPECT_EQ(registration.State(), Registration::kIdle);
  EXPECT_EQ(registration.Message(), "");
  client.Stop();
  EXPECT_EQ(script.Recorded(), "");  // nothing was sent

  EngineClient stopped;
  // Without its "=" the id still decodes to 8 bytes; it is the engine that is missing.
  EXPECT_FALSE(registration.Start(stopped, "10.0.0.7", 1000100, "AQIDBAUGBwg", 12345678, 0));
  EXPECT_EQ(registration.State(), Registration::kFailed);
  EXPECT_EQ(registration.Message(), "the connection engine is not running");
}

// A registration answer as the engine writes it.
std::string Answer(bool ok, const std::string& error, const std::string& fields = "") {
  return Frame(120, U8(ok ? 1 : 0) + Str(error) + fields);
}
const std::string kMac("\x0a\xb7\x00\xd3\xe4\xf5", 6);
const std::string kRegistKey("87654321\0\0\0\0\0\0\0\0", 16);
const std::string kRpKey = "ABCDEFGHIJKLMNOP";
const std::string kUpToRpKey = Str("PS4-Attic") + kMac + U32(900) + kRegistKey + kRpKey;
const std::string kAllFields = kUpToRpKey + U32(1) + U32(0);

// The RegistrationStart message for host with this file's account and codes.
std::string StartMessage(const std::string& host, std::uint32_t target) {
  return Frame(20, Str(host) + U32(target) + U64(0x0807060504030201ull) + U32(12345678) + U32(0));
}

TEST(ConsoleLinking, AnswersAreReadFieldByField) {
  const std::string host = "10.0.0.7";
  const std::size_t started = 10 + StartMessage(host, 900).size();
  struct Case {
    const char* what;
    std::string answer;
    int state;
    std::string message;
  };
  const Case cases[] = {
      {"refused without a text", Answer(false, ""), Registration::kFailed, "linking failed"},
      {"refused with a text", Answer(false, "could not start registration: x"), Registration::kFailed,
       "could not start registration: x"},
      {"answer ends after rp_key", Answer(true, "", kUpToRpKey), Registration::kFailed,
       "linking failed (unreadable answer)"},
      {"ok without any field", Answer(true, ""), Registration::kFailed, "linking failed (unreadable answer)"},
      {"all fields", Answer(true, "", kAllFields), Registration::kDone, ""},
  };
  RegisteredConsole linked;
  linked.nickname = "PS4-Attic";
  linked.mac = "0ab700d3e4f5";
  linked.last_host = host;
  linked.target = 900;
  linked.regist_key = Key(kRegistKey);
  linked.rp_key = Key(kRpKey);
  linked.rp_key_type = 1;
  linked.console_pin = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedClientLog log;
    // A good answer to a first request, then the case's answer to a second.
    ScriptedEngine script({{started, Answer(true, "", kAllFields)}, {6 + started - 10, c.answer}});
    EngineClient client;
    ASSERT_TRUE(client.Start(script.path())) << log->All();
    Registration registration;
    ASSERT_TRUE(registration.Start(client, host, 900, kAccountId, 12345678, 0));
    ASSERT_TRUE(WaitEnded(registration));
    ASSERT_EQ(registration.State(), Registration::kDone) << registration.Message();
    EXPECT_EQ(registration.Result(), linked);

    // The next start stops the finished request first, then sends its own.
    ASSERT_TRUE(registration.Start(client, host, 900, kAccountId, 12345678, 0));
    ASSERT_TRUE(WaitEnded(registration));
    EXPECT_EQ(registration.State(), c.state);
    EXPECT_EQ(registration.Message(), c.message);
    EXPECT_EQ(registration.Result(), linked);  // a failed answer keeps the last console
    registration.Cancel();
    client.Stop();
    EXPECT_EQ(script.Recorded(), Frame(21, ""));  // the cancel stopped it
  }
}

// The replaced request's one answer comes after the next request went out: its own result (it
// ended just before the stop reached the engine, which then answers the stop with nothing) or the
// stop's "registration cancelled". Either is dropped, and the next request gets its own answer.
TEST(ConsoleLinking, TheReplacedRequestsAnswerIsNotTakenForTheNext) {
  const std::string first = StartMessage("10.0.0.7", 900);
  const std::string second = StartMessage("10.0.0.8", 900);
  struct Case {
    const char* what;
    std::string oldAnswer;
  };
  const Case cases[] = {
      {"its own failure", Answer(false, kRejectedText)},
      {"its own success", Answer(true, "", Str("PS5-Old") + kMac + U32(900) + kRegistKey + kRpKey + U32(1) + U32(0))},
      {"the stop's answer", Answer(false, "registration cancelled")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedClientLog log;
    // Silent until the stop and the second request are in, then both answers at once.
    ScriptedEngine script({{10 + first.size(), ""}, {6 + second.size(), c.oldAnswer + Answer(true, "", kAllFields)}});
    EngineClient client;
    ASSERT_TRUE(client.Start(script.path())) << log->All();
    Registration registration;
    ASSERT_TRUE(registration.Start(client, "10.0.0.7", 900, kAccountId, 12345678, 0));
    ASSERT_TRUE(registration.Start(client, "10.0.0.8", 900, kAccountId, 12345678, 0));
    ASSERT_TRUE(WaitEnded(registration));
    EXPECT_EQ(registration.State(), Registration::kDone) << registration.Message();
    EXPECT_EQ(registration.Result().nickname, "PS4-Attic");
    EXPECT_EQ(registration.Result().last_host, "10.0.0.8");
    registration.Cancel();
    client.Stop();
  }
}

TEST(ConsoleLinking, AReplacedRequestIsStoppedBeforeTheNextIsSent) {
  ScopedClientLog log;
  ScriptedEngine script(10, "");
  EngineClient client;
  ASSERT_TRUE(client.Start(script.path())) << log->All();
  {
    Registration registration;
    EXPECT_TRUE(registration.Start(client, "192.168.1.20", 1000100, kAccountId, 12345678, 0));
    EXPECT_TRUE(registration.Start(client, "255.255.255.255", 900, kAccountId, 12345678, 0));
    EXPECT_EQ(registration.State(), Registration::kRunning);
  }  // destroyed: cancelled
  client.Stop();
  std::string start1 = StartMessage("192.168.1.20", 1000100);
  std::string start2 = StartMessage("255.255.255.255", 900);
  EXPECT_EQ(script.Recorded(), start1 + Frame(21, "") + start2 + Frame(21, ""));
}

}  // namespace
}  // namespace orvane
