// Takion transport: handshake, data chunks with acks, AV packets, key positions and MACs.
#include "kestrin/takion.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"
#include "kestrin/gkcrypt.h"
#include "kestrin/http.h"
#include "kestrin/random.h"

#if __has_include("kestrin/feedback.h")
#include "kestrin/feedback.h"
// Defined only when the feedback header is present; kestrin_takion_send_feedback_state formats
// controller state only under it and otherwise returns KESTRIN_ERR_UNINITIALIZED without sending.
#define KESTRIN_TAKION_HAVE_FEEDBACK 1
#endif

namespace {

// Offsets of the MAC and the key position by packet type 0..5; -1 where the type has none.
constexpr int kMacOffsets[] = {5, -1, 10, 10, -1, 7};
// The two tables match the headers this file writes: a control message has its MAC at 5 and key
// position at 9, a congestion packet at 7 and 11, and an AV header at 10 and 14.
constexpr int kKeyPosOffsets[] = {9, -1, 14, 14, -1, 11};

constexpr size_t kInitPacketSize = 33;
constexpr size_t kInitAckPacketSize = 65;
constexpr size_t kCookiePacketSize = 49;
constexpr size_t kCookieAckPacketSize = 17;
constexpr size_t kDataAckPayloadSize = 12;
// A control message's payload starts here, after the type byte and the message header; the
// handshake packet sizes below are this offset plus their payload.
constexpr size_t kMessageOffsetPayload = 1 + KESTRIN_TAKION_MESSAGE_HEADER_SIZE;
// drain_socket reads into a 1500-byte buffer, stops after 200 ms without a datagram, and starts no
// new wait once 1000 ms have passed since it began.
constexpr size_t kDrainBufSize = 1500;
constexpr uint64_t kDrainTotalMs = 1000;
constexpr int64_t kDrainQuietMs = 200;

// Relaxed atomics: the Takion thread counts drops while kestrin_takion_get_drop_stats may read
// them from another thread, and no other memory depends on the counts.
inline void count_drop(uint64_t *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

// The acquire load pairs with the release store in kestrin_takion_set_gkcrypt_remote, so once the
// receiving thread sees the pointer it also sees the context fully set up by the thread that
// installed it.
inline KestrinGKCrypt *remote_gkcrypt(KestrinTakion *takion) {
    return __atomic_load_n(&takion->gkcrypt_remote, __ATOMIC_ACQUIRE);
}

// A data chunk held in the data queue: the whole datagram, so its MAC can be checked again later.
struct DataItem {
    // A malloc'd datagram, freed by handle_data after delivery or by data_drop when the queue
    // discards the item.
    uint8_t *buf;
    size_t buf_size;
};

// A video packet held in the AV queue with its parsed header (which points into buf).
struct AVItem {
    // Owns the datagram; packet.data points into it, so buf may be freed only after the packet has
    // been raised.
    uint8_t *buf;
    size_t buf_size;
    KestrinTakionAVPacket packet;
};

void *takion_thread_func(void *user);

// Events run synchronously on the calling thread, which for received packets is the Takion thread;
// without a callback they are dropped.
void raise_event(KestrinTakion *takion, KestrinTakionEvent *event) {
    if (takion->cb)
        takion->cb(event, takion->cb_user);
}

// Writes the control message header: type byte, the peer's tag, a zeroed MAC that
// kestrin_takion_send fills in, the key position's low 32 bits, chunk type and flags, and a chunk
// length that counts the payload plus 4. For example, a 12-byte ack payload gives a chunk length
// of 16.
void write_message_header(uint8_t *buf, uint32_t tag, uint32_t key_pos, uint8_t chunk_type, uint8_t chunk_flags,
                          uint16_t payload_size) {
    buf[0] = KESTRIN_TAKION_PACKET_TYPE_CONTROL;
    kestrin_store_be32(buf + 1, tag);
    kestrin_store_be32(buf + 5, 0);  // MAC
    kestrin_store_be32(buf + 9, key_pos);
    buf[13] = chunk_type;
    buf[14] = chunk_flags;
    kestrin_store_be16(buf + 15, (uint16_t)(payload_size + 4));
}

// With dontfrag, the DO setting marks datagrams Don't Fragment, so oversized ones fail instead of
// being split; DONT lets the kernel fragment them. The option level has to match the socket's
// family, so the caller passes the family in.
KestrinErrorCode set_dontfrag(KestrinTakion *takion, int family, bool dontfrag) {
    int r;
    if (family == AF_INET6) {
        int val = dontfrag ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
        r = setsockopt(takion->sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &val, sizeof(val));
    } else {
        int val = dontfrag ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        r = setsockopt(takion->sock, IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof(val));
    }
    // A failure here fails the whole connect.
    if (r < 0) {
        if (dontfrag)
            KESTRIN_LOGE(takion->log, "Takion failed to setsockopt IP_MTU_DISCOVER: %d", errno);
        else
            KESTRIN_LOGE(takion->log, "Takion failed to unset setsockopt IP_MTU_DISCOVER: %d", errno);
        return KESTRIN_ERR_NETWORK;
    }
    if (dontfrag)
        KESTRIN_LOGI(takion->log, "Takion enabled Don't Fragment Bit");
    else
        KESTRIN_LOGI(takion->log, "Takion disabled Don't Fragment Bit");
    return KESTRIN_ERR_SUCCESS;
}

// A punched socket may hold datagrams of the hole punching; they are not Takion's.
KestrinErrorCode drain_socket(KestrinTakion *takion) {
    uint8_t buf[kDrainBufSize];
    // Ends at the first 200 ms without a datagram. A steady trickle keeps it reading until 1000 ms
    // have passed, plus at most one more 200 ms wait.
    uint64_t start_ms = kestrin_time_now_monotonic_ms();
    while (kestrin_time_now_monotonic_ms() - start_ms <= kDrainTotalMs) {
        // A stop request through the stop pipe ends the drain with the select's error, which fails
        // the connect.
        KestrinErrorCode err = kestrin_stop_pipe_select_single(&takion->stop_pipe, takion->sock, false, kDrainQuietMs);
        if (err == KESTRIN_ERR_TIMEOUT)
            return KESTRIN_ERR_SUCCESS;
        if (err != KESTRIN_ERR_SUCCESS)
            return err;
        // What is read is discarded; a failing recv ends the connect with KESTRIN_ERR_NETWORK.
        ssize_t r = recv(takion->sock, buf, sizeof(buf), 0);
        if (r < 0) {
            KESTRIN_LOGE(takion->log,
                         "Takion had problem reading extra messages from socket using PSN Connection with error: %d",
                         errno);
            return KESTRIN_ERR_NETWORK;
        }
    }
    return KESTRIN_ERR_SUCCESS;
}

// Drop callback of the data queue: frees a held chunk that the queue discards.
void data_drop(uint64_t seq_num, void *elem_user, void *cb_user) {
    auto *takion = static_cast<KestrinTakion *>(cb_user);
    auto *item = static_cast<DataItem *>(elem_user);
    KESTRIN_LOGV(takion->log, "Takion dropping data with seq num %#llx", (unsigned long long)seq_num);
    free(item->buf);
    free(item);
}

// Drop callback of the AV queue: frees a held video packet and its datagram when the queue
// discards them.
void av_drop(uint64_t seq_num, void *elem_user, void *cb_user) {
    auto *takion = static_cast<KestrinTakion *>(cb_user);
    auto *item = static_cast<AVItem *>(elem_user);
    KESTRIN_LOGD(takion->log, "Takion dropping AV packet with index %#llx", (unsigned long long)seq_num);
    free(item->buf);
    free(item);
}

}  // namespace

// Widens a received 32-bit key position to 64 bits against the last one seen; a jump of more than
// half the 32-bit range counts as a wrap. Example: tracker 0xFFFFFFF0 with low 0x10 gives
// 0x1_00000010, and tracker 0x1_00000010 with a late low 0xFFFFFFF0 gives 0xFFFFFFF0 again. The
// high half never goes below 0, and callers store the result themselves.
uint64_t kestrin_takion_extend_key_pos(uint64_t tracker, uint32_t key_pos_low) {
    uint64_t high = tracker >> 32;
    uint32_t old_low = (uint32_t)tracker;
    if (key_pos_low < old_low && old_low - key_pos_low > 0x80000000u)
        high++;
    else if (key_pos_low > old_low && key_pos_low - old_low > 0x80000000u && high != 0)
        high--;
    return (high << 32) | key_pos_low;
}

// Sets up the state, picks the AV parser for the protocol version, prepares the socket and starts
// the Takion thread, which runs the handshake. Success here means only that the thread started;
// CONNECTED or DISCONNECT arrive later through cb. An unknown version fails before anything needs
// undoing.
KestrinErrorCode kestrin_takion_connect(KestrinTakion *takion, KestrinTakionConnectInfo *info,
                                        kestrin_socket_t sock) {
    takion->log = info->log;
    // The silence clock starts at connect, so kestrin_takion_last_recv_ms returns a time even
    // before the first datagram.
    __atomic_store_n(&takion->last_recv_ms, kestrin_time_now_monotonic_ms(), __ATOMIC_RELAXED);
    takion->version = info->protocol_version;
    takion->close_socket = info->close_socket == 1;
    takion->drop_flags = info->drop_flags;
    // The protocol version fixes the AV header parser for the whole connection; the version 7
    // parser leaves the key position tracker untouched.
    switch (info->protocol_version) {
        case KESTRIN_TAKION_VERSION_NETWORK_TEST:
            takion->av_packet_parse = kestrin_takion_v7_av_packet_parse;
            break;
        case KESTRIN_TAKION_VERSION_PS4:
            takion->av_packet_parse = kestrin_takion_v9_av_packet_parse;
            break;
        case KESTRIN_TAKION_VERSION_PS5:
            takion->av_packet_parse = kestrin_takion_v12_av_packet_parse;
            break;
        default:
            KESTRIN_LOGE(takion->log, "Unknown Takion Protocol Version %u", (unsigned)info->protocol_version);
            return KESTRIN_ERR_INVALID_DATA;
    }

    takion->gkcrypt_local = nullptr;
    KestrinErrorCode err = kestrin_mutex_init(&takion->gkcrypt_local_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    takion->key_pos_local = 0;
    takion->gkcrypt_remote = nullptr;
    takion->cb = info->cb;
    takion->cb_user = info->cb_user;
    takion->a_rwnd = KESTRIN_TAKION_A_RWND;
    // Our data sequence numbers start at our random tag, and the Takion thread likewise starts the
    // receive queue at the console's tag.
    takion->tag_local = kestrin_random_u32();
    takion->seq_num_local = takion->tag_local;
    err = kestrin_mutex_init(&takion->seq_num_local_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_crypt_mutex;
    // Stays 0 through the init packet; the handshake sets it from the init ack.
    takion->tag_remote = 0;
    // With crypt enabled, AV packets that arrive before the remote crypt context exists are
    // postponed instead of handled.
    takion->enable_crypt = info->enable_crypt == 1;
    takion->postponed_packets = nullptr;
    takion->postponed_packets_count = 0;
    takion->data_queue_active = false;
    takion->av_queue_active = false;
    takion->av_queue_timer_us = 0;
    takion->av_queue_last_begin = 0;
    takion->send_buffer_active = false;
    takion->key_pos_received = 0;
    memset(&takion->drop_stats, 0, sizeof(takion->drop_stats));

    KESTRIN_LOGI(takion->log, "Takion connecting (version %u)", (unsigned)takion->version);

    // The stop pipe lets kestrin_takion_close wake every wait of the Takion thread, and it also
    // cuts short the drain below.
    err = kestrin_stop_pipe_init(&takion->stop_pipe);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(takion->log, "Takion failed to create stop pipe");
        goto error_seq_num_mutex;
    }

    {
        // The family used for the socket options: the peer address's by default, but a handed-over
        // socket's own family wins when getsockname succeeds.
        int family = info->sa ? info->sa->sa_family : AF_INET;
        if (KESTRIN_SOCKET_IS_VALID(sock)) {
            takion->sock = sock;
            sockaddr_storage local_addr;
            socklen_t local_addr_len = sizeof(local_addr);
            if (getsockname(sock, reinterpret_cast<sockaddr *>(&local_addr), &local_addr_len) == 0)
                family = local_addr.ss_family;
            // Only a handed-over socket is drained; a socket created here holds nothing old.
            err = drain_socket(takion);
            if (err != KESTRIN_ERR_SUCCESS)
                goto error_sock;
        } else {
            // Creating a socket needs a peer address of family IPv4 or IPv6.
            if (!info->sa || (family != AF_INET && family != AF_INET6)) {
                KESTRIN_LOGE(takion->log, "Takion failed to create socket");
                err = KESTRIN_ERR_NETWORK;
                goto error_pipe;
            }
            takion->sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
            if (!KESTRIN_SOCKET_IS_VALID(takion->sock)) {
                KESTRIN_LOGE(takion->log, "Takion failed to create socket");
                err = KESTRIN_ERR_NETWORK;
                goto error_pipe;
            }
        }

        // The receive buffer is sized to KESTRIN_TAKION_A_RWND, the same window sent in the init
        // packet and in every data ack.
        int rcvbuf = KESTRIN_TAKION_A_RWND;
        if (setsockopt(takion->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0) {
            KESTRIN_LOGE(takion->log, "Takion failed to setsockopt SO_RCVBUF: %d", errno);
            err = KESTRIN_ERR_NETWORK;
            goto error_sock;
        }
        err = set_dontfrag(takion, family, info->ip_dontfrag == 1);
        if (err != KESTRIN_ERR_SUCCESS)
            goto error_sock;

        // Only a socket created here is connected. kestrin_takion_send_raw uses send() with no
        // address, so a handed-over socket must already have its peer.
        if (!KESTRIN_SOCKET_IS_VALID(sock) && connect(takion->sock, info->sa, info->sa_len) < 0) {
            KESTRIN_LOGE(takion->log, "Takion failed to connect: %d", errno);
            err = KESTRIN_ERR_NETWORK;
            goto error_sock;
        }
    }

    // The thread starts last, so it never sees half-set-up state; from here on,
    // kestrin_takion_close tears things down.
    err = kestrin_thread_create(&takion->thread, takion_thread_func, takion);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_sock;
    kestrin_thread_set_name(&takion->thread, "Kestrin Takion");
    return KESTRIN_ERR_SUCCESS;

error_sock:
    // A handed-over socket stays its owner's unless we were told to close it.
    if (!KESTRIN_SOCKET_IS_VALID(sock) || takion->close_socket)
        close(takion->sock);
    takion->sock = KESTRIN_INVALID_SOCKET;
// The labels undo the setup in reverse order, each falling through to the next.
error_pipe:
    kestrin_stop_pipe_fini(&takion->stop_pipe);
error_seq_num_mutex:
    kestrin_mutex_fini(&takion->seq_num_local_mutex);
error_crypt_mutex:
    kestrin_mutex_fini(&takion->gkcrypt_local_mutex);
    return err;
}

// Wakes the thread through the stop pipe and waits for it; the thread frees the queues, raises
// DISCONNECT and closes the socket if told to. Then frees what connect made. Only valid after a
// successful connect.
void kestrin_takion_close(KestrinTakion *takion) {
    kestrin_stop_pipe_stop(&takion->stop_pipe);
    kestrin_thread_join(&takion->thread, nullptr);
    kestrin_stop_pipe_fini(&takion->stop_pipe);
    kestrin_mutex_fini(&takion->seq_num_local_mutex);
    kestrin_mutex_fini(&takion->gkcrypt_local_mutex);
}

// Set under the lock every sender holds while it reserves, MACs and sends, so a swap never lands
// inside a packet. While the pointer is null, key positions come out as 0 and packets carry a zero
// MAC.
void kestrin_takion_set_gkcrypt_local(KestrinTakion *takion, KestrinGKCrypt *gkcrypt) {
    kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
    takion->gkcrypt_local = gkcrypt;
    kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
}

// Read by the Takion thread without a lock; the receive loop sees the change on its next pass,
// rechecks held data chunks and replays postponed AV packets.
void kestrin_takion_set_gkcrypt_remote(KestrinTakion *takion, KestrinGKCrypt *gkcrypt) {
    __atomic_store_n(&takion->gkcrypt_remote, gkcrypt, __ATOMIC_RELEASE);
}

// Read by the stream connection's silence check; relaxed, since only the timestamp itself is
// needed.
uint64_t kestrin_takion_last_recv_ms(KestrinTakion *takion) {
    return __atomic_load_n(&takion->last_recv_ms, __ATOMIC_RELAXED);
}

// Each counter is read on its own, so the five values may come from slightly different moments.
void kestrin_takion_get_drop_stats(KestrinTakion *takion, KestrinTakionDropStats *stats) {
    stats->invalid_mac = __atomic_load_n(&takion->drop_stats.invalid_mac, __ATOMIC_RELAXED);
    stats->malformed = __atomic_load_n(&takion->drop_stats.malformed, __ATOMIC_RELAXED);
    stats->unknown_type = __atomic_load_n(&takion->drop_stats.unknown_type, __ATOMIC_RELAXED);
    stats->av_invalid = __atomic_load_n(&takion->drop_stats.av_invalid, __ATOMIC_RELAXED);
    stats->postpone_full = __atomic_load_n(&takion->drop_stats.postpone_full, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------------------------
// Key positions and MACs

KestrinErrorCode kestrin_takion_reserve_key_pos(KestrinTakion *takion, size_t size, uint64_t *key_pos) {
    // Hands out the key position for a packet of size bytes and advances the local one, under the
    // crypt lock. Example: size 100 advances it by 100 + 100 % 16 = 104, and size 32 by 32.
    // Without a local context every position is 0 and nothing advances.
    KestrinErrorCode err = kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (!takion->gkcrypt_local) {
        *key_pos = 0;
        kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
        return KESTRIN_ERR_SUCCESS;
    }
    // Not rounded up to whole blocks: the console advances its own position the same way.
    uint64_t advance = (uint64_t)size + size % 16;
    // An overflow in the sum or in the position fails with KESTRIN_ERR_OVERFLOW and reserves
    // nothing.
    if (advance < size || UINT64_MAX - takion->key_pos_local < advance) {
        kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
        return KESTRIN_ERR_OVERFLOW;
    }
    *key_pos = takion->key_pos_local;
    takion->key_pos_local += advance;
    kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
    return KESTRIN_ERR_SUCCESS;
}

// Computes the MAC the packet should carry into mac_expected and, when mac is given, copies out
// the MAC it carries now. The MAC field, and for control and congestion packets the key position
// too, is zeroed during the GMAC and restored after, so buf must be writable and not read
// elsewhere meanwhile. Without a context mac_expected is all zero.
KestrinErrorCode kestrin_takion_compute_mac(KestrinGKCrypt *gkcrypt, uint8_t *buf, size_t buf_size, uint64_t key_pos,
                                            uint8_t *mac_expected, uint8_t *mac) {
    if (buf_size < 1)
        return KESTRIN_ERR_BUF_TOO_SMALL;
    // The low nibble is the packet type; the high nibble carries flags such as the AV extension
    // bit 0x10.
    uint8_t type = buf[0] & 0x0f;
    if (type >= sizeof(kMacOffsets) / sizeof(kMacOffsets[0]) || kMacOffsets[type] < 0)
        return KESTRIN_ERR_INVALID_DATA;
    size_t mac_offset = (size_t)kMacOffsets[type];
    size_t key_pos_offset = (size_t)kKeyPosOffsets[type];
    // Both fields must lie inside the datagram before anything is read or zeroed.
    if (buf_size < mac_offset + KESTRIN_GKCRYPT_MAC_SIZE || buf_size < key_pos_offset + 4)
        return KESTRIN_ERR_BUF_TOO_SMALL;

    uint8_t mac_found[KESTRIN_GKCRYPT_MAC_SIZE];
    memcpy(mac_found, buf + mac_offset, sizeof(mac_found));
    if (mac)
        memcpy(mac, mac_found, sizeof(mac_found));
    if (!gkcrypt) {
        memset(mac_expected, 0, KESTRIN_GKCRYPT_MAC_SIZE);
        return KESTRIN_ERR_SUCCESS;
    }

    // Control and congestion packets are MAC'd with their key position field zeroed as well.
    bool zero_key_pos = type == KESTRIN_TAKION_PACKET_TYPE_CONTROL || type == KESTRIN_TAKION_PACKET_TYPE_CONGESTION;
    uint8_t key_pos_saved[4];
    memcpy(key_pos_saved, buf + key_pos_offset, sizeof(key_pos_saved));
    memset(buf + mac_offset, 0, KESTRIN_GKCRYPT_MAC_SIZE);
    if (zero_key_pos)
        memset(buf + key_pos_offset, 0, 4);
    KestrinErrorCode err = kestrin_gkcrypt_gmac(gkcrypt, key_pos, buf, buf_size, mac_expected);
    memcpy(buf + key_pos_offset, key_pos_saved, sizeof(key_pos_saved));
    memcpy(buf + mac_offset, mac_found, sizeof(mac_found));
    return err;
}

namespace {

// Checks a received packet against the remote context. Without one every packet passes, which is
// why held data chunks are checked again later. On success the widened key position becomes the
// new tracker; a packet that fails leaves it unchanged.
KestrinErrorCode check_mac(KestrinTakion *takion, uint8_t *buf, size_t buf_size) {
    KestrinGKCrypt *gkcrypt = remote_gkcrypt(takion);
    if (!gkcrypt)
        return KESTRIN_ERR_SUCCESS;
    uint8_t type = buf[0] & 0x0f;
    if (type >= sizeof(kKeyPosOffsets) / sizeof(kKeyPosOffsets[0]) || kKeyPosOffsets[type] < 0) {
        KESTRIN_LOGE(takion->log, "Takion failed to pull key_pos out of received packet");
        count_drop(&takion->drop_stats.unknown_type);
        return KESTRIN_ERR_INVALID_DATA;
    }
    size_t key_pos_offset = (size_t)kKeyPosOffsets[type];
    if (buf_size < key_pos_offset + 4 || buf_size < (size_t)kMacOffsets[type] + KESTRIN_GKCRYPT_MAC_SIZE) {
        KESTRIN_LOGE(takion->log, "Takion failed to pull key_pos out of received packet");
        count_drop(&takion->drop_stats.malformed);
        return KESTRIN_ERR_BUF_TOO_SMALL;
    }
    // Widened against the last accepted key position, so the GMAC gets a full 64-bit position.
    uint64_t key_pos = kestrin_takion_extend_key_pos(takion->key_pos_received, kestrin_load_be32(buf + key_pos_offset));

    uint8_t mac[KESTRIN_GKCRYPT_MAC_SIZE];
    uint8_t mac_expected[KESTRIN_GKCRYPT_MAC_SIZE];
    KestrinErrorCode err = kestrin_takion_compute_mac(gkcrypt, buf, buf_size, key_pos, mac_expected, mac);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(takion->log, "Takion failed to calculate mac for received packet");
        count_drop(&takion->drop_stats.invalid_mac);
        return err;
    }
    if (memcmp(mac, mac_expected, sizeof(mac)) != 0) {
        KESTRIN_LOGE(takion->log, "Takion packet MAC mismatch for packet type %#x with key_pos %#llx", type,
                     (unsigned long long)key_pos);
        kestrin_log_hexdump(takion->log, KESTRIN_LOG_ERROR, buf, buf_size);
        KESTRIN_LOGV(takion->log, "GMAC:");
        kestrin_log_hexdump(takion->log, KESTRIN_LOG_DEBUG, mac, sizeof(mac));
        KESTRIN_LOGV(takion->log, "GMAC expected:");
        kestrin_log_hexdump(takion->log, KESTRIN_LOG_DEBUG, mac_expected, sizeof(mac_expected));
        count_drop(&takion->drop_stats.invalid_mac);
        return KESTRIN_ERR_INVALID_MAC;
    }
    takion->key_pos_received = key_pos;
    return KESTRIN_ERR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sending

KestrinErrorCode kestrin_takion_send_raw(KestrinTakion *takion, const uint8_t *buf, size_t buf_size) {
    // Sends buf exactly as given, adding no MAC; the handshake uses it directly, and feedback
    // packets use it after setting their own MAC.
    ssize_t r = send(takion->sock, buf, buf_size, MSG_NOSIGNAL);
    if (r < 0) {
        KESTRIN_LOGE(takion->log, "Takion failed to send raw: %d", errno);
        return KESTRIN_ERR_NETWORK;
    }
    return KESTRIN_ERR_SUCCESS;
}

// Fills in the MAC for buf's type at key_pos and sends, holding the local crypt lock so the
// context cannot change between the MAC and the send. Nothing is sent on error. key_pos should
// come from kestrin_takion_reserve_key_pos.
KestrinErrorCode kestrin_takion_send(KestrinTakion *takion, uint8_t *buf, size_t buf_size, uint64_t key_pos) {
    KestrinErrorCode err = kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    uint8_t mac[KESTRIN_GKCRYPT_MAC_SIZE];
    err = kestrin_takion_compute_mac(takion->gkcrypt_local, buf, buf_size, key_pos, mac, nullptr);
    if (err == KESTRIN_ERR_SUCCESS) {
        // The index is valid here: compute_mac succeeds only for a type whose MAC offset lies
        // inside buf.
        memcpy(buf + kMacOffsets[buf[0] & 0x0f], mac, sizeof(mac));
        err = kestrin_takion_send_raw(takion, buf, buf_size);
    }
    kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
    return err;
}

namespace {

// Builds one data chunk on the heap: the message header, then the sequence number, channel, two
// zero bytes and, for a first piece, a data-type byte of 0, followed by the data. The buffer goes
// to the send buffer for resending or is freed. A failed send has still used up its sequence
// number.
KestrinErrorCode send_data_chunk(KestrinTakion *takion, bool first, uint8_t chunk_flags, uint16_t channel,
                                 const uint8_t *data, size_t data_size, uint32_t *seq_num_out) {
    size_t payload_size = (first ? 9 : 8) + data_size;
    // The chunk length field is 16 bits and counts the payload plus 4. For example, a first piece
    // with 65523 data bytes gives 65532 + 4 = 65536 and is refused.
    if (payload_size + 4 > UINT16_MAX)
        return KESTRIN_ERR_INVALID_DATA;
    size_t packet_size = kMessageOffsetPayload + payload_size;
    auto *buf = static_cast<uint8_t *>(malloc(packet_size));
    if (!buf)
        return KESTRIN_ERR_MEMORY;

    uint64_t key_pos;
    // The key position advances by the data size only, not the whole packet.
    KestrinErrorCode err = kestrin_takion_reserve_key_pos(takion, data_size, &key_pos);
    if (err != KESTRIN_ERR_SUCCESS) {
        free(buf);
        return err;
    }
    // Sequence numbers come from their own lock, so callers on several threads get distinct,
    // increasing numbers, though they may be sent in another order.
    kestrin_mutex_lock(&takion->seq_num_local_mutex);
    uint32_t seq_num = takion->seq_num_local++;
    kestrin_mutex_unlock(&takion->seq_num_local_mutex);

    write_message_header(buf, takion->tag_remote, (uint32_t)key_pos, KESTRIN_TAKION_CHUNK_TYPE_DATA, chunk_flags,
                         (uint16_t)payload_size);
    uint8_t *payload = buf + kMessageOffsetPayload;
    kestrin_store_be32(payload, seq_num);
    kestrin_store_be16(payload + 4, channel);
    kestrin_store_be16(payload + 6, 0);
    if (first)
        payload[8] = 0;  // data type
    if (data_size)
        memcpy(payload + (first ? 9 : 8), data, data_size);

    // The send and the hand-over to the send buffer happen under the local crypt lock, so that the
    // end of the Takion thread (which takes it to destroy the buffer) cannot come in between.
    kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
    err = kestrin_takion_send(takion, buf, packet_size, key_pos);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(takion->log, "Takion failed to send data packet: %s", kestrin_error_string(err));
        kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
        free(buf);
        return err;
    }
    if (takion->send_buffer_active)
        kestrin_takion_send_buffer_push(&takion->send_buffer, seq_num, buf, packet_size);  // owns buf in any case
    else
        free(buf);
    kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
    if (seq_num_out)
        *seq_num_out = seq_num;
    return KESTRIN_ERR_SUCCESS;
}

// Acks everything up to cumulative_seq_num and advertises the full window again. It reports no gap
// blocks or duplicates, since handle_data acks only the contiguous runs it has delivered.
KestrinErrorCode send_data_ack(KestrinTakion *takion, uint32_t cumulative_seq_num) {
    uint8_t buf[KESTRIN_TAKION_PACKET_SIZE_DATA_ACK];
    uint64_t key_pos;
    KestrinErrorCode err = kestrin_takion_reserve_key_pos(takion, sizeof(buf), &key_pos);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    write_message_header(buf, takion->tag_remote, (uint32_t)key_pos, KESTRIN_TAKION_CHUNK_TYPE_DATA_ACK, 0,
                         kDataAckPayloadSize);
    uint8_t *payload = buf + kMessageOffsetPayload;
    kestrin_store_be32(payload, cumulative_seq_num);
    kestrin_store_be32(payload + 4, takion->a_rwnd);
    kestrin_store_be16(payload + 8, 0);   // gap_ack_blocks_count
    kestrin_store_be16(payload + 10, 0);  // dup_tsns_count
    return kestrin_takion_send(takion, buf, sizeof(buf), key_pos);
}

}  // namespace

KestrinErrorCode kestrin_takion_send_data(KestrinTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                          const uint8_t *buf, size_t buf_size, uint32_t *seq_num) {
    return send_data_chunk(takion, true, chunk_flags, channel, buf, buf_size, seq_num);
}

KestrinErrorCode kestrin_takion_send_data_cont(KestrinTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                               const uint8_t *buf, size_t buf_size, uint32_t *seq_num) {
    return send_data_chunk(takion, false, chunk_flags, channel, buf, buf_size, seq_num);
}

// Layout: the type, three 16-bit counters at 1, 3 and 5, the MAC at 7, and the key position's low
// 32 bits at 11, which compute_mac zeroes while it MACs.
KestrinErrorCode kestrin_takion_send_congestion(KestrinTakion *takion, const KestrinTakionCongestionPacket *packet) {
    uint8_t buf[KESTRIN_TAKION_PACKET_SIZE_CONGESTION];
    uint64_t key_pos;
    KestrinErrorCode err = kestrin_takion_reserve_key_pos(takion, sizeof(buf), &key_pos);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    buf[0] = KESTRIN_TAKION_PACKET_TYPE_CONGESTION;
    kestrin_store_be16(buf + 1, packet->word_0);
    kestrin_store_be16(buf + 3, packet->received);
    kestrin_store_be16(buf + 5, packet->lost);
    kestrin_store_be32(buf + 7, 0);  // MAC
    kestrin_store_be32(buf + 11, (uint32_t)key_pos);
    return kestrin_takion_send(takion, buf, sizeof(buf), key_pos);
}

// buf is a feedback header followed by payload, encrypted in place. The function reserves buf_size
// + 4 of key stream, XORs the payload from key_pos + 16, writes the key position at 4 and zeroes
// the MAC at 8, then GMACs the whole packet into it. Without a local context the payload goes out
// unchanged with a zero MAC.
KestrinErrorCode kestrin_takion_send_feedback_packet(KestrinTakion *takion, uint8_t *buf, size_t buf_size) {
    if (buf_size < KESTRIN_TAKION_FEEDBACK_HEADER_SIZE)
        return KESTRIN_ERR_BUF_TOO_SMALL;
    KestrinErrorCode err = kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    uint64_t key_pos;
    err = kestrin_takion_reserve_key_pos(takion, buf_size + 4, &key_pos);
    if (err != KESTRIN_ERR_SUCCESS)
        goto beach;
    // Encrypting before the GMAC means the MAC covers the ciphertext.
    if (takion->gkcrypt_local) {
        err = kestrin_gkcrypt_xor(takion->gkcrypt_local, key_pos + 16, buf + KESTRIN_TAKION_FEEDBACK_HEADER_SIZE,
                                  buf_size - KESTRIN_TAKION_FEEDBACK_HEADER_SIZE);
        if (err != KESTRIN_ERR_SUCCESS)
            goto beach;
    }
    kestrin_store_be32(buf + 4, (uint32_t)key_pos);
    memset(buf + 8, 0, KESTRIN_GKCRYPT_MAC_SIZE);
    if (takion->gkcrypt_local) {
        err = kestrin_gkcrypt_gmac(takion->gkcrypt_local, key_pos, buf, buf_size, buf + 8);
        if (err != KESTRIN_ERR_SUCCESS)
            goto beach;
    }
    // Feedback is repeated by its sender; a lost send is not worth reporting.
    kestrin_takion_send_raw(takion, buf, buf_size);
beach:
    kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
    return err;
}

KestrinErrorCode kestrin_takion_send_feedback_state(KestrinTakion *takion, uint16_t seq_num,
                                                    const KestrinFeedbackState *state) {
#ifdef KESTRIN_TAKION_HAVE_FEEDBACK
    // Sized for the larger form: versions above KESTRIN_TAKION_VERSION_PS4 send 28 state bytes,
    // the others 25.
    uint8_t buf[KESTRIN_TAKION_FEEDBACK_HEADER_SIZE + 28];
    size_t buf_size;
    if (takion->version > KESTRIN_TAKION_VERSION_PS4) {
        buf_size = KESTRIN_TAKION_FEEDBACK_HEADER_SIZE + 28;
        kestrin_feedback_state_format_v12(buf + KESTRIN_TAKION_FEEDBACK_HEADER_SIZE, state);
    } else {
        buf_size = KESTRIN_TAKION_FEEDBACK_HEADER_SIZE + 25;
        kestrin_feedback_state_format_v9(buf + KESTRIN_TAKION_FEEDBACK_HEADER_SIZE, state);
    }
    buf[0] = KESTRIN_TAKION_PACKET_TYPE_FEEDBACK_STATE;
    kestrin_store_be16(buf + 1, seq_num);
    buf[3] = 0;
    return kestrin_takion_send_feedback_packet(takion, buf, buf_size);
#else
    (void)takion;
    (void)seq_num;
    (void)state;
    return KESTRIN_ERR_UNINITIALIZED;
#endif
}

KestrinErrorCode kestrin_takion_send_feedback_history(KestrinTakion *takion, uint16_t seq_num,
                                                      const uint8_t *payload, size_t payload_size) {
    // Copied behind a fresh header, because kestrin_takion_send_feedback_packet encrypts in place
    // and the caller's payload is const.
    size_t buf_size = KESTRIN_TAKION_FEEDBACK_HEADER_SIZE + payload_size;
    auto *buf = static_cast<uint8_t *>(malloc(buf_size));
    if (!buf)
        return KESTRIN_ERR_MEMORY;
    buf[0] = KESTRIN_TAKION_PACKET_TYPE_FEEDBACK_HISTORY;
    kestrin_store_be16(buf + 1, seq_num);
    buf[3] = 0;
    if (payload_size)
        memcpy(buf + KESTRIN_TAKION_FEEDBACK_HEADER_SIZE, payload, payload_size);
    KestrinErrorCode err = kestrin_takion_send_feedback_packet(takion, buf, buf_size);
    free(buf);
    return err;
}

// ---------------------------------------------------------------------------------------------
// AV packet headers

namespace {

// Bit layout of the unit word: 11 bits of unit index (bits 31 to 21), 11 bits of unit count minus
// 1 (bits 20 to 10) and 10 bits of FEC count. For example, 0x00402402 gives index 2, total 10 and
// fec 2.
void parse_unit_word_video(KestrinTakionAVPacket *packet, uint32_t unit_word) {
    packet->unit_index = (uint16_t)((unit_word >> 21) & 0x7ff);
    packet->units_in_frame_total = (uint16_t)(((unit_word >> 10) & 0x7ff) + 1);
    packet->units_in_frame_fec = (uint16_t)(unit_word & 0x3ff);
}

// Common part of versions 9 and 12. The minimum sizes are the protocol's; the extension and the
// kind byte can reach past them, which is checked on its own so that no read leaves the datagram.
KestrinErrorCode av_packet_parse_v9_v12(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker, uint8_t *buf,
                                        size_t buf_size, bool v12) {
    memset(packet, 0, sizeof(*packet));
    if (buf_size < 1)
        return KESTRIN_ERR_BUF_TOO_SMALL;
    uint8_t type = buf[0] & 0x0f;
    if (type != KESTRIN_TAKION_PACKET_TYPE_VIDEO && type != KESTRIN_TAKION_PACKET_TYPE_AUDIO)
        return KESTRIN_ERR_INVALID_DATA;
    packet->is_video = type == KESTRIN_TAKION_PACKET_TYPE_VIDEO;
    packet->has_extension = (buf[0] & 0x10) != 0;
    // The bytes needed after the type byte, compared strictly: a video datagram needs at least 25
    // bytes, and audio needs 20 in v9 or 21 in v12.
    size_t min_above = packet->is_video ? 23 : (v12 ? 19 : 18);
    if (buf_size - 1 <= min_above)
        return KESTRIN_ERR_BUF_TOO_SMALL;

    packet->packet_index = kestrin_load_be16(buf + 1);
    packet->frame_index = kestrin_load_be16(buf + 3);
    uint32_t unit_word = kestrin_load_be32(buf + 5);
    packet->codec = buf[9];
    // The shared tracker is updated as soon as the key position is read; it sits at 14 to 17,
    // inside the minimum size.
    uint64_t key_pos = kestrin_takion_extend_key_pos(*key_pos_tracker, kestrin_load_be32(buf + 14));
    *key_pos_tracker = key_pos;
    packet->key_pos = key_pos;

    size_t offset;
    if (packet->is_video) {
        parse_unit_word_video(packet, unit_word);
        packet->video_word = kestrin_load_be16(buf + 18);
        packet->adaptive_stream_index = buf[20] >> 5;
        packet->first_payload_byte = buf[21];
        // Video data starts at 21, so first_payload_byte is also the first byte of data.
        offset = 21;
    } else {
        packet->unit_index = (uint16_t)(unit_word >> 24);
        packet->units_in_frame_total = (uint16_t)(((unit_word >> 16) & 0xff) + 1);
        packet->units_in_frame_fec = (uint16_t)(unit_word & 0xffff);
        offset = 19;
    }
    if (packet->has_extension)
        offset += 3;
    // Version 12 audio has one more byte after the header and extension, and 2 there marks
    // haptics. With the extension, offset 19 + 3 = 22 puts that byte at 22 and the data from 23,
    // so a 22-byte datagram passes the minimum check but fails here.
    if (v12 && !packet->is_video) {
        if (offset >= buf_size)
            return KESTRIN_ERR_BUF_TOO_SMALL;
        packet->is_haptics = buf[offset] == 2;
        offset++;
    }
    if (offset > buf_size)
        return KESTRIN_ERR_BUF_TOO_SMALL;
    packet->data = buf + offset;
    packet->data_size = buf_size - offset;
    return KESTRIN_ERR_SUCCESS;
}

}  // namespace

// The network test's format: audio uses the video unit-word layout, the key position is not
// widened, and first_payload_byte stays 0. Headers are 21 bytes for video and 18 for audio, plus 3
// with the extension bit.
KestrinErrorCode kestrin_takion_v7_av_packet_parse(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker,
                                                   uint8_t *buf, size_t buf_size) {
    (void)key_pos_tracker;
    memset(packet, 0, sizeof(*packet));
    if (buf_size < 1)
        return KESTRIN_ERR_BUF_TOO_SMALL;
    uint8_t type = buf[0] & 0x0f;
    if (type != KESTRIN_TAKION_PACKET_TYPE_VIDEO && type != KESTRIN_TAKION_PACKET_TYPE_AUDIO)
        return KESTRIN_ERR_INVALID_DATA;
    packet->is_video = type == KESTRIN_TAKION_PACKET_TYPE_VIDEO;
    packet->has_extension = (buf[0] & 0x10) != 0;
    size_t header_size = 18 + (packet->is_video ? 3 : 0);
    if (buf_size < header_size + (packet->has_extension ? 3 : 0))
        return KESTRIN_ERR_BUF_TOO_SMALL;

    packet->packet_index = kestrin_load_be16(buf + 1);
    packet->frame_index = kestrin_load_be16(buf + 3);
    parse_unit_word_video(packet, kestrin_load_be32(buf + 5));
    packet->codec = buf[9];
    packet->key_pos = kestrin_load_be32(buf + 14);
    if (packet->is_video) {
        packet->video_word = kestrin_load_be16(buf + 18);
        packet->adaptive_stream_index = buf[20] >> 5;
    }
    size_t offset = header_size + (packet->has_extension ? 3 : 0);
    packet->data = buf + offset;
    packet->data_size = buf_size - offset;
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_takion_v9_av_packet_parse(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker,
                                                   uint8_t *buf, size_t buf_size) {
    return av_packet_parse_v9_v12(packet, key_pos_tracker, buf, buf_size, false);
}

KestrinErrorCode kestrin_takion_v12_av_packet_parse(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker,
                                                    uint8_t *buf, size_t buf_size) {
    return av_packet_parse_v9_v12(packet, key_pos_tracker, buf, buf_size, true);
}

// The counterpart of the v7 parser. It writes only the header (18 or 21 bytes, plus 3 with the
// extension), and the data goes right after it. unit_index round-trips only below 2048, and the
// counts only within their 11- and 10-bit fields.
KestrinErrorCode kestrin_takion_write_v7_av_header(uint8_t *buf, size_t buf_size, const KestrinTakionAVPacket *packet) {
    size_t header_size = 18 + (packet->is_video ? 3 : 0) + (packet->has_extension ? 3 : 0);
    if (buf_size < header_size)
        return KESTRIN_ERR_BUF_TOO_SMALL;
    buf[0] = (uint8_t)((packet->is_video ? KESTRIN_TAKION_PACKET_TYPE_VIDEO : KESTRIN_TAKION_PACKET_TYPE_AUDIO) |
                       (packet->has_extension ? 0x10 : 0));
    kestrin_store_be16(buf + 1, packet->packet_index);
    kestrin_store_be16(buf + 3, packet->frame_index);
    uint32_t unit_word = ((uint32_t)packet->unit_index << 21) |
                         (((uint32_t)(packet->units_in_frame_total - 1) & 0x7ff) << 10) |
                         ((uint32_t)packet->units_in_frame_fec & 0x3ff);
    kestrin_store_be32(buf + 5, unit_word);
    buf[9] = packet->codec;
    memset(buf + 10, 0, 4);  // MAC
    // The network test's peer reads these four bytes in the sender's own byte order.
    uint32_t key_pos = (uint32_t)packet->key_pos;
    memcpy(buf + 14, &key_pos, sizeof(key_pos));
    size_t offset = 18;
    if (packet->is_video) {
        kestrin_store_be16(buf + 18, packet->video_word);
        buf[20] = (uint8_t)(packet->adaptive_stream_index << 5);
        offset = 21;
    }
    if (packet->has_extension)
        memset(buf + offset, 0, 3);
    return KESTRIN_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Receiving

KestrinErrorCode kestrin_takion_parse_message(KestrinTakion *takion, uint8_t *buf, size_t buf_size,
                                              KestrinTakionMessageHeader *msg) {
    // Checks a control message and fills msg, whose payload points into buf. The message must
    // carry our own tag, and its size must match its chunk length.
    if (buf_size < kMessageOffsetPayload) {
        KESTRIN_LOGE(takion->log, "Takion message received that is too short");
        return KESTRIN_ERR_INVALID_DATA;
    }
    msg->tag = kestrin_load_be32(buf + 1);
    if (msg->tag != takion->tag_local) {
        KESTRIN_LOGE(takion->log, "Takion received message tag mismatch");
        return KESTRIN_ERR_INVALID_DATA;
    }
    msg->key_pos = kestrin_load_be32(buf + 9);
    msg->chunk_type = buf[13];
    msg->chunk_flags = buf[14];
    uint16_t chunk_length = kestrin_load_be16(buf + 15);
    // The datagram must be chunk_length + 13 bytes: a 12-byte ack payload has chunk length 16 and
    // needs a 29-byte datagram.
    if (buf_size - 1 != (size_t)chunk_length + 12) {
        KESTRIN_LOGE(takion->log, "Takion received message payload size mismatch");
        return KESTRIN_ERR_INVALID_DATA;
    }
    // This also runs without a crypt context, so the tracker follows control messages from the
    // handshake on.
    takion->key_pos_received = kestrin_takion_extend_key_pos(takion->key_pos_received, msg->key_pos);
    msg->payload_size = (uint16_t)(chunk_length - 4);
    msg->payload = buf + kMessageOffsetPayload;
    return KESTRIN_ERR_SUCCESS;
}

namespace {

void handle_packet(KestrinTakion *takion, uint8_t *buf, size_t buf_size);

// The data types passed on to the callback; a chunk of any other type is logged and discarded, but
// still acknowledged.
bool data_type_accepted(uint8_t data_type) {
    return data_type == 0 || data_type == 7 || data_type == 9 || data_type == 11;
}

// Takes ownership of buf. Chunks enter the data queue by sequence number and leave it in order,
// and each contiguous run pulled is delivered, then acked once with its last number. Example: the
// queue starts at 10 and chunk 12 waits; chunk 10 then delivers 10 and acks 10; chunk 11 delivers
// 11 and 12 and acks 12.
void handle_data(KestrinTakion *takion, uint8_t *buf, size_t buf_size, KestrinTakionMessageHeader *msg) {
    if (msg->chunk_flags != 1)
        KESTRIN_LOGW(takion->log, "Takion received data with type_b = %#x (was expecting %#x)", msg->chunk_flags, 1);
    // At least 9 payload bytes: sequence number, channel, two zero bytes and the data-type byte
    // read later at payload[8].
    if (msg->payload_size <= 8) {
        KESTRIN_LOGE(takion->log, "Takion received data with a size less than the header size");
        count_drop(&takion->drop_stats.malformed);
        free(buf);
        return;
    }
    uint32_t seq_num = kestrin_load_be32(msg->payload);
    // send_data_chunk writes these two bytes as zero; other values are only logged.
    uint16_t zero = kestrin_load_be16(msg->payload + 6);
    if (zero != 0)
        KESTRIN_LOGW(takion->log, "Takion received data with unexpected nonzero %#x at buf+6", zero);

    auto *item = static_cast<DataItem *>(malloc(sizeof(DataItem)));
    if (!item) {
        free(buf);
        return;
    }
    item->buf = buf;
    item->buf_size = buf_size;
    // A chunk we delivered already means the console never saw our ack for it; without a
    // fresh ack it would resend that window forever and the stream would stall.
    bool already_delivered = kestrin_seq_num_32_lt(seq_num, takion->data_queue.begin);
    kestrin_reorder_queue_push(&takion->data_queue, seq_num, item);

    bool drained = false;
    uint32_t last_seq_num = 0;
    uint64_t pulled_seq_num;
    void *pulled;
    while (kestrin_reorder_queue_pull(&takion->data_queue, &pulled_seq_num, &pulled)) {
        auto *data = static_cast<DataItem *>(pulled);
        // Offsets are taken from the held datagram, since msg describes the chunk that just
        // arrived, not the one pulled.
        uint8_t *payload = data->buf + kMessageOffsetPayload;
        size_t payload_size = data->buf_size - kMessageOffsetPayload;
        uint8_t data_type = payload[8];
        if (data_type_accepted(data_type)) {
            KestrinTakionEvent event = {};
            event.type = KESTRIN_TAKION_EVENT_TYPE_DATA;
            event.data.data_type = data_type;
            event.data.buf = payload + KESTRIN_TAKION_DATA_HEADER_SIZE;
            event.data.buf_size = payload_size - KESTRIN_TAKION_DATA_HEADER_SIZE;
            raise_event(takion, &event);
        } else {
            KESTRIN_LOGW(takion->log, "Takion received data with unexpected data type %#x", data_type);
            kestrin_log_hexdump(takion->log, KESTRIN_LOG_WARNING, payload, payload_size);
        }
        free(data->buf);
        free(data);
        drained = true;
        last_seq_num = (uint32_t)pulled_seq_num;
    }
    // A chunk that waits behind a gap brings no ack; a repeat of delivered data acks again up to
    // the last delivered number, begin - 1.
    if (drained)
        send_data_ack(takion, last_seq_num);
    else if (already_delivered)
        send_data_ack(takion, (uint32_t)(takion->data_queue.begin - 1));
}

// Takes ownership of buf and frees it once the fields are read. An ack with gap blocks is ignored;
// otherwise every buffered chunk up to cumulative_seq_num leaves the send buffer, and each raises
// a DATA_ACK event with its number.
void handle_data_ack(KestrinTakion *takion, uint8_t *buf, KestrinTakionMessageHeader *msg) {
    if (msg->payload_size != kDataAckPayloadSize) {
        KESTRIN_LOGE(takion->log, "Takion received data ack with size %zx != %#x", (size_t)msg->payload_size,
                     (unsigned)kDataAckPayloadSize);
        count_drop(&takion->drop_stats.malformed);
        free(buf);
        return;
    }
    uint32_t cumulative_seq_num = kestrin_load_be32(msg->payload);
    uint32_t a_rwnd = kestrin_load_be32(msg->payload + 4);
    uint16_t gap_ack_blocks_count = kestrin_load_be16(msg->payload + 8);
    uint16_t dup_tsns_count = kestrin_load_be16(msg->payload + 10);
    free(buf);
    if (gap_ack_blocks_count) {
        KESTRIN_LOGW(takion->log, "Takion received data ack with invalid gap_ack_blocks_count");
        return;
    }
    if (dup_tsns_count)
        KESTRIN_LOGW(takion->log, "Takion received data ack with nonzero dup_tsns_count %#x", dup_tsns_count);
    KESTRIN_LOGV(takion->log,
                 "Takion received data ack with cumulative_seq_num = %#x, a_rwnd = %#x, gap_ack_blocks_count = %#x, "
                 "dup_tsns_count = %#x",
                 cumulative_seq_num, a_rwnd, gap_ack_blocks_count, dup_tsns_count);

    // Sized to the capacity the send buffer was set up with in the Takion thread.
    uint32_t acked[KESTRIN_TAKION_SEND_BUFFER_SIZE];
    size_t acked_count = 0;
    kestrin_takion_send_buffer_ack(&takion->send_buffer, cumulative_seq_num, acked, &acked_count);
    for (size_t i = 0; i < acked_count; i++) {
        KestrinTakionEvent event = {};
        event.type = KESTRIN_TAKION_EVENT_TYPE_DATA_ACK;
        event.data_ack.seq_num = acked[i];
        raise_event(takion, &event);
    }
}

// event.av points to a packet whose data lives in a buffer freed right after the callback returns,
// so a handler must copy what it keeps.
void raise_av(KestrinTakion *takion, KestrinTakionAVPacket *packet) {
    KestrinTakionEvent event = {};
    event.type = KESTRIN_TAKION_EVENT_TYPE_AV;
    event.av = packet;
    raise_event(takion, &event);
}

// Delivers video in packet order, holding packets behind a gap for up to the reorder time-out. The
// timer starts when packets are held, restarts if the window's start moves back, and keeps running
// while it moves forward. Once it expires, the empty slots before the first held packet are
// skipped and delivery resumes. Example: start 100 with 103 and 104 held; after the time-out,
// slots 100 to 102 are skipped and 103 and 104 go out.
void av_queue_pass(KestrinTakion *takion) {
    KestrinReorderQueue *queue = &takion->av_queue;
    // The clock is read only when a gap holds packets back: in order, packets pass straight on.
    uint64_t now = 0;
    while (true) {
        bool pulled_any = false;
        void *pulled;
        while (kestrin_reorder_queue_pull(queue, nullptr, &pulled)) {
            auto *item = static_cast<AVItem *>(pulled);
            raise_av(takion, &item->packet);
            free(item->buf);
            free(item);
            pulled_any = true;
        }
        if (pulled_any)
            takion->av_queue_timer_us = 0;
        if (queue->count == 0)
            return;
        if (now == 0)
            now = kestrin_time_now_monotonic_us();
        if (takion->av_queue_timer_us == 0) {
            // A timer value of 0 means no timer, so a clock reading of 0 is stored as 1.
            takion->av_queue_timer_us = now ? now : 1;
            takion->av_queue_last_begin = (uint16_t)queue->begin;
            return;
        }
        if ((uint16_t)queue->begin != takion->av_queue_last_begin) {
            // A start that moved back in 16-bit sequence order counts as a new gap and restarts
            // the timer.
            if (!kestrin_seq_num_16_gt(queue->begin, takion->av_queue_last_begin)) {
                takion->av_queue_timer_us = now ? now : 1;
                takion->av_queue_last_begin = (uint16_t)queue->begin;
                return;
            }
            takion->av_queue_last_begin = (uint16_t)queue->begin;
        }
        // Expires only once more than the time-out has passed since the timer started.
        if (now - takion->av_queue_timer_us < KESTRIN_TAKION_AV_REORDER_TIMEOUT_US + 1)
            return;

        uint64_t index = 0;
        uint64_t held_seq_num = 0;
        // Finds the first held slot; its index equals the number of empty slots before it.
        while (index < queue->count && !kestrin_reorder_queue_peek(queue, index, &held_seq_num, nullptr))
            index++;
        // No slot is found held, so nothing is skipped and the timer stays as it is.
        if (index >= queue->count)
            return;
        KESTRIN_LOGD(takion->log, "Takion AV reorder timeout: skipping %llu missing packet(s) before %#llx",
                     (unsigned long long)index, (unsigned long long)held_seq_num);
        // The skipped slots are empty, so moving the window's start over them loses nothing held.
        queue->begin = queue->seq_num_add(queue->begin, index);
        queue->count -= index;
        takion->av_queue_timer_us = 0;
    }
}

// How long the receive may wait before the AV queue's time-out is due: -1 without a timer.
int64_t av_queue_wait_ms(KestrinTakion *takion) {
    // Rounded up to whole milliseconds so the wait ends no earlier than the time-out: 1500 us left
    // gives 2 ms. Once due it gives 0, which makes the receive loop skip the socket and pass the
    // queue.
    if (!takion->av_queue_active || takion->av_queue_timer_us == 0)
        return -1;
    uint64_t due = takion->av_queue_timer_us + KESTRIN_TAKION_AV_REORDER_TIMEOUT_US;
    uint64_t now = kestrin_time_now_monotonic_us();
    if (now >= due)
        return 0;
    return (int64_t)((due - now + 999) / 1000);
}

// Takes ownership of buf. Video can be dropped before parsing, but audio only after, because the
// parser decides whether a v12 audio packet is haptics, which this drop keeps. Parsing advances
// key_pos_received, the tracker shared with check_mac.
void handle_av(KestrinTakion *takion, uint8_t *buf, size_t buf_size) {
    uint8_t type = buf[0] & 0x0f;
    if (type == KESTRIN_TAKION_PACKET_TYPE_VIDEO && (takion->drop_flags & KESTRIN_TAKION_DROP_VIDEO)) {
        free(buf);
        return;
    }
    KestrinTakionAVPacket packet;
    KestrinErrorCode err = takion->av_packet_parse(&packet, &takion->key_pos_received, buf, buf_size);
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err == KESTRIN_ERR_BUF_TOO_SMALL)
            KESTRIN_LOGE(takion->log, "Takion received AV packet that was too small");
        count_drop(&takion->drop_stats.av_invalid);
        free(buf);
        return;
    }
    if (!packet.is_video && (takion->drop_flags & KESTRIN_TAKION_DROP_AUDIO) && !packet.is_haptics) {
        free(buf);
        return;
    }

    if (packet.is_video) {
        if (!takion->av_queue_active) {
            // The first video packet sets the window's start to its frame's first unit:
            // packet_index 500 with unit_index 3 starts it at 497, so the frame's earlier units
            // are still awaited.
            uint16_t begin = (uint16_t)(packet.packet_index - packet.unit_index);
            if (kestrin_reorder_queue_init_16(&takion->av_queue, KESTRIN_TAKION_AV_QUEUE_SIZE_EXP, begin) ==
                KESTRIN_ERR_SUCCESS) {
                kestrin_reorder_queue_set_drop_strategy(&takion->av_queue, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
                kestrin_reorder_queue_set_drop_cb(&takion->av_queue, av_drop, takion);
                takion->av_queue_active = true;
                takion->av_queue_timer_us = 0;
            }
        }
        if (takion->av_queue_active) {
            auto *item = static_cast<AVItem *>(malloc(sizeof(AVItem)));
            if (!item) {
                free(buf);
                return;
            }
            item->buf = buf;
            item->buf_size = buf_size;
            item->packet = packet;
            kestrin_reorder_queue_push(&takion->av_queue, packet.packet_index, item);
            av_queue_pass(takion);
            return;
        }
    }
    // Audio, and video when the queue could not be set up, goes straight to the callback without
    // reordering.
    raise_av(takion, &packet);
    free(buf);
}

// Holds a datagram until the remote crypt context exists. The list is allocated on first use with
// room for KESTRIN_TAKION_POSTPONE_PACKETS_SIZE entries; when it is full, or cannot be allocated,
// the datagram is dropped.
void postpone_packet(KestrinTakion *takion, uint8_t *buf, size_t buf_size) {
    if (!takion->postponed_packets) {
        takion->postponed_packets = static_cast<KestrinTakionPostponedPacket *>(
            calloc(KESTRIN_TAKION_POSTPONE_PACKETS_SIZE, sizeof(KestrinTakionPostponedPacket)));
        takion->postponed_packets_count = 0;
        if (!takion->postponed_packets) {
            free(buf);
            return;
        }
    }
    if (takion->postponed_packets_count >= KESTRIN_TAKION_POSTPONE_PACKETS_SIZE) {
        KESTRIN_LOGE(takion->log, "Should postpone a packet, but there is no space left");
        count_drop(&takion->drop_stats.postpone_full);
        free(buf);
        return;
    }
    KESTRIN_LOGV(takion->log, "Postpone packet of size %#llx", (unsigned long long)buf_size);
    takion->postponed_packets[takion->postponed_packets_count].buf = buf;
    takion->postponed_packets[takion->postponed_packets_count].buf_size = buf_size;
    takion->postponed_packets_count++;
}

// Frees every held datagram and the list itself; the next postpone then allocates a fresh list.
void free_postponed(KestrinTakion *takion) {
    for (size_t i = 0; i < takion->postponed_packets_count; i++)
        free(takion->postponed_packets[i].buf);
    free(takion->postponed_packets);
    takion->postponed_packets = nullptr;
    takion->postponed_packets_count = 0;
}

// Takes ownership of buf (malloc'd): it is freed here or handed to a queue or the postponed list.
void handle_packet(KestrinTakion *takion, uint8_t *buf, size_t buf_size) {
    // Callers never pass an empty datagram, because the receive loop drops those first.
    assert(buf_size > 0);
    // The MAC check comes first for every type, so once a remote context exists, a packet of a
    // type without a key position is dropped here and never reaches the default case.
    if (check_mac(takion, buf, buf_size) != KESTRIN_ERR_SUCCESS) {
        free(buf);
        return;
    }
    uint8_t type = buf[0] & 0x0f;
    switch (type) {
        case KESTRIN_TAKION_PACKET_TYPE_VIDEO:
        case KESTRIN_TAKION_PACKET_TYPE_AUDIO:
            // A postponed packet's MAC went unchecked; when the receive loop replays it, it passes
            // through this function again, MAC check included.
            if (takion->enable_crypt && !remote_gkcrypt(takion))
                postpone_packet(takion, buf, buf_size);
            else
                handle_av(takion, buf, buf_size);
            return;
        case KESTRIN_TAKION_PACKET_TYPE_CONTROL: {
            KestrinTakionMessageHeader msg;
            if (kestrin_takion_parse_message(takion, buf, buf_size, &msg) != KESTRIN_ERR_SUCCESS) {
                count_drop(&takion->drop_stats.malformed);
                free(buf);
                return;
            }
            if (msg.chunk_type == KESTRIN_TAKION_CHUNK_TYPE_DATA) {
                handle_data(takion, buf, buf_size, &msg);
            } else if (msg.chunk_type == KESTRIN_TAKION_CHUNK_TYPE_DATA_ACK) {
                handle_data_ack(takion, buf, &msg);
            } else {
                KESTRIN_LOGW(takion->log, "Takion received message with unknown chunk type = %#x", msg.chunk_type);
                count_drop(&takion->drop_stats.malformed);
                free(buf);
            }
            return;
        }
        default:
            KESTRIN_LOGW(takion->log, "Takion packet with unknown type %#x received", type);
            kestrin_log_hexdump(takion->log, KESTRIN_LOG_WARNING, buf, buf_size);
            count_drop(&takion->drop_stats.unknown_type);
            free(buf);
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// Handshake

KestrinErrorCode recv_handshake(KestrinTakion *takion, uint8_t *buf, size_t buf_size, size_t *received) {
    // Receives one datagram within the handshake time-out. A datagram longer than buf is cut to
    // buf's size, so only a short one fails expect_message's size check. A stop comes back as the
    // select's error, which the handshake treats as KESTRIN_ERR_CANCELED.
    KestrinErrorCode err = kestrin_stop_pipe_select_single(&takion->stop_pipe, takion->sock, false,
                                                           KESTRIN_TAKION_HANDSHAKE_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    ssize_t r = recv(takion->sock, buf, buf_size, 0);
    if (r < 0) {
        KESTRIN_LOGE(takion->log, "Takion recv failed: %d", errno);
        return KESTRIN_ERR_NETWORK;
    }
    *received = (size_t)r;
    return KESTRIN_ERR_SUCCESS;
}

// Accepts only a packet whose first byte is exactly the control type, with no flag bits, that
// carries our tag, has a chunk length matching the datagram, and has the wanted chunk type with
// chunk flags 0.
KestrinErrorCode expect_message(KestrinTakion *takion, uint8_t *buf, size_t received, size_t expected_size,
                                uint8_t chunk_type, const char *what, KestrinTakionMessageHeader *msg) {
    if (received < expected_size) {
        KESTRIN_LOGE(takion->log, "Takion received packet of size %zu while expecting %s packet of exactly %zu",
                     received, what, expected_size);
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    if (buf[0] != KESTRIN_TAKION_PACKET_TYPE_CONTROL) {
        KESTRIN_LOGE(takion->log, "Takion received packet of type %#x while expecting %s message with type %#x",
                     buf[0], what, KESTRIN_TAKION_PACKET_TYPE_CONTROL);
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    if (kestrin_takion_parse_message(takion, buf, received, msg) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(takion->log, "Failed to parse message while expecting %s", what);
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    if (msg->chunk_type != chunk_type || msg->chunk_flags != 0) {
        KESTRIN_LOGE(takion->log, "Takion received unexpected message with type (%#x, %#x) while expecting %s",
                     msg->chunk_type, msg->chunk_flags, what);
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    return KESTRIN_ERR_SUCCESS;
}

// Init and init ack, then cookie and cookie ack, each pair tried up to
// KESTRIN_TAKION_HANDSHAKE_TRIES times. A failed or timed-out attempt is retried, while a stop or
// a failed send ends the handshake at once. The init ack gives the console's tag, its stream
// counts, and the cookie to echo back.
KestrinErrorCode handshake(KestrinTakion *takion) {
    // Declared outside the loop because the cookie is read from it after the loop ends.
    uint8_t init_ack[kInitAckPacketSize];
    KestrinTakionMessageHeader msg;
    KestrinErrorCode err = KESTRIN_ERR_UNKNOWN;
    for (int attempt = 1; attempt <= KESTRIN_TAKION_HANDSHAKE_TRIES; attempt++) {
        if (attempt > 1)
            KESTRIN_LOGW(takion->log, "Takion hasn't received init ack yet, retrying init [attempt %d] ...", attempt);
        uint8_t init[kInitPacketSize];
        // The header tag is still 0 here; the payload carries our tag, window, stream counts and
        // first sequence number.
        write_message_header(init, takion->tag_remote, 0, KESTRIN_TAKION_CHUNK_TYPE_INIT, 0,
                             kInitPacketSize - kMessageOffsetPayload);
        uint8_t *payload = init + kMessageOffsetPayload;
        kestrin_store_be32(payload, takion->tag_local);
        kestrin_store_be32(payload + 4, KESTRIN_TAKION_A_RWND);
        kestrin_store_be16(payload + 8, KESTRIN_TAKION_STREAMS);
        kestrin_store_be16(payload + 10, KESTRIN_TAKION_STREAMS);
        kestrin_store_be32(payload + 12, takion->seq_num_local);
        err = kestrin_takion_send_raw(takion, init, sizeof(init));
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(takion->log, "Takion failed to send init");
            return err;
        }
        KESTRIN_LOGI(takion->log, "Takion sent init");

        size_t received = 0;
        err = recv_handshake(takion, init_ack, sizeof(init_ack), &received);
        if (err == KESTRIN_ERR_CANCELED)
            return err;
        if (err == KESTRIN_ERR_SUCCESS)
            err = expect_message(takion, init_ack, received, kInitAckPacketSize, KESTRIN_TAKION_CHUNK_TYPE_INIT_ACK,
                                 "init ack", &msg);
        if (err == KESTRIN_ERR_SUCCESS)
            break;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(takion->log, "Takion failed to receive init ack");
        return err;
    }

    uint32_t tag_remote = kestrin_load_be32(msg.payload);
    uint16_t outbound_streams = kestrin_load_be16(msg.payload + 8);
    uint16_t inbound_streams = kestrin_load_be16(msg.payload + 10);
    const uint8_t *cookie = msg.payload + 16;
    if (tag_remote == 0) {
        KESTRIN_LOGE(takion->log, "Takion remote tag in init ack is 0");
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    KESTRIN_LOGI(takion->log, "Takion received init ack with remote tag %#x, outbound streams: %#x, inbound streams: %#x",
                 tag_remote, outbound_streams, inbound_streams);
    takion->tag_remote = tag_remote;
    // The console may send on 1 to KESTRIN_TAKION_STREAMS streams, but must accept at least as
    // many as we offered.
    if (outbound_streams < 1 || outbound_streams > KESTRIN_TAKION_STREAMS || inbound_streams < KESTRIN_TAKION_STREAMS) {
        KESTRIN_LOGE(takion->log, "Takion min/max check failed");
        return KESTRIN_ERR_INVALID_RESPONSE;
    }

    for (int attempt = 1; attempt <= KESTRIN_TAKION_HANDSHAKE_TRIES; attempt++) {
        if (attempt > 1)
            KESTRIN_LOGW(takion->log, "Takion hasn't received cookie ack yet, resending cookie [attempt %d] ...",
                         attempt);
        uint8_t cookie_packet[kCookiePacketSize];
        write_message_header(cookie_packet, takion->tag_remote, 0, KESTRIN_TAKION_CHUNK_TYPE_COOKIE, 0,
                             KESTRIN_TAKION_COOKIE_SIZE);
        memcpy(cookie_packet + kMessageOffsetPayload, cookie, KESTRIN_TAKION_COOKIE_SIZE);
        err = kestrin_takion_send_raw(takion, cookie_packet, sizeof(cookie_packet));
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(takion->log, "Takion failed to send cookie");
            return err;
        }
        KESTRIN_LOGI(takion->log, "Takion sent cookie");

        uint8_t cookie_ack[kCookieAckPacketSize];
        size_t received = 0;
        err = recv_handshake(takion, cookie_ack, sizeof(cookie_ack), &received);
        // A repeated init ack (chunk type at byte 13) may come first; one more datagram is then
        // read in its place, within the same attempt.
        if (err == KESTRIN_ERR_SUCCESS && received > 13 && cookie_ack[13] == KESTRIN_TAKION_CHUNK_TYPE_INIT_ACK) {
            KESTRIN_LOGI(takion->log, "Received second init ack, looking for cookie ack in next message");
            err = recv_handshake(takion, cookie_ack, sizeof(cookie_ack), &received);
        }
        if (err == KESTRIN_ERR_CANCELED)
            return err;
        if (err == KESTRIN_ERR_SUCCESS)
            err = expect_message(takion, cookie_ack, received, kCookieAckPacketSize,
                                 KESTRIN_TAKION_CHUNK_TYPE_COOKIE_ACK, "cookie ack", &msg);
        if (err == KESTRIN_ERR_SUCCESS)
            break;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(takion->log, "Takion failed to receive cookie ack");
        return err;
    }
    KESTRIN_LOGI(takion->log, "Takion received cookie ack");
    KESTRIN_LOGI(takion->log, "Takion connected");
    return KESTRIN_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Thread

void recheck_held_data(KestrinTakion *takion) {
    // Chunks queued before the remote context existed passed check_mac without a check; each is
    // checked now, and any that fails is dropped from its slot. A valid one also advances
    // key_pos_received.
    KESTRIN_LOGI(takion->log, "Crypt has become available. Re-checking MACs of %llu packets",
                 (unsigned long long)takion->data_queue.count);
    for (uint64_t i = 0; i < takion->data_queue.count; i++) {
        void *held;
        if (!kestrin_reorder_queue_peek(&takion->data_queue, i, nullptr, &held))
            continue;
        auto *item = static_cast<DataItem *>(held);
        if (check_mac(takion, item->buf, item->buf_size) != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGW(takion->log, "Found an invalid MAC");
            kestrin_reorder_queue_drop(&takion->data_queue, i);
        }
    }
}

// Datagrams that were waiting together in the socket, taken with one system call and handed to the
// loop one at a time, as if each had been received on its own. Under load this saves a wait and a
// receive call per datagram.
struct ReceivedBatch {
    // Up to 32 datagrams per recvmmsg call, each into its own KESTRIN_TAKION_RECV_BUF_SIZE buffer.
    static constexpr unsigned kMax = 32;
    uint8_t *bufs[kMax] = {};  // owned until handed out; a slot handed out is allocated again
    size_t sizes[kMax] = {};
    unsigned count = 0;
    unsigned next = 0;

    ~ReceivedBatch() {
        for (uint8_t *buf : bufs)
            free(buf);
    }

    bool pending() const { return next < count; }

    // Receives what waits, without blocking: the number of datagrams, 0 when none waited, -1 on
    // a failure (errno set) or when no buffer could be allocated (errno ENOMEM).
    int Receive(kestrin_socket_t sock) {
        // Buffers handed out by Take are allocated again. If one cannot be, the batch uses the
        // slots before it, and fails only when even the first has no buffer.
        count = next = 0;
        mmsghdr msgs[kMax];
        iovec iovs[kMax];
        for (unsigned i = 0; i < kMax; i++) {
            if (!bufs[i] && !(bufs[i] = static_cast<uint8_t *>(malloc(KESTRIN_TAKION_RECV_BUF_SIZE)))) {
                if (i == 0) {
                    errno = ENOMEM;
                    return -1;
                }
                break;
            }
            iovs[i].iov_base = bufs[i];
            iovs[i].iov_len = KESTRIN_TAKION_RECV_BUF_SIZE;
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            count = i + 1;
        }
        // With MSG_DONTWAIT the call returns at once with EAGAIN when nothing waits, which this
        // function reports as 0.
        int r = recvmmsg(sock, msgs, count, MSG_DONTWAIT, nullptr);
        if (r < 0) {
            count = 0;
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
        count = static_cast<unsigned>(r);
        for (unsigned i = 0; i < count; i++)
            sizes[i] = msgs[i].msg_len;
        return r;
    }

    // The next datagram, its buffer now the caller's (shrunk to the datagram's size).
    uint8_t *Take(size_t *size) {
        // Call only while pending(). The slot is emptied so that neither the destructor nor the
        // next Receive touches the buffer handed out. If realloc fails, the full-size buffer is
        // returned and stays valid; an empty datagram keeps its buffer unshrunk.
        uint8_t *buf = bufs[next];
        *size = sizes[next];
        bufs[next++] = nullptr;
        if (*size > 0) {
            auto *shrunk = static_cast<uint8_t *>(realloc(buf, *size));
            if (shrunk)
                buf = shrunk;
        }
        return buf;
    }
};

// Batches taken back to back without a wait before the stop pipe is looked at.
constexpr unsigned kStopCheckBatches = 16;

// Runs until a stop, a select failure or a receive failure. Each pass first reacts to a newly
// installed remote context. It then receives, or waits when nothing is there, or, when the AV
// timer is due, only passes the AV queue.
void receive_loop(KestrinTakion *takion) {
    bool crypt_seen = remote_gkcrypt(takion) != nullptr;
    ReceivedBatch batch;
    uint64_t batch_ms = 0;
    unsigned batches_unwaited = 0;
    while (true) {
        // Happens once per connection: the first pass that sees the remote context rechecks the
        // data held without a MAC check.
        if (takion->enable_crypt && !crypt_seen && remote_gkcrypt(takion)) {
            recheck_held_data(takion);
            crypt_seen = true;
        }
        // The list is detached before the replay, so handle_packet never works on the list being
        // walked; this runs after the recheck above.
        if (takion->postponed_packets_count > 0 && remote_gkcrypt(takion)) {
            KESTRIN_LOGI(takion->log, "Takion flushing %llu postpone packet(s)",
                         (unsigned long long)takion->postponed_packets_count);
            KestrinTakionPostponedPacket *packets = takion->postponed_packets;
            size_t count = takion->postponed_packets_count;
            takion->postponed_packets = nullptr;
            takion->postponed_packets_count = 0;
            for (size_t i = 0; i < count; i++)
                handle_packet(takion, packets[i].buf, packets[i].buf_size);
            free(packets);
        }

        // 0 means the AV reorder time-out is already due; -1 means no AV timer runs, and is passed
        // on to the wait as it is.
        int64_t wait_ms = av_queue_wait_ms(takion);
        // With the time-out due, reading is skipped for this pass and the queue is passed at the
        // bottom, even while datagrams of the batch are pending.
        if (wait_ms != 0) {
            if (!batch.pending()) {
                // Drain first: the loop waits only once the socket would block, so a busy stream
                // costs one receive call per batch and no wait at all. A socket that never runs
                // empty still lets the stop through: the stop pipe is looked at, without waiting,
                // every few batches.
                if (++batches_unwaited >= kStopCheckBatches) {
                    batches_unwaited = 0;
                    KestrinErrorCode err = kestrin_stop_pipe_select_single(&takion->stop_pipe, takion->sock, false, 0);
                    if (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT) {
                        if (err != KESTRIN_ERR_CANCELED)
                            KESTRIN_LOGE(takion->log, "Takion select failed: %d", (int)err);
                        return;
                    }
                }
                // errno comes from Receive: EINTR retries, ENOMEM ends the loop without a log, and
                // anything else is logged first.
                int received = batch.Receive(takion->sock);
                if (received < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno != ENOMEM)
                        KESTRIN_LOGE(takion->log, "Takion recv failed: %d", errno);
                    return;
                }
                if (received == 0) {
                    // One wait on the socket and the stop pipe together.
                    batches_unwaited = 0;
                    KestrinErrorCode err =
                        kestrin_stop_pipe_select_single(&takion->stop_pipe, takion->sock, false, wait_ms);
                    // The AV time-out came due while nothing arrived.
                    if (err == KESTRIN_ERR_TIMEOUT) {
                        if (takion->av_queue_active)
                            av_queue_pass(takion);
                        continue;
                    }
                    if (err != KESTRIN_ERR_SUCCESS) {
                        if (err != KESTRIN_ERR_CANCELED)
                            KESTRIN_LOGE(takion->log, "Takion select failed: %d", (int)err);
                        return;
                    }
                    continue;
                }
                // One clock read per batch: the silence check looks at whole milliseconds.
                batch_ms = kestrin_time_now_monotonic_ms();
            }
            size_t size = 0;
            uint8_t *buf = batch.Take(&size);
            if (size == 0) {
                // An empty datagram is not a closed connection on UDP: drop it like any other
                // packet too short to carry a header.
                KESTRIN_LOGW(takion->log, "Takion recv returned 0");
                count_drop(&takion->drop_stats.malformed);
                free(buf);
                continue;
            }
            // Stored before handling, so a datagram that fails its MAC still shows the console is
            // alive; an empty datagram, dropped above, does not.
            __atomic_store_n(&takion->last_recv_ms, batch_ms, __ATOMIC_RELAXED);
            handle_packet(takion, buf, size);
            continue;
        }
        if (takion->av_queue_active)
            av_queue_pass(takion);
    }
}

// Runs the handshake, then sets up the data queue starting at the console's tag and the send
// buffer; only when all three succeed does CONNECTED fire and the receive loop run. Teardown
// follows in every case and raises DISCONNECT, even after a failed handshake.
void *takion_thread_func(void *user) {
    auto *takion = static_cast<KestrinTakion *>(user);
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_TAKION);
    // Reset here as in connect, so the thread starts with no AV queue.
    takion->av_queue_active = false;
    takion->av_queue_timer_us = 0;

    bool connected = false;
    if (handshake(takion) == KESTRIN_ERR_SUCCESS &&
        kestrin_reorder_queue_init_32(&takion->data_queue, KESTRIN_TAKION_DATA_QUEUE_SIZE_EXP, takion->tag_remote) ==
            KESTRIN_ERR_SUCCESS) {
        kestrin_reorder_queue_set_drop_cb(&takion->data_queue, data_drop, takion);
        takion->data_queue_active = true;
        if (kestrin_takion_send_buffer_init(&takion->send_buffer, takion, KESTRIN_TAKION_SEND_BUFFER_SIZE) ==
            KESTRIN_ERR_SUCCESS) {
            // Set under the lock that send_data_chunk holds while it checks the flag and pushes,
            // so no sender pushes into a buffer that is not yet set up.
            kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
            takion->send_buffer_active = true;
            kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
            connected = true;
        }
    }

    if (connected) {
        KestrinTakionEvent event = {};
        event.type = KESTRIN_TAKION_EVENT_TYPE_CONNECTED;
        raise_event(takion, &event);
        receive_loop(takion);
    }

    // The same lock on the way out: once it is released, send_data_chunk sees the flag false and
    // frees its chunks itself.
    kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
    if (takion->send_buffer_active) {
        takion->send_buffer_active = false;
        kestrin_takion_send_buffer_fini(&takion->send_buffer);
    }
    kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
    if (takion->av_queue_active) {
        kestrin_reorder_queue_fini(&takion->av_queue);
        takion->av_queue_active = false;
    }
    if (takion->data_queue_active) {
        kestrin_reorder_queue_fini(&takion->data_queue);
        takion->data_queue_active = false;
    }
    // Datagrams still postponed when the loop ends are freed here.
    free_postponed(takion);

    KestrinTakionEvent event = {};
    event.type = KESTRIN_TAKION_EVENT_TYPE_DISCONNECT;
    raise_event(takion, &event);

    if (takion->close_socket) {
        // Under the local crypt lock: senders on other threads hold it around their socket use.
        kestrin_mutex_lock(&takion->gkcrypt_local_mutex);
        close(takion->sock);
        takion->sock = KESTRIN_INVALID_SOCKET;
        kestrin_mutex_unlock(&takion->gkcrypt_local_mutex);
    }
    return nullptr;
}

}  // namespace
