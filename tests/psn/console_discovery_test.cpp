// ctest: LABELS slow TIMEOUT 300
// The client's console list and wake request against the real orvane-engine with simulated consoles
// on loopback, and against a scripted engine for host lists the real engine never sends.
#include "client/psn/console_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/psn/scripted_engine.h"
#include "tests/simconsole/sim_discovery.h"
#include "tests/support/loopback.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

ConsoleKey KeyText(const std::string& digits) {
  ConsoleKey key{};
  std::memcpy(key.data(), digits.data(), std::min(digits.size(), key.size()));
  return key;
}

const DiscoveredConsole* Find(const std::vector<DiscoveredConsole>& consoles, const std::string& host_id) {
  for (const DiscoveredConsole& console : consoles)
    if (console.host_id == host_id) return &console;
  return nullptr;
}

TEST(ConsoleDiscovery, RealEngineListsConsolesWakesOneAndDropsASilentOne) {
  ScopedClientLog log;
  const std::string address = testsupport::TestLoopbackAddress();
  simconsole::SimDiscoveryConfig ps4_config;
  ps4_config.address = address;
  ps4_config.port = 19870;
  ps4_config.ps5 = false;
  ps4_config.host_id = "A-PS4";
  ps4_config.host_name = "PS4-Attic";
  ps4_config.system_version = "07000000";
  simconsole::SimDiscoveryConfig ps5_config;
  ps5_config.address = address;  // the console's own port 9302, where wake-ups go
  ps5_config.standby = true;
  ps5_config.host_id = "A0B1C2D3E4F5";
  ps5_config.host_name = "PS5-Den";
  ps5_config.system_version = "08050001";
  ps5_config.user_credential = 0x1234abcd;
  simconsole::SimDiscovery ps4(ps4_config), ps5(ps5_config);
  ASSERT_TRUE(ps4.Start());
  ASSERT_TRUE(ps5.Start());
  setenv("ORVANE_TEST_DISCOVERY_TARGET", (address + ":19870:9302").c_str(), 1);

  EngineClient client;
  ASSERT_TRUE(client.Start(ORVANE_ENGINE_TEST_PATH)) << log->All();
  Discovery discovery;
  EXPECT_TRUE(discovery.Consoles().empty());
  EXPECT_TRUE(discovery.Start(client));
  ASSERT_TRUE(WaitUntil([&] { return discovery.Consoles().size() == 2; })) << log->All();

  std::vector<DiscoveredConsole> consoles = discovery.Consoles();
  const DiscoveredConsole* old = Find(consoles, "A-PS4");
  const DiscoveredConsole* den = Find(consoles, "A0B1C2D3E4F5");
  ASSERT_TRUE(old && den);
  EXPECT_EQ(old->state, ove::ConsoleState::Ready);
  EXPECT_EQ(old->name, "PS4-Attic");
  EXPECT_EQ(old->address, address);
  EXPECT_EQ(old->system_version, "07000000");
  EXPECT_EQ(old->running_app, "");
  EXPECT_FALSE(old->is_ps5);
  EXPECT_EQ(old->target, 900u);
  EXPECT_EQ(den->state, ove::ConsoleState::Standby);
  EXPECT_EQ(den->name, "PS5-Den");
  EXPECT_TRUE(den->is_ps5);
  EXPECT_EQ(den->target, 1000100u);
  // Every list that changes size is logged whole; the consoles may have turned up one at a time.
  EXPECT_GE(log->Count("Discovered PS4 'PS4-Attic' at " + address + " (on)"), 1) << log->All();
  EXPECT_GE(log->Count("Discovered PS5 'PS5-Den' at " + address + " (rest mode)"), 1) << log->All();
  const int logged = log->Count("Discovered ");

  // The wake request reaches the console as the datagram it expects, with the key read base 16.
  discovery.Wake(client, address, KeyText("1234abcd"), true);
  ASSERT_TRUE(ps5.WaitWakeups(1, 30000));
  const std::string expected =
      std::string("WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:305441741\n"
                  "device-discovery-protocol-version:00030010\n") +
      '\0';
  EXPECT_EQ(ps5.Wakeups()[0].text, expected);

  // The woken console turns up as on; a list of the same size is replaced without a log line.
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<DiscoveredConsole> now = discovery.Consoles();
    const DiscoveredConsole* woken = Find(now, "A0B1C2D3E4F5");
    return woken && woken->state == ove::ConsoleState::Ready;
  })) << log->All();
  EXPECT_EQ(log->Count("Discovered "), logged) << log->All();

  // A console that stops answering drops out, and that is logged.
  ps4.SetSilent(true);
  ASSERT_TRUE(WaitUntil([&] { return discovery.Consoles().size() == 1; })) << log->All();
  EXPECT_EQ(discovery.Consoles()[0].host_id, "A0B1C2D3E4F5");
  EXPECT_EQ(log->Count("No longer found: PS4 'PS4-Attic' at " + address), 1) << log->All();
  EXPECT_EQ(log->Count("Discovered "), logged) << log->All();

  // Stopped, the list stays as it was last sent.
  discovery.Stop();
  EXPECT_EQ(discovery.Consoles().size(), 1u);
  client.Stop();
  unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
}

// One host record as the engine writes it.
std::string Host(ove::ConsoleState state, const std::string& name, const std::string& app = "", bool ps5 = true,
                 std::uint32_t target = 1000100) {
  return U8(ove::WireValue(state)) + Str(name) + Str("10.0.0.7") + Str("ID-" + name) + Str("08050001") + Str(app) +
         U8(ps5 ? 1 : 0) + U32(target);
}
std::string HostList(std::uint32_t count, const std::string& records) { return Frame(110, U32(count) + records); }

TEST(ConsoleDiscovery, HostListsReplaceTheListRecordByRecord) {
  constexpr auto kOn = ove::ConsoleState::Ready;
  constexpr auto kRest = ove::ConsoleState::Standby;
  constexpr auto kOther = ove::ConsoleState::Other;
  constexpr auto kUnknownByte = static_cast<ove::ConsoleState>(3);
  // Each case follows a first list of three consoles, so that what it changes can be seen.
  const std::string first = HostList(3, Host(kOn, "One") + Host(kOn, "Two") + Host(kRest, "Three"));
  const std::string cutInsideApp = Host(kOn, "Cut", "Some Game").substr(0, Host(kOn, "Cut", "Some Game").size() - 12);
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> names;
    std::vector<ove::ConsoleState> states;
    std::vector<std::string> logs;  // new log lines
  };
  const Case cases[] = {
      {"count 0", HostList(0, ""), {}, {}, {}},
      {"no count at all", Frame(110, std::string("\x01\x00", 2)), {}, {}, {}},
      {"second record cut inside running_app", HostList(2, Host(kOn, "Kept", "Game") + cutInsideApp), {"Kept"}, {kOn},
       {"Discovered PS5 'Kept' at 10.0.0.7 (on)"}},
      {"count above the records", HostList(5, Host(kRest, "A", "", false, 900) + Host(kOn, "B")), {"A", "B"},
       {kRest, kOn}, {"Discovered PS4 'A' at 10.0.0.7 (rest mode)", "Discovered PS5 'B' at 10.0.0.7 (on)"}},
      {"state byte 3", HostList(1, Host(kUnknownByte, "Odd")), {"Odd"}, {kOther},
       {"Discovered PS5 'Odd' at 10.0.0.7 (unknown)"}},
      {"same size, other content", HostList(3, Host(kRest, "One") + Host(kRest, "Two") + Host(kOn, "Four")),
       {"One", "Two", "Four"}, {kRest, kRest, kOn}, {"Discovered PS5 'Four' at 10.0.0.7 (on)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedClientLog log;
    ScriptedEngine script(16, first + c.list);
    EngineClient client;
    ASSERT_TRUE(client.Start(script.path())) << log->All();
    Discovery discovery;
    EXPECT_TRUE(discovery.Start(client));
    ASSERT_TRUE(WaitUntil([&] { return log->Count("Discovered PS5 'Three' at 10.0.0.7 (rest mode)") == 1; }))
        << log->All();
    // The case's message follows the first list at once; the list settles within the wait below.
    std::vector<std::string> names;
    ASSERT_TRUE(WaitUntil([&] {
      names.clear();
      for (const DiscoveredConsole& console : discovery.Consoles()) names.push_back(console.name);
      return names == c.names;
    }, 10s)) << log->All();
    std::vector<ove::ConsoleState> states;
    for (const DiscoveredConsole& console : discovery.Consoles()) states.push_back(console.state);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(log->Count("Discovered "), 3 + static_cast<int>(c.logs.size())) << log->All();
    for (const std::string& line : c.logs) EXPECT_EQ(log->Count(line), 1) << line << "\n" << log->All();
    // The first list's consoles not in the case's are logged as gone.
    for (const char* name : {"One", "Two", "Three"}) {
      const bool kept = std::find(c.names.begin(), c.names.end(), name) != c.names.end();
      EXPECT_EQ(log->Count(std::string("No longer found: PS5 '") + name + "'"), kept ? 0 : 1) << name << "\n" << log->All();
    }
    discovery.Stop();
    client.Stop();
  }
}

TEST(ConsoleDiscovery, AHostSendingEverNewIdsIsLoggedAFewTimesAndCounted) {
  // Thirty lists of one console each, every one with a new id: 30 found and 29 gone.
  std::string lists;
  for (int i = 0; i < 30; ++i) lists += HostList(1, Host(ove::ConsoleState::Ready, "N" + std::to_string(i)));
  ScopedClientLog log;
  ScriptedEngine script(16, lists);
  EngineClient client;
  ASSERT_TRUE(client.Start(script.path())) << log->All();
  Discovery discovery;
  EXPECT_TRUE(discovery.Start(client));
  ASSERT_TRUE(WaitUntil([&] {
    const auto consoles = discovery.Consoles();
    return consoles.size() == 1 && consoles[0].name == "N29";
  })) << log->All();
  discovery.Stop();
  client.Stop();
  EXPECT_EQ(log->Count("Discovered ") + log->Count("No longer found: "), 8) << log->All();
  EXPECT_EQ(log->Count("Discovery: 51 more console changes in "), 1) << log->All();
}

TEST(ConsoleDiscovery, StartBeforeTheEngineRunsAndTheMessagesItSends) {
  ScopedClientLog log;
  const std::string list = HostList(1, Host(ove::ConsoleState::Ready, "Late"));
  // The engine client's own discovery start after the hello: 10 + 6 bytes.
  ScriptedEngine script(16, list);
  EngineClient client;
  Discovery discovery;
  // No engine yet: the handler and the discovery flag stay, and the engine gets the start on its hello.
  EXPECT_FALSE(discovery.Start(client));
  ASSERT_TRUE(client.Start(script.path())) << log->All();
  ASSERT_TRUE(WaitUntil([&] { return discovery.Consoles().size() == 1; })) << log->All();

  discovery.Stop();
  discovery.Stop();  // nothing more is sent
  discovery.Wake(client, "", KeyText("1234abcd"), false);
  discovery.Wake(client, "192.168.1.9", KeyText("00ff00ff"), true);
  client.Stop();

  const std::string key1("1234abcd\0\0\0\0\0\0\0\0", 16);
  const std::string key2("00ff00ff\0\0\0\0\0\0\0\0", 16);
  const std::string expected = Frame(11, "") + Frame(12, U32(0) + key1 + U8(0)) +
                               Frame(12, Str("192.168.1.9") + key2 + U8(1));
  EXPECT_EQ(script.Recorded(), expected);
  // Stopped, the list still holds what was last sent.
  EXPECT_EQ(discovery.Consoles().size(), 1u);
}

}  // namespace
}  // namespace orvane
