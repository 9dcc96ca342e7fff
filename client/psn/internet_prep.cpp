/*
 * Prepares an internet stream. PickPsnConsole first needs a refresh token. It then refreshes the
 * remote-play tokens in place and asks the engine for the account's PSN device list through
 * ListPsnConsoles. Finally it picks the device that belongs to the registered console with
 * ChoosePsnConsole. ReadPsnDeviceListReply decodes the engine's reply into PsnConsole records and
 * turns each raw device id into hex. Each step returns an error text that stops the chain, and
 * only a full success writes the access token and device id into the target.
 */
#include "client/psn/internet_prep.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <utility>

#include "client/psn/psn_token_refresh.h"
#include "protocol/messages.h"
#include "protocol/reader.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"
#include "client/settings/log_text.h"

namespace orvane {
namespace {

// PSN answers the engine's two device queries within its own time-outs; this only bounds a hang.
constexpr auto kDeviceListTimeout = std::chrono::milliseconds(30000);
// Length of the raw device id in each reply entry; Hex turns it into 64 characters.
constexpr std::size_t kDuidBytes = 32;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Writes two lower-case hex digits per byte, high nibble first: the byte 0xA5 gives "a5".
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

std::string ReadPsnDeviceListReply(const std::vector<std::uint8_t>& payload, std::vector<PsnConsole>& consoles) {
  consoles.clear();
  ove::Reader reader(payload.data(), payload.size());
  reader.U32();  // request id, already matched by the engine link
  const std::string error = reader.Str();
  const std::uint32_t count = reader.U32();
  // The count comes from the payload, so the loop also stops once the reader fails. A device cut
  // short is dropped at the ok() check below instead of being pushed half-filled.
  for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
    PsnConsole console;
    console.name = reader.Str();
    std::uint8_t duid[kDuidBytes] = {};
    reader.Bytes(duid, sizeof duid);
    console.is_ps5 = reader.Bool();
    console.remote_play = reader.Bool();
    if (!reader.ok()) break;
    console.duid = Hex(duid, sizeof duid);
    consoles.push_back(std::move(console));
  }
  // Any device read means success, even when the engine also sent an error text. With no device,
  // the engine's text is used, or a fixed one when that text is empty.
  if (!consoles.empty()) return {};
  return error.empty() ? "no consoles found on your PSN account" : error;
}

std::string ListPsnConsoles(const std::string& accessToken, EngineClient& engine, std::vector<PsnConsole>& consoles) {
  consoles.clear();
  std::vector<std::uint8_t> reply;
  auto builder = [&accessToken](ove::Writer& message, std::uint32_t id) {
    message.U32(id);
    message.Str(accessToken);
  };
  // Request blocks for up to kDeviceListTimeout. The builder writes the request id first and the
  // token second, and the reply reader mirrors that order by skipping the id.
  if (!engine.Request(builder, ove::Msg::PsnDeviceList, reply, kDeviceListTimeout))
    return "PSN device list failed: no answer from the connection engine";
  return ReadPsnDeviceListReply(reply, consoles);
}

const PsnConsole* ChoosePsnConsole(const std::vector<PsnConsole>& consoles, const RegisteredConsole& console) {
  // Targets from kFirstPs5Target up count as PS5. Only devices of that kind are counted, so a PS4
  // named like the nickname never matches a PS5 registration.
  const bool wantPs5 = console.target >= static_cast<std::int32_t>(ove::kFirstPs5Target);
  const PsnConsole* chosen = nullptr;
  const PsnConsole* onlyOfKind = nullptr;
  int ofKind = 0;
  for (const PsnConsole& device : consoles) {
    if (device.is_ps5 != wantPs5) continue;
    ++ofKind;
    onlyOfKind = &device;
    if (EqualIgnoringAsciiCase(device.name, console.nickname)) chosen = &device;  // the last match wins
  }
  // Fallback example: with one PS5 on the account named differently from the nickname, ofKind is 1
  // and that device is chosen. With two unmatched PS5s, null is returned.
  if (chosen == nullptr && ofKind == 1) chosen = onlyOfKind;
  return chosen;
}

std::string PickPsnConsole(PsnAccount& account, const RegisteredConsole& console, EngineClient& engine,
                           RemoteTarget& target) {
  if (account.refresh_token.empty())
    return "sign in to PSN first (the sign-in from before internet play existed may need redoing)";
  // The refresh writes new tokens into account, so the caller's copy holds them even when a later
  // step fails.
  std::string error = PsnRemotePlayRefresh(account);
  if (!error.empty()) return error;
  std::vector<PsnConsole> consoles;
  error = ListPsnConsoles(account.access_token, engine, consoles);
  if (!error.empty()) return error;
  for (const PsnConsole& device : consoles)
    spdlog::info("PSN console: '{}' ({}, remote play {})", LogText(device.name), device.is_ps5 ? "PS5" : "PS4",
                 device.remote_play ? "on" : "off");

  const PsnConsole* chosen = ChoosePsnConsole(consoles, console);
  if (chosen == nullptr) return "'" + console.nickname + "' was not found on your PSN account";
  // A matched device with Remote Play off is reported by its PSN name and never used.
  if (!chosen->remote_play)
    return "Remote Play is turned off on '" + chosen->name + "' (PS5 Settings > System > Remote Play)";
  // Target is written only here, after every check has passed.
  target.accessToken = account.access_token;
  target.deviceId = chosen->duid;
  return {};
}

}  // namespace orvane
