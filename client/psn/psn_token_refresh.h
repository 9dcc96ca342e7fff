#pragma once

// Keeps each PSN client's access token fresh just before it is used: a refresh goes out only when
// the token has at most 60 seconds left (or an expiry was never set). Runs on the caller's thread
// and touches only the account it is given. "not signed in" is exact and both expiry texts contain
// "sign in again": game detection tells a lost grant from a network fault by them.

#include <string>

#include "client/settings/profile.h"

namespace orvane {

// Empty when the remote-play access token is still good or was renewed.
std::string PsnRemotePlayRefresh(PsnAccount& account);
// Empty when the presence access token is still good or was renewed.
std::string PsnPresenceRefresh(PsnAccount& account);

}  // namespace orvane
