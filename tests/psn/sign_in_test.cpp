// The two PSN OAuth sign-ins and their token refresh against a loopback HTTPS server that plays
// the PSN endpoints: what the server receives and how each answer is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/psn/psn_account_id.h"
#include "client/psn/psn_config.h"
#include "client/psn/psn_presence_auth.h"
#include "client/psn/psn_remote_play_auth.h"
#include "client/psn/psn_token_refresh.h"
#include "tests/psn/psn_test_peer.h"

namespace orvane {
namespace {

using psntest::LogCapture;
using psntest::PsnTestPeer;
using psntest::Reply;
using testsupport::HttpReply;
using testsupport::HttpRequest;

constexpr char kRemoteScopeEncoded[] =
    "psn%3Aclientapp%20referenceDataService%3AcountryConfig.read%20pushNotification%3AwebSocket.desktop.connect"
    "%20sessionManager%3AremotePlaySession.system.update";
constexpr char kRemoteBasic[] =  // base64 of "<remote-play client id>:<secret>"
    "Basic M2Y3YzJlOTEtNmQ0YS00YjhlLWExYzUtN2U5ZDBiMmY2YTQ4OlFoM1RuV3A4THhWZTJHZko=";
constexpr char kPresenceBasic[] =  // base64 of "<presence client id>:<secret>"
    "Basic NmUyZDhhNDctYzEzYi00Zjk2LThkMmUtNWE3Yjk0YzNlMTYwOlJrN2RZbTRaY0hzOU5iVXc=";

std::string Header(const HttpRequest& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

// rfind from position 0 can only match at index 0, so this is a prefix test that never scans the
// rest of the text. An empty prefix always matches.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Runs `run` until UnixTimeNow() reads the same second before and after it, then the checks it
// returned, so that an expiry relative to `now` means what the test says even when a second
// boundary falls inside the run.
template <typename Run>
void WithinOneSecond(Run run) {
  // Each attempt reruns `run` from the start, so `run` must be repeatable. The callers build a
  // fresh account inside it for that reason.
  for (int tries = 0; tries < 20; ++tries) {
    const std::int64_t before = UnixTimeNow();
    // `run` does the work now and returns its checks as a closure. The assertions are only
    // evaluated for an attempt whose clock reading stayed stable, and the checks of discarded
    // attempts never run.
    auto check = run(before);
    // Example: `before` reads 1000 and the call ends at 1001. The code may have stored 1001+1200
    // while the test expects 1000+1200, so this attempt is dropped and retried.
    if (UnixTimeNow() == before) {
      check();
      return;
    }
  }
  // FAIL only returns from this helper. The test body continues after it, but the failure is still
  // recorded.
  FAIL() << "the clock kept moving between reads";
}

// --- addresses and codes -------------------------------------------------------------------------

TEST(PsnSignInUrlTest, RemotePlayAuthorizeUrlCarriesTheClientAndDeviceUid) {
  // A default-constructed PsnConfig holds the hosts the URL builders use while no test has
  // installed another configuration.
  const PsnConfig config;
  EXPECT_EQ(PsnRemotePlayRedirect(), "https://" + config.redirectHost + "/remoteplay/redirect");
  // The device uid is the last parameter, so an empty uid leaves the URL ending in "duid=", which
  // is checked next.
  EXPECT_EQ(PsnRemotePlayAuthorizeUrl("ab"),
            "https://" + config.authServerHost +
                "/2.0/oauth/authorize?service_entity=urn:service-entity:psn&response_type=code"
                "&client_id=3f7c2e91-6d4a-4b8e-a1c5-7e9d0b2f6a48&redirect_uri=https://" +
                config.redirectHost + "/remoteplay/redirect&scope=" + kRemoteScopeEncoded +
                "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay&prompt=always"
                "&PlatformPrivacyWs1=minimal&duid=ab");
  const std::string noUid = PsnRemotePlayAuthorizeUrl("");
  // 33 is the length of "&PlatformPrivacyWs1=minimal&duid=" (27 + 6), so this checks that the URL
  // ends there with nothing after it.
  EXPECT_EQ(noUid.substr(noUid.size() - 33), "&PlatformPrivacyWs1=minimal&duid=");
}

TEST(PsnSignInUrlTest, PresenceAuthorizeUrlEncodesItsRedirect) {
  const PsnConfig config;
  // Only the length of the presence redirect is pinned. Its text reaches the URL below through
  // UrlEncode.
  EXPECT_EQ(PsnPresenceRedirect().size(), 42u);
  // The presence URL carries its redirect UrlEncode'd, whereas the remote-play URL carries its
  // redirect as plain text.
  EXPECT_EQ(PsnPresenceAuthorizeUrl(),
            "https://" + config.accountServerHost +
                "/api/authz/v3/oauth/authorize?access_type=offline&client_id=6e2d8a47-c13b-4f96-8d2e-5a7b94c3e160"
                "&redirect_uri=" +
                platform::UrlEncode(config.presenceRedirect) +
                "&response_type=code&scope=psn%3Amobile.v2.core%20psn%3Aclientapp");
}

TEST(PsnSignInUrlTest, ExtractAuthCodeTakesTheFirstCodeParameterUnchanged) {
  const std::string redirect = PsnRemotePlayRedirect();
  struct Case {
    std::string url;
    std::string code;
  };
  // The parameter must be named exactly "code" after '?' or '&'. A '#' fragment is neither a
  // separator nor stripped, and percent escapes are kept. An empty value reads as no code, the
  // first occurrence wins, and empty pairs are skipped.
  const Case cases[] = {
      {redirect + "?state=x&code=abc&y=1", "abc"},
      {redirect + "?code=abc", "abc"},
      {redirect + "?xcode=abc", ""},
      {redirect + "#code=abc", ""},
      {redirect + "?code=", ""},
      {redirect + "?code=a%2Fb", "a%2Fb"},
      {redirect + "?code=abc#top", "abc#top"},
      {redirect + "?code=first&code=second", "first"},
      {redirect + "?a=1&&code=z", "z"},
      {redirect, ""},
      {"", ""},
      {PsnPresenceRedirect() + "?code=v3.XYZ", "v3.XYZ"},
  };
  // Streaming the URL names the failing case, since this loop has no SCOPED_TRACE.
  for (const Case& c : cases) EXPECT_EQ(ExtractAuthCode(c.url), c.code) << c.url;
}

TEST(PsnSignInUrlTest, BasicAuthHeadersCarryTheConfiguredClient) {
  std::vector<std::string> headers = PsnBasicAuthHeaders();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], std::string("Authorization: ") + kRemoteBasic);
  EXPECT_EQ(headers[1], "Content-Type: application/x-www-form-urlencoded");

  PsnConfig config;
  config.remotePlayClientId = "id";
  config.remotePlayClientSecret = "secret";
  // SetPsnConfig changes process-wide state. It is reset on the line after the call, before any
  // ASSERT could return early and leave the custom client in place for later tests.
  SetPsnConfig(config);
  headers = PsnBasicAuthHeaders();
  SetPsnConfig(PsnConfig{});
  std::vector<std::uint8_t> decoded;
  // Decoding, rather than comparing with a literal, shows that the header is the base64 of the
  // configured id and secret joined by a colon.
  ASSERT_TRUE(Base64Decode(headers[0].substr(std::string("Authorization: Basic ").size()), decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "id:secret");
}

// --- token answers -------------------------------------------------------------------------------

TEST(PsnTokenReplyTest, ReadsTokenAnswersAndWordsFailures) {
  struct Case {
    const char* name;
    platform::HttpResponse response;
    std::string error;  // a text ending in ": " is a prefix of the reader's message
    std::string access;
    std::string refresh;
    std::int64_t expiresIn;  // from now; -1: the old expiry stays
  };
  // Where the expiry or refresh token is malformed, the access token is already "A" while the
  // refresh token and expiry keep their old values. The reader stores the access token before it
  // rejects the other fields.
  const Case cases[] = {
      {"complete", {200, R"({"access_token":"A","refresh_token":"R","expires_in":1200})", ""}, "", "A", "R", 1200},
      {"no refresh token", {200, R"({"access_token":"A","expires_in":60})", ""}, "", "A", "old-r", 60},
      {"no expiry", {200, R"({"access_token":"A"})", ""}, "", "A", "old-r", 3600},
      {"expiry as text",
       {200, R"({"access_token":"A","expires_in":"60"})", ""},
       "unexpected token response: ",
       "A",
       "old-r",
       -1},
      {"new refresh token beside a bad expiry",
       {200, R"({"access_token":"A","refresh_token":"R","expires_in":[1]})", ""},
       "unexpected token response: ",
       "A",
       "old-r",
       -1},
      {"refresh as number",
       {200, R"({"access_token":"A","refresh_token":5})", ""},
       "unexpected token response: ",
       "A",
       "old-r",
       -1},
      {"no access token", {200, R"({"refresh_token":"R"})", ""}, "unexpected token response: ", "old-a", "old-r", -1},
      {"access as number", {200, R"({"access_token":7})", ""}, "unexpected token response: ", "old-a", "old-r", -1},
      {"not json", {200, "<html>", ""}, "unexpected token response: ", "old-a", "old-r", -1},
      {"empty body", {200, "", ""}, "unexpected token response: ", "old-a", "old-r", -1},
      // The parser's own text quotes what it read last: here, a piece of the refresh token.
      {"answer cut in a token",
       {200, R"({"access_token":"SECRET-A","refresh_token":"SECRET-R)", ""},
       "unexpected token response: ",
       "old-a",
       "old-r",
       -1},
      {"rejected", {401, R"({"access_token":"A"})", ""}, "PSN rejected the request (HTTP 401)", "old-a", "old-r", -1},
      {"no answer",
       {0, "", "request failed (error 7)"},
       "network error: request failed (error 7)",
       "old-a",
       "old-r",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithinOneSecond([&](std::int64_t now) {
      // In field order, the access token, refresh token and expiry start as "old-a", "old-r" and
      // 5, and the presence access token starts as "p". Each case then shows which fields the
      // reader wrote.
      PsnAccount account{"", "old-a", "old-r", 5, "p", "", 0};
      const std::string error = ParsePsnTokenReply(c.response, account);
      // `account` and `error` are captured by value because the closure runs after this lambda has
      // returned. `c` lives in `cases`, so capturing it by reference is enough.
      return [&c, now, account, error] {
        // This is checked for every case: no error text may quote token contents, even when the
        // parser's own message would.
        EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
        // A trailing space marks a prefix, and the reader must add some detail after it. Any other
        // text, including the empty one, must match exactly.
        if (c.error.empty() || c.error.back() != ' ') {
          EXPECT_EQ(error, c.error);
        } else {
          EXPECT_TRUE(StartsWith(error, c.error) && error.size() > c.error.size()) << error;
        }
        EXPECT_EQ(account.access_token, c.access);
        EXPECT_EQ(account.refresh_token, c.refresh);
        // Example: "no expiry" expects now+3600, which is the lifetime used when expires_in is
        // absent. Cases with -1 expect the starting value 5.
        EXPECT_EQ(account.access_token_expiry, c.expiresIn < 0 ? 5 : now + c.expiresIn);
        EXPECT_EQ(account.presence_access_token, "p");
      };
    });
  }
}

// All three calls reuse one account, and each call overwrites the expiry.
TEST(PsnTokenReplyTest, OutOfRangeExpiryIsHeldAtTheEnd) {
  PsnAccount account;
  // 2^64-1 does not fit in int64, so the expiry is held at INT64_MAX instead of wrapping.
  EXPECT_EQ(ParsePsnTokenReply({200, R"({"access_token":"A","expires_in":18446744073709551615})", ""}, account), "");
  EXPECT_EQ(account.access_token_expiry, INT64_MAX);
  EXPECT_EQ(ParsePsnTokenReply({200, R"({"access_token":"A","expires_in":-1e300})", ""}, account), "");
  // A huge negative lifetime must saturate near the bottom of the range. If now + INT64_MIN
  // wrapped around, it would land far above this bound.
  EXPECT_LE(account.access_token_expiry, INT64_MIN + UnixTimeNow());
  EXPECT_EQ(ParsePsnTokenReply({200, R"({"access_token":"A","expires_in":90.9})", ""}, account), "");
  // 90.9 seconds must give at least now+89. The check allows for a second tick between the call
  // and this read, and it does not pin whether the fraction is truncated or rounded.
  EXPECT_GE(account.access_token_expiry, UnixTimeNow() + 89);
}

// --- the remote-play exchange --------------------------------------------------------------------

class RemotePlayExchangeTest : public ::testing::Test {
 protected:
  // Token endpoint and token information answered from the two replies.
  void Answer(HttpReply tokens, HttpReply info) {
    // The exchange POSTs to the token endpoint and GETs the token information, so the method alone
    // picks the reply. The replies are captured by value, so the handler keeps them after Answer
    // returns.
    peer_.SetHandler([tokens, info](const HttpRequest& r) { return r.method == "POST" ? tokens : info; });
  }
  PsnTestPeer peer_;
};

TEST_F(RemotePlayExchangeTest, TradesTheCodeAndReadsTheAccountId) {
  Answer(Reply(200, R"({"access_token":"tok-1","refresh_token":"ref-1","expires_in":1200,"token_type":"bearer"})"),
         Reply(200, R"({"user_id":"1","scopes":"psn:clientapp"})"));
  LogCapture log;
  PsnAccount account;
  // A presence field set beforehand shows that the remote-play exchange leaves presence fields
  // alone.
  account.presence_refresh_token = "keep";
  const std::int64_t before = UnixTimeNow();
  EXPECT_EQ(PsnRemotePlayExchangeCode("c/d e", account), "");

  EXPECT_EQ(account.account_id, "AQAAAAAAAAA=");
  EXPECT_EQ(account.access_token, "tok-1");
  EXPECT_EQ(account.refresh_token, "ref-1");
  // A lower and an upper bound around the call replace WithinOneSecond here: the expiry must fall
  // between before+1200 and now+1200.
  EXPECT_GE(account.access_token_expiry, before + 1200);
  EXPECT_LE(account.access_token_expiry, UnixTimeNow() + 1200);
  EXPECT_EQ(account.presence_refresh_token, "keep");
  EXPECT_EQ(log.CountExact("PSN sign-in complete"), 1u);

  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/2.0/oauth/token");
  EXPECT_EQ(Header(requests[0], "authorization"), kRemoteBasic);
  EXPECT_EQ(Header(requests[0], "content-type"), "application/x-www-form-urlencoded");
  // The code is percent-encoded ('/' becomes %2F and ' ' becomes %20), the redirect is
  // UrlEncode'd, and the body ends with a trailing '&'.
  EXPECT_EQ(requests[0].body, std::string("grant_type=authorization_code&code=c%2Fd%20e&scope=") + kRemoteScopeEncoded +
                                  "&redirect_uri=" + platform::UrlEncode(PsnRemotePlayRedirect()) + "&");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/2.0/oauth/token/tok-1");
  EXPECT_EQ(Header(requests[1], "authorization"), kRemoteBasic);
  // The information GET carries the same Basic header but no content type and an empty body.
  EXPECT_EQ(Header(requests[1], "content-type"), "<none>");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(RemotePlayExchangeTest, FailuresAreWordedAndStopTheExchange) {
  const HttpReply goodTokens = Reply(200, R"({"access_token":"tok","refresh_token":"ref"})");
  struct Case {
    const char* name;
    HttpReply tokens;
    HttpReply info;
    std::string error;  // a text ending in ": " is a prefix of the reader's message
    std::size_t requests;
  };
  // A token failure stops after one request and an information failure after two. "user id too
  // large" is 2^64, one past the largest unsigned 64-bit value.
  const Case cases[] = {
      {"token refused", Reply(401, "{}"), Reply(200, R"({"user_id":"1"})"), "PSN rejected the request (HTTP 401)", 1},
      {"token malformed", Reply(200, "{\"access_token\":"), Reply(200, R"({"user_id":"1"})"),
       "unexpected token response: ", 1},
      {"info refused", goodTokens, Reply(500, R"({"user_id":"1"})"), "could not read account info (HTTP 500)", 2},
      {"user id as number", goodTokens, Reply(200, R"({"user_id":1})"), "unexpected account info: ", 2},
      {"user id missing", goodTokens, Reply(200, R"({"id":"1"})"), "unexpected account info: ", 2},
      {"info not json", goodTokens, Reply(200, "user_id=1"), "unexpected account info: ", 2},
      {"user id not a number", goodTokens, Reply(200, R"({"user_id":"abc"})"), "PSN returned an invalid account id", 2},
      {"user id too large", goodTokens, Reply(200, R"({"user_id":"18446744073709551616"})"),
       "PSN returned an invalid account id", 2},
  };
  // The peer keeps every request for the life of the fixture, so the expected count accumulates
  // across cases instead of resetting.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.tokens, c.info);
    PsnAccount account;
    const std::string error = PsnRemotePlayExchangeCode("code", account);
    // Every case here has a non-empty error, so back() has a character to read. The presence test
    // checks for empty first.
    if (c.error.back() == ' ') {
      EXPECT_TRUE(StartsWith(error, c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The account id stays empty on every failure path, including failures after the token reply
    // was accepted.
    EXPECT_EQ(account.account_id, "");
    seen += c.requests;
    EXPECT_EQ(peer_.Count(), seen);
  }
}

// The access token is percent-escaped as one path segment, so '/', '?' and '#' cannot change the
// path, query or fragment. The stored token keeps its raw text.
TEST_F(RemotePlayExchangeTest, TokenIsEscapedInTheInformationPath) {
  Answer(Reply(200, R"({"access_token":"a/../b?c#d"})"), Reply(200, R"({"user_id":"5"})"));
  PsnAccount account;
  EXPECT_EQ(PsnRemotePlayExchangeCode("code", account), "");
  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/2.0/oauth/token/a%2F..%2Fb%3Fc%23d");
  EXPECT_EQ(account.access_token, "a/../b?c#d");
}

TEST(PsnNetworkTest, UnreachableServerIsANetworkError) {
  std::string host;
  {
    // The peer's destructor resets the configuration, so the host is saved while the peer lives.
    // After destruction nothing answers on that loopback host and port.
    PsnTestPeer gone;
    host = CurrentPsnConfig().authServerHost;
  }
  PsnConfig config;
  config.authServerHost = host;
  config.accountServerHost = host;
  SetPsnConfig(config);
  PsnAccount account;
  // Both exchanges report a transport failure with the same prefix. The account comparison at the
  // end shows that neither exchange wrote any field.
  EXPECT_TRUE(StartsWith(PsnRemotePlayExchangeCode("code", account), "network error: request failed (error "));
  EXPECT_TRUE(StartsWith(PsnPresenceExchangeCode("code", account), "network error: request failed (error "));
  SetPsnConfig(PsnConfig{});
  EXPECT_EQ(account, PsnAccount{});
}

// --- the presence exchange -----------------------------------------------------------------------

TEST(PresenceExchangeTest, TradesTheCodeForPresenceTokensOnly) {
  PsnTestPeer peer([](const HttpRequest&) {
    return Reply(200, R"({"access_token":"p-tok","refresh_token":"p-ref","expires_in":3599,"token_type":"bearer"})");
  });
  PsnAccount account;
  account.account_id = "AQAAAAAAAAA=";
  account.access_token = "rp";
  account.refresh_token = "rp-ref";
  account.access_token_expiry = 99;
  // Once the three presence fields are copied from the result, equality with `expected` proves
  // that no remote-play field changed.
  PsnAccount expected = account;
  const std::int64_t before = UnixTimeNow();
  EXPECT_EQ(PsnPresenceExchangeCode("a b", account), "");

  EXPECT_EQ(account.presence_access_token, "p-tok");
  EXPECT_EQ(account.presence_refresh_token, "p-ref");
  EXPECT_GE(account.presence_token_expiry, before + 3599);
  EXPECT_LE(account.presence_token_expiry, UnixTimeNow() + 3599);
  expected.presence_access_token = account.presence_access_token;
  expected.presence_refresh_token = account.presence_refresh_token;
  expected.presence_token_expiry = account.presence_token_expiry;
  EXPECT_EQ(account, expected);

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/authz/v3/oauth/token");
  EXPECT_EQ(Header(requests[0], "authorization"), kPresenceBasic);
  EXPECT_EQ(Header(requests[0], "content-type"), "application/x-www-form-urlencoded");
  // The presence exchange body puts the code first, asks for a JWT and sends no scope. The
  // presence refresh body does add the scope.
  EXPECT_EQ(requests[0].body, "code=a%20b&redirect_uri=" + platform::UrlEncode(PsnPresenceRedirect()) +
                                  "&grant_type=authorization_code&token_format=jwt");
}

TEST(PresenceExchangeTest, AnswersAreReadLikeTheRemotePlayOnes) {
  // A peer without a handler answers 404 until SetHandler installs one.
  PsnTestPeer peer;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string error;
    std::string access;
    std::string refresh;
    std::int64_t expiresIn;  // -1: the old expiry stays
  };
  const Case cases[] = {
      {"code refused with 400", Reply(400, "{}"), "PSN rejected the request (HTTP 400)", "old-a", "old-r", -1},
      {"server error", Reply(503, "{}"), "PSN rejected the request (HTTP 503)", "old-a", "old-r", -1},
      {"no refresh token", Reply(200, R"({"access_token":"A","expires_in":10})"), "", "A", "old-r", 10},
      {"no expiry", Reply(200, R"({"access_token":"A","refresh_token":"R"})"), "", "A", "R", 3600},
      {"expiry as text", Reply(200, R"({"access_token":"A","expires_in":"x"})"), "unexpected token response: ", "A",
       "old-r", -1},
      {"not an object", Reply(200, R"(["access_token"])"), "unexpected token response: ", "old-a", "old-r", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures `c` by reference, which works because it is replaced before the loop
    // moves to the next case.
    peer.SetHandler([&](const HttpRequest&) { return c.reply; });
    WithinOneSecond([&](std::int64_t now) {
      PsnAccount account;
      account.presence_access_token = "old-a";
      account.presence_refresh_token = "old-r";
      account.presence_token_expiry = 5;
      const std::string error = PsnPresenceExchangeCode("code", account);
      return [&c, now, account, error] {
        if (!c.error.empty() && c.error.back() == ' ') {
          EXPECT_TRUE(StartsWith(error, c.error) && error.size() > c.error.size()) << error;
        } else {
          EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(account.presence_access_token, c.access);
        EXPECT_EQ(account.presence_refresh_token, c.refresh);
        EXPECT_EQ(account.presence_token_expiry, c.expiresIn < 0 ? 5 : now + c.expiresIn);
        // The remote-play access token stays empty, so the presence reader writes presence fields
        // only.
        EXPECT_EQ(account.access_token, "");
      };
    });
  }
}

// --- refresh -------------------------------------------------------------------------------------

class RefreshTest : public ::testing::Test {
 protected:
  // Both refresh tokens contain a space and a '/' so that the request bodies show their escaping.
  static PsnAccount Account(std::int64_t remoteExpiry, std::int64_t presenceExpiry) {
    PsnAccount account;
    account.account_id = "AQAAAAAAAAA=";
    account.access_token = "rp-a";
    account.refresh_token = "rp r/1";
    account.access_token_expiry = remoteExpiry;
    account.presence_access_token = "p-a";
    account.presence_refresh_token = "p r/1";
    account.presence_token_expiry = presenceExpiry;
    return account;
  }
  // The default answer has no refresh_token, which exercises the path where the old refresh token
  // is kept.
  PsnTestPeer peer_{[](const HttpRequest&) { return Reply(200, R"({"access_token":"new-a","expires_in":100})"); }};
};

TEST_F(RefreshTest, RefreshesOnlyWithinSixtySecondsOfTheExpiry) {
  struct Case {
    std::int64_t ahead;  // expiry minus now; a large negative number stands for "never set" (0)
    bool sent;
  };
  // 61 seconds ahead sends nothing and 60 sends a request, so a refresh happens when expiry minus
  // now is at most 60. INT64_MIN is a marker that is turned into expiry 0 below.
  const Case cases[] = {{61, false}, {3600, false}, {60, true}, {0, true}, {-10, true}, {INT64_MIN, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    for (bool presence : {false, true}) {
      WithinOneSecond([&](std::int64_t now) {
        const std::int64_t expiry = c.ahead == INT64_MIN ? 0 : now + c.ahead;
        PsnAccount account = Account(expiry, expiry);
        // A difference is taken rather than an absolute count, because the peer accumulates
        // requests across cases and attempts.
        const std::size_t before = peer_.Count();
        const std::string error = presence ? PsnPresenceRefresh(account) : PsnRemotePlayRefresh(account);
        const std::size_t sent = peer_.Count() - before;
        return [&c, presence, account, error, sent] {
          EXPECT_EQ(error, "");
          EXPECT_EQ(sent, c.sent ? 1u : 0u) << "presence " << presence;
          const std::string& access = presence ? account.presence_access_token : account.access_token;
          EXPECT_EQ(access, c.sent ? "new-a" : (presence ? "p-a" : "rp-a"));
        };
      });
    }
  }
}

TEST_F(RefreshTest, SendsTheRefreshGrantOfEachClient) {
  // An expiry of 0 makes both clients refresh at once.
  PsnAccount account = Account(0, 0);
  const std::int64_t before = UnixTimeNow();
  ASSERT_EQ(PsnRemotePlayRefresh(account), "");
  ASSERT_EQ(PsnPresenceRefresh(account), "");
  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);

  EXPECT_EQ(requests[0].path, "/2.0/oauth/token");
  EXPECT_EQ(Header(requests[0], "authorization"), kRemoteBasic);
  EXPECT_EQ(Header(requests[0], "content-type"), "application/x-www-form-urlencoded");
  // The remote-play refresh body repeats the exchange body's shape, with grant refresh_token, the
  // escaped token, the scope, the redirect and a trailing '&'.
  EXPECT_EQ(requests[0].body, std::string("grant_type=refresh_token&refresh_token=rp%20r%2F1&scope=") +
                                  kRemoteScopeEncoded + "&redirect_uri=" + platform::UrlEncode(PsnRemotePlayRedirect()) + "&");
  EXPECT_EQ(requests[1].path, "/api/authz/v3/oauth/token");
  EXPECT_EQ(Header(requests[1], "authorization"), kPresenceBasic);
  EXPECT_EQ(requests[1].body,
            "refresh_token=p%20r%2F1&grant_type=refresh_token&token_format=jwt&scope=psn%3Amobile.v2.core%20psn"
            "%3Aclientapp");

  // Answers without a refresh token keep the old one and still move the expiry.
  EXPECT_EQ(account.access_token, "new-a");
  EXPECT_EQ(account.refresh_token, "rp r/1");
  EXPECT_GE(account.access_token_expiry, before + 100);
  EXPECT_EQ(account.presence_access_token, "new-a");
  EXPECT_EQ(account.presence_refresh_token, "p r/1");
  EXPECT_GE(account.presence_token_expiry, before + 100);
}

TEST_F(RefreshTest, FailuresLeaveTheTokensAndSayWhatHappened) {
  struct Case {
    HttpReply reply;
    std::string remote;
    std::string presence;
  };
  // Only a 400 whose body names invalid_grant gets the sign-in-expired wording, and the two
  // clients word it differently. Other statuses get the generic rejection.
  const Case cases[] = {
      {Reply(400, R"({"error":"invalid_grant"})"), "PSN sign-in expired - please sign in again",
       "PSN sign-in expired - sign in again"},
      {Reply(401, "{}"), "PSN rejected the request (HTTP 401)", "PSN rejected the request (HTTP 401)"},
      {Reply(500, "{}"), "PSN rejected the request (HTTP 500)", "PSN rejected the request (HTTP 500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    peer_.SetHandler([&](const HttpRequest&) { return c.reply; });
    PsnAccount account = Account(0, 0);
    const PsnAccount original = account;
    EXPECT_EQ(PsnRemotePlayRefresh(account), c.remote);
    EXPECT_EQ(PsnPresenceRefresh(account), c.presence);
    // On any failure the whole account, both clients' fields included, compares equal to the copy
    // taken before the calls.
    EXPECT_EQ(account, original);
  }
}

TEST_F(RefreshTest, EachClientNeedsItsOwnRefreshToken) {
  PsnAccount presenceOnly = Account(0, 0);
  presenceOnly.refresh_token.clear();
  PsnAccount remoteOnly = Account(0, 0);
  remoteOnly.presence_refresh_token.clear();
  // A missing refresh token fails with "not signed in" before any request is made, and the other
  // client's token is never used in its place.
  EXPECT_EQ(PsnRemotePlayRefresh(presenceOnly), "not signed in");
  EXPECT_EQ(PsnPresenceRefresh(remoteOnly), "not signed in");
  EXPECT_EQ(peer_.Count(), 0u);
  // With expiry 0 these calls do send, which brings the count to exactly two.
  EXPECT_EQ(PsnRemotePlayRefresh(remoteOnly), "");
  EXPECT_EQ(PsnPresenceRefresh(presenceOnly), "");
  EXPECT_EQ(peer_.Count(), 2u);
}

}  // namespace
}  // namespace orvane
