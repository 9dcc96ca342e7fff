#pragma once

// The "--enginetest" mode: times messages through the two pipes to orvane-engine, in each
// direction, with answers of 0, 100 and 300 KiB, and logs the figures.

#include <chrono>
#include <cstdint>
#include <string>

namespace orvane {

class EngineClient;

// One ping and its pong; both times are 0 when no matching pong came.
struct EngineRoundTrip {
  double appToEngineUs = 0.0;
  double engineToAppUs = 0.0;
  bool valid = false;
};

// Sends one ping asking for `answerSize` padding bytes and waits up to `timeout` for its pong.
EngineRoundTrip EngineRoundTrips(EngineClient& client, std::uint32_t answerSize, std::chrono::milliseconds timeout);

// Runs the whole measurement on an engine of its own. Returns 0 after all measurements, 1 when the
// engine could not be started, 2 when a round trip got no answer. `outcome`, when given, receives
// one sentence for the terminal: the median times of each answer size, or what went wrong.
int RunEngineTest(std::string* outcome = nullptr);

}  // namespace orvane
