// The simulated console of a whole LAN session as the engine meets it: its keys, its three servers
// (session request and ctrl, network test, stream) on one loopback address, and the session
// request the client sends for it. Used by the session tests and the whole-path benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/session_start.h"
#include "protocol/writer.h"
#include "tests/simconsole/sim_senkusha.h"
#include "tests/simconsole/sim_session.h"
#include "tests/simconsole/sim_stream.h"

namespace sessionhost {

inline void FillKeys(uint8_t regist_key[16], uint8_t rp_key[16]) {
    memset(regist_key, 0, 16);
    memcpy(regist_key, "5e6f7a8b", 8);
    for (int i = 0; i < 16; i++) rp_key[i] = static_cast<uint8_t>(0x17 * i + 3);
}

inline simconsole::SimConsoleConfig ConsoleConfig(const std::string &address) {
    simconsole::SimConsoleConfig config;
    config.address = address;
    FillKeys(config.regist_key, config.rp_key);
    return config;
}

inline ove::SessionStartRequest Request(const std::string &address, bool ps5 = true) {
    ove::SessionStartRequest request;
    request.host = address;
    request.is_ps5 = ps5;
    FillKeys(request.regist_key, request.rp_key);
    for (int i = 0; i < 8; i++) request.account_id[i] = static_cast<uint8_t>(i + 1);
    request.height = 720;
    request.fps = 60;
    request.bitrate_kbps = 0;
    request.codec = ove::VideoCodec::H264;
    request.dualsense = true;
    request.internet = false;
    return request;
}

inline ove::Writer StartMessage(const ove::SessionStartRequest &request) {
    ove::Writer w(ove::Msg::SessionStart);
    ove::WriteSessionStartRequest(w, request);
    return w;
}

inline constexpr uint8_t kNonce[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                            0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
inline const std::string kSessionId = "Qw3rTy7uI9oP1aS2dF4gH5jK";

// The console's three servers: session request and ctrl on 9295, network test on 9297, stream on
// 9296. The session answer carries a fixed nonce so that the stream side can read the LaunchSpec.
struct Console {
    explicit Console(const std::string &address, bool ps5 = true, std::vector<uint8_t> video_header = {})
        : session(SessionConfig(address)),
          senkusha(SenkushaConfig(address)),
          stream(StreamConfig(address, ps5, std::move(video_header))) {}

    bool Start() { return session.Start() && senkusha.Start() && stream.Start(); }

    static simconsole::SimConsoleConfig SessionConfig(const std::string &address) {
        simconsole::SimConsoleConfig config = ConsoleConfig(address);
        simconsole::SimSessionAnswer answer;
        answer.kind = simconsole::SimSessionAnswer::Kind::kNonce;
        answer.nonce_b64 = simconsole::SimBase64Encode(kNonce, sizeof(kNonce));
        config.session_answers = {answer, answer, answer};
        simconsole::SimCtrlMessage id;
        id.type = 0x33;
        id.payload.push_back(0x4a);
        id.payload.insert(id.payload.end(), kSessionId.begin(), kSessionId.end());
        config.ctrl.messages_after_header = {id};
        return config;
    }
    static simconsole::SimSenkushaConfig SenkushaConfig(const std::string &address) {
        simconsole::SimSenkushaConfig config;
        config.address = address;
        return config;
    }
    static simconsole::SimStreamConfig StreamConfig(const std::string &address, bool ps5,
                                                    std::vector<uint8_t> video_header) {
        simconsole::SimStreamConfig config;
        if (!video_header.empty()) config.profiles = {simconsole::SimVideoProfile{320, 180, std::move(video_header)}};
        config.address = address;
        config.version = ps5 ? 12 : 9;
        config.target = ps5 ? 1000100 : 1000;
        memcpy(config.nonce, kNonce, sizeof(kNonce));
        uint8_t regist_key[16];
        FillKeys(regist_key, config.rp_key);
        return config;
    }

    simconsole::SimSessionServer session;
    simconsole::SimSenkushaServer senkusha;
    simconsole::SimStreamServer stream;
};

}  // namespace sessionhost
