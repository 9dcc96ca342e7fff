#include "client/psn/network_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/network_link_sysfs.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using platform::FakeNetworkLinks;
using platform::kUnknownLinkSpeed;
using platform::NetworkAdapter;
using platform::WifiLink;

constexpr std::uint64_t kGigabit = 1'000'000'000;

// A PC with a wired adapter (index 2) and a Wi-Fi adapter (index 3); the route goes through the
// given one.
FakeNetworkLinks TwoAdapters(std::uint32_t route) {
  FakeNetworkLinks links;
  links.route = route;
  links.adapters = {
      {2, "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "Ethernet", false, kGigabit, kGigabit},
      {3, "{9A2F4C11-0B7E-4F3A-9D55-7E2C1B8A6F03}", "Wi-Fi 2", true, 866'700'000, 866'700'000},
  };
  return links;
}

void ExpectInfo(const NetPathInfo& info, bool valid, bool wifi, std::uint64_t mbps, std::int32_t signal,
                const std::string& adapter) {
  EXPECT_EQ(info.valid, valid);
  EXPECT_EQ(info.wifi, wifi);
  EXPECT_EQ(info.mbps, mbps);
  EXPECT_EQ(info.signal, signal);
  EXPECT_EQ(info.adapter, adapter);
}

TEST(NetworkPathTest, AddressesThatAreNotIpv4GiveTheEmptyRecord) {
  for (const char* address : {"", "ps5.local", "::1", "192.168.1", "192.168.1.300", "192.168.1.20 "}) {
    SCOPED_TRACE(address);
    FakeNetworkLinks links = TwoAdapters(2);
    ExpectInfo(DescribeNetworkPath(address, links), false, false, 0, -1, "");
    EXPECT_TRUE(links.routeQueries.empty());
  }
}

TEST(NetworkPathTest, DescribesTheAdapterOfTheRoute) {
  struct Case {
    const char* name;
    std::uint32_t route;
    std::uint64_t transmitBps;
    std::uint64_t receiveBps;
    bool wifiAnswers;
    WifiLink wifi;
    bool valid;
    bool isWifi;
    std::uint64_t mbps;
    std::int32_t signal;
    const char* adapter;
  };
  const Case cases[] = {
      {"wired gigabit", 2, kGigabit, kGigabit, false, {}, true, false, 1000, -1, "Ethernet"},
      {"wired, slower direction counts", 2, kGigabit, 100'000'000, false, {}, true, false, 100, -1, "Ethernet"},
      {"wired, unknown speed", 2, kUnknownLinkSpeed, kUnknownLinkSpeed, false, {}, true, false, 0, -1, "Ethernet"},
      {"wired, no speed", 2, 0, kGigabit, false, {}, true, false, 0, -1, "Ethernet"},
      {"wired, speed truncated", 2, 2'500'999'999, 2'500'999'999, false, {}, true, false, 2500, -1, "Ethernet"},
      // The connection's rates replace the adapter's speed; the slower of the two counts.
      {"wifi with rates", 3, 866'700'000, 866'700'000, true, {72, 866'700, 650'000}, true, true, 650, 72, "Wi-Fi 2"},
      // A connection without rates keeps the adapter's speed but still gives the signal.
      {"wifi without rates", 3, 866'700'000, 866'700'000, true, {40, 0, 0}, true, true, 866, 40, "Wi-Fi 2"},
      {"wifi, unknown speed, no answer",
       3,
       kUnknownLinkSpeed,
       kUnknownLinkSpeed,
       false,
       {},
       true,
       true,
       0,
       -1,
       "Wi-Fi 2"},
      {"route through an unlisted adapter", 7, kGigabit, kGigabit, false, {}, false, false, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetworkLinks links = TwoAdapters(c.route);
    for (NetworkAdapter& a : links.adapters) {
      a.transmitBps = c.transmitBps;
      a.receiveBps = c.receiveBps;
    }
    if (c.wifiAnswers) links.wifi[links.adapters[1].name] = c.wifi;
    ExpectInfo(DescribeNetworkPath("192.168.1.20", links), c.valid, c.isWifi, c.mbps, c.signal, c.adapter);
    ASSERT_EQ(links.routeQueries.size(), 1u);
    EXPECT_EQ(links.routeQueries[0], 0xC0A80114u);  // 192.168.1.20
    // Only a Wi-Fi adapter is asked for its connection, by its internal name.
    if (c.isWifi)
      EXPECT_EQ(links.wifiQueries, std::vector<std::string>{links.adapters[1].name});
    else
      EXPECT_TRUE(links.wifiQueries.empty());
  }
}

TEST(NetworkPathTest, NoRouteOrNoAdapterListGivesTheEmptyRecord) {
  FakeNetworkLinks noRoute = TwoAdapters(2);
  noRoute.route.reset();
  ExpectInfo(DescribeNetworkPath("10.0.0.8", noRoute), false, false, 0, -1, "");

  FakeNetworkLinks noList = TwoAdapters(2);
  noList.listOk = false;
  ExpectInfo(DescribeNetworkPath("10.0.0.8", noList), false, false, 0, -1, "");
}

// The real system: loopback addresses go through the loopback adapter, also one that is not the
// adapter's own address (only a route is looked up; nothing is bound or sent).
TEST(NetworkPathTest, SystemLoopback) {
  for (const char* address : {"127.0.0.1", "127.31.7.9"}) {
    SCOPED_TRACE(address);
    NetPathInfo info = DescribeNetworkPath(address);
    EXPECT_TRUE(info.valid);
    EXPECT_FALSE(info.wifi);
    EXPECT_EQ(info.signal, -1);
    EXPECT_EQ(info.adapter, "lo");
  }
}

// An address on no local subnet names the adapter of the default route, when this machine has one.
TEST(NetworkPathTest, SystemOffSubnetAddressUsesTheDefaultRoute) {
  in_addr far{};
  ASSERT_EQ(inet_pton(AF_INET, "203.0.113.9", &far), 1);
  std::optional<std::uint32_t> index = platform::SystemNetworkLinks().RouteInterface(ntohl(far.s_addr));
  if (!index) GTEST_SKIP() << "no default route here";
  char name[IF_NAMESIZE] = {};
  ASSERT_NE(if_indextoname(*index, name), nullptr);
  NetPathInfo info = DescribeNetworkPath("203.0.113.9");
  EXPECT_TRUE(info.valid);
  // The shown name is the interface's alias when it has one.
  std::ifstream alias(fs::path("/sys/class/net") / name / "ifalias");
  std::string aliasText;
  if (!(alias && std::getline(alias, aliasText)) || aliasText.empty()) {
    EXPECT_EQ(info.adapter, name);
  }
}

// The Linux links against a made-up sysfs and wireless statistics: the loopback adapter dressed up
// as a Wi-Fi adapter with a known speed and an alias.
class LinuxLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-netlinks-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "net" / "lo");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  platform::LinuxNetworkLinks Links() { return platform::LinuxNetworkLinks(root_ / "net", root_ / "wireless"); }

  fs::path root_;
};

TEST_F(LinuxLinksTest, ReadsKindSpeedAliasAndSignal) {
  Write("net/lo/speed", "2500\n");
  Write("net/lo/ifalias", "Loopback Pseudo-Interface\n");
  fs::create_directories(root_ / "net" / "lo" / "wireless");
  Write("wireless",
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
        "wlan9: 0000   70.  -40.  -256        0      0      0      0      0        0\n"
        "    lo: 0000   49.  -61.  -256        0      0      0      0      0        0\n");
  platform::LinuxNetworkLinks links = Links();
  NetPathInfo info = DescribeNetworkPath("127.0.0.1", links);
  // 49 of 70 is 70 %.
  ExpectInfo(info, true, true, 2500, 70, "Loopback Pseudo-Interface");

  struct Case {
    const char* line;
    std::optional<std::int32_t> signal;
  };
  const Case cases[] = {
      {"    lo: 0000   70.  -40.  -256  0 0 0 0 0 0\n", 100},
      {"    lo: 0000   0.  -110.  -256  0 0 0 0 0 0\n", 0},
      {"    lo: 0000   90.  -20.  -256  0 0 0 0 0 0\n", 100},  // beyond the scale: capped
      {"   lo0: 0000   50.  -20.  -256  0 0 0 0 0 0\n", std::nullopt},
      {"    lo: 0000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Write("wireless", std::string("header\nheader\n") + c.line);
    std::optional<WifiLink> link = links.QueryWifi("lo");
    ASSERT_EQ(link.has_value(), c.signal.has_value());
    if (link) {
      EXPECT_EQ(link->signalQuality, *c.signal);
      EXPECT_EQ(link->receiveKbps, 0u);
    }
  }
}

TEST_F(LinuxLinksTest, UnknownSpeedAndMissingStatistics) {
  Write("net/lo/speed", "-1\n");
  platform::LinuxNetworkLinks links = Links();
  ExpectInfo(DescribeNetworkPath("127.0.0.1", links), true, false, 0, -1, "lo");

  // A Wi-Fi adapter without wireless statistics: no signal, no rate.
  fs::remove(root_ / "net" / "lo" / "speed");
  fs::create_directories(root_ / "net" / "lo" / "phy80211");
  ExpectInfo(DescribeNetworkPath("127.0.0.1", links), true, true, 0, -1, "lo");
}

}  // namespace
}  // namespace orvane
