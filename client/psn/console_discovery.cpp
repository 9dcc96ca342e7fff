/*
 * Keeps the newest console list the engine reports and logs only consoles that appear or
 * disappear, at a limited rate per minute. Start installs OnHosts in the engine's discovery slot
 * and switches discovery on. OnHosts parses each DiscoveryHosts payload into a new list, compares
 * it with the held one under lock_ and replaces it whole, and Consoles copies the list out under
 * the same lock. Wake sends one message and keeps no state.
 */
#include "client/psn/console_discovery.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "protocol/writer.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

const char* StateText(ove::ConsoleState state) {
  if (state == ove::ConsoleState::Ready) return "on";
  if (state == ove::ConsoleState::Standby) return "rest mode";
  return "unknown";
}

// At most 8 lines per minute: later changes in that minute are counted and reported as one line
// when the next interval begins or at Stop.
constexpr auto kLogInterval = std::chrono::minutes(1);
constexpr int kChangesLoggedPerInterval = 8;

bool Listed(const std::vector<DiscoveredConsole>& consoles, const std::string& host_id) {
  return std::any_of(consoles.begin(), consoles.end(),
                     [&](const DiscoveredConsole& c) { return c.host_id == host_id; });
}

std::string Describe(const DiscoveredConsole& console) {
  return std::string(console.is_ps5 ? "PS5" : "PS4") + " '" + LogText(console.name) + "' at " + LogText(console.address);
}

}  // namespace

// Goes through Stop, so the handler, which captures this, is removed before the object is gone.
Discovery::~Discovery() { Stop(); }

bool Discovery::Start(EngineClient& engine) {
  engine_ = &engine;
  engine.SetHandler(EngineClient::kDiscoverySlot,
                    [this](ove::Msg type, ove::Reader& payload) { OnHosts(type, payload); });
  engine.SetDiscovery(true);
  return engine.IsRunning();
}

void Discovery::Stop() {
  // engine_ is cleared and the handler replaced before lock_ is taken, so a running handler can
  // finish without waiting on this thread.
  if (!engine_) return;
  engine_->SetDiscovery(false);
  engine_->SetHandler(EngineClient::kDiscoverySlot, {});
  engine_ = nullptr;
  std::lock_guard lock(lock_);
  LogHeldChanges(std::chrono::steady_clock::now());
}

void Discovery::LogHeldChanges(std::chrono::steady_clock::time_point now) {
  if (heldChanges_ == 0) return;
  spdlog::info("Discovery: {} more console changes in {} s, not shown", heldChanges_,
               std::chrono::duration_cast<std::chrono::seconds>(now - intervalStart_).count());
  heldChanges_ = 0;
}

void Discovery::LogChange(const std::string& line, std::chrono::steady_clock::time_point now) {
  // A new interval starts at the first line ever (count 0) or once a minute has passed since the
  // last start; the old interval's held count is reported first.
  if (loggedInInterval_ == 0 || now - intervalStart_ >= kLogInterval) {
    LogHeldChanges(now);
    intervalStart_ = now;
    loggedInInterval_ = 0;
  }
  if (loggedInInterval_ < kChangesLoggedPerInterval) {
    ++loggedInInterval_;
    spdlog::info("{}", line);
  } else {
    ++heldChanges_;
  }
}

std::vector<DiscoveredConsole> Discovery::Consoles() {
  std::lock_guard lock(lock_);
  return consoles_;
}

// The message holds the host, the registration key bytes, and 1 for a PS5 or 0 otherwise.
void Discovery::Wake(EngineClient& engine, const std::string& host, const ConsoleKey& regist_key, bool ps5) {
  ove::Writer message(ove::Msg::Wake);
  message.Str(host);
  message.Bytes(regist_key.data(), regist_key.size());
  message.U8(ps5 ? 1 : 0);
  engine.Send(message);
}

void Discovery::OnHosts(ove::Msg type, ove::Reader& payload) {
  if (type != ove::Msg::DiscoveryHosts) return;
  std::vector<DiscoveredConsole> hosts;
  std::uint32_t count = payload.U32();
  // The count is the sender's word only: records are read while the payload holds them.
  for (std::uint32_t i = 0; i < count && payload.ok(); ++i) {
    DiscoveredConsole console;
    auto state = static_cast<ove::ConsoleState>(payload.U8());
    // Any state byte other than Ready or Standby is stored as Other.
    bool known = state == ove::ConsoleState::Ready || state == ove::ConsoleState::Standby;
    console.state = known ? state : ove::ConsoleState::Other;
    console.name = payload.Str();
    console.address = payload.Str();
    console.host_id = payload.Str();
    console.system_version = payload.Str();
    console.running_app = payload.Str();
    console.is_ps5 = payload.Bool();
    console.target = payload.U32();
    // A record cut short by the payload's end is dropped along with anything after it; the records
    // before it are kept.
    if (!payload.ok()) break;
    hosts.push_back(std::move(console));
  }

  // The list comes whole on every change, a console's state included: only consoles found or gone
  // are logged.
  std::lock_guard lock(lock_);
  const auto now = std::chrono::steady_clock::now();
  for (const DiscoveredConsole& console : hosts) {
    // Consoles are matched by host_id alone, so a changed name, address or state logs nothing.
    if (!Listed(consoles_, console.host_id)) {
      LogChange("Discovered " + Describe(console) + " (" + StateText(console.state) + ")", now);
    }
  }
  for (const DiscoveredConsole& console : consoles_) {
    if (!Listed(hosts, console.host_id)) LogChange("No longer found: " + Describe(console), now);
  }
  // The new list replaces the old one even when nothing was logged, so state changes still reach
  // Consoles.
  consoles_ = std::move(hosts);
}

}  // namespace orvane
