/*
 * Measures how long one message takes from the app to the engine and back, in each direction, for
 * several answer sizes. EngineRoundTrips uses the client's reply lock, condition variable and pong
 * fields as its handshake: it clears the pong flag, sends a ping stamped with the current counter,
 * then waits until the pong arrives, the client stops running, or the timeout passes.
 * RunEngineTest starts an engine, repeats the round trip 300 times per answer size, logs a summary
 * per direction and builds the outcome sentence from the medians.
 */
#include "client/app/engine_test.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "client/engine_link/engine_client.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

constexpr std::array<std::uint32_t, 3> kAnswerSizes = {0, 102400, 307200};
constexpr int kRoundTrips = 300;
constexpr auto kRoundTripTimeout = std::chrono::milliseconds(2000);
// Keeps at most one answer in the pipe, so each figure is one message's way, not throughput.
constexpr auto kPauseAfterRoundTrip = std::chrono::milliseconds(2);

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  // Takes the vector by value, so sorting leaves the caller's order alone; for 300 times it
  // returns element 150, the upper of the two middle ones.
  return times[times.size() / 2];
}

std::string Summary(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  std::size_t n = times.size();
  double sum = 0.0;
  for (double t : times) sum += t;
  // The percentile index for 300 times is 300 * 99 / 100 = 297, so 297 of the times lie below the
  // figure reported.
  return fmt::format("median {:.0f} us, average {:.0f}, 99% under {:.0f}, worst {:.0f}", times[n / 2],
                     sum / static_cast<double>(n), times[n * 99 / 100], times.back());
}

}  // namespace

EngineRoundTrip EngineRoundTrips(EngineClient& client, std::uint32_t answerSize, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(client.replyLock_);
    // Cleared before the ping goes out, so the wait below ends only on a pong that comes after
    // this send.
    client.pongReceived_ = false;
  }
  auto t0 = static_cast<std::uint64_t>(platform::QpcNow());
  ove::Writer ping(ove::Msg::Ping);
  ping.U64(t0);
  ping.U32(answerSize);
  client.Send(ping);

  EngineRoundTrip result;
  std::unique_lock lock(client.replyLock_);
  client.replyCv_.wait_for(lock, timeout, [&] { return client.pongReceived_ || !client.running_; });
  // A late pong from an earlier ping that timed out carries an older stamp; it fails this test and
  // the trip stays invalid.
  if (client.pongReceived_ && client.pongEcho_ == t0) {
    // Both programs read the same monotonic counter, so the engine's stamp compares with ours.
    double frequency = platform::QpcFrequency();
    // The tick difference is made signed before the conversion; at 10,000,000 ticks per second,
    // 5,000 ticks give 500 us.
    result.appToEngineUs =
        static_cast<double>(static_cast<std::int64_t>(client.pongEngineTime_ - t0)) * 1000000.0 / frequency;
    result.engineToAppUs =
        static_cast<double>(static_cast<std::int64_t>(client.pongArrival_ - client.pongEngineTime_)) * 1000000.0 /
        frequency;
    result.valid = true;
  }
  return result;
}

int RunEngineTest(std::string* outcome) {
  std::string ignored;
  std::string& said = outcome != nullptr ? *outcome : ignored;
  EngineClient client;
  if (!client.Start(EngineClient::EnginePath())) {
    said = "Engine test failed: the engine " + EngineClient::EnginePath().string() + " could not be started.";
    return 1;
  }

  std::vector<double> toEngine;
  std::vector<double> toApp;
  std::string medians;
  for (std::uint32_t size : kAnswerSizes) {
    toEngine.clear();
    toApp.clear();
    for (int i = 0; i < kRoundTrips; ++i) {
      EngineRoundTrip trip = EngineRoundTrips(client, size, kRoundTripTimeout);
      if (!trip.valid) {
        spdlog::error("Engine test: no answer");
        said = fmt::format("Engine test failed: the engine did not answer a message within {} ms.",
                           kRoundTripTimeout.count());
        return 2;
      }
      toEngine.push_back(trip.appToEngineUs);
      toApp.push_back(trip.engineToAppUs);
      std::this_thread::sleep_for(kPauseAfterRoundTrip);
    }
    spdlog::info("Engine test, {} KB answer: app -> engine: {}", size / 1024, Summary(toEngine));
    spdlog::info("Engine test, {} KB answer: engine -> app: {}", size / 1024, Summary(toApp));
    // The comma goes in front of every entry but the first; 102400 / 1024 shows as 100 KB.
    medians += fmt::format("{}{} KB answer {:.0f} / {:.0f} us", medians.empty() ? "" : ", ", size / 1024,
                           Median(toEngine), Median(toApp));
  }
  said = "Engine test passed: median times app -> engine / engine -> app: " + medians + ".";
  return 0;
}

}  // namespace orvane
