/*
 * Renews a client's access token only when its expiry falls within the margin, sending the stored
 * refresh token as a form body. The remote-play path posts to its own token endpoint here; the
 * presence path hands its body and the account to PsnPresenceTokenRequest.
 */
#include "client/psn/psn_token_refresh.h"

#include "platform/http_request.h"
#include "client/psn/psn_presence_auth.h"
#include "client/psn/psn_remote_play_auth.h"

namespace orvane {
namespace {

constexpr std::int64_t kRefreshMarginSeconds = 60;

// Example: with now = 1000, an expiry of 1061 is still good and 1060 is not. An expiry of 0 always
// triggers a refresh.
bool StillGood(std::int64_t expiry) { return UnixTimeNow() + kRefreshMarginSeconds < expiry; }

}  // namespace

std::string PsnRemotePlayRefresh(PsnAccount& account) {
  // Checked before the clock, so a missing refresh token is reported even while the access token
  // is unexpired.
  if (account.refresh_token.empty()) return "not signed in";
  if (StillGood(account.access_token_expiry)) return {};
  const std::string body = "grant_type=refresh_token&refresh_token=" + platform::UrlEncode(account.refresh_token) +
                           "&scope=" + platform::UrlEncode(PsnRemotePlayScope) +
                           "&redirect_uri=" + platform::UrlEncode(PsnRemotePlayRedirect()) + "&";
  const platform::HttpResponse response =
      platform::HttpRequest("POST", PsnRemotePlayTokenUrl(), PsnBasicAuthHeaders(), body, kPsnRequestTimeoutMs, 0, nullptr);
  // A 400 is singled out as a lost grant. Every other status gets ParsePsnTokenReply's texts, and
  // a good answer rewrites the remote-play fields.
  if (response.status == 400) return "PSN sign-in expired - please sign in again";
  return ParsePsnTokenReply(response, account);
}

std::string PsnPresenceRefresh(PsnAccount& account) {
  if (account.presence_refresh_token.empty()) return "not signed in";
  if (StillGood(account.presence_token_expiry)) return {};
  return PsnPresenceTokenRequest("refresh_token=" + platform::UrlEncode(account.presence_refresh_token) +
                                     "&grant_type=refresh_token&token_format=jwt&scope=" + platform::UrlEncode(PsnPresenceScope),
                                 account);
}

}  // namespace orvane
