#pragma once

// Where the client's PSN requests go and how its two OAuth clients identify themselves. These are
// configuration, not code: the defaults are the values the client ships with, and whoever loads the
// settings (or a test pointing at a loopback server) replaces them before a sign-in starts. A host
// text is "name" or "name:port".

#include <string>

namespace orvane {

struct PsnConfig {
  // The remote-play client (authorize and token endpoints, token information).
  std::string authServerHost = "auth.api.sonyentertainmentnetwork.com";
  // The page PSN sends the browser to after the remote-play sign-in; never actually loaded.
  std::string redirectHost = "remoteplay.dl.playstation.net";
  std::string remotePlayClientId = "3f7c2e91-6d4a-4b8e-a1c5-7e9d0b2f6a48";
  std::string remotePlayClientSecret = "Qh3TnWp8LxVe2GfJ";

  // The presence client (account server) and the presence look-up (web API for user profiles).
  std::string accountServerHost = "ca.account.sony.com";
  std::string userProfileHost = "m.np.playstation.com";
  std::string presenceClientId = "6e2d8a47-c13b-4f96-8d2e-5a7b94c3e160";
  std::string presenceClientSecret = "Rk7dYm4ZcHs9NbUw";
  // Registered with PSN for the presence client id; a custom scheme no page serves.
  std::string presenceRedirect = "com.scee.psxandroid.scecompcall://redirect";
};

// A copy of the configuration in force; safe from any thread.
PsnConfig CurrentPsnConfig();
// Replaces the configuration for every later request; requests under way keep their copy.
void SetPsnConfig(PsnConfig config);

}  // namespace orvane
