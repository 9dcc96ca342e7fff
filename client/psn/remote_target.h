#pragma once

// What an internet session needs beyond the registered console: the internet preparation fills
// it, the stream start reads it.

#include <string>

namespace orvane {

// What an internet session needs beyond the registered console.
struct RemoteTarget {
  std::string accessToken;  // the signed-in account's PSN access token
  std::string deviceId;     // the console's PSN device id, 64 hexadecimal digits
};

}  // namespace orvane
