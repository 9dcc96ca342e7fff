/*
 * Builds the remote-play OAuth addresses and headers from the current PSN config, pulls the
 * authorization code out of the redirect address, and trades that code for tokens and an account
 * id. PsnRemotePlayExchangeCode makes two blocking requests in order. First a form POST goes to
 * the token endpoint, and ParsePsnTokenReply writes its reply into the account. Then a GET goes to
 * the token endpoint with the new access token appended, and ReadPsnAccountInfo reads that reply.
 * Config values are read afresh on every call, and JSON faults are reduced by JsonErrorText before
 * they become error text.
 */
#include "client/psn/psn_remote_play_auth.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>

#include "client/psn/psn_account_id.h"
#include "client/psn/psn_config.h"
#include "client/settings/json_error.h"

namespace orvane {
namespace {

// Used when the answer has no "expires_in", so the expiry then lands one hour from now.
constexpr std::int64_t kDefaultExpiresIn = 3600;

// Adds without wrapping. Overflow needs both operands of one sign, so the sign of b picks which
// end to return. Example: now plus INT64_MAX gives INT64_MAX, not a negative expiry.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// "expires_in" as whole seconds. A number out of the 64-bit range is held at its end rather than
// wrapped, so a strange answer cannot turn a long-lived token into an expired one or the reverse.
std::int64_t ReadSeconds(const nlohmann::json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // NaN is the only value unequal to itself. It gives 0, so the expiry becomes now and the next
    // refresh check treats the token as spent.
    if (!(v == v)) return 0;
    // These bounds sit just inside plus or minus 2^63 (about 9.223e18), so the cast below is
    // always in range, and anything further out is clamped.
    if (v >= 9.2e18) return kMax;
    if (v <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(v);
  }
  return value.get<std::int64_t>();  // throws for anything but a number
}

}  // namespace

std::int64_t UnixTimeNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string PsnRemotePlayRedirect() { return "https://" + CurrentPsnConfig().redirectHost + "/remoteplay/redirect"; }

std::string PsnRemotePlayTokenUrl() { return "https://" + CurrentPsnConfig().authServerHost + "/2.0/oauth/token"; }

// Only the scope is URL-encoded here; the client id, the redirect address and the duid go in as
// they are.
std::string PsnRemotePlayAuthorizeUrl(std::string_view duid) {
  const PsnConfig config = CurrentPsnConfig();
  std::string url = "https://" + config.authServerHost +
                    "/2.0/oauth/authorize?service_entity=urn:service-entity:psn&response_type=code&client_id=" +
                    config.remotePlayClientId;
  url += "&redirect_uri=" + PsnRemotePlayRedirect();
  url += "&scope=" + platform::UrlEncode(PsnRemotePlayScope);
  url +=
      "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay&prompt=always"
      "&PlatformPrivacyWs1=minimal";
  url += "&duid=";
  url += duid;
  return url;
}

// Walks the "&"-separated parameters after the first "?" and returns the value still
// percent-encoded. Example: "...redirect?x=1&code=ab%2F" gives "ab%2F".
std::string ExtractAuthCode(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return {};
  std::size_t pos = query + 1;
  // The "<=" lets a query that ends in "&" run one more turn on an empty parameter; pos then
  // passes the end and the loop stops.
  while (pos <= url.size()) {
    std::size_t end = url.find('&', pos);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view param = url.substr(pos, end - pos);
    // Only a parameter that begins with "code=" matches, so "xcode=1" is skipped.
    if (param.size() >= 5 && param.substr(0, 5) == "code=") return std::string(param.substr(5));
    pos = end + 1;
  }
  return {};
}

std::vector<std::string> PsnBasicAuthHeaders() {
  const PsnConfig config = CurrentPsnConfig();
  // The Basic credentials are the Base64 of "clientId:clientSecret".
  return {"Authorization: Basic " + Base64Encode(config.remotePlayClientId + ":" + config.remotePlayClientSecret),
          "Content-Type: application/x-www-form-urlencoded"};
}

std::string ReadPsnTokenAnswer(const std::string& body, std::string& accessToken, std::string& refreshToken,
                               std::int64_t& expiry) {
  try {
    const nlohmann::json answer = nlohmann::json::parse(body);
    // The access token is written before anything else is checked. A later fault therefore leaves
    // the new access token beside the old refresh token and expiry.
    accessToken = answer.at("access_token").get<std::string>();
    // The refresh token and the expiry belong together: a fault in either keeps both old ones.
    std::string newRefresh = refreshToken;
    // An answer without a refresh token keeps the one already held.
    if (answer.contains("refresh_token")) newRefresh = answer.at("refresh_token").get<std::string>();
    const std::int64_t expiresIn =
        answer.contains("expires_in") ? ReadSeconds(answer.at("expires_in")) : kDefaultExpiresIn;
    refreshToken = std::move(newRefresh);
    expiry = SaturatingAdd(UnixTimeNow(), expiresIn);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return JsonErrorText(e);  // never the library's quote of the answer: it can be a piece of a token
  }
}

// Status 0 stands for a request that got no HTTP answer. Any other non-200 status is reported by
// its number, and the body is not read.
std::string ParsePsnTokenReply(const platform::HttpResponse& response, PsnAccount& account) {
  if (response.status == 0) return "network error: " + response.error;
  if (response.status != 200) return "PSN rejected the request (HTTP " + std::to_string(response.status) + ")";
  const std::string fault =
      ReadPsnTokenAnswer(response.body, account.access_token, account.refresh_token, account.access_token_expiry);
  if (!fault.empty()) return "unexpected token response: " + fault;
  return {};
}

std::string PsnRemotePlayExchangeCode(const std::string& code, PsnAccount& account) {
  const std::string tokenUrl = PsnRemotePlayTokenUrl();
  const std::vector<std::string> headers = PsnBasicAuthHeaders();
  // Uses the same scope and redirect address as the authorize page, form-encoded to match the
  // Content-Type header.
  const std::string body = "grant_type=authorization_code&code=" + platform::UrlEncode(code) +
                           "&scope=" + platform::UrlEncode(PsnRemotePlayScope) +
                           "&redirect_uri=" + platform::UrlEncode(PsnRemotePlayRedirect()) + "&";
  const platform::HttpResponse tokens = platform::HttpRequest("POST", tokenUrl, headers, body, kPsnRequestTimeoutMs, 0, nullptr);
  std::string error = ParsePsnTokenReply(tokens, account);
  if (!error.empty()) return error;

  // The token goes into the path; escaping keeps a token with "/", "?" or "#" from reaching
  // another address (every token PSN issues is made of characters that stay as they are).
  const platform::HttpResponse info = platform::HttpRequest("GET", tokenUrl + "/" + platform::UrlEncode(account.access_token), {headers[0]}, "",
                                        kPsnRequestTimeoutMs, 0, nullptr);
  // When this step fails, the new tokens are already written in the account while account_id stays
  // as it was. A status of 0 shows here as "HTTP 0".
  if (info.status != 200) return "could not read account info (HTTP " + std::to_string(info.status) + ")";
  error = ReadPsnAccountInfo(info.body, account);
  if (!error.empty()) return error;
  spdlog::info("PSN sign-in complete");
  return {};
}

std::string ReadPsnAccountInfo(const std::string& body, PsnAccount& account) {
  try {
    const nlohmann::json answer = nlohmann::json::parse(body);
    // user_id must be a JSON string. An empty result from EncodePsnAccountId is refused below.
    account.account_id = EncodePsnAccountId(answer.at("user_id").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return "unexpected account info: " + JsonErrorText(e);
  }
  if (account.account_id.empty()) return "PSN returned an invalid account id";
  return {};
}

}  // namespace orvane
