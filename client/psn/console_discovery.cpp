#include "client/psn/console_discovery.h"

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

}  // namespace

Discovery::~Discovery() { Stop(); }

bool Discovery::Start(EngineClient& engine) {
  engine_ = &engine;
  engine.SetHandler(EngineClient::kDiscoverySlot,
                    [this](ove::Msg type, ove::Reader& payload) { OnHosts(type, payload); });
  engine.SetDiscovery(true);
  return engine.IsRunning();
}

void Discovery::Stop() {
  if (!engine_) return;
  engine_->SetDiscovery(false);
  engine_->SetHandler(EngineClient::kDiscoverySlot, {});
  engine_ = nullptr;
}

std::vector<DiscoveredConsole> Discovery::Consoles() {
  std::lock_guard lock(lock_);
  return consoles_;
}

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
    bool known = state == ove::ConsoleState::Ready || state == ove::ConsoleState::Standby;
    console.state = known ? state : ove::ConsoleState::Other;
    console.name = payload.Str();
    console.address = payload.Str();
    console.host_id = payload.Str();
    console.system_version = payload.Str();
    console.running_app = payload.Str();
    console.is_ps5 = payload.Bool();
    console.target = payload.U32();
    if (!payload.ok()) break;
    hosts.push_back(std::move(console));
  }

  std::lock_guard lock(lock_);
  if (!hosts.empty() && hosts.size() != consoles_.size()) {
    for (const DiscoveredConsole& console : hosts) {
      spdlog::info("Discovered {} '{}' at {} ({})", console.is_ps5 ? "PS5" : "PS4", LogText(console.name), LogText(console.address),
                   StateText(console.state));
    }
  }
  consoles_ = std::move(hosts);
}

}  // namespace orvane
