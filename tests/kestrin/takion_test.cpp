// Takion against the simulated console on loopback: every exchange goes through the console's own
// packet code, so a byte-order or offset mistake on either side shows up as a failed exchange.
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/gkcrypt.h"
#include "kestrin/http.h"
#include "kestrin/takion.h"
#include "kestrin/takion.pb.h"
#include "tests/simconsole/sim_takion.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

using namespace simconsole;

namespace {

// Drives the Takion client in kestrin against an in-process simulated console (TakionServer) over
// loopback UDP, and separately exercises the pure helpers: the protobuf message schema,
// key-position arithmetic and the AV header parsers and writer. Each connection test builds a
// Link, which starts a console on its own loopback address and connects a client whose callback
// feeds an Events record. The test thread blocks on that record's condition variable, or polls for
// things nobody signals, then checks the client's state against the console's counters and logs.
// Crypt-enabled tests share the fixed handshake key and ECDH secret below with the console, so
// both sides derive the same MAC and XOR keys.
constexpr int kWaitMs = 20000;  // generous: ASan on a loaded CI machine
const uint8_t kHandshakeKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t kEcdhSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// One AV packet as the callback saw it: the parsed header, a copy of its payload, and the
// monotonic arrival time in microseconds, which the reorder test uses to measure how long a packet
// was held.
struct AvSeen {
    KestrinTakionAVPacket header;
    std::vector<uint8_t> data;
    uint64_t at_us;
};

// What the client's callback saw, for the test thread to wait on.
struct Events {
    std::mutex mutex;
    std::condition_variable cond;
    int connected = 0;
    int disconnected = 0;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> data_types;
    std::vector<uint32_t> acks;
    std::vector<AvSeen> av;

    // Runs on the client's thread. Each event is recorded under the mutex, and notify_all wakes
    // every Wait, whose predicate then re-checks whatever it cares about. Event types not listed
    // are ignored but still notify.
    static void Cb(KestrinTakionEvent *event, void *user) {
        auto *self = static_cast<Events *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        switch (event->type) {
            case KESTRIN_TAKION_EVENT_TYPE_CONNECTED: self->connected++; break;
            case KESTRIN_TAKION_EVENT_TYPE_DISCONNECT: self->disconnected++; break;
            case KESTRIN_TAKION_EVENT_TYPE_DATA:
                self->data.emplace_back(event->data.buf, event->data.buf + event->data.buf_size);
                self->data_types.push_back(event->data.data_type);
                break;
            case KESTRIN_TAKION_EVENT_TYPE_DATA_ACK: self->acks.push_back(event->data_ack.seq_num); break;
            case KESTRIN_TAKION_EVENT_TYPE_AV: {
                // The payload is copied and header.data cleared, so no stored AvSeen keeps a
                // pointer into the buffer the event handed over.
                AvSeen seen{*event->av, {}, kestrin_time_now_monotonic_us()};
                seen.data.assign(event->av->data, event->av->data + event->av->data_size);
                seen.header.data = nullptr;
                self->av.push_back(std::move(seen));
                break;
            }
        }
        self->cond.notify_all();
    }
    // The counters as the callback left them; it may still run, so read under its lock.
    int Connected() {
        std::lock_guard<std::mutex> lock(mutex);
        return connected;
    }
    int Disconnected() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnected;
    }
    std::vector<std::vector<uint8_t>> Data() {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
    std::vector<uint32_t> Acks() {
        std::lock_guard<std::mutex> lock(mutex);
        return acks;
    }
    std::vector<AvSeen> Av() {
        std::lock_guard<std::mutex> lock(mutex);
        return av;
    }
    // wait_for calls pred with the mutex held, so predicates passed here read the fields directly
    // rather than through the locking getters, which would deadlock on the non-recursive mutex.
    // Returns false if the timeout passes with pred still false.
    bool Wait(const std::function<bool()> &pred, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    }
};

// One client connection to one simulated console on the test's own loopback address.
struct Link {
    LogCapture log;
    Events events;
    std::unique_ptr<TakionServer> console;
    KestrinTakion takion{};
    bool open = false;
    KestrinGKCrypt local{};
    KestrinGKCrypt remote{};
    bool crypt = false;

    // Binds the console to port 9296 on the given address. Tests use a distinct address each, so
    // consoles never compete for one port. The protocol version is read from the console's config
    // so both ends speak the same one. EXPECT rather than ASSERT lets construction finish, and
    // open is set even if connect failed, so the destructor still closes.
    Link(const std::string &ip, TakionServerConfig config = {}, int enable_crypt = 0, uint32_t drop_flags = 0) {
        config.bind = SimAddr::Ipv4(ip, 9296);
        uint8_t version = config.version;
        console = std::make_unique<TakionServer>(config);
        EXPECT_TRUE(console->Start()) << "bind " << ip;
        SimAddr addr = console->Addr();
        KestrinTakionConnectInfo info{};
        info.log = &log.log;
        info.sa = const_cast<sockaddr *>(addr.Sa());
        info.sa_len = addr.len;
        info.ip_dontfrag = 0;
        info.cb = &Events::Cb;
        info.cb_user = &events;
        info.drop_flags = drop_flags;
        info.enable_crypt = enable_crypt;
        info.protocol_version = version;
        info.close_socket = 1;
        EXPECT_EQ(kestrin_takion_connect(&takion, &info, KESTRIN_INVALID_SOCKET), KESTRIN_ERR_SUCCESS);
        open = true;
    }
    // The client is closed before the console stops and before the crypt contexts are finalized.
    // The contexts are finalized only if EnableCrypt ran.
    ~Link() {
        if (open)
            kestrin_takion_close(&takion);
        console->Stop();
        if (crypt) {
            kestrin_gkcrypt_fini(&local);
            kestrin_gkcrypt_fini(&remote);
        }
    }
    // Waits for either outcome, so a failed handshake returns promptly instead of after kWaitMs.
    // It then requires exactly one connect.
    bool WaitConnected() { return events.Wait([&] { return events.connected > 0 || events.disconnected > 0; }) &&
                                  events.Connected() == 1; }
    // Both sides MAC from now on; remote_too false leaves the client without its remote context.
    void EnableCrypt(bool remote_too = true) {
        // Both contexts come from the same key and secret as the console's, differing only in
        // index. They are initialized only after connecting, so the handshake itself runs without
        // MACs.
        ASSERT_EQ(kestrin_gkcrypt_init(&local, &log.log, 0, KESTRIN_GKCRYPT_INDEX_LOCAL, kHandshakeKey, kEcdhSecret),
                  KESTRIN_ERR_SUCCESS);
        ASSERT_EQ(kestrin_gkcrypt_init(&remote, &log.log, 0, KESTRIN_GKCRYPT_INDEX_REMOTE, kHandshakeKey, kEcdhSecret),
                  KESTRIN_ERR_SUCCESS);
        crypt = true;
        console->SetCrypt(kHandshakeKey, kEcdhSecret);
        kestrin_takion_set_gkcrypt_local(&takion, &local);
        if (remote_too)
            kestrin_takion_set_gkcrypt_remote(&takion, &remote);
    }
    // A snapshot of the client's per-reason drop counters. These are never signalled, so tests
    // read them through Poll or after a later event proves the datagram was handled.
    KestrinTakionDropStats Drops() {
        KestrinTakionDropStats stats;
        kestrin_takion_get_drop_stats(&takion, &stats);
        return stats;
    }
    // Same as Data().size() but without copying the vectors.
    size_t DataCount() {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.data.size();
    }
};

// For conditions nobody signals (log lines, drop counters): checked every 5 ms.
bool Poll(const std::function<bool()> &pred, int timeout_ms = kWaitMs) {
    // The deadline is checked only after pred fails, so pred always runs at least once. It may
    // also run once more, at most about 5 ms, past the timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Raw characters of the string, with no terminating zero.
std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------------
// The Takion message schema

bool Encode(const TakionMessage &msg, std::vector<uint8_t> *out) {
    // Messages that need more than 512 bytes fail to encode.
    uint8_t buf[512];
    pb_ostream_t stream = pb_ostream_from_buffer(buf, sizeof(buf));
    if (!pb_encode(&stream, TakionMessage_fields, &msg))
        return false;
    out->assign(buf, buf + stream.bytes_written);
    return true;
}

// The output is reset first, so fields left over from an earlier decode into the same struct
// cannot look present.
bool Decode(const std::vector<uint8_t> &bytes, TakionMessage *msg) {
    *msg = TakionMessage_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
    return pb_decode(&stream, TakionMessage_fields, msg);
}

// A length-delimited field (tag, length, bytes), for messages written by hand.
std::vector<uint8_t> Field(uint8_t tag, const std::vector<uint8_t> &content) {
    // Takes the tag as a single byte, which only covers field keys below 128. The length is
    // written as a protobuf base-128 varint, low seven bits first, with 0x80 on every byte but the
    // last. For example, 256 gives 0x80 0x02 and 255 gives 0xff 0x01.
    std::vector<uint8_t> out{tag};
    size_t n = content.size();
    do {
        out.push_back((uint8_t)((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
        n >>= 7;
    } while (n);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Concatenates the parts in order, for assembling hand-written messages.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Under protobuf encoding, 0x08 is the key of field 1 as a varint. A message with only its type
// set is therefore that key plus a one-byte value for types below 128.
TEST(TakionMessage, PayloadlessTypesEncodeToTwoBytes) {
    struct Case {
        uint32_t type;
        std::vector<uint8_t> expected;
    } cases[] = {{3, {0x08, 0x03}}, {14, {0x08, 0x0e}}, {25, {0x08, 0x19}}};
    for (const Case &c : cases) {
        TakionMessage msg = TakionMessage_init_zero;
        msg.type = c.type;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(Encode(msg, &bytes));
        EXPECT_EQ(bytes, c.expected) << "type " << c.type;
    }
}

// Hand-built messages on either side of each bound the decoder enforces: required fields, the
// audio header's size limit and the disconnect reason's length limit.
TEST(TakionMessage, DecodeEnforcesRequiredFieldsAndBufferBounds) {
    const std::vector<uint8_t> type1 = {0x08, 0x01};
    // The only difference from bang_complete is the absent 0x18 0x01 pair, field 3 as a varint,
    // which the decoder must treat as required.
    const std::vector<uint8_t> bang_without_accepted_key = {0x08, 0x00, 0x10, 0x00, 0x20, 0x01, 0x2a, 0x00};
    const std::vector<uint8_t> bang_complete = {0x08, 0x00, 0x10, 0x00, 0x18, 0x01, 0x20, 0x01, 0x2a, 0x00};
    // The audio header, 0x12 inside 0x7a, accepts up to 14 bytes, so 15 must fail while 14 and 13
    // decode.
    auto stream_info = [](size_t audio_header_size) {
        return Cat({{0x08, 0x0d}, Field(0x7a, Field(0x12, std::vector<uint8_t>(audio_header_size, 0xa5)))});
    };
    // 256 bytes is the first length that needs a two-byte varint, and it also exceeds the reason's
    // 255-character bound.
    auto disconnect = [](size_t reason_size) {
        return Cat({{0x08, 0x08}, Field(0x52, Field(0x0a, std::vector<uint8_t>(reason_size, 'r')))});
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool decodes;
    } cases[] = {
        {"BANG with 3.3 missing", Cat({type1, Field(0x1a, bang_without_accepted_key)}), false},
        {"BANG complete", Cat({type1, Field(0x1a, bang_complete)}), true},
        {"audio header of 15 bytes", stream_info(15), false},
        {"audio header of 14 bytes", stream_info(14), true},
        {"audio header of 13 bytes", stream_info(13), true},
        {"disconnect reason of 256 bytes", disconnect(256), false},
        {"disconnect reason of 255 bytes", disconnect(255), true},
        {"type missing", Field(0x52, Field(0x0a, Bytes("x"))), false},
        {"unknown field 40 skipped", Cat({{0x08, 0x03}, {0xc0, 0x02, 0x05}}), true},
        {"type with the wrong wire type", {0x0d, 0x03, 0x00, 0x00, 0x00}, false},
    };
    // The unknown field 40 case relies on 0xc0 0x02 being the varint key 320 (40 << 3, varint wire
    // type): the decoder skips it and its value 5. The wrong-wire-type case uses 0x0d, field 1
    // with the fixed32 wire type, which must not satisfy the varint type field.
    for (const Case &c : cases) {
        TakionMessage msg;
        EXPECT_EQ(Decode(c.bytes, &msg), c.decodes) << c.name;
    }

    // Beyond the accept/refuse outcomes, checks that the full 255 characters survive and that the
    // BANG payload's flags are actually read.
    TakionMessage msg;
    ASSERT_TRUE(Decode(disconnect(255), &msg));
    EXPECT_EQ(strlen(msg.disconnect_payload.reason), 255u);
    ASSERT_TRUE(Decode(Cat({type1, Field(0x1a, bang_complete)}), &msg));
    EXPECT_TRUE(msg.bang_payload.encrypted_key_accepted);
    EXPECT_TRUE(msg.bang_payload.version_accepted);
}

// ---------------------------------------------------------------------------------------------
// Key positions and AV headers (no connection needed)

TEST(TakionKeyPos, ExtendsTheLowHalfAgainstTheTracker) {
    // Each case picks, from the values with the given low 32 bits, the one nearest the tracker.
    // For example, tracker 0xfffffff0 with low 0x10 gives 0x1_00000010, 0x20 ahead, rather than
    // 0x10, nearly 2^32 behind. A distance of exactly half the range (0x80000000) keeps the
    // tracker's upper half. A result below zero is never chosen, so tracker 0x10 with low
    // 0xfffffff0 stays at 0xfffffff0.
    struct Case {
        uint64_t tracker;
        uint32_t low;
        uint64_t expected;
    } cases[] = {
        {0, 0x100, 0x100},
        {0x0000000100000010ull, 0x10, 0x0000000100000010ull},        // equal low halves
        {0xfffffff0ull, 0x10, 0x0000000100000010ull},                 // wraps forward
        {0x0000000100000010ull, 0xfffffff0u, 0xfffffff0ull},          // a reordered older one
        {0xfffffff0ull, 0x7ffffff0u, 0x7ffffff0ull},                  // within half: kept
        {0x10, 0xfffffff0u, 0xfffffff0ull},                           // never below 0
    };
    // The message prints the failing case's inputs in hex.
    for (const Case &c : cases)
        EXPECT_EQ(kestrin_takion_extend_key_pos(c.tracker, c.low), c.expected)
            << std::hex << c.tracker << " " << c.low;
}

// kestrin_takion_reserve_key_pos locks gkcrypt_local_mutex, so it is initialized by hand on a
// zeroed KestrinTakion that never connects.
TEST(TakionKeyPos, ReservationsAdvanceBySizePlusRemainder) {
    LogCapture log;
    KestrinTakion takion{};
    takion.log = &log.log;
    ASSERT_EQ(kestrin_mutex_init(&takion.gkcrypt_local_mutex), KESTRIN_ERR_SUCCESS);
    // Seeded with 1, so a reservation that leaves it untouched would fail the check.
    uint64_t key_pos = 1;
    EXPECT_EQ(kestrin_takion_reserve_key_pos(&takion, 40, &key_pos), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(key_pos, 0u) << "without a local context nothing advances";

    KestrinGKCrypt gkcrypt{};
    ASSERT_EQ(kestrin_gkcrypt_init(&gkcrypt, &log.log, 0, 2, kHandshakeKey, kEcdhSecret), KESTRIN_ERR_SUCCESS);
    kestrin_takion_set_gkcrypt_local(&takion, &gkcrypt);
    // Each reservation returns the current position, then advances by size plus size modulo 16.
    // Tracing: 40 advances by 40 + 8 to 48, 33 by 33 + 1 to 82, 32 by 32 + 0 to 114. A size of 0
    // advances nothing, so the next reservation, of 1, starts at 114 too.
    struct Case {
        size_t size;
        uint64_t expected_start;
    } cases[] = {{40, 0}, {33, 48}, {32, 82}, {0, 114}, {1, 114}};
    for (const Case &c : cases) {
        ASSERT_EQ(kestrin_takion_reserve_key_pos(&takion, c.size, &key_pos), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(key_pos, c.expected_start) << c.size;
    }
    // Advancing by 16 from ten below the maximum would wrap, which must be reported as an overflow
    // rather than returning a wrapped position.
    takion.key_pos_local = UINT64_MAX - 10;
    EXPECT_EQ(kestrin_takion_reserve_key_pos(&takion, 16, &key_pos), KESTRIN_ERR_OVERFLOW);
    kestrin_gkcrypt_fini(&gkcrypt);
    kestrin_mutex_fini(&takion.gkcrypt_local_mutex);
}

// Any version other than 7 or 9 gets the version 12 parser.
KestrinTakionAVPacketParse ParserFor(uint8_t version) {
    return version == 7 ? kestrin_takion_v7_av_packet_parse
                        : version == 9 ? kestrin_takion_v9_av_packet_parse : kestrin_takion_v12_av_packet_parse;
}

// Builds datagrams with the console's writer and parses them with the client's parser. Field
// widths are chosen so that a swapped byte order or a shifted offset changes the value read back.
TEST(TakionAvHeader, ReadsWhatTheConsoleWrites) {
    struct Case {
        uint8_t version;
        SimAvPacket packet;
        size_t header_size;  // where the data starts
    };
    // The field values use distinct bit patterns near their widths: 0x5a5 in an 11-bit range and
    // 0x700 in a 12-bit range, for example.
    auto video = [](bool ext) {
        SimAvPacket p;
        p.video = true;
        p.has_extension = ext;
        p.packet_index = 0xbeef;
        p.frame_index = 0x1234;
        p.unit_index = 0x5a5;
        p.units_total = 0x700;
        p.units_fec = 0x2bc;
        p.codec = 6;
        p.video_word = 0xc0de;
        p.adaptive_stream_index = 5;
        p.payload = {0x77, 1, 2, 3};
        return p;
    };
    auto audio = [](bool ext, bool haptics) {
        SimAvPacket p;
        p.video = false;
        p.has_extension = ext;
        p.haptics = haptics;
        p.packet_index = 0x0102;
        p.frame_index = 0x0304;
        p.unit_index = 0xab;
        p.units_total = 0xcd;
        p.units_fec = 0xf00d;
        p.codec = 5;
        p.payload = {9, 8, 7, 6, 5};
        return p;
    };
    // Expected header sizes: video is 21 bytes in every version and audio is 20, 19 or 18 bytes
    // for versions 12, 9 and 7. An extension adds 3 to either.
    Case cases[] = {
        {12, video(false), 21}, {12, video(true), 24}, {9, video(false), 21}, {7, video(true), 24},
        {12, audio(false, false), 20}, {12, audio(true, true), 23}, {9, audio(false, false), 19},
        {9, audio(true, false), 22}, {7, audio(false, false), 18},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << (int)c.version << (c.packet.video ? " video" : " audio")
                                          << (c.packet.has_extension ? " ext" : ""));
        // The audio values set above do not fit version 7's audio layout, so they are narrowed to
        // what it can carry.
        if (c.version == 7 && !c.packet.video) {
            c.packet.unit_index &= 0x7ff;  // version 7 uses the video unit word for audio too
            c.packet.units_total = 0x20;
            c.packet.units_fec = 0x3f;
        }
        // Writes key position 0x89abcdef, which only has a 32-bit low half on the wire.
        std::vector<uint8_t> datagram = SimBuildAvPacket(c.version, c.packet, 0x89abcdef);
        ASSERT_EQ(datagram.size(), c.header_size + c.packet.payload.size());
        // The tracker's low half sits 0xef below the written one, so extension must land in the
        // tracker's upper half: 0x1_89abcdef. Version 7 returns the 32-bit value unextended and
        // leaves the tracker as it was.
        uint64_t tracker = 0x100000000ull + 0x89abcd00ull;
        KestrinTakionAVPacket packet;
        ASSERT_EQ(ParserFor(c.version)(&packet, &tracker, datagram.data(), datagram.size()), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(packet.is_video, c.packet.video);
        EXPECT_EQ(packet.has_extension, c.packet.has_extension);
        EXPECT_EQ(packet.is_haptics, c.version == 12 && c.packet.haptics);
        EXPECT_EQ(packet.packet_index, c.packet.packet_index);
        EXPECT_EQ(packet.frame_index, c.packet.frame_index);
        EXPECT_EQ(packet.unit_index, c.packet.unit_index);
        EXPECT_EQ(packet.units_in_frame_total, c.packet.units_total);
        EXPECT_EQ(packet.units_in_frame_fec, c.packet.units_fec);
        EXPECT_EQ(packet.codec, c.packet.codec);
        EXPECT_EQ(packet.video_word, c.packet.video ? c.packet.video_word : 0);
        EXPECT_EQ(packet.adaptive_stream_index, c.packet.video ? c.packet.adaptive_stream_index : 0);
        // From version 9 on, the parser also moves the tracker forward to the extended position.
        if (c.version == 7) {
            EXPECT_EQ(packet.key_pos, 0x89abcdefull);
            EXPECT_EQ(packet.first_payload_byte, 0);
        } else {
            EXPECT_EQ(packet.key_pos, 0x189abcdefull) << "extended against the tracker";
            EXPECT_EQ(tracker, 0x189abcdefull);
            // The byte after the video header, read before the extension is skipped.
            EXPECT_EQ(packet.first_payload_byte, c.packet.video ? datagram[21] : 0);
        }
        ASSERT_EQ(packet.data, datagram.data() + c.header_size);
        EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + packet.data_size), c.packet.payload);
    }
}

// Each case sets only byte 0, which picks the kind (video 0x02 or audio 0x03, with 0x12 and 0x13
// the same kinds with the extension flag). The size sits just below and at the smallest accepted
// length. Byte 0 values that are neither kind are refused as invalid data, and a zero-length
// buffer is refused before byte 0 is even trusted.
TEST(TakionAvHeader, RefusesShortPacketsAndOtherTypes) {
    struct Case {
        uint8_t version;
        uint8_t first_byte;
        size_t size;
        KestrinErrorCode expected;
    } cases[] = {
        {7, 0x02, 20, KESTRIN_ERR_BUF_TOO_SMALL},  {7, 0x02, 21, KESTRIN_ERR_SUCCESS},
        {7, 0x12, 23, KESTRIN_ERR_BUF_TOO_SMALL},  {7, 0x03, 17, KESTRIN_ERR_BUF_TOO_SMALL},
        {7, 0x03, 18, KESTRIN_ERR_SUCCESS},        {9, 0x02, 24, KESTRIN_ERR_BUF_TOO_SMALL},
        {9, 0x02, 25, KESTRIN_ERR_SUCCESS},        {9, 0x03, 19, KESTRIN_ERR_BUF_TOO_SMALL},
        {9, 0x03, 20, KESTRIN_ERR_SUCCESS},        {12, 0x03, 20, KESTRIN_ERR_BUF_TOO_SMALL},
        {12, 0x03, 21, KESTRIN_ERR_SUCCESS},
        // The extension and the kind byte can lie beyond the minimum size: refused, never read.
        {12, 0x13, 22, KESTRIN_ERR_BUF_TOO_SMALL}, {9, 0x13, 21, KESTRIN_ERR_BUF_TOO_SMALL},
        {12, 0x13, 23, KESTRIN_ERR_SUCCESS},
        {12, 0x00, 40, KESTRIN_ERR_INVALID_DATA},  {9, 0x05, 40, KESTRIN_ERR_INVALID_DATA},
        {7, 0x01, 40, KESTRIN_ERR_INVALID_DATA},   {12, 0x02, 0, KESTRIN_ERR_BUF_TOO_SMALL},
    };
    // The one-byte allocation for size 0 only keeps buf[0] writable. The parser is still told the
    // size is 0.
    for (const Case &c : cases) {
        // Exact-size heap buffers, so that ASan sees any read past the end.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.size ? c.size : 1]());
        buf[0] = c.first_byte;
        uint64_t tracker = 0;
        KestrinTakionAVPacket packet;
        EXPECT_EQ(ParserFor(c.version)(&packet, &tracker, buf.get(), c.size), c.expected)
            << "version " << (int)c.version << " byte0 " << std::hex << (int)c.first_byte << std::dec << " size "
            << c.size;
    }
}

// Round-trips one header through the version 7 writer and parser. Values near the field widths
// show any truncation or shift.
TEST(TakionAvHeader, V7WriterIsTheParsersInverse) {
    KestrinTakionAVPacket in{};
    in.is_video = true;
    in.has_extension = true;
    in.packet_index = 0x4321;
    in.frame_index = 0x8765;
    in.unit_index = 0x3ff;
    in.units_in_frame_total = 0x401;
    in.units_in_frame_fec = 0x155;
    in.codec = 3;
    in.video_word = 0xabcd;
    in.adaptive_stream_index = 6;
    in.key_pos = 0x11223344;
    // Exactly one video header with the extension: 24 bytes, so one byte fewer must be refused.
    uint8_t buf[24];
    EXPECT_EQ(kestrin_takion_write_v7_av_header(buf, 23, &in), KESTRIN_ERR_BUF_TOO_SMALL);
    ASSERT_EQ(kestrin_takion_write_v7_av_header(buf, sizeof(buf), &in), KESTRIN_ERR_SUCCESS);
    // Compared against the in-memory bytes of a host integer rather than a big-endian encoding.
    uint32_t key_pos_host = 0x11223344;
    EXPECT_EQ(memcmp(buf + 14, &key_pos_host, 4), 0) << "the key position travels in host byte order";
    KestrinTakionAVPacket out;
    uint64_t tracker = 0;
    ASSERT_EQ(kestrin_takion_v7_av_packet_parse(&out, &tracker, buf, sizeof(buf)), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(out.packet_index, in.packet_index);
    EXPECT_EQ(out.frame_index, in.frame_index);
    EXPECT_EQ(out.unit_index, in.unit_index);
    EXPECT_EQ(out.units_in_frame_total, in.units_in_frame_total);
    EXPECT_EQ(out.units_in_frame_fec, in.units_in_frame_fec);
    EXPECT_EQ(out.codec, in.codec);
    EXPECT_EQ(out.video_word, in.video_word);
    EXPECT_EQ(out.adaptive_stream_index, in.adaptive_stream_index);
    EXPECT_TRUE(out.is_video && out.has_extension);
    EXPECT_EQ(out.data_size, 0u);
}

// Random headers, mostly near the sizes where the layouts change, in exact-size heap buffers:
// ASan stops the test at the first read outside a datagram.
TEST(TakionAvHeader, SeededFuzzOfTheHeaderParsers) {
    // Fixed seed, so a failure reproduces exactly. Logging is set to level 0 so the refused inputs
    // do not flood the capture.
    std::mt19937_64 rng(0x7a4b1c9e);
    LogCapture log;
    kestrin_log_set_level(&log.log, 0);
    KestrinTakion takion{};
    takion.log = &log.log;
    takion.tag_local = 0x01020304;
    KestrinGKCrypt gkcrypt{};
    ASSERT_EQ(kestrin_gkcrypt_init(&gkcrypt, &log.log, 0, 3, kHandshakeKey, kEcdhSecret), KESTRIN_ERR_SUCCESS);
    for (int i = 0; i < 100000; i++) {
        // Three times in four the size is below 40, where the header layouts change. Otherwise it
        // is below 1500.
        size_t size = rng() % 4 ? rng() % 40 : rng() % 1500;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
        for (size_t j = 0; j < size; j++)
            buf[j] = (uint8_t)rng();
        if (size > 4 && rng() % 2)
            memcpy(buf.get() + 1, "\x01\x02\x03\x04", 4);  // the local tag, to get past the tag check
        uint64_t tracker = rng();
        KestrinTakionAVPacket packet;
        // Every parser sees every buffer. A successful parse must place the data inside the buffer
        // and end it exactly at the buffer's end. The tracker carries over between parsers and
        // iterations, so extension runs against varied trackers.
        for (uint8_t version : {7, 9, 12}) {
            if (ParserFor(version)(&packet, &tracker, buf.get(), size) == KESTRIN_ERR_SUCCESS) {
                ASSERT_GE(packet.data, buf.get());
                ASSERT_EQ(packet.data + packet.data_size, buf.get() + size);
            }
        }
        // parse_message must also end the payload at the buffer's end whenever it succeeds.
        KestrinTakionMessageHeader msg;
        if (kestrin_takion_parse_message(&takion, buf.get(), size, &msg) == KESTRIN_ERR_SUCCESS) {
            ASSERT_EQ(msg.payload + msg.payload_size, buf.get() + size);
        }
        // The MAC is computed with a crypt context on every sixteenth input and without one
        // otherwise, so both paths see arbitrary sizes. Only memory errors are checked.
        uint8_t mac[4], mac_found[4];
        kestrin_takion_compute_mac(i % 16 == 0 ? &gkcrypt : nullptr, buf.get(), size, tracker, mac, mac_found);
    }
    kestrin_gkcrypt_fini(&gkcrypt);
}

// ---------------------------------------------------------------------------------------------
// Connection

TEST(Takion, RefusesUnknownProtocolVersions) {
    // Each version must be refused in connect itself, before any datagram is sent. No console is
    // started, so the address only fills in the connect info.
    for (uint8_t version : {0, 8, 10, 13}) {
        LogCapture log;
        KestrinTakion takion{};
        SimAddr addr = SimAddr::Ipv4("127.0.0.41", 9296);
        KestrinTakionConnectInfo info{};
        info.log = &log.log;
        info.sa = const_cast<sockaddr *>(addr.Sa());
        info.sa_len = addr.len;
        info.protocol_version = version;
        EXPECT_EQ(kestrin_takion_connect(&takion, &info, KESTRIN_INVALID_SOCKET), KESTRIN_ERR_INVALID_DATA);
        EXPECT_TRUE(log.Contains("Unknown Takion Protocol Version " + std::to_string(version)));
    }
}

// Each case changes one thing in the console's handshake. It checks whether the client connects
// and the log line that names the reason.
TEST(Takion, HandshakeOutcomes) {
    struct Case {
        const char *name;
        std::function<void(TakionServerConfig *)> setup;
        bool connects;
        const char *log_line;
    } cases[] = {
        {"plain", [](TakionServerConfig *) {}, true, "Takion connected"},
        {"init ack repeated", [](TakionServerConfig *c) { c->repeat_init_ack = true; }, true,
         "Received second init ack, looking for cookie ack in next message"},
        {"streams 100 and 100", [](TakionServerConfig *c) { c->outbound_streams = 100; c->inbound_streams = 100; },
         true, "outbound streams: 0x64, inbound streams: 0x64"},
        {"remote tag 0", [](TakionServerConfig *c) { c->send_tag_zero = true; }, false,
         "Takion remote tag in init ack is 0"},
        {"outbound 0", [](TakionServerConfig *c) { c->outbound_streams = 0; }, false, "Takion min/max check failed"},
        {"outbound 101", [](TakionServerConfig *c) { c->outbound_streams = 101; }, false,
         "Takion min/max check failed"},
        {"inbound 99", [](TakionServerConfig *c) { c->inbound_streams = 99; }, false, "Takion min/max check failed"},
    };
    // Each case gets a fresh Link on the same address. The previous one is destroyed at the end of
    // the loop body, which stops its console before the next binds.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TakionServerConfig config;
        c.setup(&config);
        Link link("127.0.0.42", config);
        ASSERT_TRUE(link.events.Wait([&] { return link.events.connected > 0 || link.events.disconnected > 0; }));
        EXPECT_EQ(link.events.Connected(), c.connects ? 1 : 0);
        EXPECT_TRUE(link.log.Contains(c.log_line));
        // On success the tags must cross over: the console learned the client's local tag, and the
        // client holds the console's tag as its remote one.
        if (c.connects) {
            EXPECT_TRUE(link.console->WaitConnected(kWaitMs));
            EXPECT_EQ(link.console->ClientTag(), link.takion.tag_local);
            EXPECT_EQ(link.takion.tag_remote, link.console->Tag());
        } else {
            EXPECT_TRUE(link.events.Wait([&] { return link.events.disconnected == 1; }));
        }
    }
}

// The console ignores the first init and the first cookie, so connecting needs exactly one resend
// of each, and the console counts two of each.
TEST(Takion, RetriesTheInitAfterFiveSeconds) {
    TakionServerConfig config;
    config.ignore_inits = 1;
    config.ignore_cookies = 1;
    Link link("127.0.0.43", config);
    ASSERT_TRUE(link.WaitConnected());
    EXPECT_TRUE(link.log.Contains("Takion hasn't received init ack yet, retrying init [attempt 2] ..."));
    EXPECT_TRUE(link.log.Contains("Takion hasn't received cookie ack yet, resending cookie [attempt 2] ..."));
    EXPECT_EQ(link.console->Counters().inits, 2u);
    EXPECT_EQ(link.console->Counters().cookies, 2u);
}

// Three ignored inits exhaust the client's attempts, so it never connects. The 60-second wait
// covers three retry periods.
TEST(Takion, GivesUpAfterThreeUnansweredInits) {
    TakionServerConfig config;
    config.ignore_inits = 3;
    Link link("127.0.0.44", config);
    ASSERT_TRUE(link.events.Wait([&] { return link.events.disconnected > 0; }, 60000));
    EXPECT_EQ(link.events.Connected(), 0);
    // The last init may still be on its way to the console's thread when the client gives up.
    EXPECT_TRUE(link.console->WaitCounters([](const TakionServerCounters &c) { return c.inits >= 3; }, kWaitMs));
    EXPECT_EQ(link.console->Counters().inits, 3u);
    EXPECT_TRUE(link.log.Contains("retrying init [attempt 3]"));
    EXPECT_TRUE(link.log.Contains("Takion failed to receive init ack"));
}

// Both directions drop, reorder, duplicate and delay datagrams with fixed seeds, with MACs on.
// Every message must still arrive exactly once and in order, and no MAC may fail.
TEST(Takion, DataArrivesOnceAndInOrderUnderLossAndReordering) {
    TakionServerConfig config;
    for (ImpairConfig *impair : {&config.impair_out, &config.impair_in}) {
        impair->drop = 0.2;
        impair->reorder = 0.2;
        impair->duplicate = 0.05;
        impair->jitter_ms = 3;
    }
    config.impair_out.seed = 0x5eed0001;
    config.impair_in.seed = 0x5eed0002;
    Link link("127.0.0.45", config);
    ASSERT_TRUE(link.WaitConnected());
    link.EnableCrypt();

    // Console to client: 150 messages of varying size.
    const size_t kToClient = 150;
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < kToClient; i++) {
        sent.push_back(Bytes("console message " + std::to_string(i) + std::string(i % 37, '.')));
        link.console->SendData(sent.back());
    }

    // Client to console: 60 messages, never more in flight than the send buffer keeps.
    const size_t kToConsole = 60;
    std::vector<uint32_t> seq_nums;
    for (size_t i = 0; i < kToConsole; i++) {
        // Holds the next send until fewer than 12 chunks are unacknowledged. The predicate runs
        // under the events mutex, so it reads acks directly.
        ASSERT_TRUE(link.events.Wait([&] { return seq_nums.size() - link.events.acks.size() < 12; }));
        std::vector<uint8_t> data = Bytes("client message " + std::to_string(i));
        uint32_t seq_num = 0;
        ASSERT_EQ(kestrin_takion_send_data(&link.takion, 1, 2, data.data(), data.size(), &seq_num),
                  KESTRIN_ERR_SUCCESS);
        seq_nums.push_back(seq_num);
    }

    // Longer waits here, since under 20% loss each direction needs many resends.
    ASSERT_TRUE(link.events.Wait([&] { return link.events.data.size() >= kToClient; }, 60000));
    ASSERT_TRUE(link.console->WaitData(kToConsole, 60000));
    ASSERT_TRUE(link.events.Wait([&] { return link.events.acks.size() >= kToConsole; }, 60000));
    {
        std::lock_guard<std::mutex> lock(link.events.mutex);
        EXPECT_EQ(link.events.data, sent);
        EXPECT_EQ(link.events.acks, seq_nums) << "each sent chunk acknowledged once, in order";
    }
    std::vector<SimReceivedData> received = link.console->ReceivedData();
    ASSERT_EQ(received.size(), kToConsole);
    for (size_t i = 0; i < kToConsole; i++) {
        EXPECT_EQ(received[i].seq_num, seq_nums[i]);
        EXPECT_EQ(received[i].data, Bytes("client message " + std::to_string(i)));
        EXPECT_EQ(received[i].data_type, 0);
        EXPECT_EQ(received[i].flags, 1);
    }
    EXPECT_EQ(link.console->Counters().bad_macs, 0u);
    EXPECT_EQ(link.Drops().invalid_mac, 0u);
    EXPECT_EQ(link.events.Connected(), 1);
}

// Sends base+16, then base+3, base+1 and base+2, then base. The first is past the receive window
// and dropped with a log line. The three ahead are held until base arrives and releases all four
// at once.
TEST(Takion, HoldsChunksAheadAndDropsThoseBeyondTheWindow) {
    Link link("127.0.0.46");
    ASSERT_TRUE(link.WaitConnected());
    uint32_t base = link.console->NextSeqNum();
    ASSERT_EQ(base, link.console->Tag()) << "the console's first chunk carries its tag";
    // BuildData and SendRaw bypass the console's own sequencing, so the client sees exactly these
    // numbers in this order.
    link.console->SendRaw(link.console->BuildData(base + 16, Bytes("too far")));
    for (uint32_t offset : {3u, 1u, 2u})
        link.console->SendRaw(link.console->BuildData(base + offset, Bytes("chunk " + std::to_string(offset))));
    link.console->SendRaw(link.console->BuildData(base, Bytes("chunk 0")));
    ASSERT_TRUE(link.events.Wait([&] { return link.events.data.size() >= 4; }));
    ASSERT_TRUE(link.console->WaitCounters([](const TakionServerCounters &c) { return c.data_acks >= 1; }, kWaitMs));
    // Then one more in order, to be sure nothing else was pending before looking at the counts.
    link.console->SendRaw(link.console->BuildData(base + 4, Bytes("chunk 4")));
    ASSERT_TRUE(link.console->WaitCounters([](const TakionServerCounters &c) { return c.data_acks >= 2; }, kWaitMs));
    {
        std::lock_guard<std::mutex> lock(link.events.mutex);
        EXPECT_EQ(link.events.data, (std::vector<std::vector<uint8_t>>{Bytes("chunk 0"), Bytes("chunk 1"),
                                                                        Bytes("chunk 2"), Bytes("chunk 3"),
                                                                        Bytes("chunk 4")}));
    }
    TakionServerCounters counters = link.console->Counters();
    // The cumulative ack of base+4 shows the dropped base+16 left no trace in the window.
    EXPECT_EQ(counters.data_acks, 2u) << "one ack for the four drained at once, one for the fifth";
    EXPECT_EQ(counters.last_cumulative_ack, base + 4);
    EXPECT_TRUE(link.log.Contains("Takion dropping data with seq num " + [&] {
        char text[32];
        snprintf(text, sizeof(text), "%#llx", (unsigned long long)(uint32_t)(base + 16));
        return std::string(text);
    }()));
}

// When our ack is lost the console resends what we delivered already: it must be acknowledged
// again (and not delivered twice), or the console's window never moves on.
TEST(Takion, ChunkDeliveredAlreadyIsAcknowledgedAgain) {
    // The second send is the same bytes, so the duplicate carries the same sequence number and
    // would pass the MAC if crypt were on.
    Link link("127.0.0.57");
    ASSERT_TRUE(link.WaitConnected());
    uint32_t base = link.console->NextSeqNum();
    std::vector<uint8_t> packet = link.console->BuildData(base, Bytes("once"));
    link.console->SendRaw(packet);
    ASSERT_TRUE(link.console->WaitCounters([](const TakionServerCounters &c) { return c.data_acks >= 1; }, kWaitMs));
    // The second ack must come even though nothing new was delivered, and it must acknowledge the
    // same base.
    link.console->SendRaw(packet);
    ASSERT_TRUE(link.console->WaitCounters([](const TakionServerCounters &c) { return c.data_acks >= 2; }, kWaitMs));
    EXPECT_EQ(link.console->Counters().last_cumulative_ack, base);
    std::lock_guard<std::mutex> lock(link.events.mutex);
    EXPECT_EQ(link.events.data, std::vector<std::vector<uint8_t>>{Bytes("once")});
}

// The console never acknowledges by itself, so the only acks the client sees are the ones built
// here.
TEST(Takion, DataAckWithGapBlocksRemovesNothing) {
    TakionServerConfig config;
    config.ack_data = false;
    Link link("127.0.0.47", config);
    ASSERT_TRUE(link.WaitConnected());
    uint32_t seq_num = 0;
    ASSERT_EQ(kestrin_takion_send_data(&link.takion, 1, 2, (const uint8_t *)"abc", 3, &seq_num), KESTRIN_ERR_SUCCESS);

    // A data ack payload of 12 bytes: the cumulative sequence number, a 32-bit field, then the gap
    // block count, all big-endian. Chunk type 3 is the data ack.
    auto ack = [&](uint16_t gap_blocks) {
        std::vector<uint8_t> payload(12, 0);
        WriteBe32(&payload[0], seq_num);
        WriteBe32(&payload[4], 0x19000);
        WriteBe16(&payload[8], gap_blocks);
        return link.console->BuildControl(3, 0, payload);
    };
    // A nonzero gap block count makes the client reject the whole ack, so the chunk must stay
    // unacknowledged.
    link.console->SendRaw(ack(1));
    // The client handles datagrams in order: once this chunk is delivered, the ack was seen.
    link.console->SendData(Bytes("marker"));
    ASSERT_TRUE(link.events.Wait([&] { return !link.events.data.empty(); }));
    EXPECT_TRUE(link.events.Acks().empty());
    EXPECT_TRUE(link.log.Contains("Takion received data ack with invalid gap_ack_blocks_count"));

    link.console->SendRaw(ack(0));
    ASSERT_TRUE(link.events.Wait([&] { return !link.events.acks.empty(); }));
    EXPECT_EQ(link.events.Acks(), std::vector<uint32_t>{seq_num});
}

// Without acks the client resends until its limit. The log line shows the sequence number in the
// client's %#llx form.
TEST(Takion, ResendsStopAfterTwentyFiveTries) {
    TakionServerConfig config;
    config.ack_data = false;
    Link link("127.0.0.48", config);
    ASSERT_TRUE(link.WaitConnected());
    uint32_t seq_num = 0;
    ASSERT_EQ(kestrin_takion_send_data(&link.takion, 1, 2, (const uint8_t *)"lost", 4, &seq_num), KESTRIN_ERR_SUCCESS);
    char line[96];
    snprintf(line, sizeof(line), "Hit max retries of 25 tries... giving up on packet with seqnum %#llx",
             (unsigned long long)seq_num);
    ASSERT_TRUE(Poll([&] { return link.log.Contains(line); }, 60000)) << line;
    // The first send and 25 resends; nothing after giving up.
    ASSERT_TRUE(link.console->WaitCounters([](const TakionServerCounters &c) { return c.data_chunks >= 26; }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // two more resend periods: nothing may come
    EXPECT_EQ(link.console->Counters().data_chunks, 26u);
    EXPECT_TRUE(link.events.Acks().empty());
}

// Datagrams the client must refuse, each followed by a good chunk that must still arrive.
TEST(Takion, RefusedDatagramsAreDroppedAndCounted) {
    Link link("127.0.0.49");
    ASSERT_TRUE(link.WaitConnected());
    link.EnableCrypt();
    // next tracks the console's next sequence number, so the forged chunk uses a number the client
    // would otherwise accept and only the MAC is wrong. It is refreshed after each good chunk.
    uint32_t next = link.console->NextSeqNum();

    enum Counter { kInvalidMac, kMalformed, kUnknownType, kAvInvalid };
    struct Case {
        const char *name;
        std::function<std::vector<uint8_t>()> make;
        Counter counter;
        const char *log_line;
    } cases[] = {
        {"bad MAC", [&] { auto p = link.console->BuildData(next, Bytes("forged")); p.back() ^= 1; return p; },
         kInvalidMac, "Takion packet MAC mismatch for packet type 0"},
        {"truncated control header", [&] { return std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }, kMalformed,
         "Takion failed to pull key_pos out of received packet"},
        {"empty datagram", [&] { return std::vector<uint8_t>{}; }, kMalformed, "Takion recv returned 0"},
        {"unknown packet type 4", [&] { return std::vector<uint8_t>(30, 0x04); }, kUnknownType,
         "Takion failed to pull key_pos out of received packet"},
        {"unknown packet type 9", [&] { return std::vector<uint8_t>(30, 0x09); }, kUnknownType,
         "Takion failed to pull key_pos out of received packet"},
        {"unknown chunk type", [&] { return link.console->BuildControl(9, 0, {1, 2, 3, 4}); }, kMalformed,
         "Takion received message with unknown chunk type = 0x9"},
        {"data ack of the wrong size", [&] { return link.console->BuildControl(3, 0, {1, 2, 3}); }, kMalformed,
         "Takion received data ack with size 3 != 0xc"},
        {"data chunk without its header", [&] { return link.console->BuildControl(0, 1, {1, 2, 3, 4, 5, 6, 7, 8}); },
         kMalformed, "Takion received data with a size less than the header size"},
        {"AV packet too small", [&] {
             // A correct MAC at a key position near the console's own, so only the size is wrong.
             SimAvPacket av;
             // A default packet built at key position 0x400, cut below the size its header needs,
             // then MACed again so the MAC check passes and the size check refuses it.
             auto p = SimBuildAvPacket(12, av, 0x400);
             p.resize(22);
             SimGKCrypt crypt(3, kHandshakeKey, kEcdhSecret);
             SimMacPacket(&crypt, p.data(), p.size(), 0x400);
             return p;
         },
         kAvInvalid, "Takion received AV packet that was too small"},
    };
    // Reads the one drop counter a case expects to change. The trailing return only satisfies
    // compilers that cannot prove the switch covers every value.
    auto counter_value = [&](Counter counter) {
        KestrinTakionDropStats stats = link.Drops();
        switch (counter) {
            case kInvalidMac: return stats.invalid_mac;
            case kMalformed: return stats.malformed;
            case kUnknownType: return stats.unknown_type;
            case kAvInvalid: return stats.av_invalid;
        }
        return (uint64_t)0;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = counter_value(c.counter);
        size_t delivered = link.DataCount();
        link.console->SendRaw(c.make());
        // The good chunk goes through the console's own sequencing. Once it arrives, the refused
        // datagram before it was handled, so the counter and log can be checked without polling.
        next = link.console->SendData(Bytes(std::string("after ") + c.name)) + 1;
        ASSERT_TRUE(link.events.Wait([&] { return link.events.data.size() > delivered; }));
        EXPECT_EQ(link.events.Data().back(), Bytes(std::string("after ") + c.name));
        EXPECT_EQ(counter_value(c.counter), before + 1);
        EXPECT_TRUE(link.log.Contains(c.log_line));
    }
    EXPECT_EQ(link.events.Disconnected(), 0);
}

// Mutated copies of valid packets at the live client: it must neither crash nor stop serving.
TEST(Takion, SurvivesMutatedDatagrams) {
    TakionServerConfig config;
    config.version = 12;
    Link link("127.0.0.50", config);
    ASSERT_TRUE(link.WaitConnected()) << link.log.All();
    // Thousands of refused datagrams follow; only errors are worth keeping.
    kestrin_log_set_level(&link.log.log, KESTRIN_LOG_ERROR);
    // Fixed seed, so a crash reproduces with the same datagrams.
    std::mt19937_64 rng(0xf022);
    SimAvPacket video;
    video.payload = std::vector<uint8_t>(40, 0x11);
    SimAvPacket audio;
    audio.video = false;
    audio.payload = std::vector<uint8_t>(20, 0x22);
    // The data template uses a sequence number 20 past the console's tag, so even an unaltered
    // copy falls outside the window rather than being delivered.
    std::vector<std::vector<uint8_t>> templates = {
        link.console->BuildData(link.console->Tag() + 20, Bytes("template")),
        link.console->BuildControl(3, 0, std::vector<uint8_t>(12, 0)),
        SimBuildAvPacket(12, video, 0),
        SimBuildAvPacket(12, audio, 0),
    };
    // 3000 datagrams, each with one to four edits: overwrite a random byte, truncate, or append a
    // byte.
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> datagram = templates[rng() % templates.size()];
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 3) {
                case 0: datagram[rng() % datagram.size()] = (uint8_t)rng(); break;
                // Truncation keeps at least one byte, so the random index in the next edit never
                // divides by zero.
                case 1: datagram.resize(1 + rng() % datagram.size()); break;
                case 2: datagram.push_back((uint8_t)rng()); break;
            }
        }
        link.console->SendRaw(datagram);
    }
    // The receive thread still answers: a chunk the client sends is acknowledged through it.
    uint32_t seq_num = 0;
    ASSERT_EQ(kestrin_takion_send_data(&link.takion, 1, 2, (const uint8_t *)"alive", 5, &seq_num), KESTRIN_ERR_SUCCESS);
    ASSERT_TRUE(link.events.Wait([&] {
        for (uint32_t acked : link.events.acks)
            if (acked == seq_num)
                return true;
        return false;
    }));
    EXPECT_EQ(link.events.Disconnected(), 0);
}

// One console version per case, each on its own address.
TEST(Takion, AvPacketsOfEachVersionReachTheCallback) {
    struct Case {
        uint8_t version;
        const char *ip;
    } cases[] = {{7, "127.0.0.51"}, {9, "127.0.0.52"}, {12, "127.0.0.53"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << (int)c.version);
        TakionServerConfig config;
        config.version = c.version;
        // Audio dropped by flag: only the video and (version 12) the haptics packet come through.
        Link link(c.ip, config, 0, KESTRIN_TAKION_DROP_AUDIO);
        ASSERT_TRUE(link.WaitConnected());
        SimAvPacket video;
        video.packet_index = 40;
        video.unit_index = 0;
        video.frame_index = 7;
        video.has_extension = true;
        video.payload = {0xaa, 0xbb, 0xcc};
        SimAvPacket audio;
        audio.video = false;
        audio.packet_index = 3;
        audio.payload = {1, 2};
        SimAvPacket haptics = audio;
        haptics.haptics = true;
        haptics.packet_index = 4;
        link.console->SendAv(audio);
        link.console->SendAv(haptics);
        link.console->SendAv(video);
        // Version 12 delivers the haptics packet as well as the video one. Earlier versions
        // deliver only video. Audio is dropped by the flag in every case.
        size_t expected = c.version == 12 ? 2 : 1;
        ASSERT_TRUE(link.events.Wait([&] { return link.events.av.size() >= expected; }));
        std::lock_guard<std::mutex> lock(link.events.mutex);
        ASSERT_EQ(link.events.av.size(), expected);
        if (c.version == 12) {
            EXPECT_TRUE(link.events.av[0].header.is_haptics);
            EXPECT_EQ(link.events.av[0].data, (std::vector<uint8_t>{1, 2}));
        }
        const AvSeen &v = link.events.av.back();
        EXPECT_TRUE(v.header.is_video);
        EXPECT_EQ(v.header.packet_index, 40);
        EXPECT_EQ(v.header.frame_index, 7);
        EXPECT_EQ(v.data, (std::vector<uint8_t>{0xaa, 0xbb, 0xcc}));
    }
}

// Packet 6 is never sent, so the client holds packet 7 until its reorder timeout and then skips
// the gap.
TEST(Takion, VideoReorderTimeoutSkipsAMissingPacket) {
    Link link("127.0.0.54");
    ASSERT_TRUE(link.WaitConnected());
    SimAvPacket packet;
    packet.payload = std::vector<uint8_t>(8, 0x55);  // video packets carry at least 4 bytes
    packet.packet_index = 5;
    packet.unit_index = 0;  // the queue starts at 5
    link.console->SendAv(packet);
    ASSERT_TRUE(link.events.Wait([&] { return link.events.av.size() == 1; }));
    // A unit index of 2 keeps packet 7 in the same frame, consistent with packets 5 and 6 taking
    // units 0 and 1.
    packet.packet_index = 7;
    packet.unit_index = 2;
    link.console->SendAv(packet);
    ASSERT_TRUE(link.events.Wait([&] { return link.events.av.size() == 2; }));
    std::vector<AvSeen> av = link.events.Av();
    EXPECT_EQ(av[0].header.packet_index, 5);
    EXPECT_EQ(av[1].header.packet_index, 7);
    EXPECT_GE(av[1].at_us - av[0].at_us, 16000u) << "held for the reorder time-out";
    EXPECT_TRUE(link.log.Contains("Takion AV reorder timeout: skipping 1 missing packet(s) before 0x7"));

    // An in-order packet afterwards goes straight through.
    packet.packet_index = 8;
    link.console->SendAv(packet);
    ASSERT_TRUE(link.events.Wait([&] { return link.events.av.size() == 3; }));
}

// enable_crypt is on but the remote context is withheld, so incoming AV packets cannot be checked
// and are postponed.
TEST(Takion, AvPacketsWaitForTheRemoteKey) {
    Link link("127.0.0.55", {}, 1);
    ASSERT_TRUE(link.WaitConnected());
    link.EnableCrypt(false);
    // 33 packets: the client postpones 32, and the 33rd finds no space, is counted once in
    // postpone_full and is logged.
    for (uint16_t i = 0; i < 33; i++) {
        SimAvPacket packet;
        packet.packet_index = i;
        packet.unit_index = i % 8;
        packet.payload = std::vector<uint8_t>(8, (uint8_t)i);
        link.console->SendAv(packet);
    }
    // Polled, because a dropped packet triggers no callback.
    ASSERT_TRUE(Poll([&] { return link.Drops().postpone_full == 1; }));
    EXPECT_TRUE(link.log.Contains("Should postpone a packet, but there is no space left"));
    EXPECT_TRUE(link.events.Av().empty());

    // Once the remote context is supplied, the 32 postponed packets must be MAC-checked and
    // delivered in their original order without any invalid MAC.
    kestrin_takion_set_gkcrypt_remote(&link.takion, &link.remote);
    // The flush runs at the next pass of the receive loop; any datagram wakes it.
    link.console->SendData(Bytes("wake"));
    ASSERT_TRUE(link.events.Wait([&] { return link.events.av.size() == 32; }));
    EXPECT_TRUE(link.log.Contains("Takion flushing 32 postpone packet(s)"));
    std::vector<AvSeen> av = link.events.Av();
    for (uint16_t i = 0; i < 32; i++)
        EXPECT_EQ(av[i].header.packet_index, i);
    EXPECT_EQ(link.Drops().invalid_mac, 0u);
}

// Datagrams that pile up while the receive thread is busy are taken together; each is still
// handled on its own and in order, an empty one among them included.
TEST(Takion, DatagramsQueuedTogetherAreEachHandledInOrder) {
    Link link("127.0.0.58");
    ASSERT_TRUE(link.WaitConnected());
    auto packet = [](uint16_t i) {
        SimAvPacket p;
        p.packet_index = i;
        p.unit_index = i % 8;
        p.payload = std::vector<uint8_t>(8, (uint8_t)i);
        return p;
    };
    constexpr uint16_t kPackets = 70;  // fits the client's receive buffer
    {
        // The callback waits for this lock: the receive thread is held on the first packet while
        // the rest queue up in its socket.
        std::unique_lock<std::mutex> hold(link.events.mutex);
        link.console->SendAv(packet(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (uint16_t i = 1; i < kPackets; i++) {
            // An empty datagram between packets 39 and 40 must be counted as malformed once
            // without disturbing the packets around it.
            if (i == 40)
                link.console->SendRaw({});
            link.console->SendAv(packet(i));
        }
    }
    ASSERT_TRUE(link.events.Wait([&] { return link.events.av.size() == kPackets; }));
    std::vector<AvSeen> av = link.events.Av();
    for (uint16_t i = 0; i < kPackets; i++) {
        EXPECT_EQ(av[i].header.packet_index, i);
        EXPECT_EQ(av[i].data, std::vector<uint8_t>(8, (uint8_t)i));
    }
    // Exactly one malformed drop: the empty datagram, and nothing else in the batch.
    EXPECT_EQ(link.Drops().malformed, 1u);
    EXPECT_EQ(link.events.Disconnected(), 0);
}

// The MAC key changes every 45000 key positions, and datagrams taken in one receive batch may
// straddle the change, out of order too: each is checked with the key of its own position, and the
// one with a bad MAC among them is dropped alone.
TEST(Takion, MacKeyRotationInsideOneBatch) {
    // Uses the shared test loopback address rather than a fixed one. Crypt is enabled from the
    // connect.
    Link link(testsupport::TestLoopbackAddress(), {}, 1);
    ASSERT_TRUE(link.WaitConnected());
    link.EnableCrypt();
    SimGKCrypt console_crypt(KESTRIN_GKCRYPT_INDEX_REMOTE, kHandshakeKey, kEcdhSecret);
    struct Sent {
        uint64_t key_pos;  // GMAC key index: (key_pos - 1) / 45000
        bool corrupt;
    };
    // Key indices by the formula below: 44000, 44900 and 44950 use key 0, 45001, 46000 and 45500
    // use key 1, and 90001, 90100 and 90200 use key 2. The sequence moves back to an older key
    // twice, at 44950 and 45500, and the corrupted one, 90100, sits among good ones under the same
    // key.
    const Sent sent[] = {{44000, false}, {44900, false}, {45001, false}, {44950, false}, {46000, false},
                         {90001, false}, {45500, false}, {90100, true},  {90200, false}};
    {
        // The callback waits for this lock: the first packet holds the receive thread while the
        // others queue up in its socket and are then taken together.
        std::unique_lock<std::mutex> hold(link.events.mutex);
        for (uint16_t i = 0; i < std::size(sent); i++) {
            SimAvPacket p;
            p.packet_index = i;
            p.unit_index = i % 8;
            p.payload = std::vector<uint8_t>(8, (uint8_t)i);
            std::vector<uint8_t> datagram = SimBuildAvPacket(12, p, (uint32_t)sent[i].key_pos);
            SimMacPacket(&console_crypt, datagram.data(), datagram.size(), sent[i].key_pos);
            // Flipping the last byte after MACing corrupts exactly one datagram's MAC.
            if (sent[i].corrupt)
                datagram.back() ^= 1;
            link.console->SendRaw(datagram);
            if (i == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(link.events.Wait([&] { return link.events.av.size() == std::size(sent) - 1; }));
    std::vector<uint16_t> delivered;
    for (const AvSeen &seen : link.events.Av())
        delivered.push_back(seen.header.packet_index);
    // Every packet but index 7 is delivered, in sending order.
    EXPECT_EQ(delivered, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 8}));
    EXPECT_EQ(link.Drops().invalid_mac, 1u);
    EXPECT_EQ(link.events.Disconnected(), 0);
}

// Captures the congestion and feedback packets the client sends with MACs on. It checks that the
// console accepts their MACs, and checks their layout and the feedback XOR.
TEST(Takion, ClientPacketsCarryMacsTheConsoleAccepts) {
    Link link("127.0.0.56");
    ASSERT_TRUE(link.WaitConnected());
    link.EnableCrypt();
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> others;
    // The handler runs on the console's thread, hence its own mutex around the captured packets.
    link.console->SetOtherPacketHandler([&](const std::vector<uint8_t> &packet) {
        std::lock_guard<std::mutex> lock(mutex);
        others.push_back(packet);
    });
    // Initialized in declaration order of KestrinTakionCongestionPacket. The checks below expect
    // 300 at offset 3 and 7 at offset 5, big-endian.
    KestrinTakionCongestionPacket congestion{0, 300, 7};
    ASSERT_EQ(kestrin_takion_send_congestion(&link.takion, &congestion), KESTRIN_ERR_SUCCESS);
    const std::vector<uint8_t> history = {0x80, 0x88, 0xff, 0x80, 0xa9};
    ASSERT_EQ(kestrin_takion_send_feedback_history(&link.takion, 0x0102, history.data(), history.size()),
              KESTRIN_ERR_SUCCESS);
    ASSERT_TRUE(link.console->WaitCounters([](const TakionServerCounters &c) { return c.other_packets >= 2; },
                                           kWaitMs));
    // The handler is removed before the captured packets are read, so it cannot run while they are
    // inspected.
    link.console->SetOtherPacketHandler(nullptr);
    EXPECT_EQ(link.console->Counters().bad_macs, 0u);

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(others.size(), 2u);
    const std::vector<uint8_t> &c = others[0];
    ASSERT_EQ(c.size(), 15u);
    EXPECT_EQ(c[0], 5);
    EXPECT_EQ(ReadBe16(&c[3]), 300);
    EXPECT_EQ(ReadBe16(&c[5]), 7);
    std::vector<uint8_t> f = others[1];
    ASSERT_EQ(f.size(), 12 + history.size());
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(ReadBe16(&f[1]), 0x0102);
    // Index 2, the same index the client's local context is initialized with. The 12-byte header
    // is followed by the history, XORed at the packet's key position plus 16.
    SimGKCrypt crypt(2, kHandshakeKey, kEcdhSecret);
    crypt.Xor(ReadBe32(&f[4]) + 16ull, f.data() + 12, f.size() - 12);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 12, f.end()), history);
    // The congestion packet was 15 bytes and reserved 15 + 15 % 16 = 30 key positions from 0, so
    // the feedback packet's reservation starts at 30.
    EXPECT_EQ(ReadBe32(&f[4]), 15u + 15u % 16) << "after the congestion packet's reservation";
}

}  // namespace
