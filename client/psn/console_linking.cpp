#include "client/psn/console_linking.h"

#include <cstdio>

#include <spdlog/spdlog.h>

#include "client/psn/psn_account_id.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"
#include "client/settings/log_text.h"

namespace orvane {


Registration::~Registration() { Cancel(); }

bool Registration::Start(EngineClient& engine, const std::string& host, std::uint32_t target,
                         const std::string& account_id, std::uint32_t pin, std::uint32_t console_pin) {
  Cancel();
  std::uint64_t account = 0;
  if (!DecodePsnAccountId(account_id, account)) {
    std::lock_guard lock(lock_);
    message_ = "PSN account id is invalid - sign in again";
    state_ = kFailed;
    return false;
  }
  if (!engine.IsRunning()) {
    std::lock_guard lock(lock_);
    message_ = "the connection engine is not running";
    state_ = kFailed;
    return false;
  }
  engine_ = &engine;
  host_ = host;
  state_ = kRunning;
  // Installed before the request goes out, so that no answer can arrive unseen.
  engine.SetHandler(EngineClient::kRegistrationSlot,
                    [this](ove::Msg type, ove::Reader& payload) { OnResult(type, payload); });
  ove::Writer request(ove::Msg::RegistrationStart);
  request.Str(host);
  request.U32(target);
  request.U64(account);
  request.U32(pin);
  request.U32(console_pin);
  engine.Send(request);
  return true;
}

void Registration::Cancel() {
  if (engine_) {
    engine_->SetHandler(EngineClient::kRegistrationSlot, {});
    engine_->SendType(ove::Msg::RegistrationStop);
    engine_ = nullptr;
  }
  state_ = kIdle;
  std::lock_guard lock(lock_);
  message_.clear();
}

std::string Registration::Message() {
  std::lock_guard lock(lock_);
  return message_;
}

RegisteredConsole Registration::Result() {
  std::lock_guard lock(lock_);
  return result_;
}

void Registration::OnResult(ove::Msg type, ove::Reader& payload) {
  // A late answer after a cancel is dropped.
  if (type != ove::Msg::RegistrationResult || state_ != kRunning) return;
  bool ok = payload.U8() != 0;
  std::string error = payload.Str();
  // The stop that abandoned the previous request is answered after the new request's handler is in
  // place; the answer carries no request id, so it is told apart by its text. Only an abandoned
  // request can earn it: every stop this client sends is preceded by emptying the handler slot.
  if (!ok && error == ove::kRegistrationCancelledText) return;

  std::lock_guard lock(lock_);
  if (!ok) {
    message_ = error.empty() ? "linking failed" : error;
    state_ = kFailed;
    return;
  }
  RegisteredConsole console;
  console.nickname = payload.Str();
  std::uint8_t mac[6] = {};
  payload.Bytes(mac, sizeof mac);
  char macText[13] = {};
  std::snprintf(macText, sizeof macText, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  console.mac = macText;
  console.target = static_cast<std::int32_t>(payload.U32());
  payload.Bytes(console.regist_key.data(), console.regist_key.size());
  payload.Bytes(console.rp_key.data(), console.rp_key.size());
  console.rp_key_type = payload.U32();
  console.console_pin = payload.U32();
  console.last_host = host_;
  if (!payload.ok()) {
    message_ = "linking failed (unreadable answer)";
    state_ = kFailed;
    return;
  }
  result_ = std::move(console);
  state_ = kDone;
  spdlog::info("Registered with {}", LogText(result_.nickname));
}

}  // namespace orvane
