#pragma once

// What a stream over the internet needs before it can start: a fresh remote-play access token and
// the console's PSN device id, which only PSN's device list knows. The preparation runs off the
// main thread on its own copies of the account and the console; it blocks in the engine request
// for up to 30 s and reports every failure as a text for the user, never as an exception.

#include <string>
#include <vector>

#include "client/engine_link/engine_client.h"
#include "client/psn/remote_target.h"
#include "client/settings/profile.h"

namespace orvane {

// One device of the account's PSN device list.
struct PsnConsole {
  std::string name;          // as PSN names it (the engine sends at most 32 bytes)
  std::string duid;          // 32-byte device id as 64 lower-case hex digits
  bool is_ps5 = true;
  bool remote_play = false;  // Remote Play is switched on at the console
};

// Fills `consoles` from the engine's PSN device list for `accessToken`. "" on success, else the text
// for the user (the engine's own error text when PSN returned no device).
std::string ListPsnConsoles(const std::string& accessToken, EngineClient& engine, std::vector<PsnConsole>& consoles);

// Reads a device-list reply payload (its request id first) into `consoles`, keeping the devices
// read whole before the first one that is cut short. "" when at least one device was read.
std::string ReadPsnDeviceListReply(const std::vector<std::uint8_t>& payload, std::vector<PsnConsole>& consoles);

// The device of `consoles` that belongs to `console`: of the console's kind (PS5 from target
// 1000000 up), the last whose name equals the nickname ignoring ASCII case, else the only device
// of that kind. Null when neither applies.
const PsnConsole* ChoosePsnConsole(const std::vector<PsnConsole>& consoles, const RegisteredConsole& console);

// Refreshes `account` in place, lists the account's devices and picks the one of `console`.
// "" with `target` filled on success; otherwise the text for the user and `target` untouched.
std::string PickPsnConsole(PsnAccount& account, const RegisteredConsole& console, EngineClient& engine,
                           RemoteTarget& target);

}  // namespace orvane
