// The payload of Msg::SessionStart: what the client asks the engine to stream. Every field is
// required; the defaults below only fill a request that is then rejected as incomplete.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/reader.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"

namespace ove {

struct SessionStartRequest {
    std::string host;  // console address as text; not used in internet play
    bool is_ps5 = true;
    uint8_t regist_key[16] = {};  // ASCII hex digits, NUL-padded, as stored at registration
    uint8_t rp_key[16] = {};
    uint8_t account_id[8] = {};  // PSN account id, little-endian
    uint32_t height = 1080;
    uint32_t fps = 60;
    uint32_t bitrate_kbps = 0;  // 0 keeps the preset's bitrate
    VideoCodec codec = VideoCodec::H264;  // read as sent: any value outside VideoCodec means H264
    bool dualsense = true;
    bool internet = false;
    std::string access_token;   // internet play
    uint8_t console_duid[32] = {};  // internet play
};

void WriteSessionStartRequest(Writer &w, const SessionStartRequest &request);
// Reads the fields in wire order onto the defaults; false (and the reader's ok cleared) when any
// field is missing. Trailing bytes are ignored.
bool ReadSessionStartRequest(Reader &r, SessionStartRequest *request);

}  // namespace ove
