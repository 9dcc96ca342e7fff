#pragma once

// The client's view of the consoles that answer on the local network. The engine runs the discovery
// itself and sends its whole host list whenever the list changes; this keeps the newest list and
// hands out copies, and sends the wake request for a console in rest mode.
//
// Threads: Start, Stop, Consoles and Wake run on the main thread. The host-list handler runs on the
// engine client's reader thread under its handler lock and takes lock_ inside it, so Start and Stop
// (which replace the handler and wait for a running one) must never be called with lock_ held.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine_link/engine_client.h"
#include "client/psn/discovered_console.h"
#include "client/settings/profile.h"
#include "protocol/reader.h"

namespace orvane {

class Discovery {
 public:
  Discovery() = default;
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Installs the host-list handler and switches discovery on. Returns whether the engine runs now; a
  // false result undoes nothing, the engine client starts discovery again once the engine is up.
  bool Start(EngineClient& engine);
  // Switches discovery off and removes the handler; harmless when not started. Keeps the list.
  void Stop();
  // A copy of the newest host list.
  std::vector<DiscoveredConsole> Consoles();
  // Asks the engine to wake the console at host. There is no answer: the console shows up as on
  // in a later host list, or never.
  void Wake(EngineClient& engine, const std::string& host, const ConsoleKey& regist_key, bool ps5);

 private:
  void OnHosts(ove::Msg type, ove::Reader& payload);
  // Logs a change of the list (a console found or gone), or counts it once the interval has had its
  // lines: a host on the LAN can send ever new ids as fast as it likes. Under lock_.
  void LogChange(const std::string& line, std::chrono::steady_clock::time_point now);
  // Says how many changes were not logged, if any (under lock_).
  void LogHeldChanges(std::chrono::steady_clock::time_point now);

  EngineClient* engine_ = nullptr;  // not owned; null while stopped
  std::mutex lock_;                 // guards consoles_ and the log counts
  std::vector<DiscoveredConsole> consoles_;
  std::chrono::steady_clock::time_point intervalStart_;
  int loggedInInterval_ = 0;
  std::uint64_t heldChanges_ = 0;
};

}  // namespace orvane
