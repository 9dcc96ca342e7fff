#pragma once

// Sign-in of the presence OAuth client, which serves game detection only. Its tokens go into the
// presence fields of the account, beside those of the remote-play client. Same conventions as the
// remote-play sign-in: an error text (empty on success), nothing thrown, off the main thread.

#include <string>
#include <string_view>

#include "client/settings/profile.h"

namespace orvane {

inline constexpr std::string_view PsnPresenceScope = "psn:mobile.v2.core psn:clientapp";

std::string PsnPresenceRedirect();
std::string PsnPresenceAuthorizeUrl();

// Trades an authorization code for the presence tokens.
std::string PsnPresenceExchangeCode(const std::string& code, PsnAccount& account);
// One request to the presence token endpoint with a form body (code exchange or refresh); writes
// presence_access_token, presence_refresh_token and presence_token_expiry.
std::string PsnPresenceTokenRequest(const std::string& body, PsnAccount& account);

}  // namespace orvane
