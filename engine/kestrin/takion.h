// Takion: the datagram transport of a remote-play stream. Reliable ordered data chunks in both
// directions, unreliable AV packets from the console, unreliable client packets (congestion,
// feedback); a four-step handshake and a 4-byte GKCrypt MAC on every packet once keys exist.
// One receive thread per connection runs every callback; sends happen on the caller's thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/reorderqueue.h"
#include "kestrin/sendbuffer.h"
#include "kestrin/socket.h"
#include "kestrin/thread.h"

struct KestrinGKCrypt;
struct KestrinFeedbackState;

#define KESTRIN_TAKION_VERSION_NETWORK_TEST 7
#define KESTRIN_TAKION_VERSION_PS4 9
#define KESTRIN_TAKION_VERSION_PS5 12

#define KESTRIN_TAKION_A_RWND 0x19000  // also the socket's receive buffer size
#define KESTRIN_TAKION_STREAMS 100
#define KESTRIN_TAKION_COOKIE_SIZE 32
#define KESTRIN_TAKION_MESSAGE_HEADER_SIZE 16  // after the packet's type byte
#define KESTRIN_TAKION_RECV_BUF_SIZE 1500
#define KESTRIN_TAKION_POSTPONE_PACKETS_SIZE 32
#define KESTRIN_TAKION_HANDSHAKE_TIMEOUT_MS 5000
#define KESTRIN_TAKION_HANDSHAKE_TRIES 3
#define KESTRIN_TAKION_AV_REORDER_TIMEOUT_US 16000
#define KESTRIN_TAKION_DATA_QUEUE_SIZE_EXP 4
#define KESTRIN_TAKION_AV_QUEUE_SIZE_EXP 6

// Data offsets inside a received data chunk's payload.
#define KESTRIN_TAKION_DATA_HEADER_SIZE 9

#define KESTRIN_TAKION_PACKET_SIZE_CONGESTION 15
#define KESTRIN_TAKION_PACKET_SIZE_DATA_ACK 29
#define KESTRIN_TAKION_FEEDBACK_HEADER_SIZE 12

// drop_flags of KestrinTakionConnectInfo.
#define KESTRIN_TAKION_DROP_AUDIO (1u << 0)  // haptics still pass
#define KESTRIN_TAKION_DROP_VIDEO (1u << 1)

// The low 4 bits of a packet's first byte.
enum KestrinTakionPacketType : uint8_t {
    KESTRIN_TAKION_PACKET_TYPE_CONTROL = 0,
    KESTRIN_TAKION_PACKET_TYPE_FEEDBACK_HISTORY = 1,
    KESTRIN_TAKION_PACKET_TYPE_VIDEO = 2,
    KESTRIN_TAKION_PACKET_TYPE_AUDIO = 3,
    KESTRIN_TAKION_PACKET_TYPE_CONGESTION = 5,
    KESTRIN_TAKION_PACKET_TYPE_FEEDBACK_STATE = 6,
};

enum KestrinTakionChunkType : uint8_t {
    KESTRIN_TAKION_CHUNK_TYPE_DATA = 0,
    KESTRIN_TAKION_CHUNK_TYPE_INIT = 1,
    KESTRIN_TAKION_CHUNK_TYPE_INIT_ACK = 2,
    KESTRIN_TAKION_CHUNK_TYPE_DATA_ACK = 3,
    KESTRIN_TAKION_CHUNK_TYPE_COOKIE = 10,
    KESTRIN_TAKION_CHUNK_TYPE_COOKIE_ACK = 11,
};

// The 16 bytes after a control packet's type byte.
struct KestrinTakionMessageHeader {
    uint32_t tag;
    uint32_t key_pos;
    uint8_t chunk_type;
    uint8_t chunk_flags;
    uint16_t payload_size;  // chunk length - 4
    uint8_t *payload;       // points into the parsed packet
};

// The parsed header of an AV packet; valid only during the callback that carries it.
// Fields that a packet does not carry are 0.
struct KestrinTakionAVPacket {
    uint16_t packet_index;
    uint16_t frame_index;
    bool has_extension;
    bool is_video;
    bool is_haptics;
    uint16_t unit_index;
    uint16_t units_in_frame_total;
    uint16_t units_in_frame_fec;
    uint8_t codec;
    uint16_t video_word;
    uint8_t adaptive_stream_index;
    uint8_t first_payload_byte;
    uint64_t key_pos;  // versions 9 and 12: extended to 64 bits; version 7: the wire value
    uint8_t *data;     // into the received datagram, to its end
    size_t data_size;
};

// key_pos_tracker: the receive key-position tracker that versions 9 and 12 extend against and update.
typedef KestrinErrorCode (*KestrinTakionAVPacketParse)(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker,
                                                       uint8_t *buf, size_t buf_size);

KestrinErrorCode kestrin_takion_v7_av_packet_parse(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker,
                                                   uint8_t *buf, size_t buf_size);
KestrinErrorCode kestrin_takion_v9_av_packet_parse(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker,
                                                   uint8_t *buf, size_t buf_size);
KestrinErrorCode kestrin_takion_v12_av_packet_parse(KestrinTakionAVPacket *packet, uint64_t *key_pos_tracker,
                                                    uint8_t *buf, size_t buf_size);
// The inverse of the version 7 parser, for the network test. Fails with KESTRIN_ERR_BUF_TOO_SMALL
// when buf is smaller than 18 bytes, plus 3 for video, plus 3 with the extension.
KestrinErrorCode kestrin_takion_write_v7_av_header(uint8_t *buf, size_t buf_size, const KestrinTakionAVPacket *packet);

enum KestrinTakionEventType : uint32_t {
    KESTRIN_TAKION_EVENT_TYPE_CONNECTED = 0,
    KESTRIN_TAKION_EVENT_TYPE_DISCONNECT = 1,
    KESTRIN_TAKION_EVENT_TYPE_DATA = 2,
    KESTRIN_TAKION_EVENT_TYPE_DATA_ACK = 3,
    KESTRIN_TAKION_EVENT_TYPE_AV = 4,
};

// Pointers are valid only during the callback.
struct KestrinTakionEvent {
    uint32_t type;
    union {
        struct {
            uint8_t data_type;
            uint8_t *buf;
            size_t buf_size;
        } data;
        struct {
            uint32_t seq_num;
        } data_ack;
        KestrinTakionAVPacket *av;
    };
};

typedef void (*KestrinTakionCallback)(KestrinTakionEvent *event, void *user);

struct KestrinTakionConnectInfo {
    KestrinLog *log;
    sockaddr *sa;  // copied by connect
    socklen_t sa_len;
    int ip_dontfrag;  // 1 sets the don't-fragment option, anything else clears it
    KestrinTakionCallback cb;
    void *cb_user;
    uint32_t drop_flags;  // KESTRIN_TAKION_DROP_*
    int enable_crypt;     // 1: AV packets wait until the remote GKCrypt context exists
    uint8_t protocol_version;  // 7, 9 or 12
    int close_socket;     // 1: the Takion thread closes the socket when it ends
};

// The three 16-bit fields of a congestion packet.
struct KestrinTakionCongestionPacket {
    uint16_t word_0;  // always 0
    uint16_t received;
    uint16_t lost;
};

struct KestrinTakionPostponedPacket {
    uint8_t *buf;
    size_t buf_size;
};

// Received datagrams that the transport refused, by reason. Read with kestrin_takion_get_drop_stats
// from any thread.
struct KestrinTakionDropStats {
    uint64_t invalid_mac;     // MAC mismatch, or no key position where the type needs one
    uint64_t malformed;       // too short, tag or size mismatch, unknown chunk or data type
    uint64_t unknown_type;    // packet types Takion does not receive
    uint64_t av_invalid;      // AV headers the version's parser refused
    uint64_t postpone_full;   // AV packets beyond the postponed list's 32 slots
};

struct KestrinTakion {
    KestrinLog *log;
    uint8_t version;
    uint32_t drop_flags;
    bool enable_crypt;

    // AV packets that came before the remote GKCrypt context; allocated on first use.
    KestrinTakionPostponedPacket *postponed_packets;
    size_t postponed_packets_count;

    // Local crypt: covers every key-position reservation, and each MAC together with its send.
    KestrinGKCrypt *gkcrypt_local;
    uint64_t key_pos_local;
    KestrinMutex gkcrypt_local_mutex;

    // Set once by the owner (kestrin_takion_set_gkcrypt_remote); read on the Takion thread only.
    KestrinGKCrypt *gkcrypt_remote;

    KestrinReorderQueue data_queue;
    bool data_queue_active;
    KestrinReorderQueue av_queue;
    bool av_queue_active;
    uint64_t av_queue_timer_us;  // 0: not running
    uint16_t av_queue_last_begin;

    KestrinTakionSendBuffer send_buffer;
    bool send_buffer_active;

    KestrinTakionCallback cb;
    void *cb_user;
    kestrin_socket_t sock;
    KestrinThread thread;
    KestrinStopPipe stop_pipe;
    uint32_t tag_local;
    uint32_t tag_remote;
    bool close_socket;

    uint32_t seq_num_local;
    KestrinMutex seq_num_local_mutex;

    uint32_t a_rwnd;
    KestrinTakionAVPacketParse av_packet_parse;
    uint64_t key_pos_received;  // the receive key-position tracker
    uint64_t last_recv_ms;      // clock of the last datagram received; atomically updated

    KestrinTakionDropStats drop_stats;  // atomically updated
};

// Sets the record up, opens (or adopts) the socket and starts the thread; the handshake runs on
// the thread. sock: a socket that internet play has already punched (used unchanged after its
// waiting datagrams are drained), or KESTRIN_INVALID_SOCKET to make one connected to info->sa.
KestrinErrorCode kestrin_takion_connect(KestrinTakion *takion, KestrinTakionConnectInfo *info,
                                        kestrin_socket_t sock);
// Stops and joins the thread; the socket is closed by the thread when close_socket was 1.
void kestrin_takion_close(KestrinTakion *takion);

// Installs the GKCrypt contexts once keys exist (stream connection, after the connected event).
// They must outlive the connection.
void kestrin_takion_set_gkcrypt_local(KestrinTakion *takion, KestrinGKCrypt *gkcrypt);
void kestrin_takion_set_gkcrypt_remote(KestrinTakion *takion, KestrinGKCrypt *gkcrypt);

// A data chunk (first or only piece of a message: with the data-type byte 0). chunk_flags 1 on
// the last piece of a message. seq_num (may be null) receives the chunk's sequence number.
KestrinErrorCode kestrin_takion_send_data(KestrinTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                          const uint8_t *buf, size_t buf_size, uint32_t *seq_num);
// A continuation chunk of a message cut by the caller (no data-type byte).
KestrinErrorCode kestrin_takion_send_data_cont(KestrinTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                               const uint8_t *buf, size_t buf_size, uint32_t *seq_num);
KestrinErrorCode kestrin_takion_send_congestion(KestrinTakion *takion, const KestrinTakionCongestionPacket *packet);
// The 25-byte state body up to version 9, the 28-byte one above; encrypted with the local key stream.
KestrinErrorCode kestrin_takion_send_feedback_state(KestrinTakion *takion, uint16_t seq_num,
                                                    const KestrinFeedbackState *state);
KestrinErrorCode kestrin_takion_send_feedback_history(KestrinTakion *takion, uint16_t seq_num,
                                                      const uint8_t *payload, size_t payload_size);
// buf holds the whole packet, the 12-byte feedback header included; payload from byte 12.
KestrinErrorCode kestrin_takion_send_feedback_packet(KestrinTakion *takion, uint8_t *buf, size_t buf_size);

// One send on the socket: KESTRIN_ERR_NETWORK on failure.
KestrinErrorCode kestrin_takion_send_raw(KestrinTakion *takion, const uint8_t *buf, size_t buf_size);
// Writes the MAC (for the packet's type) under the local crypt lock, then sends raw.
KestrinErrorCode kestrin_takion_send(KestrinTakion *takion, uint8_t *buf, size_t buf_size, uint64_t key_pos);

// Reserves key stream for size bytes: the current local key position, advanced by
// size + size % 16. Without a local context *key_pos is 0 and nothing is reserved;
// KESTRIN_ERR_OVERFLOW on a 64-bit overflow.
KestrinErrorCode kestrin_takion_reserve_key_pos(KestrinTakion *takion, size_t size, uint64_t *key_pos);
// The MAC of the packet at key_pos (gkcrypt may be null: MAC 0). mac_expected receives the computed
// MAC, mac (may be null) the one found in the packet; the packet is left as it came.
KestrinErrorCode kestrin_takion_compute_mac(KestrinGKCrypt *gkcrypt, uint8_t *buf, size_t buf_size, uint64_t key_pos,
                                            uint8_t *mac_expected, uint8_t *mac);

// Extends a received low 32-bit key position to 64 bits against the last accepted one.
uint64_t kestrin_takion_extend_key_pos(uint64_t tracker, uint32_t key_pos_low);

// Parses the 16-byte header of a received control packet (buf starts at the type byte);
// KESTRIN_ERR_INVALID_DATA when too short, the tag differs from tag_local, or the size does not
// match.
KestrinErrorCode kestrin_takion_parse_message(KestrinTakion *takion, uint8_t *buf, size_t buf_size,
                                              KestrinTakionMessageHeader *msg);

void kestrin_takion_get_drop_stats(KestrinTakion *takion, KestrinTakionDropStats *stats);
// Library clock (ms) of the last datagram received, or of the connect before any; any thread.
uint64_t kestrin_takion_last_recv_ms(KestrinTakion *takion);
