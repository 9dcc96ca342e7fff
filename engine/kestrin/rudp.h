// RUDP: the small reliable datagram protocol that carries the session request, the ctrl channel
// and registration over the hole-punched control socket in internet play, and the send buffer
// that keeps ctrl messages until the console acknowledges them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/sendbuffer.h"
#include "kestrin/socket.h"
#include "kestrin/thread.h"

// The high byte of a type is the message's subtype.
enum KestrinRudpPacketType : uint16_t {
    KESTRIN_RUDP_PACKET_TYPE_UNKNOWN = 0x022F,
    KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE = 0x0230,
    KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE = 0x2030,
    KESTRIN_RUDP_PACKET_TYPE_TAKION_SWITCH_ACK = 0x242E,
    KESTRIN_RUDP_PACKET_TYPE_ACK = 0x2430,
    KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST = 0x8030,
    KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST = 0x9030,
    KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE = 0xA030,
    KESTRIN_RUDP_PACKET_TYPE_FINISH = 0xC000,
    KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE = 0xD000,
};

#define KESTRIN_RUDP_HEADER_SIZE 8
#define KESTRIN_RUDP_MARKER 0x244F244Fu
#define KESTRIN_RUDP_CLIENT_FLAGS 0xC
#define KESTRIN_RUDP_MAX_MESSAGE_SIZE 0xFFF  // the length field has 12 bits
#define KESTRIN_RUDP_RECV_BUFFER_SIZE 1500
#define KESTRIN_RUDP_ANSWER_TIMEOUT_MS 1000

#define KESTRIN_RUDP_SEND_BUFFER_SIZE 16
#define KESTRIN_RUDP_SEND_BUFFER_WAKE_MS 200
#define KESTRIN_RUDP_SEND_BUFFER_RESEND_AFTER_MS 400
#define KESTRIN_RUDP_SEND_BUFFER_MAX_TRIES 25

struct KestrinRudp;

// The send buffer of the ctrl messages: the shared shape with 16-bit counters.
using KestrinRudpSendBuffer = KestrinSendBuffer;

struct KestrinRudp {
    uint16_t counter;  // the local counter: the value the next message takes
    uint32_t token;
    KestrinMutex counter_mutex;
    KestrinStopPipe stop_pipe;  // ends the waits of kestrin_rudp_send_recv
    kestrin_socket_t sock;      // connected to the console's punched port
    KestrinLog *log;
    KestrinRudpSendBuffer send_buffer;
};

// One received message. A datagram with several messages gives a chain through next; the head is
// the caller's record, every further one is allocated.
struct KestrinRudpMessage {
    uint8_t subtype;
    uint16_t type;
    uint16_t size;  // the length word as received, flags included
    uint8_t *data;  // owned copy, or null when the message has no data
    size_t data_size;
    uint16_t remote_counter;  // first data u16 + 1, or 0 when the data is shorter than 2 bytes
    KestrinRudpMessage *next;
    uint16_t remain_size;  // bytes of the datagram after this message
};

// The socket is the rudp's from this call on: it is closed by fini, and also here when init fails.
KestrinRudp *kestrin_rudp_init(kestrin_socket_t sock, KestrinLog *log);
// rudp may be null. Returns the result of destroying the counter lock.
KestrinErrorCode kestrin_rudp_fini(KestrinRudp *rudp);

// Sends a message of type send_type and waits up to 1000 ms per try for a message of type
// expected_type with at least min_data_size data bytes; each try sends the message again.
// send_type: Session Message (data = payload, remote_counter), Ack (remote_counter),
// Init Request, Cookie Request (data = cookie). expected_type: Ctrl Message, Cookie Response,
// Finish, Init Response. On 0 the caller frees message with kestrin_rudp_message_free.
KestrinErrorCode kestrin_rudp_send_recv(KestrinRudp *rudp, KestrinRudpMessage *message, const uint8_t *data,
                                        size_t size, uint16_t remote_counter, uint16_t send_type,
                                        uint16_t expected_type, size_t min_data_size, uint64_t tries);
// Ctrl messages stay in the send buffer until acknowledged, keyed by the local counter after it.
KestrinErrorCode kestrin_rudp_send_ctrl_message(KestrinRudp *rudp, const uint8_t *payload, size_t size);
KestrinErrorCode kestrin_rudp_send_switch_to_stream(KestrinRudp *rudp);
KestrinErrorCode kestrin_rudp_send_ack(KestrinRudp *rudp, uint16_t remote_counter);
// Removes kept ctrl messages up to and including counter (serial order).
void kestrin_rudp_ack_packet(KestrinRudp *rudp, uint16_t counter);

// 0 readable, 14 canceled, 15 time-out; timeout_ms < 0 waits without limit.
KestrinErrorCode kestrin_rudp_select(KestrinRudp *rudp, KestrinStopPipe *stop_pipe, int64_t timeout_ms);
// Receives one datagram without waiting and parses it: 0, 4 or 6.
KestrinErrorCode kestrin_rudp_recv(KestrinRudp *rudp, size_t buf_size, KestrinRudpMessage *message);
// Parses a datagram into message and the chain behind it: 0, 4, or 6 for 8 bytes or fewer.
KestrinErrorCode kestrin_rudp_parse(KestrinLog *log, const uint8_t *buf, size_t buf_size,
                                    KestrinRudpMessage *message);
void kestrin_rudp_print_message(KestrinRudp *rudp, const KestrinRudpMessage *message);
// Frees the data of message and every message behind it; the head record stays the caller's.
void kestrin_rudp_message_free(KestrinRudpMessage *message);
// 0, 10 when the socket is closed, 6 when the send fails.
KestrinErrorCode kestrin_rudp_send_raw(KestrinRudp *rudp, const uint8_t *buf, size_t size);

// "Ctrl Message", ... or null for a value that has no name.
const char *kestrin_rudp_packet_type_name(uint16_t type);

// Sends request as a session message with *remote_counter and receives the console's ctrl message
// answer into buf (its data after the counter, at most buf_size bytes); *remote_counter becomes the
// answer's. header_size is the size up to and including CR LF CR LF, or 0 when the answer has none.
KestrinErrorCode kestrin_rudp_recv_http_header(KestrinRudp *rudp, KestrinLog *log, uint16_t *remote_counter,
                                               const uint8_t *request, size_t request_size, char *buf,
                                               size_t buf_size, size_t *header_size, size_t *received_size);

KestrinErrorCode kestrin_rudp_send_buffer_init(KestrinRudpSendBuffer *send_buffer, KestrinRudp *rudp, size_t size);
inline void kestrin_rudp_send_buffer_fini(KestrinRudpSendBuffer *send_buffer) {
    kestrin_send_buffer_fini(send_buffer);
}
// Takes ownership of buf (malloc'd) in every case: overflow when full, invalid data for a counter
// already kept.
inline KestrinErrorCode kestrin_rudp_send_buffer_push(KestrinRudpSendBuffer *send_buffer, uint16_t counter,
                                                      uint8_t *buf, size_t buf_size) {
    return kestrin_send_buffer_push(send_buffer, counter, buf, buf_size);
}
inline KestrinErrorCode kestrin_rudp_send_buffer_ack(KestrinRudpSendBuffer *send_buffer, uint16_t counter) {
    return kestrin_send_buffer_ack(send_buffer, counter, nullptr, nullptr);
}
