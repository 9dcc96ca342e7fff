// Console registration: on the local network the search on UDP 9295, then one HTTP POST with the
// RP-crypt-encrypted request, and the console's answer with the keys of every later session; over
// PSN the same request and answer travel on the punched hole's RUDP connection.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/holepunch_link.h"
#include "kestrin/log.h"
#include "kestrin/rpcrypt.h"
#include "kestrin/socket.h"
#include "kestrin/thread.h"

#define KESTRIN_REGIST_PORT 9295
#define KESTRIN_REGIST_PAYLOAD_SIZE 1024
#define KESTRIN_REGIST_PAYLOAD_PREFIX_SIZE 480
#define KESTRIN_REGIST_RESPONSE_SIZE 1500
#define KESTRIN_REGIST_TIMEOUT_MS 3000

struct KestrinRudp;

struct KestrinRegistInfo {
    uint32_t target;
    const char *host;  // LAN only
    bool broadcast;
    const char *psn_online_id;  // may be null
    uint8_t psn_account_id[8];
    uint32_t pin;
    uint32_t console_pin;  // handed back unchanged in the result
    const char *client_id;  // null: the stored constant regist_client_id
    // Registration over PSN: the hole-punch session's data (copied at start) and the RUDP
    // connection of the control hole; both null on the local network.
    const KestrinHolepunchRegistInfo *holepunch_info;
    KestrinRudp *rudp;
};

struct KestrinRegisteredHost {
    uint32_t target;
    char ap_ssid[48];
    char ap_bssid[32];
    char ap_key[80];
    char ap_name[32];
    uint8_t server_mac[6];
    char server_nickname[32];
    uint8_t rp_regist_key[16];
    uint32_t rp_key_type;
    uint8_t rp_key[16];
    uint32_t console_pin;
};

enum KestrinRegistEventType : uint32_t {
    KESTRIN_REGIST_EVENT_TYPE_FINISHED_CANCELED = 0,
    KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED = 1,
    KESTRIN_REGIST_EVENT_TYPE_FINISHED_SUCCESS = 2,
};

struct KestrinRegistEvent {
    KestrinRegistEventType type;
    KestrinRegisteredHost *registered_host;  // success only, valid during the callback
};

typedef void (*KestrinRegistCb)(const KestrinRegistEvent *event, void *user);

struct KestrinRegist {
    KestrinLog *log;
    KestrinRegistInfo info;  // host, online id and client id are heap copies
    KestrinRegistCb cb;
    void *cb_user;
    KestrinThread thread;
    KestrinStopPipe stop_pipe;
    KestrinHolepunchRegistInfo holepunch_info;  // what info.holepunch_info points to
};

KestrinErrorCode kestrin_regist_start(KestrinRegist *regist, KestrinLog *log, const KestrinRegistInfo *info,
                                      KestrinRegistCb cb, void *cb_user);
// May be called from any thread; every wait of the registration then ends with "Canceled" (over
// PSN the RUDP connection's waits too: its stop pipe is left raised for the caller to reset).
void kestrin_regist_stop(KestrinRegist *regist);
// Joins the registration thread and frees the copies.
void kestrin_regist_fini(KestrinRegist *regist);

const char *kestrin_regist_path(uint32_t target);
// Returns the payload size in *payload_size; KESTRIN_ERR_BUF_TOO_SMALL when it does not fit.
KestrinErrorCode kestrin_regist_format_payload(const KestrinRegistInfo *info, const uint8_t *ambassador,
                                               uint8_t *buf, size_t buf_size, size_t *payload_size,
                                               KestrinRpCrypt *crypt);
// Returns the header length, or -1 when it does not fit.
int kestrin_regist_format_request_header(char *buf, size_t buf_size, uint32_t target, const char *host_text,
                                         size_t payload_size);
// buf holds the decrypted content; it is cut in place.
KestrinErrorCode kestrin_regist_parse_response_payload(KestrinLog *log, uint32_t target,
                                                       KestrinRegisteredHost *host, char *buf, size_t buf_size);
