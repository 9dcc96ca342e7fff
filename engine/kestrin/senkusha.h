// Senkusha, the network test before the stream: on its own Takion connection (version 7, no
// crypt) to the console's UDP port 9297 it announces the stream's Takion version, exchanges big
// and bang, measures the round-trip time with echo pings and finds the largest packet size that
// passes in each direction.
#pragma once

#include <pb_encode.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/socket.h"
#include "kestrin/takion.h"
#include "kestrin/thread.h"

struct KestrinSession;

#define KESTRIN_SENKUSHA_PORT 9297
#define KESTRIN_SENKUSHA_MTU_MIN 576
#define KESTRIN_SENKUSHA_MTU_MAX 1454
#define KESTRIN_SENKUSHA_PING_COUNT 10
#define KESTRIN_SENKUSHA_PING_SIZE 548
#define KESTRIN_SENKUSHA_MTU_RETRIES 3
#define KESTRIN_SENKUSHA_MTU_TIMEOUT_MIN_MS 5
#define KESTRIN_SENKUSHA_MTU_TIMEOUT_MAX_MS 500
// IPv4 and UDP headers: a probe of datagram size n makes an IP packet of n + 28 bytes.
#define KESTRIN_SENKUSHA_IP_UDP_HEADERS 28

enum KestrinSenkushaState : uint32_t {
    KESTRIN_SENKUSHA_STATE_IDLE = 0,
    KESTRIN_SENKUSHA_STATE_TAKION_CONNECT = 1,
    KESTRIN_SENKUSHA_STATE_EXPECT_BANG = 3,
    KESTRIN_SENKUSHA_STATE_EXPECT_DATA_ACK = 4,
    KESTRIN_SENKUSHA_STATE_EXPECT_PROTOCOL_ACK = 5,
    KESTRIN_SENKUSHA_STATE_EXPECT_PONG = 6,
    KESTRIN_SENKUSHA_STATE_EXPECT_MTU = 7,
    KESTRIN_SENKUSHA_STATE_EXPECT_CLIENT_MTU_COMMAND = 8,
};

struct KestrinSenkusha {
    KestrinSession *session;
    KestrinLog *log;
    KestrinTakion takion;

    // Guarded by mutex: the running thread holds it except while it waits; the Takion callback
    // takes it for each event and answers only what the state awaits.
    uint32_t state;  // KestrinSenkushaState
    bool answered;  // the awaited answer came
    // The Takion connection ended while it was being set up: nothing will answer any more.
    bool takion_disconnected;
    // The session was stopped: every wait ends at once with KESTRIN_ERR_CANCELED.
    bool stop_requested;
    uint32_t data_ack_seq_num_expected;
    uint64_t pong_time_us;
    uint16_t ping_frame_index_expected;
    uint16_t ping_unit_index_expected;
    uint32_t ping_tag_expected;
    uint32_t mtu_id_expected;

    KestrinCond cond;
    KestrinMutex mutex;
};

KestrinErrorCode kestrin_senkusha_init(KestrinSenkusha *senkusha, KestrinSession *session);
void kestrin_senkusha_fini(KestrinSenkusha *senkusha);
// Ends a running test at its next wait (any thread).
void kestrin_senkusha_stop(KestrinSenkusha *senkusha);
// Runs the whole test and closes its Takion connection before it returns. The results are
// written only when every part of the test passed. punched_sock: internet play's data socket
// (left open for the stream), or KESTRIN_INVALID_SOCKET to open one to the console's port 9297.
KestrinErrorCode kestrin_senkusha_run(KestrinSenkusha *senkusha, uint32_t *mtu_in, uint32_t *mtu_out,
                                      uint64_t *rtt_us, kestrin_socket_t punched_sock);
void kestrin_senkusha_takion_cb(KestrinTakionEvent *event, void *user);

// MTU probe time-out: 5 x RTT, at least 5 and at most 500 ms.
uint64_t kestrin_senkusha_mtu_timeout_ms(uint64_t rtt_us);

// Encode callbacks of nanopb. The argument of the list callback is a KestrinPbUintList, that of
// the text callback a zero-terminated text (written without its terminator).
struct KestrinPbUintList {
    const uint32_t *values;
    size_t count;
};
bool kestrin_pb_encode_uint_list(pb_ostream_t *stream, const pb_field_t *field, void *const *arg);
bool kestrin_pb_encode_string(pb_ostream_t *stream, const pb_field_t *field, void *const *arg);
