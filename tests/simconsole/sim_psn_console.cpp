/*
 * Builds the JSON push notifications that the session manager would deliver for the simulated
 * console, and reads the session messages the client posts. MessageNotification wraps each session
 * message in a payload string behind a fixed head. Receive checks each post and records its
 * action, reqId and the client's identity. It collects every mismatch through Fault instead of
 * stopping, and returns the console's answers. The mutex guards the candidate, which SetCandidate
 * may change while Offer runs on another thread, and the three record lists that the getters copy
 * out.
 */
#include "sim_psn_console.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "tests/simconsole/sim_ctrl.h"

namespace simconsole {

namespace {

using nlohmann::json;

std::string Base64(const uint8_t *bytes, size_t len) {
    // EVP_EncodeBlock writes 4 characters per 3-byte group plus a terminating NUL, so 16 bytes
    // need a buffer of 25. The resize keeps only the 24 characters it reports.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Hex(const uint8_t *bytes, size_t len) {
    // Gives two lowercase digits per byte, high nibble first: 0x3a becomes "3a".
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

// The session message follows this head directly; Receive strips the head by its length.
const char kPayloadHead[] = "ver=1.0, type=text, body=";

}  // namespace

SimPsnConsole::SimPsnConsole(SimPsnConsoleConfig config) : config_(std::move(config)) {}

void SimPsnConsole::SetCandidate(const std::string &addr, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.candidate_addr = addr;
    config_.candidate_port = port;
}

std::string SimPsnConsole::DuidHex() const { return Hex(config_.duid, sizeof(config_.duid)); }

std::string SimPsnConsole::MemberJoined() const {
    json j = {{"dataType", "psn:sessionManager:sys:rps:members:created"},
              {"body",
               {{"data",
                 {{"sessionId", config_.session_id},
                  {"members", json::array({{{"deviceUniqueId", DuidHex()}, {"platform", "PS5"}}})}}}}}};
    return j.dump();
}

std::string SimPsnConsole::CustomData1Updated() const {
    std::vector<uint8_t> raw(config_.custom_data1, config_.custom_data1 + sizeof(config_.custom_data1));
    // The extra bytes count up from 0xe0: with custom_data1_extra 2, raw is 18 bytes ending e0 e1.
    for (int i = 0; i < config_.custom_data1_extra; i++) raw.push_back(static_cast<uint8_t>(0xe0 + i));
    std::string inner = Base64(raw.data(), raw.size());
    // The bytes are base64-encoded twice: 16 raw bytes become 24 characters, which in turn become
    // 32.
    std::string outer = Base64(reinterpret_cast<const uint8_t *>(inner.data()), inner.size());
    json j = {{"dataType", "psn:sessionManager:sys:rps:customData1:updated"},
              {"body", {{"data", {{"sessionId", config_.session_id}, {"customData1", outer}}}}}};
    return j.dump();
}

std::string SimPsnConsole::Deleted() const {
    json j = {{"dataType", "psn:sessionManager:sys:remotePlaySession:deleted"},
              {"body", {{"data", {{"sessionId", config_.session_id}}}}}};
    return j.dump();
}

std::string SimPsnConsole::MessageNotification(const std::string &message) const {
    json j = {{"dataType", "psn:sessionManager:sys:rps:sessionMessage:created"},
              {"body", {{"data", {{"sessionMessage", {{"payload", std::string(kPayloadHead) + message}}}}}}}};
    return j.dump();
}

std::string SimPsnConsole::Offer(int req_id) const {
    // The candidate may be moved from another thread (SetCandidate).
    std::string addr;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        addr = config_.candidate_addr;
        port = config_.candidate_port;
    }
    json candidate = {{"type", "STATIC"}, {"addr", addr}, {"mappedAddr", "0.0.0.0"}, {"port", port}, {"mappedPort", 0}};
    uint8_t skey[16] = {};
    json request = {{"sid", config_.sid},
                    {"peerSid", 0},
                    {"skey", Base64(skey, sizeof(skey))},
                    {"natType", 2},
                    {"candidate", json::array({candidate})},
                    {"defaultRouteMacAddr", ""},
                    {"localPeerAddr", json::object()},
                    {"localHashedId", Base64(config_.hashed_id, sizeof(config_.hashed_id))}};
    json message = {{"action", "OFFER"}, {"reqId", req_id}, {"error", 0}, {"connRequest", request}};
    return MessageNotification(message.dump());
}

std::vector<std::string> SimPsnConsole::Receive(const std::string &post_body) {
    // With exceptions turned off, bad text yields a discarded value instead of a throw.
    json body = json::parse(post_body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        Fault("session message POST is not JSON: " + post_body);
        return {};
    }
    // A wrong channel or a wrong addressee is recorded, but the message is still processed.
    if (body.value("channel", "") != "remote_play:1") Fault("unexpected channel in " + post_body);
    const json &to = body.contains("to") ? body["to"] : json();
    if (!to.is_array() || to.empty() || !to[0].is_object() || to[0].value("deviceUniqueId", "") != DuidHex())
        Fault("message not addressed to the console: " + post_body);
    std::string payload = body.value("payload", "");
    // rfind from position 0 only matches a prefix, so this tests that the payload starts with the
    // head.
    if (payload.rfind(kPayloadHead, 0) != 0) {
        Fault("unexpected payload head: " + payload);
        return {};
    }
    // sizeof counts the terminating NUL, so subtracting 1 gives the head's length in characters.
    json message = json::parse(payload.substr(sizeof(kPayloadHead) - 1), nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("action") ||
        !message["action"].is_string() || !message.contains("reqId") || !message["reqId"].is_number_integer()) {
        Fault("unreadable session message: " + payload);
        return {};
    }
    std::string action = message["action"];
    int req_id = message["reqId"];
    // This record is kept even when later checks report a mismatch, so received() lists every
    // message that got this far.
    std::string seen = action + " " + std::to_string(req_id);
    std::vector<std::string> answers;
    const json request = message.contains("connRequest") ? message["connRequest"] : json::object();
    if (action == "OFFER") {
        if (!request.is_object() || !request.contains("candidate") || !request["candidate"].is_array() ||
            request["candidate"].empty())
            Fault("OFFER without candidates: " + payload);
        ClientIdentity identity;
        if (request.is_object() && request.contains("sid") && request["sid"].is_number_integer())
            identity.sid = static_cast<uint16_t>(request["sid"].get<int64_t>());
        // The identity is recorded even when the hashed id is missing or not exactly 20 bytes; the
        // mismatch only goes to faults.
        if (!request.is_object() || !request.contains("localHashedId") || !request["localHashedId"].is_string() ||
            !SimBase64Decode(request["localHashedId"].get<std::string>(), &identity.hashed_id) ||
            identity.hashed_id.size() != 20)
            Fault("OFFER without a 20-byte local hashed id: " + payload);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            client_offers_.push_back(identity);
        }
        json ack = {{"action", "RESULT"}, {"reqId", req_id}, {"error", 0}, {"connRequest", json::object()}};
        answers.push_back(MessageNotification(ack.dump()));
    } else if (action == "ACCEPT") {
        // A missing peerSid reads as -1, which can never equal the console's 16-bit sid.
        if (!request.is_object() || request.value("peerSid", -1) != config_.sid)
            Fault("ACCEPT does not name the console's sid: " + payload);
        const json candidates = request.is_object() && request.contains("candidate") ? request["candidate"] : json();
        if (!candidates.is_array() || candidates.size() != 1 || !candidates[0].is_object()) {
            Fault("ACCEPT does not carry exactly one candidate: " + payload);
        } else {
            seen += " " + candidates[0].value("addr", "") + ":" + std::to_string(candidates[0].value("port", 0));
        }
        // The console's own ACCEPT carries reqId 9, whatever reqId the client's ACCEPT used.
        json accept = {{"action", "ACCEPT"}, {"reqId", 9}, {"error", 0}, {"connRequest", json::object()}};
        answers.push_back(MessageNotification(accept.dump()));
    } else if (action != "RESULT") {
        Fault("unexpected action " + action);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(seen);
    return answers;
}

// The getters return copies, so a test can read them while other threads keep appending.
std::vector<std::string> SimPsnConsole::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<SimPsnConsole::ClientIdentity> SimPsnConsole::client_offers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_offers_;
}

std::vector<std::string> SimPsnConsole::faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void SimPsnConsole::Fault(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(text);
}

}  // namespace simconsole
