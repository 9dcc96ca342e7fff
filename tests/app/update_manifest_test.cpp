// The update manifest's checks and version rules, and its fetch from a loopback server.
#include "client/app/update_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_peer.h"

namespace {

using nlohmann::json;
using orvane::UpdateInfo;

const std::string kSite = orvane::kUpdateSitePrefix;
const std::string kSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json GoodManifest() {
  return json{{"version", "1.2.0"}, {"url", kSite + "files/Quillon-Setup-1.2.0.exe"}, {"sha256", kSum}, {"size", 5000000}};
}

UpdateInfo Parse(const json& doc, bool allowLocal = false) {
  return orvane::ParseUpdateManifest(doc.dump(), orvane::kRunningVersion, allowLocal);
}

// Version text is usable only as dot-separated runs of digits, each run at most six digits and
// with leading zeros dropped ("000001.0" gives 1, 0). The cases reject any prefix, suffix, sign,
// space or empty run. The whole text is also capped at 32 bytes.
TEST(VersionTest, ParseVersionRules) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> parts;  // empty: not usable
  };
  // The two built strings show the length cap. Dots at 6, 13, 20 and 27 in 32 ones give four runs
  // of six and a run of four, which passes. With 33 ones the last run has five digits, still
  // within six, yet the text fails on length alone.
  const Case cases[] = {
      {"1.0.0", {1, 0, 0}},
      {"1", {1}},
      {"000001.0", {1, 0}},
      {"999999.1", {999999, 1}},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1}},
      {std::string(32, '1').replace(6, 1, ".").replace(13, 1, ".").replace(20, 1, ".").replace(27, 1, "."),
       {111111, 111111, 111111, 111111, 1111}},
      {std::string(33, '1').replace(6, 1, ".").replace(13, 1, ".").replace(20, 1, ".").replace(27, 1, "."), {}},
      {"", {}},
      {"v1.0", {}},
      {"1.2.", {}},
      {".1", {}},
      {"1..2", {}},
      {"1234567.0", {}},
      {"1.0-beta", {}},
      {"1.0+1", {}},
      {" 1.0", {}},
      {"-1.0", {}},
      {".", {}},
  };
  // The text is printed in quotes so an empty or space-led case is visible in a failure.
  for (const Case& c : cases) EXPECT_EQ(orvane::ParseVersion(c.text), c.parts) << '"' << c.text << '"';
}

TEST(VersionTest, CompareVersions) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      {"1.0", "1.0.0", 0},     {"1.0.0", "1.0", 0},     {"1.0.10", "1.0.9", 1}, {"1.0.9", "1.0.10", -1},
      {"1.2", "1.1.99", 1},    {"1.1.99", "1.2", -1},   {"2", "1.999999", 1},   {"000001.0", "1", 0},
      {"1.0.0.1", "1.0", 1},   {"x", "1.0", -1},        {"1.0", "x", 1},        {"x", "", 0},
      {"0.0", "bad", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(orvane::CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(InstallerUrlTest, OnlyPlainExeAddressesOnTheSite) {
  struct Case {
    std::string url;
    bool allowLocal;
    bool expected;
  };
  // The prefix plus filler plus ".exe" comes to exactly 300 bytes. For a 30-byte prefix the filler
  // would be 266 "a"s: 30 + 266 + 4 = 300. The next case adds one more "a" to reach 301.
  const std::string longName = kSite + std::string(300 - kSite.size() - 4, 'a') + ".exe";
  const Case cases[] = {
      {kSite + "Quillon-Setup-1.2.0.exe", false, true},
      {kSite + "a/b_c/Setup-1.2.exe", false, true},
      {longName, false, true},
      {kSite + "a" + longName.substr(kSite.size()), false, false},  // 301 bytes
      {kSite + "Setup.EXE", false, false},
      {kSite + "Setup.exe?x=1", false, false},
      {kSite + "Setup.exe#x", false, false},
      {kSite + "a%20b.exe", false, false},
      {kSite + "../Setup.exe", false, false},
      {kSite + "a..b.exe", false, false},
      {kSite + "caf\xC3\xA9.exe", false, false},
      {kSite + "a b.exe", false, false},
      {kSite + "Setup.exe.zip", false, false},
      {"https://" + std::string(orvane::kUpdateSiteHost) + ".evil.example/Setup.exe", false, false},
      {"https://" + std::string(orvane::kUpdateSiteHost) + ":443/Setup.exe", false, false},
      {"https://user@" + std::string(orvane::kUpdateSiteHost) + "/Setup.exe", false, false},
      {"http://" + std::string(orvane::kUpdateSiteHost) + "/Setup.exe", false, false},
      {"http://127.0.0.1:8080/setup.exe", false, false},
      {"http://127.0.0.1:8080/setup.exe", true, true},
      {"http://127.0.0.2:8080/setup.exe", true, false},
      {"http://localhost:8080/setup.exe", true, false},
      {kSite + "Setup.exe", true, true},
      {kSite + ".exe", false, true},
      {"https://x.exe", false, false},
      {"", true, false},
  };
  for (const Case& c : cases) {
    // The size is printed so a failure on the 300/301 boundary shows which side it fell on.
    EXPECT_EQ(orvane::IsAllowedInstallerUrl(c.url, c.allowLocal), c.expected)
        << c.url << " (" << c.url.size() << " bytes, allowLocal " << c.allowLocal << ")";
  }
}

// The checks run in the order version, installer address, checksum, size, and the error names the
// first one that fails; the cases with two bad keys pin that order. Upper-case hex is accepted.
// Size must be a JSON integer from 1 to 268435456 (2^28). Unknown keys are ignored.
TEST(UpdateManifestTest, ChecksRunInOrderAndNameTheFirstFailure) {
  // Parse passes allowLocal as false, so a loopback address gets this same error.
  const std::string urlError = std::string("the installer address is not on ") + orvane::kUpdateSiteHost;
  struct Case {
    const char* what;
    json changes;  // merged into the good manifest; null values remove the key
    std::string error;
  };
  const Case cases[] = {
      {"good", json::object(), ""},
      {"no version", {{"version", nullptr}}, "no usable version"},
      {"numeric version", {{"version", 1.2}}, "no usable version"},
      {"v prefix", {{"version", "v1.2"}}, "no usable version"},
      {"seven digits", {{"version", "1234567.0"}}, "no usable version"},
      {"no url", {{"url", nullptr}}, urlError},
      {"url elsewhere", {{"url", "https://example.com/Setup.exe"}}, urlError},
      {"loopback url", {{"url", "http://127.0.0.1:8080/setup.exe"}}, urlError},
      {"url as number", {{"url", 5}}, urlError},
      {"no checksum", {{"sha256", nullptr}}, "no usable checksum"},
      {"63 digits", {{"sha256", kSum.substr(1)}}, "no usable checksum"},
      {"65 digits", {{"sha256", kSum + "0"}}, "no usable checksum"},
      {"letter g", {{"sha256", "g" + kSum.substr(1)}}, "no usable checksum"},
      {"upper case", {{"sha256", "ABCDEF" + kSum.substr(6)}}, ""},
      {"no size", {{"size", nullptr}}, "no usable size"},
      {"size 0", {{"size", 0}}, "no usable size"},
      {"size at limit", {{"size", 268435456}}, ""},
      {"size above limit", {{"size", 268435457}}, "no usable size"},
      {"size as text", {{"size", "1000"}}, "no usable size"},
      {"negative size", {{"size", -1000}}, "no usable size"},
      {"size 1000.0", {{"size", 1000.0}}, "no usable size"},
      {"size 1.5e6", {{"size", 1.5e6}}, "no usable size"},
      {"bad version and checksum", {{"version", "1..2"}, {"sha256", "xyz"}}, "no usable version"},
      {"bad url and size", {{"url", "https://example.com/a.exe"}, {"size", 0}}, urlError},
      {"bad checksum and size", {{"sha256", "xyz"}, {"size", 0}}, "no usable checksum"},
      {"unknown keys", {{"extra", {1, 2}}, {"channel", "beta"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json doc = GoodManifest();
    // merge_patch deletes a key whose patch value is null, and an empty object leaves the good
    // manifest unchanged.
    doc.merge_patch(c.changes);
    const UpdateInfo info = Parse(doc);
    EXPECT_EQ(info.error, c.error);
    EXPECT_EQ(info.ok, c.error.empty());
    // A refused manifest must never claim that an update is available or required.
    if (!info.ok) {
      EXPECT_FALSE(info.available);
      EXPECT_FALSE(info.required);
    }
  }
}

// Fields are taken over as written: the version keeps its leading zero, and the page keeps its
// query and fragment. The checksum is stored in lower case. notes stays empty when the key is
// absent.
TEST(UpdateManifestTest, AGoodManifestIsTakenOverExactly) {
  json doc = GoodManifest();
  doc["version"] = "01.2.0";
  doc["sha256"] = "ABCDEF" + kSum.substr(6);
  doc["page"] = kSite + "quillon/news?v=1.2&x=y#top";
  const UpdateInfo info = Parse(doc);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_TRUE(info.available);
  EXPECT_FALSE(info.required);
  EXPECT_EQ(info.version, "01.2.0");
  EXPECT_EQ(info.url, kSite + "files/Quillon-Setup-1.2.0.exe");
  EXPECT_EQ(info.sha256, "abcdef" + kSum.substr(6));
  EXPECT_EQ(info.page, kSite + "quillon/news?v=1.2&x=y#top");
  EXPECT_EQ(info.size, 5000000u);
  EXPECT_TRUE(info.notes.empty());
  EXPECT_EQ(info.error, "");

  // The same manifest with a loopback installer passes here only because allowLocal is true.
  doc["url"] = "http://127.0.0.1:8080/setup.exe";
  EXPECT_TRUE(Parse(doc, /*allowLocal=*/true).ok);
}

// Only one strict JSON object counts as a manifest. Comments, trailing commas, trailing data,
// truncation, other JSON types and invalid UTF-8 after a byte-order mark all give the same error.
TEST(UpdateManifestTest, OnlyAJsonObjectIsAManifest) {
  const std::string good = GoodManifest().dump();
  const std::string cases[] = {
      "",
      "null",
      "[" + good + "]",
      "\"text\"",
      "42",
      good.substr(0, good.size() - 1),
      "/* note */" + good,
      good + " // note",
      good + " {}",
      "{\"version\": \"1.2.0\",}",
      "\xEF\xBB\xBF" "{\"version\": \"\xFF\"}",
  };
  for (const std::string& body : cases) {
    const UpdateInfo info = orvane::ParseUpdateManifest(body, orvane::kRunningVersion, false);
    EXPECT_FALSE(info.ok) << body;
    EXPECT_EQ(info.error, "not a JSON object") << body;
  }
}

// An update is available only when the manifest version is newer than the running one. It is
// required only if it is also available and the running version is below required_below. Example:
// running "1.4.99" is below "1.5", so "2.0" is required. A required_below that is unusable or not
// a string is ignored.
TEST(UpdateManifestTest, AvailableAndRequired) {
  struct Case {
    std::string version;
    json requiredBelow;  // null: absent
    std::string running;
    bool available;
    bool required;
  };
  const Case cases[] = {
      {"1.0.0", "9.0", "1.0.0", false, false},
      {"1.0", "9.0", "1.0.0", false, false},
      {"0.9", "9.0", "1.0.0", false, false},
      {"1.0.1", "1.0.1", "1.0.0", true, true},
      {"1.0.1", "1.0.0", "1.0.0", true, false},
      {"1.0.1", "x", "1.0.0", true, false},
      {"1.0.1", nullptr, "1.0.0", true, false},
      {"1.0.1", 2, "1.0.0", true, false},
      {"1.0.10", "1.0.10", "1.0.9", true, true},
      {"2.0", "1.5", "1.4.99", true, true},
      {"2.0", "1.0", "1.0.0", true, false},
      {"1.0.1", "1.0.1", "garbage", true, true},  // an unusable running version acts as the oldest
  };
  for (const Case& c : cases) {
    json doc = GoodManifest();
    doc["version"] = c.version;
    // A null in the case means the key is left out of the manifest entirely.
    if (!c.requiredBelow.is_null()) doc["required_below"] = c.requiredBelow;
    const UpdateInfo info = orvane::ParseUpdateManifest(doc.dump(), c.running, false);
    SCOPED_TRACE(c.version + " / " + c.requiredBelow.dump() + " / " + c.running);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.available, c.available);
    EXPECT_EQ(info.required, c.required);
  }
}

// A page is kept only if it is a string on the site prefix, at most 200 bytes, with none of the
// listed characters. Otherwise the default product page is used, and a bad page never fails the
// manifest.
TEST(UpdateManifestTest, PageFallsBackToTheProductPage) {
  struct Case {
    json page;  // null: absent
    bool kept;
  };
  const Case cases[] = {
      {kSite + "quillon/1.2", true},
      {kSite + "q?a=1&b=2#c", true},
      {kSite + std::string(200 - kSite.size(), 'p'), true},
      {kSite + std::string(201 - kSite.size(), 'p'), false},
      {nullptr, false},
      {42, false},
      {"https://example.com/quillon", false},
      {"https://" + std::string(orvane::kUpdateSiteHost) + ".evil.example/", false},
      {kSite + "a b", false},
      {kSite + "a\"b", false},
      {kSite + "a'b", false},
      {kSite + "a<b", false},
      {kSite + "a>b", false},
      {kSite + "a\\b", false},
      {kSite + "a^b", false},
      {kSite + "a|b", false},
      {kSite + "a`b", false},
  };
  for (const Case& c : cases) {
    json doc = GoodManifest();
    if (!c.page.is_null()) doc["page"] = c.page;
    const UpdateInfo info = Parse(doc);
    ASSERT_TRUE(info.ok) << info.error;
    // get<std::string>() runs only for kept cases, and every kept page is a string.
    EXPECT_EQ(info.page, c.kept ? c.page.get<std::string>() : std::string(orvane::kDefaultProductPage)) << c.page.dump();
  }
}

// From an array of notes, empty and non-string entries are skipped before the first six are kept.
// In the second case, "1" and "2" to "6" survive out of "", "1", "", "2" to "7". Each note is cut
// to 200 bytes. Anything but an array gives no notes.
TEST(UpdateManifestTest, NotesRule) {
  const std::string n300(300, 'n');
  // 199 bytes of a and a two-byte character across the cut: the cut counts bytes.
  const std::string straddle = std::string(199, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    json notes;
    std::vector<std::string> expected;
  };
  // In the straddle case byte 199 is the lead byte of "é", so the kept note ends with that lone
  // byte.
  const Case cases[] = {
      {{"1", "2", "3", "4", "5", "6", "7", "8"}, {"1", "2", "3", "4", "5", "6"}},
      {{"", "1", "", "2", "3", "4", "5", "6", "7"}, {"1", "2", "3", "4", "5", "6"}},
      {{n300}, {n300.substr(0, 200)}},
      {{straddle}, {straddle.substr(0, 200)}},
      {{"", 5, "a"}, {"a"}},
      {{nullptr, json::object(), json::array({"x"}), "b"}, {"b"}},
      {"not an array", {}},
      {json::object({{"a", "b"}}), {}},
      {json::array(), {}},
  };
  for (const Case& c : cases) {
    json doc = GoodManifest();
    doc["notes"] = c.notes;
    const UpdateInfo info = Parse(doc);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.notes, c.expected) << c.notes.dump();
  }
}

// ---- Fetch ----

TEST(UpdateManifestFetchTest, FetchesChecksAndReportsFailures) {
  // The handler captures body and status by reference, so changing them alters the next reply
  // without restarting the peer.
  std::string body = GoodManifest().dump();
  int status = 200;
  testsupport::HttpRequest seen;
  // seen keeps the last request so the test can check how the fetch asked.
  testsupport::HttpPeer peer([&](const testsupport::HttpRequest& r) {
    seen = r;
    testsupport::HttpReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = body;
    return reply;
  });

  // The fetch must send a GET with Accept set to application/json and no body.
  UpdateInfo info = orvane::FetchUpdateManifest(peer.Url("/downloads/quillon.json"), orvane::kRunningVersion, false);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.version, "1.2.0");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/downloads/quillon.json");
  EXPECT_EQ(seen.headers["accept"], "application/json");
  EXPECT_EQ(seen.body, "");

  // A manifest padded to exactly the limit still counts; one byte more does not.
  const std::string good = GoodManifest().dump();
  // Trailing spaces keep the JSON valid, so only the size rule can refuse the padded answer once
  // it grows by one byte.
  body = good + std::string(orvane::kManifestSizeLimit - good.size(), ' ');
  EXPECT_TRUE(orvane::FetchUpdateManifest(peer.Url("/m"), orvane::kRunningVersion, false).ok);
  body += " ";
  info = orvane::FetchUpdateManifest(peer.Url("/m"), orvane::kRunningVersion, false);
  EXPECT_FALSE(info.ok);
  EXPECT_EQ(info.error, "the answer is larger than expected");

  body = good;
  // A non-200 status fails with the code in the error and leaves the version empty.
  status = 404;
  info = orvane::FetchUpdateManifest(peer.Url("/m"), orvane::kRunningVersion, false);
  EXPECT_FALSE(info.ok);
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(info.error, "the server answered 404");

  status = 200;
  body = "[]";
  EXPECT_EQ(orvane::FetchUpdateManifest(peer.Url("/m"), orvane::kRunningVersion, false).error, "not a JSON object");

  // Without a scheme the address is refused as an invalid url.
  const std::string noScheme = peer.Url("/m").substr(std::string("http://").size());
  EXPECT_EQ(orvane::FetchUpdateManifest(noScheme, orvane::kRunningVersion, false).error, "invalid url");
}

// The peer is destroyed at the end of the inner block, so nothing is expected to answer at its
// address when the fetch runs.
TEST(UpdateManifestFetchTest, NoServerGivesTheRequestError) {
  std::string url;
  {
    testsupport::HttpPeer gone([](const testsupport::HttpRequest&) { return testsupport::HttpReply{}; });
    url = gone.Url("/m");
  }
  const UpdateInfo info = orvane::FetchUpdateManifest(url, orvane::kRunningVersion, false);
  EXPECT_FALSE(info.ok);
  // rfind at position 0 acts as a starts-with test, since the error number after the prefix is not
  // fixed.
  EXPECT_EQ(info.error.rfind("request failed (error ", 0), 0u) << info.error;
}

}  // namespace
