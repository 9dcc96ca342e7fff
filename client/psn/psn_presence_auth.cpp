/*
 * Builds the presence OAuth client's authorize address and posts its token requests.
 * PsnPresenceExchangeCode turns an authorization code into a form body for
 * PsnPresenceTokenRequest. That function adds Basic authorization from the configured client id
 * and secret, posts to the account server's token endpoint and fills the three presence token
 * fields of the account. Each request takes one copy of the configuration, so a concurrent
 * SetPsnConfig cannot mix hosts and credentials within it.
 */
#include "client/psn/psn_presence_auth.h"

#include <vector>

#include "platform/http_request.h"
#include "client/psn/psn_account_id.h"
#include "client/psn/psn_config.h"
#include "client/psn/psn_remote_play_auth.h"

namespace orvane {
namespace {

std::string OAuthBase(const PsnConfig& config) { return "https://" + config.accountServerHost + "/api/authz/v3/oauth"; }

}  // namespace

std::string PsnPresenceRedirect() { return CurrentPsnConfig().presenceRedirect; }

std::string PsnPresenceAuthorizeUrl() {
  const PsnConfig config = CurrentPsnConfig();
  // access_type=offline asks for a refresh token alongside the access token. The redirect and the
  // scope are URL-encoded as query values.
  return OAuthBase(config) + "/authorize?access_type=offline&client_id=" + config.presenceClientId +
         "&redirect_uri=" + platform::UrlEncode(config.presenceRedirect) +
         "&response_type=code&scope=" + platform::UrlEncode(PsnPresenceScope);
}

std::string PsnPresenceExchangeCode(const std::string& code, PsnAccount& account) {
  return PsnPresenceTokenRequest("code=" + platform::UrlEncode(code) + "&redirect_uri=" + platform::UrlEncode(PsnPresenceRedirect()) +
                                     "&grant_type=authorization_code&token_format=jwt",
                                 account);
}

std::string PsnPresenceTokenRequest(const std::string& body, PsnAccount& account) {
  const PsnConfig config = CurrentPsnConfig();
  const std::vector<std::string> headers = {
      "Authorization: Basic " + Base64Encode(config.presenceClientId + ":" + config.presenceClientSecret),
      "Content-Type: application/x-www-form-urlencoded"};
  const platform::HttpResponse response =
      platform::HttpRequest("POST", OAuthBase(config) + "/token", headers, body, kPsnRequestTimeoutMs, 0, nullptr);

  // A refused refresh means the grant is gone; a refused code is just a rejection.
  if (response.status == 400 && body.find("refresh_token") != std::string::npos) {
    return "PSN sign-in expired - sign in again";
  }
  // Status 0 means no HTTP answer arrived. A 400 on a code exchange falls through to the generic
  // rejection below.
  if (response.status == 0) return "network error: " + response.error;
  if (response.status != 200) return "PSN rejected the request (HTTP " + std::to_string(response.status) + ")";
  // ReadPsnTokenAnswer is reached only for a 200 answer, and only the presence fields are passed
  // to it, so the remote-play tokens stay as they were.
  const std::string fault = ReadPsnTokenAnswer(response.body, account.presence_access_token,
                                               account.presence_refresh_token, account.presence_token_expiry);
  if (!fault.empty()) return "unexpected token response: " + fault;
  return {};
}

}  // namespace orvane
