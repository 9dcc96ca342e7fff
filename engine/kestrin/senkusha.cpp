/*
 * Runs the console's network test over a Takion connection of its own: connect, announce the
 * Takion version, exchange big and bang, measure the round trip with echoed audio probes, then
 * binary-search the inbound MTU and the outbound MTU, and disconnect. kestrin_senkusha_run holds
 * the mutex for the whole sequence and gives it up only inside senkusha_wait. The Takion callbacks
 * lock the same mutex, compare each event with state and the matching expected field, and set
 * answered. Each step calls senkusha_expect before its message goes out, so an answer is never
 * taken for an earlier step. kestrin_senkusha_stop and a Takion disconnect both end a wait early.
 */
#include "kestrin/senkusha.h"

#include <netinet/in.h>
#include <pb_decode.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"
#include "kestrin/http.h"
#include "kestrin/random.h"
#include "kestrin/session.h"
#include "kestrin/takion.pb.h"
#include "kestrin/takion_messages.h"

// Commands of the network test command message.
enum : uint32_t {
    // Values of network_test_command_payload.command; each selects which field of the payload is
    // set.
    COMMAND_ECHO = 0,
    COMMAND_MTU_REQUEST = 1,
    COMMAND_CLIENT_MTU = 4,
};

// Waits: 30 s for the Takion connect, 5 s for protocol answers, 1 s per ping.
#define SENKUSHA_CONNECT_TIMEOUT_MS 30000
#define SENKUSHA_EXPECT_TIMEOUT_MS 5000
#define SENKUSHA_PING_TIMEOUT_MS 1000
// The version, big and disconnect messages go on channel 1, the test commands on channel 8.
#define SENKUSHA_CHANNEL_CONTROL 1
#define SENKUSHA_CHANNEL_TEST 8
// The Takion version the stream announces; the console accepts both stream generations with it.
#define SENKUSHA_TAKION_VERSION 9
// Version 7 AV header, then four zero bytes and the tag.
#define SENKUSHA_AV_HEADER_SIZE 18
// Tag at byte 22 of the probe: the 18-byte header, then four zero bytes. The fill starts at 26,
// after the four tag bytes.
#define SENKUSHA_PROBE_TAG_OFFSET (SENKUSHA_AV_HEADER_SIZE + 4)
#define SENKUSHA_PROBE_FILL_OFFSET (SENKUSHA_AV_HEADER_SIZE + 8)
// Largest probe: MTU_MAX less the IP and UDP headers, so every tested size fits in one buffer.
#define SENKUSHA_PROBE_BUF_SIZE (KESTRIN_SENKUSHA_MTU_MAX - KESTRIN_SENKUSHA_IP_UDP_HEADERS)
#define SENKUSHA_PING_UNITS_IN_FRAME 2048
#define SENKUSHA_PING_CODEC 0xff
#define SENKUSHA_DISCONNECT_REASON "Client Disconnecting"

// Big-endian: most significant byte first.
static void store_u32_be(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// nanopb encode callback: writes one tag and one varint per value, the unpacked form of a repeated
// field. arg points to a KestrinPbUintList.
bool kestrin_pb_encode_uint_list(pb_ostream_t *stream, const pb_field_t *field, void *const *arg) {
    const KestrinPbUintList *list = (const KestrinPbUintList *)*arg;
    for (size_t i = 0; i < list->count; i++) {
        if (!pb_encode_tag_for_field(stream, field))
            return false;
        if (!pb_encode_varint(stream, list->values[i]))
            return false;
    }
    return true;
}

// nanopb encode callback: text must be NUL-terminated; an empty string still writes the tag and a
// zero length.
bool kestrin_pb_encode_string(pb_ostream_t *stream, const pb_field_t *field, void *const *arg) {
    const char *text = (const char *)*arg;
    if (!pb_encode_tag_for_field(stream, field))
        return false;
    return pb_encode_string(stream, (const pb_byte_t *)text, strlen(text));
}

uint64_t kestrin_senkusha_mtu_timeout_ms(uint64_t rtt_us) {
    // Five round trips in ms, then clamped. Example: rtt_us 12,345 gives 5 × 12,345 / 1000 = 61 ms
    // before the clamp.
    uint64_t timeout_ms = 5 * rtt_us / 1000;
    if (timeout_ms < KESTRIN_SENKUSHA_MTU_TIMEOUT_MIN_MS)
        timeout_ms = KESTRIN_SENKUSHA_MTU_TIMEOUT_MIN_MS;
    if (timeout_ms > KESTRIN_SENKUSHA_MTU_TIMEOUT_MAX_MS)
        timeout_ms = KESTRIN_SENKUSHA_MTU_TIMEOUT_MAX_MS;
    return timeout_ms;
}

// Clears every flag and expected value and creates the cond, then the mutex; nothing is connected
// until kestrin_senkusha_run.
KestrinErrorCode kestrin_senkusha_init(KestrinSenkusha *senkusha, KestrinSession *session) {
    senkusha->session = session;
    senkusha->log = session->log;
    senkusha->state = KESTRIN_SENKUSHA_STATE_IDLE;
    senkusha->answered = false;
    senkusha->takion_disconnected = false;
    senkusha->stop_requested = false;
    senkusha->data_ack_seq_num_expected = 0;
    senkusha->pong_time_us = 0;
    senkusha->ping_frame_index_expected = 0;
    senkusha->ping_unit_index_expected = 0;
    senkusha->ping_tag_expected = 0;
    senkusha->mtu_id_expected = 0;
    senkusha->takion.key_pos_received = 0;
    KestrinErrorCode err = kestrin_cond_init(&senkusha->cond);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    err = kestrin_mutex_init(&senkusha->mutex);
    // When the mutex fails, the cond made just before is finished, so a failed init leaves nothing
    // to free.
    if (err != KESTRIN_ERR_SUCCESS) {
        kestrin_cond_fini(&senkusha->cond);
        return err;
    }
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_senkusha_stop(KestrinSenkusha *senkusha) {
    // Set under the mutex so a waiter's predicate sees it; broadcast wakes every waiter.
    kestrin_mutex_lock(&senkusha->mutex);
    senkusha->stop_requested = true;
    kestrin_cond_broadcast(&senkusha->cond);
    kestrin_mutex_unlock(&senkusha->mutex);
}

void kestrin_senkusha_fini(KestrinSenkusha *senkusha) {
    // Destroys only the lock and the cond; run must have returned first.
    kestrin_mutex_fini(&senkusha->mutex);
    kestrin_cond_fini(&senkusha->cond);
}

static bool senkusha_answered_pred(void *user) {
    KestrinSenkusha *senkusha = (KestrinSenkusha *)user;
    return senkusha->answered || senkusha->takion_disconnected || senkusha->stop_requested;
}

// Under the mutex, before the message that the state answers goes out.
static void senkusha_expect(KestrinSenkusha *senkusha, uint32_t state) {
    // Clearing answered keeps an answer meant for the previous step from ending the next wait.
    senkusha->state = state;
    senkusha->answered = false;
}

// KESTRIN_ERR_SUCCESS when the answer came; KESTRIN_ERR_TIMEOUT on time-out,
// KESTRIN_ERR_DISCONNECTED when the connection is gone, KESTRIN_ERR_CANCELED after a stop.
static KestrinErrorCode senkusha_wait(KestrinSenkusha *senkusha, uint64_t timeout_ms) {
    // The caller holds the mutex. Order of the checks: a stop wins over an answer, and an answer
    // wins over a disconnect. Example: stop and answer both set gives CANCELED.
    KestrinErrorCode err =
        kestrin_cond_timedwait_pred(&senkusha->cond, &senkusha->mutex, timeout_ms, senkusha_answered_pred, senkusha);
    if (senkusha->stop_requested)
        return KESTRIN_ERR_CANCELED;
    if (senkusha->answered)
        return KESTRIN_ERR_SUCCESS;
    if (err == KESTRIN_ERR_SUCCESS && senkusha->takion_disconnected)
        return KESTRIN_ERR_DISCONNECTED;
    return err == KESTRIN_ERR_SUCCESS ? KESTRIN_ERR_UNKNOWN : err;
}

static KestrinErrorCode senkusha_send_message(KestrinSenkusha *senkusha, const TakionMessage *msg, size_t buf_size,
                                              uint16_t channel, uint32_t *seq_num) {
    // The message is encoded into at most buf_size bytes of this 64-byte stack buffer; a message
    // that does not fit fails the encode and returns UNKNOWN.
    uint8_t buf[64];
    assert(buf_size <= sizeof(buf));
    pb_ostream_t stream = pb_ostream_from_buffer(buf, buf_size);
    if (!pb_encode(&stream, TakionMessage_fields, msg)) {
        KESTRIN_LOGE(senkusha->log, "Senkusha protobuf encoding failed");
        return KESTRIN_ERR_UNKNOWN;
    }
    // When seq_num is given it receives the number Takion gave this data, which the data ack
    // handler compares with.
    return kestrin_takion_send_data(&senkusha->takion, 1, channel, buf, stream.bytes_written, seq_num);
}

// Sends on the test channel and waits for the console's data ack of exactly that chunk.
static KestrinErrorCode senkusha_send_and_wait_ack(KestrinSenkusha *senkusha, const TakionMessage *msg,
                                                   size_t buf_size) {
    // The state is set before the send so the ack handler matches nothing else while it goes out.
    senkusha_expect(senkusha, KESTRIN_SENKUSHA_STATE_EXPECT_DATA_ACK);
    uint32_t seq_num = 0;
    KestrinErrorCode err = senkusha_send_message(senkusha, msg, buf_size, SENKUSHA_CHANNEL_TEST, &seq_num);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(senkusha->log, "Senkusha failed to send echo command");
        return err;
    }
    // The callback waits for the mutex, so the ack cannot be missed between send and wait.
    senkusha->data_ack_seq_num_expected = seq_num;
    // Acks of other numbers are ignored by senkusha_handle_data_ack and do not end this wait.
    err = senkusha_wait(senkusha, SENKUSHA_EXPECT_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err == KESTRIN_ERR_TIMEOUT)
            KESTRIN_LOGE(senkusha->log, "Senkusha data ack for echo command receive timeout");
        KESTRIN_LOGE(senkusha->log, "Senkusha failed to receive data ack for echo command");
    }
    return err;
}

// Turns the console's echo of audio probes on or off; field_2.field_1 carries the switch, encoded
// into 16 bytes.
static KestrinErrorCode senkusha_send_echo_command(KestrinSenkusha *senkusha, bool enable) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = KESTRIN_TAKION_MSG_TYPE_NETWORK_TEST_COMMAND;
    msg.has_network_test_command_payload = true;
    msg.network_test_command_payload.command = COMMAND_ECHO;
    msg.network_test_command_payload.has_field_2 = true;
    msg.network_test_command_payload.field_2.field_1 = enable;
    return senkusha_send_and_wait_ack(senkusha, &msg, 16);
}

// Fills a client MTU command: id, size, flag and a second size in field_1 to field_4 of field_5.
static void senkusha_client_mtu_command(TakionMessage *msg, uint32_t id, uint32_t size, bool flag, uint32_t size_2) {
    memset(msg, 0, sizeof(*msg));
    msg->type = KESTRIN_TAKION_MSG_TYPE_NETWORK_TEST_COMMAND;
    msg->has_network_test_command_payload = true;
    msg->network_test_command_payload.command = COMMAND_CLIENT_MTU;
    msg->network_test_command_payload.has_field_5 = true;
    TakionNetworkTestCommand5 *command = &msg->network_test_command_payload.field_5;
    command->field_1 = id;
    command->field_2 = size;
    command->field_3 = flag;
    command->has_field_4 = true;
    command->field_4 = size_2;
}

// A version 7 audio packet of the test: frame 0, the given unit, the tag after four zero bytes.
static KestrinErrorCode senkusha_write_probe_header(uint8_t *buf, size_t buf_size, uint16_t unit_index,
                                                   uint32_t tag) {
    // Frame 0 and key position 0: the pong check expects frame 0, and the stream is unencrypted.
    KestrinTakionAVPacket header;
    memset(&header, 0, sizeof(header));
    header.is_video = false;
    header.packet_index = 0;
    header.frame_index = 0;
    header.unit_index = unit_index;
    header.units_in_frame_total = SENKUSHA_PING_UNITS_IN_FRAME;
    header.units_in_frame_fec = 0;
    header.codec = SENKUSHA_PING_CODEC;
    header.key_pos = 0;
    KestrinErrorCode err = kestrin_takion_write_v7_av_header(buf, buf_size, &header);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // Four zero bytes, then the tag at offset 22; these are the first 8 data bytes after the
    // header.
    memset(buf + SENKUSHA_AV_HEADER_SIZE, 0, 4);
    store_u32_be(buf + SENKUSHA_PROBE_TAG_OFFSET, tag);
    return KESTRIN_ERR_SUCCESS;
}

// Under the mutex, before the probe goes out.
static void senkusha_expect_pong(KestrinSenkusha *senkusha, uint16_t unit_index, uint32_t tag) {
    // Frame 0 matches the frame written by senkusha_write_probe_header.
    senkusha_expect(senkusha, KESTRIN_SENKUSHA_STATE_EXPECT_PONG);
    senkusha->ping_frame_index_expected = 0;
    senkusha->ping_unit_index_expected = unit_index;
    senkusha->ping_tag_expected = tag;
}

// Enables echo, sends PING_COUNT probes each with a random tag, waits up to 1 s for each pong,
// then disables echo. RTT is the average over the pongs that came; a lost pong only fails the test
// when none came.
static KestrinErrorCode senkusha_ping_test(KestrinSenkusha *senkusha, uint64_t *rtt_us) {
    KESTRIN_LOGI(senkusha->log, "Senkusha Ping Test with count %u starting", (unsigned)KESTRIN_SENKUSHA_PING_COUNT);
    KestrinErrorCode err = senkusha_send_echo_command(senkusha, true);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(senkusha->log, "Senkusha Ping Test failed because sending echo command (true) failed");
        return err;
    }
    KESTRIN_LOGI(senkusha->log, "Senkusha enabled echo");

    uint64_t rtt_sum_us = 0;
    uint64_t pongs = 0;
    uint8_t ping[KESTRIN_SENKUSHA_PING_SIZE];
    memset(ping, 0, sizeof(ping));
    // i is both the unit index and the log index, so a late pong of an earlier probe fails the
    // unit and tag checks.
    for (uint16_t i = 0; i < KESTRIN_SENKUSHA_PING_COUNT; i++) {
        KESTRIN_LOGI(senkusha->log, "Senkusha sending Ping %u of test index %u", (unsigned)i, 0u);
        uint32_t tag = kestrin_random_u32();
        err = senkusha_write_probe_header(ping, sizeof(ping), i, tag);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(senkusha->log, "Senkusha failed to format AV Header");
            return err;
        }
        senkusha_expect_pong(senkusha, i, tag);
        // Taken right before the raw send; pong_time_us is taken in the handler.
        uint64_t send_time_us = kestrin_time_now_monotonic_us();
        err = kestrin_takion_send_raw(&senkusha->takion, ping, sizeof(ping));
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(senkusha->log, "Senkusha failed to send ping");
            return err;
        }
        err = senkusha_wait(senkusha, SENKUSHA_PING_TIMEOUT_MS);
        if (err == KESTRIN_ERR_SUCCESS) {
            // pong_time_us was set by senkusha_handle_av just before it answered.
            uint64_t rtt = senkusha->pong_time_us - send_time_us;
            rtt_sum_us += rtt;
            pongs++;
            KESTRIN_LOGI(senkusha->log, "Senkusha received Pong, RTT = %.3f ms", (double)rtt / 1000.0);
        } else if (err == KESTRIN_ERR_CANCELED) {
            return err;
        } else {
            if (err == KESTRIN_ERR_TIMEOUT)
                KESTRIN_LOGE(senkusha->log, "Senkusha pong receive timeout");
            KESTRIN_LOGE(senkusha->log, "Senkusha failed to receive pong");
        }
    }

    err = senkusha_send_echo_command(senkusha, false);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(senkusha->log, "Senkusha Ping Test failed because sending echo command (false) failed");
        return err;
    }
    KESTRIN_LOGI(senkusha->log, "Senkusha disabled echo");

    if (!pongs) {
        KESTRIN_LOGE(senkusha->log, "Senkusha Ping test did not receive a single Pong");
        return KESTRIN_ERR_UNKNOWN;
    }
    *rtt_us = rtt_sum_us / pongs;
    KESTRIN_LOGI(senkusha->log, "Senkusha determined average RTT = %.3f ms", (double)*rtt_us / 1000.0);
    return KESTRIN_ERR_SUCCESS;
}

// Binary search between MTU_MIN and MTU_MAX, first at MAX: the console is asked to send a test
// packet of the size, and a video AV packet whose frame index equals the request id is the answer.
// Each size gets up to MTU_RETRIES attempts.
static KestrinErrorCode senkusha_mtu_in_test(KestrinSenkusha *senkusha, uint64_t timeout_ms, uint32_t *mtu) {
    KESTRIN_LOGI(senkusha->log, "Senkusha starting MTU in test with min %u, max %u, retries %u, timeout %llu ms",
                 (unsigned)KESTRIN_SENKUSHA_MTU_MIN, (unsigned)KESTRIN_SENKUSHA_MTU_MAX,
                 (unsigned)KESTRIN_SENKUSHA_MTU_RETRIES, (unsigned long long)timeout_ms);
    uint32_t lo = KESTRIN_SENKUSHA_MTU_MIN;
    uint32_t hi = KESTRIN_SENKUSHA_MTU_MAX;
    uint32_t size = KESTRIN_SENKUSHA_MTU_MAX;
    uint32_t id = 1;
    for (;;) {
        bool success = false;
        for (uint32_t attempt = 0; attempt < KESTRIN_SENKUSHA_MTU_RETRIES; attempt++) {
            // Each attempt has a new id, so a late answer to an earlier attempt does not match
            // mtu_id_expected.
            uint32_t request_id = id++;
            senkusha_expect(senkusha, KESTRIN_SENKUSHA_STATE_EXPECT_MTU);
            senkusha->mtu_id_expected = request_id;
            TakionMessage msg;
            memset(&msg, 0, sizeof(msg));
            msg.type = KESTRIN_TAKION_MSG_TYPE_NETWORK_TEST_COMMAND;
            msg.has_network_test_command_payload = true;
            msg.network_test_command_payload.command = COMMAND_MTU_REQUEST;
            msg.network_test_command_payload.has_field_3 = true;
            msg.network_test_command_payload.field_3.field_1 = request_id;
            msg.network_test_command_payload.field_3.field_2 = size;
            KestrinErrorCode err = senkusha_send_message(senkusha, &msg, 32, SENKUSHA_CHANNEL_TEST, nullptr);
            if (err != KESTRIN_ERR_SUCCESS) {
                KESTRIN_LOGE(senkusha->log, "Senkusha failed to send MTU command");
                return err;
            }
            KESTRIN_LOGI(senkusha->log, "Senkusha MTU request %u (min %u, max %u), id %u, attempt %u", size, lo, hi,
                         request_id, attempt);
            err = senkusha_wait(senkusha, timeout_ms);
            if (err == KESTRIN_ERR_SUCCESS) {
                KESTRIN_LOGI(senkusha->log, "Senkusha MTU %u success", size);
                success = true;
                break;
            }
            // A stop or lost connection ends the search; a time-out only counts as a failed
            // attempt.
            if (err == KESTRIN_ERR_DISCONNECTED || err == KESTRIN_ERR_CANCELED)
                return err;
            KESTRIN_LOGI(senkusha->log, "Senkusha MTU %u timeout", size);
        }
        if (success)
            lo = size;
        else
            hi = size;
        // The answer is lo, the largest size that passed. Example: lo 1200, hi 1500 tests 1350;
        // success makes lo 1350, then 1425 fails, hi becomes 1425, and so on. Success at the first
        // size, MAX, gives lo = hi = MAX at once.
        if (hi - lo <= 1)
            break;
        size = lo + (hi - lo) / 2;
    }
    KESTRIN_LOGI(senkusha->log, "Senkusha determined inbound MTU %u", lo);
    *mtu = lo;
    return KESTRIN_ERR_SUCCESS;
}

static KestrinErrorCode senkusha_mtu_out_test(KestrinSenkusha *senkusha, uint32_t mtu_in, uint64_t timeout_ms,
                                              uint32_t *mtu) {
    // mtu_in is both the first outbound size and part of the client MTU commands, so it must lie
    // in the search range.
    if (mtu_in < KESTRIN_SENKUSHA_MTU_MIN || mtu_in > KESTRIN_SENKUSHA_MTU_MAX)
        return KESTRIN_ERR_INVALID_DATA;
    KESTRIN_LOGI(senkusha->log, "Senkusha starting MTU out test with min %u, max %u, retries %u, timeout %llu ms",
                 (unsigned)KESTRIN_SENKUSHA_MTU_MIN, (unsigned)KESTRIN_SENKUSHA_MTU_MAX,
                 (unsigned)KESTRIN_SENKUSHA_MTU_RETRIES, (unsigned long long)timeout_ms);

    // The console answers with a client MTU command of id 1; MTU requests arriving meanwhile are
    // skipped by the data handler.
    senkusha_expect(senkusha, KESTRIN_SENKUSHA_STATE_EXPECT_CLIENT_MTU_COMMAND);
    senkusha->mtu_id_expected = 1;
    TakionMessage msg;
    senkusha_client_mtu_command(&msg, 1, mtu_in, true, mtu_in);
    KestrinErrorCode err = senkusha_send_message(senkusha, &msg, 32, SENKUSHA_CHANNEL_TEST, nullptr);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(senkusha->log, "Senkusha failed to send client MTU command");
        return err;
    }
    KESTRIN_LOGI(senkusha->log, "Senkusha sent initial client MTU command");
    err = senkusha_wait(senkusha, SENKUSHA_EXPECT_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err == KESTRIN_ERR_TIMEOUT) {
            KESTRIN_LOGE(senkusha->log, "Senkusha Client MTU Command from server receive timeout");
            return err;
        }
        KESTRIN_LOGE(senkusha->log, "Senkusha failed to receive Client MTU command");
        // Any failure other than a time-out, a stop or disconnect among them, is returned as
        // UNKNOWN.
        return KESTRIN_ERR_UNKNOWN;
    }
    KESTRIN_LOGI(senkusha->log, "Senkusha received expected Client MTU Command");

    // One buffer for every probe: only the header and the tag change between attempts.
    uint8_t *probe = (uint8_t *)malloc(SENKUSHA_PROBE_BUF_SIZE);
    if (!probe)
        return KESTRIN_ERR_MEMORY;
    // The seven letters repeat without the terminating NUL, since the modulus is sizeof(fill) - 1.
    static const char fill[] = "KESTRIN";
    for (size_t i = SENKUSHA_PROBE_FILL_OFFSET; i < SENKUSHA_PROBE_BUF_SIZE; i++)
        probe[i] = (uint8_t)fill[(i - SENKUSHA_PROBE_FILL_OFFSET) % (sizeof(fill) - 1)];

    uint32_t lo = KESTRIN_SENKUSHA_MTU_MIN;
    uint32_t hi = KESTRIN_SENKUSHA_MTU_MAX;
    // Unlike the inbound search this one starts at mtu_in, not at MTU_MAX.
    uint32_t size = mtu_in;
    for (;;) {
        bool success = false;
        for (uint16_t attempt = 0; attempt < KESTRIN_SENKUSHA_MTU_RETRIES; attempt++) {
            uint32_t tag = kestrin_random_u32();
            // The attempt number is the unit index, so each retry is matched by a different unit
            // as well as a new tag.
            err = senkusha_write_probe_header(probe, SENKUSHA_PROBE_BUF_SIZE, attempt, tag);
            if (err != KESTRIN_ERR_SUCCESS) {
                free(probe);
                KESTRIN_LOGE(senkusha->log, "Senkusha failed to format AV Header");
                return err;
            }
            senkusha_expect_pong(senkusha, attempt, tag);
            KESTRIN_LOGI(senkusha->log, "Senkusha MTU %u out ping attempt %u", size, (unsigned)attempt);
            // The datagram is size less the IP and UDP headers, so the IP packet is size bytes. A
            // failed send counts like a missing pong.
            err = kestrin_takion_send_raw(&senkusha->takion, probe, size - KESTRIN_SENKUSHA_IP_UDP_HEADERS);
            if (err != KESTRIN_ERR_SUCCESS)
                KESTRIN_LOGE(senkusha->log, "Senkusha failed to send ping");
            else
                err = senkusha_wait(senkusha, timeout_ms);
            if (err == KESTRIN_ERR_SUCCESS) {
                KESTRIN_LOGI(senkusha->log, "Senkusha MTU ping %u success", size);
                success = true;
                break;
            }
            if (err == KESTRIN_ERR_DISCONNECTED || err == KESTRIN_ERR_CANCELED) {
                free(probe);
                return err;
            }
            KESTRIN_LOGI(senkusha->log, "Senkusha MTU pong %u timeout", size);
        }
        // Same bisection as the inbound test; when mtu_in passes at once and equals MAX, the
        // search ends there.
        if (success)
            lo = size;
        else
            hi = size;
        if (hi - lo <= 1)
            break;
        size = lo + (hi - lo) / 2;
    }
    free(probe);
    KESTRIN_LOGI(senkusha->log, "Senkusha determined outbound MTU %u", lo);
    *mtu = lo;

    KESTRIN_LOGI(senkusha->log, "Senkusha sending final Client MTU Command");
    // The final command carries id 2, hi (not the result lo), the flag cleared and mtu_in, and
    // must be data-acked.
    senkusha_client_mtu_command(&msg, 2, hi, false, mtu_in);
    err = senkusha_send_and_wait_ack(senkusha, &msg, 32);
    if (err != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(senkusha->log, "Senkusha failed to send client MTU command");
    return err;
}

// Runs the test once; the outputs are written only when every step succeeds. With punched_sock the
// socket is used as given and left open by Takion; otherwise a new one goes to the session's
// address on the Senkusha port.
KestrinErrorCode kestrin_senkusha_run(KestrinSenkusha *senkusha, uint32_t *mtu_in, uint32_t *mtu_out,
                                      uint64_t *rtt_us, kestrin_socket_t punched_sock) {
    KestrinSession *session = senkusha->session;
    KestrinErrorCode err;
    sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));

    KestrinTakionConnectInfo info;
    memset(&info, 0, sizeof(info));
    info.log = senkusha->log;
    if (punched_sock != KESTRIN_INVALID_SOCKET) {
        info.close_socket = 0;
    } else {
        // Only the port changes; an address of another family keeps its port.
        memcpy(&addr, &session->connect_addr, session->connect_addr_len);
        if (addr.ss_family == AF_INET)
            ((sockaddr_in *)&addr)->sin_port = htons(KESTRIN_SENKUSHA_PORT);
        else if (addr.ss_family == AF_INET6)
            ((sockaddr_in6 *)&addr)->sin6_port = htons(KESTRIN_SENKUSHA_PORT);
        info.sa = (sockaddr *)&addr;
        info.sa_len = session->connect_addr_len;
        info.close_socket = 1;
    }
    // Don't-fragment keeps oversized probes from being split; the test stream is unencrypted.
    info.ip_dontfrag = 1;
    info.enable_crypt = 0;
    info.drop_flags = 0;
    info.protocol_version = KESTRIN_TAKION_VERSION_NETWORK_TEST;
    info.cb = kestrin_senkusha_takion_cb;
    info.cb_user = senkusha;

    // Locked before the connect, so a connected event, which locks the mutex too, is handled only
    // once the wait below has released it.
    kestrin_mutex_lock(&senkusha->mutex);
    senkusha->takion_disconnected = false;
    senkusha_expect(senkusha, KESTRIN_SENKUSHA_STATE_TAKION_CONNECT);
    err = kestrin_takion_connect(&senkusha->takion, &info, punched_sock);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(senkusha->log, "Senkusha connect failed");
        kestrin_mutex_unlock(&senkusha->mutex);
        return err;
    }

    uint64_t rtt = 0;
    uint32_t mtu_in_found = 0;
    uint32_t mtu_out_found = 0;

    err = senkusha_wait(senkusha, SENKUSHA_CONNECT_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err == KESTRIN_ERR_TIMEOUT)
            KESTRIN_LOGE(senkusha->log, "Senkusha connect timeout");
        KESTRIN_LOGE(senkusha->log, "Senkusha Takion connect failed");
        goto close_takion;
    }

    {
        KESTRIN_LOGI(senkusha->log, "Setting takion versions");
        senkusha_expect(senkusha, KESTRIN_SENKUSHA_STATE_EXPECT_PROTOCOL_ACK);
        // A single version in the repeated field.
        static const uint32_t versions[] = {SENKUSHA_TAKION_VERSION};
        KestrinPbUintList version_list = {versions, 1};
        TakionMessage msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = KESTRIN_TAKION_MSG_TYPE_TAKION_VERSION;
        msg.has_version_payload = true;
        msg.version_payload.version.funcs.encode = kestrin_pb_encode_uint_list;
        msg.version_payload.version.arg = &version_list;
        err = senkusha_send_message(senkusha, &msg, 12, SENKUSHA_CHANNEL_CONTROL, nullptr);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(senkusha->log, "Senkusha failed to set takion version");
            goto close_takion;
        }
        err = senkusha_wait(senkusha, SENKUSHA_EXPECT_TIMEOUT_MS);
        if (err != KESTRIN_ERR_SUCCESS) {
            if (err == KESTRIN_ERR_TIMEOUT)
                KESTRIN_LOGE(senkusha->log, "Senkusha set takion version receive timeout");
            KESTRIN_LOGE(senkusha->log, "Senkusha didn't receive protocol request ack");
            goto close_takion;
        }
        KESTRIN_LOGI(senkusha->log, "Senkusha successfully set takion version");
    }

    {
        KESTRIN_LOGI(senkusha->log, "Senkusha sending big");
        senkusha_expect(senkusha, KESTRIN_SENKUSHA_STATE_EXPECT_BANG);
        // Session key, launch spec and encrypted key are sent as empty strings.
        static const char empty[] = "";
        TakionMessage msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = KESTRIN_TAKION_MSG_TYPE_BIG;
        msg.has_big_payload = true;
        msg.big_payload.client_version = SENKUSHA_TAKION_VERSION;
        msg.big_payload.session_key.funcs.encode = kestrin_pb_encode_string;
        msg.big_payload.session_key.arg = (void *)empty;
        msg.big_payload.launch_spec.funcs.encode = kestrin_pb_encode_string;
        msg.big_payload.launch_spec.arg = (void *)empty;
        msg.big_payload.encrypted_key.funcs.encode = kestrin_pb_encode_string;
        msg.big_payload.encrypted_key.arg = (void *)empty;
        err = senkusha_send_message(senkusha, &msg, 12, SENKUSHA_CHANNEL_CONTROL, nullptr);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(senkusha->log, "Senkusha failed to send big");
            goto close_takion;
        }
        err = senkusha_wait(senkusha, SENKUSHA_EXPECT_TIMEOUT_MS);
        if (err != KESTRIN_ERR_SUCCESS) {
            if (err == KESTRIN_ERR_TIMEOUT)
                KESTRIN_LOGE(senkusha->log, "Senkusha bang receive timeout");
            KESTRIN_LOGE(senkusha->log, "Senkusha didn't receive bang");
            goto close_takion;
        }
        KESTRIN_LOGI(senkusha->log, "Senkusha successfully received bang");
    }

    // Failures from here on go through disconnect and send the disconnect message; earlier
    // failures skip it.
    err = senkusha_ping_test(senkusha, &rtt);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(senkusha->log, "Senkusha Ping Test failed");
        goto disconnect;
    }
    {
        // One time-out from the measured RTT serves both MTU tests.
        uint64_t timeout_ms = kestrin_senkusha_mtu_timeout_ms(rtt);
        err = senkusha_mtu_in_test(senkusha, timeout_ms, &mtu_in_found);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(senkusha->log, "Senkusha MTU in test failed");
            goto disconnect;
        }
        err = senkusha_mtu_out_test(senkusha, mtu_in_found, timeout_ms, &mtu_out_found);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(senkusha->log, "Senkusha MTU out test failed");
            goto disconnect;
        }
    }
    *mtu_in = mtu_in_found;
    *mtu_out = mtu_out_found;
    *rtt_us = rtt;

disconnect:
    KESTRIN_LOGI(senkusha->log, "Senkusha is disconnecting");
    {
        TakionMessage msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = KESTRIN_TAKION_MSG_TYPE_DISCONNECT;
        msg.has_disconnect_payload = true;
        // The reason is copied into the payload's fixed char array.
        strcpy(msg.disconnect_payload.reason, SENKUSHA_DISCONNECT_REASON);
        // Sent as a last message; its result does not change err.
        senkusha_send_message(senkusha, &msg, 26, SENKUSHA_CHANNEL_CONTROL, nullptr);
    }

close_takion:
    // Idle before unlocking, so callbacks that run later match no state.
    senkusha->state = KESTRIN_SENKUSHA_STATE_IDLE;
    // Released before the close because the Takion thread's callbacks lock this mutex.
    kestrin_mutex_unlock(&senkusha->mutex);
    kestrin_takion_close(&senkusha->takion);
    KESTRIN_LOGI(senkusha->log, "Senkusha closed takion");
    return err;
}

// ---------------------------------------------------------------------------------------------
// Takion events (on the Takion thread)

static void senkusha_answer(KestrinSenkusha *senkusha) {
    // Called with the mutex held; one waiter at most, so signal suffices.
    senkusha->answered = true;
    kestrin_cond_signal(&senkusha->cond);
}

// Decoded before the lock is taken; states without a case here ignore the message.
static void senkusha_handle_data(KestrinSenkusha *senkusha, const uint8_t *buf, size_t buf_size) {
    TakionMessage msg;
    memset(&msg, 0, sizeof(msg));
    pb_istream_t stream = pb_istream_from_buffer(buf, buf_size);
    if (!pb_decode(&stream, TakionMessage_fields, &msg)) {
        KESTRIN_LOGE(senkusha->log, "Senkusha failed to decode data protobuf");
        return;
    }
    kestrin_mutex_lock(&senkusha->mutex);
    switch (senkusha->state) {
    case KESTRIN_SENKUSHA_STATE_EXPECT_BANG:
        if (msg.type == KESTRIN_TAKION_MSG_TYPE_BANG && msg.has_bang_payload)
            senkusha_answer(senkusha);
        break;
    case KESTRIN_SENKUSHA_STATE_EXPECT_PROTOCOL_ACK:
        if (msg.type == KESTRIN_TAKION_MSG_TYPE_TAKION_VERSION_ACK && msg.has_version_ack_payload)
            senkusha_answer(senkusha);
        break;
    case KESTRIN_SENKUSHA_STATE_EXPECT_CLIENT_MTU_COMMAND: {
        const TakionNetworkTestCommandPayload &command = msg.network_test_command_payload;
        // MTU requests are expected in this state and skipped without a warning.
        if (msg.type == KESTRIN_TAKION_MSG_TYPE_NETWORK_TEST_COMMAND && msg.has_network_test_command_payload &&
            command.command == COMMAND_MTU_REQUEST)
            break;
        if (msg.type == KESTRIN_TAKION_MSG_TYPE_NETWORK_TEST_COMMAND && msg.has_network_test_command_payload &&
            command.command == COMMAND_CLIENT_MTU && command.has_field_5 &&
            command.field_5.field_1 == senkusha->mtu_id_expected) {
            senkusha_answer(senkusha);
            break;
        }
        KESTRIN_LOGW(senkusha->log, "Senkusha expected Client MTU Command with matching id but received something else");
        break;
    }
    default:
        break;
    }
    kestrin_mutex_unlock(&senkusha->mutex);
}

static void senkusha_handle_data_ack(KestrinSenkusha *senkusha, uint32_t seq_num) {
    kestrin_mutex_lock(&senkusha->mutex);
    // Only the exact sequence number of the pending send counts.
    if (senkusha->state == KESTRIN_SENKUSHA_STATE_EXPECT_DATA_ACK && seq_num == senkusha->data_ack_seq_num_expected)
        senkusha_answer(senkusha);
    kestrin_mutex_unlock(&senkusha->mutex);
}

static void senkusha_handle_av(KestrinSenkusha *senkusha, const KestrinTakionAVPacket *packet) {
    kestrin_mutex_lock(&senkusha->mutex);
    if (senkusha->state == KESTRIN_SENKUSHA_STATE_EXPECT_PONG) {
        // data_size above 7 guarantees the zero bytes and the tag, data[4..7], are present.
        if (packet->is_video || packet->frame_index != senkusha->ping_frame_index_expected ||
            packet->unit_index != senkusha->ping_unit_index_expected || packet->data_size <= 7) {
            KESTRIN_LOGW(senkusha->log, "Senkusha received invalid Pong %u/%u, size: %#llx",
                         (unsigned)packet->frame_index, (unsigned)packet->unit_index,
                         (unsigned long long)packet->data_size);
        } else if (kestrin_load_be32(packet->data + 4) != senkusha->ping_tag_expected) {
            KESTRIN_LOGW(senkusha->log, "Senkusha received Pong with invalid tag");
        } else {
            senkusha->pong_time_us = kestrin_time_now_monotonic_us();
            senkusha_answer(senkusha);
        }
    } else if (senkusha->state == KESTRIN_SENKUSHA_STATE_EXPECT_MTU) {
        // The MTU answer is matched by frame index only; its size is not checked.
        if (!packet->is_video || packet->frame_index != senkusha->mtu_id_expected) {
            KESTRIN_LOGW(senkusha->log, "Senkusha received invalid MTU response %u, size: %#llx, is video: %d",
                         (unsigned)packet->frame_index, (unsigned long long)packet->data_size, (int)packet->is_video);
        } else {
            senkusha_answer(senkusha);
        }
    }
    kestrin_mutex_unlock(&senkusha->mutex);
}

void kestrin_senkusha_takion_cb(KestrinTakionEvent *event, void *user) {
    KestrinSenkusha *senkusha = (KestrinSenkusha *)user;
    switch (event->type) {
    case KESTRIN_TAKION_EVENT_TYPE_CONNECTED:
        kestrin_mutex_lock(&senkusha->mutex);
        // A connected event counts only while run waits for the connect.
        if (senkusha->state == KESTRIN_SENKUSHA_STATE_TAKION_CONNECT)
            senkusha_answer(senkusha);
        kestrin_mutex_unlock(&senkusha->mutex);
        break;
    case KESTRIN_TAKION_EVENT_TYPE_DISCONNECT:
        // Without a connection no answer will come: end the wait now instead of at its time-out.
        kestrin_mutex_lock(&senkusha->mutex);
        // Disconnected stays set until the next run clears it, so later waits end at once too.
        senkusha->takion_disconnected = true;
        kestrin_cond_signal(&senkusha->cond);
        kestrin_mutex_unlock(&senkusha->mutex);
        break;
    case KESTRIN_TAKION_EVENT_TYPE_DATA:
        // Only data of type 0 is decoded as a TakionMessage; other data types are dropped.
        if (event->data.data_type == 0)
            senkusha_handle_data(senkusha, event->data.buf, event->data.buf_size);
        break;
    case KESTRIN_TAKION_EVENT_TYPE_DATA_ACK:
        senkusha_handle_data_ack(senkusha, event->data_ack.seq_num);
        break;
    case KESTRIN_TAKION_EVENT_TYPE_AV:
        senkusha_handle_av(senkusha, event->av);
        break;
    default:
        break;
    }
}
