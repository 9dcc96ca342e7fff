/*
 * Writes and parses the session-start payload in one fixed field order: length-prefixed strings,
 * fixed byte arrays, numbers and flags. Parsing fills a default request and moves it out only when
 * every read succeeded, so a truncated payload leaves the caller's request as it was.
 */
#include "protocol/session_start.h"

namespace ove {

void WriteSessionStartRequest(Writer &w, const SessionStartRequest &request) {
    w.Str(request.host);
    w.Bool(request.is_ps5);
    w.Bytes(request.regist_key, sizeof(request.regist_key));
    w.Bytes(request.rp_key, sizeof(request.rp_key));
    w.Bytes(request.account_id, sizeof(request.account_id));
    w.U32(request.height);
    w.U32(request.fps);
    w.U32(request.bitrate_kbps);
    w.U8(static_cast<uint8_t>(request.codec));
    w.Bool(request.dualsense);
    w.Bool(request.internet);
    w.Str(request.access_token);
    w.Bytes(request.console_duid, sizeof(request.console_duid));
}

bool ReadSessionStartRequest(Reader &r, SessionStartRequest *request) {
    SessionStartRequest q;
    q.host = r.Str();
    q.is_ps5 = r.Bool();
    r.Bytes(q.regist_key, sizeof(q.regist_key));
    r.Bytes(q.rp_key, sizeof(q.rp_key));
    r.Bytes(q.account_id, sizeof(q.account_id));
    q.height = r.U32();
    q.fps = r.U32();
    q.bitrate_kbps = r.U32();
    // The byte is cast without a range check, so the stored codec may lie outside the named
    // VideoCodec values.
    q.codec = static_cast<VideoCodec>(r.U8());
    q.dualsense = r.Bool();
    q.internet = r.Bool();
    q.access_token = r.Str();
    r.Bytes(q.console_duid, sizeof(q.console_duid));
    if (!r.ok()) return false;
    *request = std::move(q);
    return true;
}

}  // namespace ove
