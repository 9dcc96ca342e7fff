#pragma once

// Sign-in of the remote-play OAuth client: the authorize address the sign-in window opens, the
// code that comes back on the redirect, and the exchange of that code for tokens and the account
// id. The token endpoint, its client authentication and its reply reader also serve the refresh.
// The request functions return an error text (empty on success), fill only the account they are
// given and throw nothing; they block for up to two request time-outs and run off the main thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_request.h"
#include "client/settings/profile.h"

namespace orvane {

inline constexpr std::string_view PsnRemotePlayScope =
    "psn:clientapp referenceDataService:countryConfig.read pushNotification:webSocket.desktop.connect "
    "sessionManager:remotePlaySession.system.update";

// Every PSN request of the client waits this long for each step of the exchange.
inline constexpr std::uint32_t kPsnRequestTimeoutMs = 10000;

// Seconds since 1970-01-01 00:00 UTC from the system clock; the unit of the token expiries.
std::int64_t UnixTimeNow();

std::string PsnRemotePlayRedirect();
// The page the sign-in window opens; `duid` is the engine's device uid, empty when it gave none.
std::string PsnRemotePlayAuthorizeUrl(std::string_view duid);
// The value of the first "code=" parameter of the address's query, unchanged; empty when none.
// Serves both OAuth clients.
std::string ExtractAuthCode(std::string_view url);
// The client's own credentials ("Authorization: Basic ...") and the form content type, in that
// order. Built on every call so that the credentials are held nowhere else.
std::vector<std::string> PsnBasicAuthHeaders();

// Trades an authorization code for the remote-play tokens and reads the account id. Writes
// access_token, refresh_token, access_token_expiry and account_id; the presence fields stay.
std::string PsnRemotePlayExchangeCode(const std::string& code, PsnAccount& account);
// Reads a token endpoint answer into the remote-play fields.
std::string ParsePsnTokenReply(const platform::HttpResponse& response, PsnAccount& account);
// Reads the account info answer ("user_id") into account_id; the fault's text, or "".
std::string ReadPsnAccountInfo(const std::string& body, PsnAccount& account);

// The token endpoint address of the remote-play client.
std::string PsnRemotePlayTokenUrl();

// Reads a 200 token answer (both clients answer alike): the access token first, then the refresh
// token when the answer has one and the expiry (now + "expires_in", 3600 s when absent). Returns the
// JSON reader's message on a fault; what was read before the fault stays written.
std::string ReadPsnTokenAnswer(const std::string& body, std::string& accessToken, std::string& refreshToken,
                               std::int64_t& expiry);

}  // namespace orvane
