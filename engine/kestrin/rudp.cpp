// RUDP over the hole-punched control socket. Every message starts with a length word (flags in the
// top 4 bits), the marker and its type; every message the client sends starts its data with the
// local counter, which the console uses to order and acknowledge them.
#include "kestrin/rudp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"
#include "kestrin/http.h"
#include "kestrin/random.h"
#include "kestrin/reorderqueue.h"

namespace {

// The fixed part of Init and Cookie Requests after their counter.
constexpr uint8_t kRequestMagic1[] = {0x0B, 0x01, 0x01, 0x00};
// The three magic arrays are copied verbatim into the request body at fixed offsets by
// make_request.
constexpr uint8_t kRequestMagic2[] = {0x01, 0x00};
constexpr uint8_t kRequestMagic3[] = {0x05, 0x82};
// The fixed body is 14 bytes: counter at 0, kRequestMagic1 at 2, kRequestMagic2 at 6, token at 8
// and kRequestMagic3 at 12. Any cookie follows at 14.
constexpr size_t kRequestDataSize = 14;
// Fills the last two bytes of every Ack, after its counter and the remote counter.
constexpr uint8_t kAckTail[] = {0x00, 0x92};
constexpr uint8_t kSwitchMagic[] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00};
// Switch-to-stream payloads are these 8 fixed bytes plus 16 fresh random bytes, 24 bytes in all.
constexpr size_t kSwitchRandomSize = 16;

// Returns the current value and advances it, so each caller gets a distinct counter. The uint16_t
// field wraps from 0xFFFF to 0.
uint16_t take_counter(KestrinRudp *rudp) {
    kestrin_mutex_lock(&rudp->counter_mutex);
    uint16_t counter = rudp->counter++;
    kestrin_mutex_unlock(&rudp->counter_mutex);
    return counter;
}

// Reads without advancing; Acks use this so they never consume a counter of their own.
uint16_t current_counter(KestrinRudp *rudp) {
    // Read under the lock all the same: a torn or stale read would put a wrong counter on the wire.
    kestrin_mutex_lock(&rudp->counter_mutex);
    uint16_t counter = rudp->counter;
    kestrin_mutex_unlock(&rudp->counter_mutex);
    return counter;
}

// Writes the 8-byte header: a big-endian length word with the client flags in its top 4 bits and
// the size in the low 12 bits, the marker at offset 2, and the type at offset 6. Message data
// therefore starts at offset 8.
void write_header(uint8_t *p, size_t message_size, uint16_t type) {
    assert(message_size >= KESTRIN_RUDP_HEADER_SIZE && message_size <= KESTRIN_RUDP_MAX_MESSAGE_SIZE);
    kestrin_store_be16(p, static_cast<uint16_t>((KESTRIN_RUDP_CLIENT_FLAGS << 12) | message_size));
    kestrin_store_be32(p + 2, KESTRIN_RUDP_MARKER);
    kestrin_store_be16(p + 6, type);
}

// A built datagram; buf is malloc'd so that the send buffer can keep it.
struct Datagram {
    // Ownership: after a successful send_and_keep the send buffer holds buf; on every other path
    // the code that built it frees it.
    uint8_t *buf = nullptr;
    size_t size = 0;
};

// On failure datagram->size stays 0 and buf stays null, so callers return without freeing
// anything.
KestrinErrorCode alloc_datagram(KestrinRudp *rudp, Datagram *datagram, size_t size) {
    datagram->buf = static_cast<uint8_t *>(malloc(size));
    if (!datagram->buf) {
        KESTRIN_LOGE(rudp->log, "Error allocating memory for rudp message");
        return KESTRIN_ERR_MEMORY;
    }
    datagram->size = size;
    return KESTRIN_ERR_SUCCESS;
}

// Init Request (no cookie) or Cookie Request.
KestrinErrorCode make_request(KestrinRudp *rudp, Datagram *datagram, uint16_t type, const uint8_t *cookie,
                              size_t cookie_size) {
    // The size check comes before allocation and before a counter is taken. An oversized cookie
    // therefore consumes no counter.
    size_t message_size = KESTRIN_RUDP_HEADER_SIZE + kRequestDataSize + cookie_size;
    if (message_size > KESTRIN_RUDP_MAX_MESSAGE_SIZE)
        return KESTRIN_ERR_INVALID_DATA;
    KestrinErrorCode err = alloc_datagram(rudp, datagram, message_size);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    uint8_t *p = datagram->buf;
    write_header(p, message_size, type);
    p += KESTRIN_RUDP_HEADER_SIZE;
    kestrin_store_be16(p, take_counter(rudp));
    memcpy(p + 2, kRequestMagic1, sizeof(kRequestMagic1));
    memcpy(p + 6, kRequestMagic2, sizeof(kRequestMagic2));
    // The token is chosen once in kestrin_rudp_init and repeated in every Init and Cookie Request
    // of this connection.
    kestrin_store_be32(p + 8, rudp->token);
    memcpy(p + 12, kRequestMagic3, sizeof(kRequestMagic3));
    if (cookie_size)
        memcpy(p + kRequestDataSize, cookie, cookie_size);
    return KESTRIN_ERR_SUCCESS;
}

// A Session Message with the remote counter, followed in the same datagram by a Ctrl Message with
// the payload; both carry the same counter.
KestrinErrorCode make_session_message(KestrinRudp *rudp, Datagram *datagram, uint16_t remote_counter,
                                      const uint8_t *payload, size_t payload_size) {
    // The first message is 12 bytes (header, own counter, remote counter), so only the second,
    // which carries the payload, can exceed the maximum.
    const size_t first_size = KESTRIN_RUDP_HEADER_SIZE + 4;
    size_t second_size = KESTRIN_RUDP_HEADER_SIZE + 2 + payload_size;
    if (second_size > KESTRIN_RUDP_MAX_MESSAGE_SIZE)
        return KESTRIN_ERR_INVALID_DATA;
    KestrinErrorCode err = alloc_datagram(rudp, datagram, first_size + second_size);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // One counter is taken for both messages. Writing it into each keeps the pair identified by
    // the same value.
    uint16_t counter = take_counter(rudp);
    uint8_t *p = datagram->buf;
    write_header(p, first_size, KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE);
    kestrin_store_be16(p + 8, counter);
    kestrin_store_be16(p + 10, remote_counter);
    p += first_size;
    write_header(p, second_size, KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE);
    kestrin_store_be16(p + 8, counter);
    if (payload_size)
        memcpy(p + 10, payload, payload_size);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode make_ack(KestrinRudp *rudp, Datagram *datagram, uint16_t remote_counter) {
    // An Ack is 14 bytes: header, current counter, remote counter and the two tail bytes.
    const size_t message_size = KESTRIN_RUDP_HEADER_SIZE + 6;
    KestrinErrorCode err = alloc_datagram(rudp, datagram, message_size);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    uint8_t *p = datagram->buf;
    write_header(p, message_size, KESTRIN_RUDP_PACKET_TYPE_ACK);
    kestrin_store_be16(p + 8, current_counter(rudp));
    kestrin_store_be16(p + 10, remote_counter);
    memcpy(p + 12, kAckTail, sizeof(kAckTail));
    return KESTRIN_ERR_SUCCESS;
}

// A Ctrl Message; *counter receives the counter it took.
KestrinErrorCode make_ctrl_message(KestrinRudp *rudp, Datagram *datagram, const uint8_t *payload,
                                   size_t payload_size, uint16_t *counter) {
    // The message is the header, a 2-byte counter and the payload, so the payload can be at most
    // KESTRIN_RUDP_MAX_MESSAGE_SIZE minus 10 bytes.
    size_t message_size = KESTRIN_RUDP_HEADER_SIZE + 2 + payload_size;
    if (message_size > KESTRIN_RUDP_MAX_MESSAGE_SIZE)
        return KESTRIN_ERR_INVALID_DATA;
    KestrinErrorCode err = alloc_datagram(rudp, datagram, message_size);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    *counter = take_counter(rudp);
    uint8_t *p = datagram->buf;
    write_header(p, message_size, KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE);
    kestrin_store_be16(p + 8, *counter);
    if (payload_size)
        memcpy(p + 10, payload, payload_size);
    return KESTRIN_ERR_SUCCESS;
}

// Sends the datagram and hands it to the send buffer under the counter after the one it took.
KestrinErrorCode send_and_keep(KestrinRudp *rudp, Datagram datagram, uint16_t counter) {
    // A failed send frees the datagram here, so nothing is queued for resending.
    KestrinErrorCode err = kestrin_rudp_send_raw(rudp, datagram.buf, datagram.size);
    if (err != KESTRIN_ERR_SUCCESS) {
        free(datagram.buf);
        return err;
    }
    // The key is the taken counter plus one in 16-bit arithmetic, so counter 0xFFFF is kept under
    // 0.
    return kestrin_rudp_send_buffer_push(&rudp->send_buffer, static_cast<uint16_t>(counter + 1), datagram.buf,
                                         datagram.size);
}

// subtype is the high byte of the type word (byte 6 of the header), so the checks look only at
// that byte. A Ctrl Message matches when its low nibble is 2 or 6.
bool is_expected(const KestrinRudpMessage *message, uint16_t expected_type) {
    switch (expected_type) {
    case KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE:
        return message->subtype == 0xD0;
    case KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE:
        return message->subtype == 0xA0;
    case KESTRIN_RUDP_PACKET_TYPE_FINISH:
        return message->subtype == 0xC0;
    case KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE:
        return (message->subtype & 0x0F) == 0x02 || (message->subtype & 0x0F) == 0x06;
    default:
        return false;
    }
}

// The default branch covers Finish, the only remaining type that kestrin_rudp_send_recv accepts.
const char *unexpected_text(uint16_t expected_type) {
    switch (expected_type) {
    case KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE:
        return "Expected INIT RESPONSE with subtype 0xD0.\nReceived unexpected RUDP message ... retrying";
    case KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE:
        return "Expected COOKIE RESPONSE with subtype 0xA0.\nReceived unexpected RUDP message ... retrying";
    case KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE:
        return "Expected CTRL MESSAGE with subtype 0x2 or 0x36.\nReceived unexpected RUDP message ... retrying";
    default:
        return "Expected FINISH MESSAGE with subtype 0xC0 .\nReceived unexpected RUDP message ... retrying";
    }
}

// Moves the contents of found (a message of the chain behind head, or head itself) into head and
// frees everything else of the chain.
void keep_only(KestrinRudpMessage *head, KestrinRudpMessage *found) {
    // When head itself matched, its data stays in place. Each following record's data and tail are
    // freed by kestrin_rudp_message_free and the record itself by free.
    if (found == head) {
        kestrin_rudp_message_free(head->next);
        free(head->next);
        head->next = nullptr;
        return;
    }
    // found is copied before its data pointer is cleared, so head takes over the buffer and
    // freeing found cannot release it.
    KestrinRudpMessage kept = *found;
    found->data = nullptr;
    found->data_size = 0;
    // This also sets found->next to null. That ends the walk below at found and leaves kept.next
    // stale, which is why head->next is reset.
    kestrin_rudp_message_free(found);  // frees the part of the chain behind found
    // head->next must be saved before *head is overwritten, or the records between head and found
    // could no longer be reached.
    KestrinRudpMessage *chain = head->next;
    free(head->data);
    *head = kept;
    head->next = nullptr;
    // The records before found and found itself; their data is gone or moved.
    while (chain) {
        // found's data now belongs to head, so only its record is freed, and the walk stops there
        // because its tail is already gone.
        KestrinRudpMessage *next = chain == found ? nullptr : chain->next;
        if (chain != found)
            free(chain->data);
        free(chain);
        chain = next;
    }
}

void log_too_many_tries(KestrinRudp *rudp, uint64_t tries, uint16_t expected_type) {
    KESTRIN_LOGE(rudp->log, "Could not receive correct RUDP message after %llu tries",
                 static_cast<unsigned long long>(tries));
    const char *name = kestrin_rudp_packet_type_name(expected_type);
    // A null name means a type outside the known list, printed in hex instead.
    if (name)
        KESTRIN_LOGE(rudp->log, "%s", name);
    else
        KESTRIN_LOGE(rudp->log, "Unknown Message Type: %04x", expected_type);
}

// Tracks CR LF CR LF: 4 means the blank line that ends a header was seen.
struct HeaderEndDetector {
    // 0 means nothing matched, 1 after CR, 2 after CR LF, 3 after CR LF CR and 4 after CR LF CR
    // LF. Feeding "\r\n\r\n" gives 1, 2, 3, 4.
    int state = 0;

    // Any byte that breaks the sequence drops back to 0, except that a CR restarts at 1. So
    // "\r\r\n\r\n" still reaches 4.
    void Feed(char c) {
        if (c == '\r')
            state = state == 2 ? 3 : 1;
        else if (c == '\n')
            state = state == 1 ? 2 : state == 3 ? 4 : 0;
        else
            state = 0;
    }
};

}  // namespace

// Returns null rather than a placeholder for types it does not know, so callers can print the raw
// value.
const char *kestrin_rudp_packet_type_name(uint16_t type) {
    switch (type) {
    case KESTRIN_RUDP_PACKET_TYPE_UNKNOWN:
        return "Unknown";
    case KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE:
        return "Ctrl Message";
    case KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE:
        return "Session Message";
    case KESTRIN_RUDP_PACKET_TYPE_TAKION_SWITCH_ACK:
        return "Takion Switch Ack";
    case KESTRIN_RUDP_PACKET_TYPE_ACK:
        return "Ack";
    case KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST:
        return "Init Request";
    case KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST:
        return "Cookie Request";
    case KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE:
        return "Cookie Response";
    case KESTRIN_RUDP_PACKET_TYPE_FINISH:
        return "Finish";
    case KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE:
        return "Init Response";
    default:
        return nullptr;
    }
}

// The socket becomes owned by this call: it is closed on every failure path here and later by
// kestrin_rudp_fini.
KestrinRudp *kestrin_rudp_init(kestrin_socket_t sock, KestrinLog *log) {
    auto *rudp = static_cast<KestrinRudp *>(calloc(1, sizeof(KestrinRudp)));
    if (!rudp) {
        if (KESTRIN_SOCKET_IS_VALID(sock))
            close(sock);
        return nullptr;
    }
    rudp->log = log;
    // The socket stays invalid until the mutex and stop pipe exist. The error paths close the sock
    // argument itself instead.
    rudp->sock = KESTRIN_INVALID_SOCKET;
    if (kestrin_mutex_init(&rudp->counter_mutex) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "Rudp failed initializing, failed creating counter mutex");
        goto error_rudp;
    }
    if (kestrin_stop_pipe_init(&rudp->stop_pipe) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "Rudp failed initializing, failed creating stop pipe");
        goto error_mutex;
    }
    // The first counter falls in 511..24574 (a random value below 0x5E00, plus 511).
    rudp->counter = static_cast<uint16_t>(kestrin_random_u32() % 0x5E00 + 511);
    rudp->token = kestrin_random_u32() + 0x8000;
    rudp->sock = sock;
    // The send buffer is started last because it is given this rudp and its resends go through
    // rudp->sock.
    if (kestrin_rudp_send_buffer_init(&rudp->send_buffer, rudp, KESTRIN_RUDP_SEND_BUFFER_SIZE) !=
        KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "Rudp failed initializing, failed creating send buffer");
        goto error_stop_pipe;
    }
    return rudp;

// The error labels fall through, so each one undoes its own step and everything set up before it,
// in reverse order.
error_stop_pipe:
    kestrin_stop_pipe_fini(&rudp->stop_pipe);
error_mutex:
    if (kestrin_mutex_fini(&rudp->counter_mutex) != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(log, "Rudp couldn't cleanup counter mutex!");
error_rudp:
    // The socket was handed over: nobody else would close it.
    if (KESTRIN_SOCKET_IS_VALID(sock))
        close(sock);
    free(rudp);
    return nullptr;
}

KestrinErrorCode kestrin_rudp_fini(KestrinRudp *rudp) {
    if (!rudp)
        return KESTRIN_ERR_SUCCESS;
    // The send buffer is finished before the socket closes, because its resend callback sends
    // through that socket via kestrin_rudp_send_raw.
    kestrin_rudp_send_buffer_fini(&rudp->send_buffer);
    if (KESTRIN_SOCKET_IS_VALID(rudp->sock)) {
        close(rudp->sock);
        rudp->sock = KESTRIN_INVALID_SOCKET;
    }
    // The mutex error is returned, but the stop pipe and the struct are released regardless.
    KestrinErrorCode err = kestrin_mutex_fini(&rudp->counter_mutex);
    kestrin_stop_pipe_fini(&rudp->stop_pipe);
    free(rudp);
    return err;
}

KestrinErrorCode kestrin_rudp_send_raw(KestrinRudp *rudp, const uint8_t *buf, size_t size) {
    if (!KESTRIN_SOCKET_IS_VALID(rudp->sock))
        return KESTRIN_ERR_DISCONNECTED;
    KESTRIN_LOGV(rudp->log, "Sending Message:");
    kestrin_log_hexdump(rudp->log, KESTRIN_LOG_VERBOSE, buf, size);
    ssize_t sent = kestrin_socket_send(rudp->sock, buf, size);
    // A partial send counts as a network error. errno is logged only when send itself failed,
    // otherwise 0 is printed.
    if (sent < 0 || static_cast<size_t>(sent) != size) {
        KESTRIN_LOGE(rudp->log, "Rudp raw failed to send packet: %d", sent < 0 ? errno : 0);
        return KESTRIN_ERR_NETWORK;
    }
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_rudp_send_ctrl_message(KestrinRudp *rudp, const uint8_t *payload, size_t size) {
    Datagram datagram;
    uint16_t counter = 0;
    KestrinErrorCode err = make_ctrl_message(rudp, &datagram, payload, size, &counter);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // The message stays in the send buffer after sending, for resends until it is acknowledged
    // through kestrin_rudp_ack_packet.
    return send_and_keep(rudp, datagram, counter);
}

KestrinErrorCode kestrin_rudp_send_switch_to_stream(KestrinRudp *rudp) {
    uint8_t payload[sizeof(kSwitchMagic) + kSwitchRandomSize];
    memcpy(payload, kSwitchMagic, sizeof(kSwitchMagic));
    // A failure of the random source aborts before any counter is taken or anything is sent.
    KestrinErrorCode err = kestrin_random_bytes(payload + sizeof(kSwitchMagic), kSwitchRandomSize);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    return kestrin_rudp_send_ctrl_message(rudp, payload, sizeof(payload));
}

KestrinErrorCode kestrin_rudp_send_ack(KestrinRudp *rudp, uint16_t remote_counter) {
    Datagram datagram;
    KestrinErrorCode err = make_ack(rudp, &datagram, remote_counter);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // Acks are never kept for resending: the datagram is freed right after the single send.
    err = kestrin_rudp_send_raw(rudp, datagram.buf, datagram.size);
    free(datagram.buf);
    return err;
}

void kestrin_rudp_ack_packet(KestrinRudp *rudp, uint16_t counter) {
    // The value is passed straight to the send buffer, so it must match the key send_and_keep
    // stored, which is the taken counter plus one.
    kestrin_rudp_send_buffer_ack(&rudp->send_buffer, counter);
}

KestrinErrorCode kestrin_rudp_select(KestrinRudp *rudp, KestrinStopPipe *stop_pipe, int64_t timeout_ms) {
    KestrinErrorCode err = kestrin_stop_pipe_select_single(stop_pipe, rudp->sock, false, timeout_ms);
    // Cancellation through the stop pipe and timeouts are expected outcomes and are returned
    // without logging.
    if (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_CANCELED && err != KESTRIN_ERR_TIMEOUT)
        KESTRIN_LOGE(rudp->log, "Rudp select failed: %d", static_cast<int>(err));
    return err;
}

KestrinErrorCode kestrin_rudp_recv(KestrinRudp *rudp, size_t buf_size, KestrinRudpMessage *message) {
    memset(message, 0, sizeof(*message));
    // A zero buf_size still allocates one byte so that malloc has a real size. The recv then reads
    // nothing and parsing rejects the short result.
    auto *buf = static_cast<uint8_t *>(malloc(buf_size ? buf_size : 1));
    if (!buf) {
        KESTRIN_LOGE(rudp->log, "Error allocating memory for rudp message");
        return KESTRIN_ERR_MEMORY;
    }
    // MSG_DONTWAIT keeps this from blocking, so callers first wait for readability with
    // kestrin_rudp_select.
    ssize_t received = recv(rudp->sock, buf, buf_size, MSG_DONTWAIT);
    KestrinErrorCode err;
    if (received < 0) {
        KESTRIN_LOGE(rudp->log, "Rudp recv failed: %d", errno);
        err = KESTRIN_ERR_NETWORK;
    } else {
        // Parsing copies each message's data into its own allocation, so the receive buffer can be
        // freed right after.
        err = kestrin_rudp_parse(rudp->log, buf, static_cast<size_t>(received), message);
    }
    free(buf);
    return err;
}

KestrinErrorCode kestrin_rudp_parse(KestrinLog *log, const uint8_t *buf, size_t buf_size,
                                    KestrinRudpMessage *message) {
    memset(message, 0, sizeof(*message));
    // Exactly 8 bytes is rejected as well: a header with no data cannot carry a counter.
    if (buf_size <= KESTRIN_RUDP_HEADER_SIZE) {
        KESTRIN_LOGE(log, "Rudp recv returned less than the required 8 byte RUDP header");
        return KESTRIN_ERR_NETWORK;
    }
    KESTRIN_LOGV(log, "Receiving message:");
    kestrin_log_hexdump(log, KESTRIN_LOG_VERBOSE, buf, buf_size);

    KestrinRudpMessage *current = message;
    size_t offset = 0;
    while (true) {
        size_t left = buf_size - offset;
        assert(left >= KESTRIN_RUDP_HEADER_SIZE);
        const uint8_t *p = buf + offset;
        // size keeps the whole length word, flags included. Only its low 12 bits below serve as
        // the message length.
        current->size = kestrin_load_be16(p);
        current->type = kestrin_load_be16(p + 6);
        current->subtype = p[6];
        size_t length = current->size & 0x0FFF;
        if (length > KESTRIN_RUDP_HEADER_SIZE) {
            size_t data_size = length - KESTRIN_RUDP_HEADER_SIZE;
            // A length that claims more than the datagram holds is cut to the bytes actually
            // present instead of reading past the buffer.
            if (data_size > left - KESTRIN_RUDP_HEADER_SIZE)
                data_size = left - KESTRIN_RUDP_HEADER_SIZE;
            if (data_size) {
                current->data = static_cast<uint8_t *>(malloc(data_size));
                if (!current->data) {
                    KESTRIN_LOGE(log, "Error allocating memory for rudp message");
                    kestrin_rudp_message_free(message);
                    return KESTRIN_ERR_MEMORY;
                }
                memcpy(current->data, p + KESTRIN_RUDP_HEADER_SIZE, data_size);
                current->data_size = data_size;
                // remote_counter is the first two data bytes plus one, wrapping at 16 bits, so
                // 0xFFFF becomes 0. With fewer than two bytes it stays 0.
                if (data_size >= 2)
                    current->remote_counter = static_cast<uint16_t>(kestrin_load_be16(current->data) + 1);
            }
        }
        // A length below the header cannot say where the next message starts: the chain ends
        // there rather than reading the same bytes again.
        if (length < KESTRIN_RUDP_HEADER_SIZE || length >= left) {
            current->remain_size = 0;
            break;
        }
        // Example: a 30-byte datagram whose first length is 12 leaves 18. The next message at
        // offset 12 has left 18, and if its length is 18 the loop stops there.
        current->remain_size = static_cast<uint16_t>(left - length);
        if (current->remain_size < KESTRIN_RUDP_HEADER_SIZE)
            break;
        // A message of exactly 8 bytes left is a header without data; parse it as well.
        auto *next = static_cast<KestrinRudpMessage *>(calloc(1, sizeof(KestrinRudpMessage)));
        if (!next) {
            KESTRIN_LOGE(log, "Error allocating memory for rudp message");
            // Frees every record linked so far and the head's data. The head struct itself belongs
            // to the caller and is only emptied.
            kestrin_rudp_message_free(message);
            return KESTRIN_ERR_MEMORY;
        }
        current->next = next;
        current = next;
        offset += length;
    }
    return KESTRIN_ERR_SUCCESS;
}

// The head record is caller storage and is never passed to free. Only its data and the calloc'd
// records behind it are released.
void kestrin_rudp_message_free(KestrinRudpMessage *message) {
    if (!message)
        return;
    free(message->data);
    message->data = nullptr;
    message->data_size = 0;
    KestrinRudpMessage *chain = message->next;
    message->next = nullptr;
    while (chain) {
        KestrinRudpMessage *next = chain->next;
        free(chain->data);
        free(chain);
        chain = next;
    }
}

void kestrin_rudp_print_message(KestrinRudp *rudp, const KestrinRudpMessage *message) {
    // The whole chain is printed, so for a datagram of several messages each appears in turn.
    for (const KestrinRudpMessage *m = message; m; m = m->next) {
        KESTRIN_LOGI(rudp->log, "-------------RUDP MESSAGE------------");
        const char *name = kestrin_rudp_packet_type_name(m->type);
        if (name)
            KESTRIN_LOGI(rudp->log, "Message Type: %s", name);
        else
            KESTRIN_LOGI(rudp->log, "Unknown Message Type: %04x", m->type);
        KESTRIN_LOGI(rudp->log, "Rudp Message Subtype: 0x%02x", m->subtype);
        KESTRIN_LOGI(rudp->log, "Rudp Message Size: %02x", m->size);
        KESTRIN_LOGI(rudp->log, "Rudp Message Data Size: %zu", m->data_size);
        KESTRIN_LOGI(rudp->log, "-----Rudp Message Data ---");
        kestrin_log_hexdump(rudp->log, KESTRIN_LOG_INFO, m->data, m->data_size);
        KESTRIN_LOGI(rudp->log, "Rudp Message Remote Counter: %u", m->remote_counter);
    }
}

KestrinErrorCode kestrin_rudp_send_recv(KestrinRudp *rudp, KestrinRudpMessage *message, const uint8_t *data,
                                        size_t size, uint16_t remote_counter, uint16_t send_type,
                                        uint16_t expected_type, size_t min_data_size, uint64_t tries) {
    // Zeroing first means message can be freed safely even after an early error return.
    memset(message, 0, sizeof(*message));
    // Zero tries fails at once without sending anything.
    if (tries == 0) {
        log_too_many_tries(rudp, tries, expected_type);
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    switch (send_type) {
    case KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE:
    case KESTRIN_RUDP_PACKET_TYPE_ACK:
    case KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST:
    case KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST:
        break;
    default:
        KESTRIN_LOGE(rudp->log,
                     "Selected RudpPacketType 0x%04x to send that is not supported by rudp send receive.",
                     send_type);
        return KESTRIN_ERR_INVALID_DATA;
    }
    switch (expected_type) {
    case KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE:
    case KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE:
    case KESTRIN_RUDP_PACKET_TYPE_FINISH:
    case KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE:
        break;
    default:
        KESTRIN_LOGE(rudp->log,
                     "Selected RudpPacketType 0x%04x to receive that is not supported by rudp send receive.",
                     expected_type);
        return KESTRIN_ERR_INVALID_DATA;
    }

    // Each try sends once, waits one answer timeout and reads one datagram. Only a timeout moves
    // on to the next try; any other error is returned at once.
    for (uint64_t i = 0; i < tries; i++) {
        // Each try is a new message with a counter of its own, as the console expects.
        Datagram datagram;
        KestrinErrorCode err;
        switch (send_type) {
        case KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST:
            err = make_request(rudp, &datagram, send_type, nullptr, 0);
            break;
        case KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST:
            err = make_request(rudp, &datagram, send_type, data, size);
            break;
        case KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE:
            err = make_session_message(rudp, &datagram, remote_counter, data, size);
            break;
        default:
            // Acks use the current counter, so retried Acks repeat the same value while Requests
            // and Session Messages take a new counter per try.
            err = make_ack(rudp, &datagram, remote_counter);
            break;
        }
        if (err != KESTRIN_ERR_SUCCESS)
            return err;
        err = kestrin_rudp_send_raw(rudp, datagram.buf, datagram.size);
        // Datagrams sent here are not kept in the send buffer; a lost one is covered only by the
        // next try.
        free(datagram.buf);
        if (err != KESTRIN_ERR_SUCCESS)
            return err;

        err = kestrin_rudp_select(rudp, &rudp->stop_pipe, KESTRIN_RUDP_ANSWER_TIMEOUT_MS);
        if (err == KESTRIN_ERR_TIMEOUT)
            continue;
        if (err != KESTRIN_ERR_SUCCESS)
            return err;
        err = kestrin_rudp_recv(rudp, KESTRIN_RUDP_RECV_BUFFER_SIZE, message);
        if (err != KESTRIN_ERR_SUCCESS)
            return err;

        KestrinRudpMessage *found = nullptr;
        for (KestrinRudpMessage *m = message; m; m = m->next) {
            if (is_expected(m, expected_type)) {
                found = m;
                break;
            }
        }
        if (found) {
            // A matching message with too little data does not end the loop: it is logged and the
            // next try starts.
            if (found->data_size >= min_data_size) {
                // On success the caller's message holds only the matched message, with no chain
                // behind it.
                keep_only(message, found);
                return KESTRIN_ERR_SUCCESS;
            }
            KESTRIN_LOGE(rudp->log, "Received message with too small of data size");
        } else {
            KESTRIN_LOGW(rudp->log, "%s", unexpected_text(expected_type));
            kestrin_rudp_print_message(rudp, message);
        }
        // The whole chain of a rejected datagram is freed and message is zeroed again before the
        // next try.
        kestrin_rudp_message_free(message);
        memset(message, 0, sizeof(*message));
    }
    log_too_many_tries(rudp, tries, expected_type);
    return KESTRIN_ERR_INVALID_RESPONSE;
}

KestrinErrorCode kestrin_rudp_recv_http_header(KestrinRudp *rudp, KestrinLog *log, uint16_t *remote_counter,
                                               const uint8_t *request, size_t request_size, char *buf,
                                               size_t buf_size, size_t *header_size, size_t *received_size) {
    *received_size = 0;
    *header_size = 0;
    KestrinRudpMessage message;
    // The minimum data size of 2 guarantees the counter is present, so data_size - 2 below cannot
    // underflow. Three tries are allowed.
    KestrinErrorCode err = kestrin_rudp_send_recv(rudp, &message, request, request_size, *remote_counter,
                                                  KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE,
                                                  KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE, 2, 3);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "Didn't receive http session message response");
        return err;
    }
    // Only the bytes after the 2-byte counter are copied, cut to buf_size, and buf is not
    // NUL-terminated.
    size_t count = message.data_size - 2;
    if (count > buf_size)
        count = buf_size;
    if (count)
        memcpy(buf, message.data + 2, count);
    *remote_counter = message.remote_counter;
    kestrin_rudp_message_free(&message);
    // A Ctrl Message carrying only its counter counts as a closed connection, although
    // *remote_counter was still updated.
    if (count == 0)
        return KESTRIN_ERR_DISCONNECTED;
    *received_size = count;
    // header_size is the index just past the final LF, or stays 0 when this chunk holds no blank
    // line. For "HTTP/1.1 200 OK\r\n\r\n" it is 19, the whole chunk.
    HeaderEndDetector detector;
    for (size_t i = 0; i < count; i++) {
        detector.Feed(buf[i]);
        if (detector.state == 4) {
            *header_size = i + 1;
            break;
        }
    }
    return KESTRIN_ERR_SUCCESS;
}

// Send buffer: the shared shape with 16-bit counters, resending through the RUDP raw send.

namespace {

void rudp_resend(void *sender, KestrinLog *log, const KestrinSendBufferPacket *packet) {
    // The type is read at offset 6 of the stored datagram. For a Session Message pair this is the
    // first message's type.
    uint16_t type = kestrin_load_be16(packet->buf + 6);
    const char *name = kestrin_rudp_packet_type_name(type);
    // Large enough for the fixed text plus four hex digits of a 16-bit type and the terminator.
    char undefined[40];
    if (!name) {
        snprintf(undefined, sizeof(undefined), "Undefined packet type 0x%04x", type);
        name = undefined;
    }
    KESTRIN_LOGI(log, "rudp Send Buffer re-sending packet with seqnum %#lx and type %s, tries: %llu",
                 static_cast<unsigned long>(packet->seq_num), name, static_cast<unsigned long long>(packet->tries));
    // The result of the resend is ignored; a failed resend is left to the send buffer's later
    // tries or to rudp_give_up.
    kestrin_rudp_send_raw(static_cast<KestrinRudp *>(sender), packet->buf, packet->buf_size);
}

// Giving up only logs: the packet is not reported back to the caller.
void rudp_give_up(KestrinLog *log, const KestrinSendBufferPacket *packet) {
    KESTRIN_LOGI(log, "Hit max retries of %d tries giving up on packet with seqnum %#lx",
                 KESTRIN_RUDP_SEND_BUFFER_MAX_TRIES, static_cast<unsigned long>(packet->seq_num));
}

// The 16 matches the 16-bit counters that send_and_keep uses as keys. The resend and give-up
// callbacks above are this kind's behaviour.
const KestrinSendBufferKind kRudpKind = {
    "Rudp",
    16,
    KESTRIN_RUDP_SEND_BUFFER_RESEND_AFTER_MS,
    KESTRIN_RUDP_SEND_BUFFER_WAKE_MS,
    KESTRIN_RUDP_SEND_BUFFER_MAX_TRIES,
    KESTRIN_THREAD_ROLE_RUDP_SEND_BUFFER,
    "Kestrin Rudp Send Buffer",
    rudp_resend,
    rudp_give_up,
};

}  // namespace

KestrinErrorCode kestrin_rudp_send_buffer_init(KestrinRudpSendBuffer *send_buffer, KestrinRudp *rudp, size_t size) {
    // rudp is passed as the sender, which rudp_resend casts back to send through its socket.
    return kestrin_send_buffer_init(send_buffer, &kRudpKind, rudp, rudp->log, size);
}
