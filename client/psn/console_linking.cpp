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
  std::uint64_t account = 0;
  const bool accountOk = DecodePsnAccountId(account_id, account);
  // Replacing a request that is still unanswered: answers carry no request id, and the old one's
  // may already be on its way (it failed or succeeded just before the stop), so it is counted and
  // dropped when it comes, with the handler left in place so that it cannot pass unseen.
  bool replacing = false;
  if (accountOk && engine.IsRunning()) {
    std::lock_guard lock(lock_);
    replacing = engine_ == &engine && state_ == kRunning && engine.Starts() == engineStarts_;
    if (replacing) {
      ++owed_;
      host_ = host;
      message_.clear();
    }
  }
  if (replacing) {
    engine.SendType(ove::Msg::RegistrationStop);
  } else {
    Cancel();
    if (!accountOk) {
      // Nobody signed in is told where to sign in; a stored id that does not decode needs a new
      // sign-in. Neither sends anything, and the id itself stays out of the log.
      const bool signedIn = !account_id.empty();
      spdlog::warn(signedIn ? "Linking refused: the stored PSN account id is invalid"
                            : "Linking refused: no PSN account is signed in");
      std::lock_guard lock(lock_);
      message_ = signedIn ? kInvalidAccountText : kNotSignedInText;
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
    {
      std::lock_guard lock(lock_);
      host_ = host;
      engineStarts_ = engine.Starts();
    }
    state_ = kRunning;
    // Installed before the request goes out, so that no answer can arrive unseen.
    engine.SetHandler(EngineClient::kRegistrationSlot,
                      [this](ove::Msg type, ove::Reader& payload) { OnResult(type, payload); });
  }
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
  owed_ = 0;  // with the handler gone, nothing more is counted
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

  std::lock_guard lock(lock_);
  if (owed_ > 0) {
    --owed_;  // the answer of a request Start replaced
    return;
  }
  // After a plain cancel, the engine's answer to the stop may still reach the next request's
  // handler; only an abandoned request can earn this text.
  if (!ok && error == ove::kRegistrationCancelledText) return;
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
