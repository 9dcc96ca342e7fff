/*
 * Implements the simulated console's Takion transport and its packet crypto. SimGKCrypt derives a
 * key and IV from the handshake key and the ECDH secret, then provides a truncated GMAC and a
 * counter-mode key stream, both addressed by a byte position in that stream. TakionServer owns one
 * UDP socket and a thread (Run) that receives datagrams, passes them through optional delay or
 * loss, and dispatches them: control packets go through the INIT/COOKIE handshake, reliable data
 * and acks, and other packet types go to a callback. Every field is guarded by mutex_, and test
 * threads wait on cond_; once SetCrypt has run, every packet built carries a MAC and every
 * incoming packet must pass a MAC check.
 */
#include "sim_takion.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "kestrin/protocol_constants.h"

namespace simconsole {

namespace {

// Chunk type codes, carried in byte 13 of a control packet.
constexpr uint8_t kChunkData = 0;
constexpr uint8_t kChunkInit = 1;
constexpr uint8_t kChunkInitAck = 2;
constexpr uint8_t kChunkDataAck = 3;
constexpr uint8_t kChunkCookie = 10;
constexpr uint8_t kChunkCookieAck = 11;
// Goes into bytes 4 to 7 of both the INIT_ACK payload and the data-ack payload.
constexpr uint32_t kARwnd = 0x19000;

// Console-side counter addition: value as a 128-bit little-endian number plus addend.
std::array<uint8_t, 16> CounterAdd(const std::array<uint8_t, 16> &value, uint64_t addend) {
    // Bytes are read from index 15 down, so value[0] ends up least significant, and the sum wraps
    // modulo 2^128. For example, bytes ff ff 00 … plus 1 gives 00 00 01 ….
    std::array<uint8_t, 16> out{};
    unsigned __int128 sum = 0;
    for (int i = 15; i >= 0; i--)
        sum = (sum << 8) | value[(size_t)i];
    sum += addend;
    for (size_t i = 0; i < 16; i++) {
        out[i] = (uint8_t)sum;
        sum >>= 8;
    }
    return out;
}

// Where the MAC and the key position sit, by packet type; -1 where the type has none.
int MacOffset(uint8_t type) {
    // These offsets match the layouts built in this file: ControlPacket leaves bytes 5 to 8 for
    // the MAC and writes the key position at 9, and SimBuildAvPacket leaves bytes 10 to 13 zero
    // and writes the key position at 14.
    switch (type) {
        case 0: return 5;
        case 1: case 6: return 8;
        case 2: case 3: return 10;
        case 5: return 7;
        default: return -1;
    }
}

// Whenever MacOffset gives a valid offset for a type, this also does, so callers can check the
// first and rely on the second.
int KeyPosOffset(uint8_t type) {
    switch (type) {
        case 0: return 9;
        case 1: case 6: return 4;
        case 2: case 3: return 14;
        case 5: return 11;
        default: return -1;
    }
}

// Rebuilds the full 64-bit key position from its low 32 bits, choosing the wrap nearest the last
// accepted value. For example, last 0x1_FFFFFFF0 with low 0x10 moves up to 0x2_00000010, and last
// 0x2_00000010 with low 0xFFFFFFF0 moves back to 0x1_FFFFFFF0. The high half never drops below
// zero.
uint64_t Extend(uint64_t last, uint32_t low) {
    uint64_t high = last >> 32;
    uint32_t last_low = (uint32_t)last;
    if (low < last_low && last_low - low > 0x80000000u)
        high++;
    else if (low > last_low && low - last_low > 0x80000000u && high > 0)
        high--;
    return (high << 32) | low;
}

}  // namespace

// Every multi-byte header field in this file is big-endian and goes through these helpers; they do
// no bounds checking.
uint16_t ReadBe16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t ReadBe32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void WriteBe16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void WriteBe32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// ---------------------------------------------------------------------------------------------

SimGKCrypt::SimGKCrypt(uint8_t index, const uint8_t *handshake_key, const uint8_t *ecdh_secret) {
    // handshake_key must point to 16 bytes and ecdh_secret to 32. The 21-byte block holds a head
    // constant, the index, a zero byte, the handshake key and a two-byte tail constant in
    // low-byte-first order. HMAC-SHA256 of the block under the secret gives the AES key (first
    // half) and the IV (second half).
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    uint8_t block[21] = {};
    block[0] = constants->gkcrypt_derive_head;
    block[1] = index;
    block[2] = 0;
    memcpy(block + 3, handshake_key, 16);
    block[19] = (uint8_t)(constants->gkcrypt_derive_tail & 0xff);
    block[20] = (uint8_t)(constants->gkcrypt_derive_tail >> 8);
    uint8_t digest[32];
    unsigned int digest_len = 0;
    HMAC(EVP_sha256(), ecdh_secret, 32, block, sizeof(block), digest, &digest_len);
    memcpy(key_.data(), digest, 16);
    memcpy(iv_.data(), digest + 16, 16);

    // Each GMAC key is the SHA-256 of a 16-byte key followed by the IV advanced by n steps, with
    // the digest's two halves XORed together into 16 bytes.
    auto derive = [&](uint64_t n, const std::array<uint8_t, 16> &k) {
        std::array<uint8_t, 16> counter = CounterAdd(iv_, n * constants->gkcrypt_gmac_index_step);
        uint8_t input[32];
        memcpy(input, k.data(), 16);
        memcpy(input + 16, counter.data(), 16);
        uint8_t hash[32];
        SHA256(input, sizeof(input), hash);
        std::array<uint8_t, 16> out{};
        for (size_t i = 0; i < 16; i++)
            out[i] = hash[i] ^ hash[16 + i];
        return out;
    };
    // Index 0 comes from the AES key; GmacKey derives every higher index from this base instead.
    gmac_base_ = derive(0, key_);
    gmac_keys_[0] = gmac_base_;
}

std::array<uint8_t, 16> SimGKCrypt::GmacKey(uint64_t index) {
    // Keys are cached per index, so each is hashed once; the map only grows.
    auto it = gmac_keys_.find(index);
    if (it != gmac_keys_.end())
        return it->second;
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    std::array<uint8_t, 16> counter = CounterAdd(iv_, index * constants->gkcrypt_gmac_index_step);
    uint8_t input[32];
    memcpy(input, gmac_base_.data(), 16);
    memcpy(input + 16, counter.data(), 16);
    uint8_t hash[32];
    SHA256(input, sizeof(input), hash);
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < 16; i++)
        key[i] = hash[i] ^ hash[16 + i];
    gmac_keys_[index] = key;
    return key;
}

std::array<uint8_t, 4> SimGKCrypt::Gmac(uint64_t key_pos, const uint8_t *data, size_t size) {
    // One GMAC key covers 45000 positions: key positions 1 through 45000 use index 0, 45001
    // switches to index 1, and position 0 also maps to index 0.
    uint64_t index = key_pos > 0 ? (key_pos - 1) / 45000 : 0;
    std::array<uint8_t, 16> key = GmacKey(index);
    // The GCM IV is the base IV advanced by the key position's 16-byte block number.
    std::array<uint8_t, 16> iv = CounterAdd(iv_, key_pos / 16);
    std::array<uint8_t, 4> mac{};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    uint8_t tag[16] = {};
    // The data is fed only as additional authenticated data (null output, no plaintext), so the
    // tag authenticates it without encrypting. Only the first 4 tag bytes are kept; if any step
    // fails the MAC stays all zeros.
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) &&
        EVP_EncryptUpdate(ctx, nullptr, &len, data, (int)size) && EVP_EncryptFinal_ex(ctx, tag, &len) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag))
        memcpy(mac.data(), tag, 4);
    EVP_CIPHER_CTX_free(ctx);
    return mac;
}

void SimGKCrypt::Xor(uint64_t key_pos, uint8_t *buf, size_t size) {
    // Builds a CTR key stream by AES-ECB encrypting successive counters, starting at the block
    // that contains key_pos, then skips r bytes into it. For example, key_pos 20 and size 30 give
    // r 4 and 3 blocks (counters IV+1 to IV+3), and bytes 4 to 33 of the stream are XORed in. The
    // same call both encrypts and decrypts.
    uint64_t r = key_pos % 16;
    size_t blocks = (size_t)((r + size + 15) / 16);
    std::vector<uint8_t> stream(blocks * 16);
    for (size_t b = 0; b < blocks; b++) {
        std::array<uint8_t, 16> counter = CounterAdd(iv_, (key_pos - r) / 16 + b);
        memcpy(stream.data() + b * 16, counter.data(), 16);
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, stream.data(), &len, stream.data(), (int)stream.size());
    EVP_CIPHER_CTX_free(ctx);
    for (size_t i = 0; i < size; i++)
        buf[i] ^= stream[r + i];
}

bool SimMacPacket(SimGKCrypt *crypt, uint8_t *packet, size_t size, uint64_t key_pos) {
    // The low nibble of byte 0 is the packet type.
    uint8_t type = packet[0] & 0x0f;
    int mac_offset = MacOffset(type);
    int key_pos_offset = KeyPosOffset(type);
    if (mac_offset < 0 || size < (size_t)mac_offset + 4 || size < (size_t)key_pos_offset + 4)
        return false;
    // The MAC is computed over a copy in which its own field is zeroed, and for types 0 and 5 the
    // key-position field as well, so those bytes can be written after the MAC is known.
    std::vector<uint8_t> copy(packet, packet + size);
    memset(copy.data() + mac_offset, 0, 4);
    if (type == 0 || type == 5)
        memset(copy.data() + key_pos_offset, 0, 4);
    std::array<uint8_t, 4> mac = crypt->Gmac(key_pos, copy.data(), copy.size());
    memcpy(packet + mac_offset, mac.data(), 4);
    return true;
}

// Works by recomputing the MAC on a copy and comparing its 4 bytes with the ones received; false
// also covers types that carry no MAC and packets that are too short.
bool SimCheckPacketMac(SimGKCrypt *crypt, const uint8_t *packet, size_t size, uint64_t key_pos) {
    std::vector<uint8_t> copy(packet, packet + size);
    if (!SimMacPacket(crypt, copy.data(), copy.size(), key_pos))
        return false;
    int mac_offset = MacOffset(packet[0] & 0x0f);
    return memcmp(copy.data() + mac_offset, packet + mac_offset, 4) == 0;
}

std::vector<uint8_t> SimBuildAvPacket(uint8_t version, const SimAvPacket &packet, uint32_t key_pos) {
    // The header starts at 21 bytes. Byte 0 is type 2 (video) or 3 (audio) with 0x10 set when an
    // extension follows, followed by the packet index, the frame index, the unit word, the codec,
    // and the key position at 14 to 17.
    std::vector<uint8_t> out(21, 0);
    out[0] = (uint8_t)((packet.video ? 2 : 3) | (packet.has_extension ? 0x10 : 0));
    WriteBe16(&out[1], packet.packet_index);
    WriteBe16(&out[3], packet.frame_index);
    uint32_t unit_word;
    // Video, and audio on version 7, pack 11 bits of unit index, 11 bits of total minus one and 10
    // bits of FEC count. For example, unit 3 of 5 with 1 FEC unit gives 3<<21 | 4<<10 | 1.
    if (packet.video || version == 7)
        unit_word = (uint32_t)(packet.unit_index & 0x7ff) << 21 | (uint32_t)((packet.units_total - 1) & 0x7ff) << 10 |
                    (packet.units_fec & 0x3ffu);
    else
        unit_word = (uint32_t)(packet.unit_index & 0xff) << 24 | (uint32_t)((packet.units_total - 1) & 0xff) << 16 |
                    packet.units_fec;
    WriteBe32(&out[5], unit_word);
    out[9] = packet.codec;
    WriteBe32(&out[14], key_pos);
    if (packet.video) {
        WriteBe16(&out[18], packet.video_word);
        out[20] = (uint8_t)(packet.adaptive_stream_index << 5);
    } else {
        // Audio headers are cut to 18 bytes on version 7 and 19 otherwise; the key position at 14
        // to 17 survives either cut.
        out.resize(version == 7 ? 18 : 19);
    }
    if (packet.has_extension)
        out.insert(out.end(), {0xe1, 0xe2, 0xe3});
    // Version 12 audio carries one extra byte before the payload: 2 for haptics, 1 otherwise.
    if (version == 12 && !packet.video)
        out.push_back(packet.haptics ? 2 : 1);
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    return out;
}

// ---------------------------------------------------------------------------------------------

TakionServer::TakionServer(TakionServerConfig config)
    : config_(std::move(config)), impair_out_(config_.impair_out), impair_in_(config_.impair_in) {
    tag_ = config_.tag;
    // A configured tag of zero means pick one at random, redrawing until it is non-zero. The first
    // outgoing data sequence number equals the tag.
    while (tag_ == 0)
        RAND_bytes(reinterpret_cast<uint8_t *>(&tag_), sizeof(tag_));
    next_seq_num_ = tag_;
    inits_left_to_ignore_ = config_.ignore_inits;
    cookies_left_to_ignore_ = config_.ignore_cookies;
}

TakionServer::~TakionServer() { Stop(); }

bool TakionServer::Start() {
    // The socket is bound before the thread exists, so Run never sees an unbound socket.
    if (!sock_.Bind(config_.bind))
        return false;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// stop_ is set under the mutex because Run reads it there; Run notices it within one receive wait
// of at most 5 ms, and the socket is closed only after the join.
void TakionServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable())
        thread_.join();
    sock_.Close();
}

void TakionServer::SetCrypt(const uint8_t *handshake_key, const uint8_t *ecdh_secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The send and receive directions use separate derivations (index 3 to send, 2 to receive).
    // From here on ControlPacket and SendAv MAC what they build, and HandleIncoming rejects
    // packets whose MAC does not check.
    crypt_send_ = std::make_unique<SimGKCrypt>(3, handshake_key, ecdh_secret);
    crypt_recv_ = std::make_unique<SimGKCrypt>(2, handshake_key, ecdh_secret);
}

bool TakionServer::WaitConnected(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return connected_; });
}

uint32_t TakionServer::ClientTag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_tag_;
}

TakionServerCounters TakionServer::Counters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

bool TakionServer::WaitCounters(const std::function<bool(const TakionServerCounters &)> &pred, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(counters_); });
}

std::vector<SimReceivedData> TakionServer::ReceivedData() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool TakionServer::WaitData(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= count; });
}

bool TakionServer::WaitAllAcked(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return outgoing_.empty(); });
}

void TakionServer::SetOtherPacketHandler(std::function<void(const std::vector<uint8_t> &)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    other_handler_ = std::move(handler);
}

void TakionServer::SetDataHandler(std::function<void(const SimReceivedData &)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_handler_ = std::move(handler);
}

uint32_t TakionServer::NextSeqNum() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_seq_num_;
}

uint64_t TakionServer::ReserveKeyPos(size_t size) {
    // Caller must hold mutex_. Returns the current position and advances by size plus size % 16;
    // for example, a size of 30 advances it by 44.
    uint64_t key_pos = key_pos_;
    key_pos_ += size + size % 16;
    return key_pos;
}

std::vector<uint8_t> TakionServer::ControlPacket(uint32_t tag, uint8_t chunk_type, uint8_t chunk_flags,
                                                 const std::vector<uint8_t> &payload, uint64_t key_pos) {
    // Layout: type 0, tag at 1 to 4, MAC at 5 to 8, low 32 bits of the key position at 9 to 12,
    // chunk type, chunk flags, chunk length (payload plus 4) at 15 and 16, then the payload.
    // HandleControl checks the same relation: a 16-byte payload gives a 33-byte packet with length
    // 20, and 33 − 1 = 20 + 12.
    std::vector<uint8_t> packet(17 + payload.size(), 0);
    packet[0] = 0;
    WriteBe32(&packet[1], tag);
    WriteBe32(&packet[9], (uint32_t)key_pos);
    packet[13] = chunk_type;
    packet[14] = chunk_flags;
    WriteBe16(&packet[15], (uint16_t)(payload.size() + 4));
    std::copy(payload.begin(), payload.end(), packet.begin() + 17);
    if (crypt_send_)
        SimMacPacket(crypt_send_.get(), packet.data(), packet.size(), key_pos);
    return packet;
}

std::vector<uint8_t> TakionServer::BuildControl(uint8_t chunk_type, uint8_t chunk_flags,
                                                const std::vector<uint8_t> &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ControlPacket(client_tag_, chunk_type, chunk_flags, payload, ReserveKeyPos(payload.size()));
}

std::vector<uint8_t> TakionServer::BuildData(uint32_t seq_num, const std::vector<uint8_t> &data, uint8_t data_type,
                                             uint16_t channel, uint8_t flags) {
    // The data chunk payload is the sequence number, the channel, two zero bytes, the data type,
    // then the data.
    std::vector<uint8_t> payload(9 + data.size());
    WriteBe32(&payload[0], seq_num);
    WriteBe16(&payload[4], channel);
    WriteBe16(&payload[6], 0);
    payload[8] = data_type;
    std::copy(data.begin(), data.end(), payload.begin() + 9);
    // Caller must not hold mutex_, since the lock is taken here.
    std::lock_guard<std::mutex> lock(mutex_);
    return ControlPacket(client_tag_, kChunkData, flags, payload, ReserveKeyPos(data.size()));
}

uint32_t TakionServer::SendData(const std::vector<uint8_t> &data, uint8_t data_type, uint16_t channel,
                                uint8_t flags) {
    // The sequence number is taken under the lock, which is released before BuildData because
    // BuildData locks mutex_ itself. The packet is only queued here; PumpData on the server thread
    // sends it once connected, and resends it until an ack removes it.
    uint32_t seq_num;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seq_num = next_seq_num_++;
    }
    std::vector<uint8_t> packet = BuildData(seq_num, data, data_type, channel, flags);
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.push_back(Outgoing{seq_num, std::move(packet), 0, false});
    return seq_num;
}

void TakionServer::SendAv(const SimAvPacket &packet) {
    std::vector<uint8_t> datagram;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The key position is reserved, and the packet built and MAC'd, under one lock, so
        // concurrent senders cannot interleave positions.
        uint64_t key_pos = ReserveKeyPos(packet.payload.size() + 21);
        datagram = SimBuildAvPacket(config_.version, packet, (uint32_t)key_pos);
        if (crypt_send_)
            SimMacPacket(crypt_send_.get(), datagram.data(), datagram.size(), key_pos);
    }
    Transmit(datagram, true);
}

void TakionServer::SendRaw(const std::vector<uint8_t> &datagram) { Transmit(datagram, true); }

void TakionServer::Transmit(const std::vector<uint8_t> &datagram, bool impair) {
    SimAddr to;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Datagrams are dropped silently until the first packet has arrived from the client, since
        // until then there is no address to send to.
        if (!have_client_)
            return;
        to = client_;
    }
    // send_mutex_ keeps these sends from interleaving with Run's sends of delayed datagrams. The
    // unimpaired path bypasses the loss and delay plan entirely.
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!impair) {
        sock_.SendTo(datagram.data(), datagram.size(), to);
        return;
    }
    // The plan may drop, duplicate or delay the datagram; zero-delay copies go out at once, and
    // the rest wait in out_queue_ for Run.
    for (Delivery &delivery : impair_out_.Plan(datagram)) {
        if (delivery.delay_ms == 0)
            sock_.SendTo(delivery.bytes.data(), delivery.bytes.size(), to);
        else
            out_queue_.Push(std::move(delivery.bytes), NowUs() + (uint64_t)delivery.delay_ms * 1000);
    }
}

void TakionServer::Run() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
        }
        uint64_t now = NowUs();
        // Waits at most 5 ms, or less if either impairment queue has a datagram due sooner; a
        // negative WaitMs means that queue has nothing queued.
        int wait = 5;
        int out_wait = out_queue_.WaitMs(now);
        int in_wait = in_queue_.WaitMs(now);
        if (out_wait >= 0 && out_wait < wait)
            wait = out_wait;
        if (in_wait >= 0 && in_wait < wait)
            wait = in_wait;

        std::vector<uint8_t> datagram;
        SimAddr from;
        if (sock_.RecvFrom(&datagram, &from, wait) == RecvResult::kOk) {
            bool impair;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The first sender's address becomes the client for good; later datagrams from any
                // address are still handled, but replies go to that first address.
                if (!have_client_) {
                    client_ = from;
                    have_client_ = true;
                }
                // Incoming impairment applies only after the handshake has completed, so INIT and
                // COOKIE are never delayed or dropped.
                impair = connected_;
            }
            if (impair) {
                for (Delivery &delivery : impair_in_.Plan(datagram))
                    in_queue_.Push(std::move(delivery.bytes), NowUs() + (uint64_t)delivery.delay_ms * 1000);
            } else {
                HandleIncoming(std::move(datagram));
            }
        }

        now = NowUs();
        std::vector<std::vector<uint8_t>> due;
        in_queue_.PopDue(now, &due);
        for (auto &packet : due)
            HandleIncoming(std::move(packet));
        due.clear();
        out_queue_.PopDue(now, &due);
        if (!due.empty()) {
            SimAddr to;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                to = client_;
            }
            std::lock_guard<std::mutex> lock(send_mutex_);
            for (auto &packet : due)
                sock_.SendTo(packet.data(), packet.size(), to);
        }
        // Pumping on every pass, at least every 5 ms, is what drives both the first send and the
        // resends of queued data.
        PumpData();
    }
}

// Sends queued data within the window and resends what stays unacknowledged.
void TakionServer::PumpData() {
    std::vector<std::vector<uint8_t>> to_send;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first send_window entries of outgoing_ are considered. An entry goes out if it
        // was never sent or resend_ms has passed since its last send, and it stays queued until
        // HandleDataAck removes it.
        if (!connected_)
            return;
        uint64_t now = NowMs();
        size_t in_window = 0;
        for (Outgoing &out : outgoing_) {
            if (in_window++ >= config_.send_window)
                break;
            if (!out.sent || now - out.last_send_ms >= (uint64_t)config_.resend_ms) {
                out.sent = true;
                out.last_send_ms = now;
                to_send.push_back(out.packet);
            }
        }
    }
    // The copies are transmitted after the lock is released, because Transmit takes mutex_.
    for (auto &packet : to_send)
        Transmit(packet, true);
}

void TakionServer::SendCumulativeAck() {
    // Caller holds mutex_. The ack names the last in-order sequence number (expected minus one),
    // and 29 positions are reserved, the size of this packet.
    std::vector<uint8_t> payload(12, 0);
    WriteBe32(&payload[0], expected_client_seq_ - 1);
    WriteBe32(&payload[4], kARwnd);
    std::vector<uint8_t> packet = ControlPacket(client_tag_, kChunkDataAck, 0, payload, ReserveKeyPos(29));
    // The mutex is dropped around Transmit, which locks it, then retaken so the caller's lock is
    // held again on return.
    mutex_.unlock();
    Transmit(packet, true);
    mutex_.lock();
}

void TakionServer::HandleIncoming(std::vector<uint8_t> packet) {
    if (packet.empty())
        return;
    uint8_t type = packet[0] & 0x0f;
    std::unique_lock<std::mutex> lock(mutex_);
    // With crypt on, the key position is read at the type's offset and widened against the last
    // accepted one. A packet whose MAC fails is counted and dropped without moving
    // client_key_pos_.
    if (crypt_recv_) {
        int key_pos_offset = KeyPosOffset(type);
        if (key_pos_offset < 0 || packet.size() < (size_t)key_pos_offset + 4) {
            counters_.malformed++;
            cond_.notify_all();
            return;
        }
        uint64_t key_pos = Extend(client_key_pos_, ReadBe32(&packet[(size_t)key_pos_offset]));
        if (!SimCheckPacketMac(crypt_recv_.get(), packet.data(), packet.size(), key_pos)) {
            counters_.bad_macs++;
            cond_.notify_all();
            return;
        }
        client_key_pos_ = key_pos;
    }
    if (type == 0) {
        // HandleControl takes the lock itself, so it is released first.
        lock.unlock();
        HandleControl(packet);
        return;
    }
    if (type == 1 || type == 2 || type == 3 || type == 5 || type == 6) {
        // The handler runs before the count moves, so a test that waits for the count sees its effect.
        auto handler = other_handler_;
        lock.unlock();
        if (handler)
            handler(packet);
        lock.lock();
        counters_.other_packets++;
        cond_.notify_all();
        return;
    }
    counters_.malformed++;
    cond_.notify_all();
}

void TakionServer::HandleControl(const std::vector<uint8_t> &packet) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Anything shorter than a bare chunk header, or whose chunk length disagrees with the datagram
    // size, is counted as malformed.
    if (packet.size() < 17 || packet.size() - 1 != (size_t)ReadBe16(&packet[15]) + 12) {
        counters_.malformed++;
        cond_.notify_all();
        return;
    }
    uint32_t tag = ReadBe32(&packet[1]);
    uint8_t chunk_type = packet[13];
    uint8_t chunk_flags = packet[14];
    const uint8_t *payload = &packet[17];
    size_t payload_size = packet.size() - 17;

    if (chunk_type == kChunkInit) {
        // INIT must carry tag 0 and a 16-byte payload. It is counted even when config says to
        // ignore it, so tests can see the retries.
        if (tag != 0 || payload_size != 16) {
            counters_.malformed++;
            cond_.notify_all();
            return;
        }
        counters_.inits++;
        cond_.notify_all();
        if (inits_left_to_ignore_ > 0) {
            inits_left_to_ignore_--;
            return;
        }
        // The client tag is payload bytes 0 to 3 and its initial sequence number is bytes 12 to
        // 15. Each accepted INIT draws a new cookie, so a cookie from an earlier INIT_ACK no
        // longer matches.
        client_tag_ = ReadBe32(payload);
        client_initial_seq_ = ReadBe32(payload + 12);
        RAND_bytes(cookie_.data(), (int)cookie_.size());
        // INIT_ACK payload: tag (or zero when send_tag_zero), the kARwnd value, the outbound and
        // inbound stream counts, the tag again, then the 32-byte cookie. It goes out at key
        // position 0 and unimpaired.
        std::vector<uint8_t> ack(48, 0);
        WriteBe32(&ack[0], config_.send_tag_zero ? 0 : tag_);
        WriteBe32(&ack[4], kARwnd);
        WriteBe16(&ack[8], config_.outbound_streams);
        WriteBe16(&ack[10], config_.inbound_streams);
        WriteBe32(&ack[12], tag_);
        std::copy(cookie_.begin(), cookie_.end(), ack.begin() + 16);
        std::vector<uint8_t> reply = ControlPacket(client_tag_, kChunkInitAck, 0, ack, 0);
        lock.unlock();
        Transmit(reply, false);
        return;
    }

    if (chunk_type == kChunkCookie) {
        // COOKIE must carry our tag and echo the cookie exactly; a failure here counts as
        // malformed, not as a cookie.
        if (tag != tag_ || payload_size != 32 || memcmp(payload, cookie_.data(), 32) != 0) {
            counters_.malformed++;
            cond_.notify_all();
            return;
        }
        counters_.cookies++;
        cond_.notify_all();
        if (cookies_left_to_ignore_ > 0) {
            cookies_left_to_ignore_--;
            return;
        }
        std::vector<std::vector<uint8_t>> replies;
        if (config_.repeat_init_ack) {
            std::vector<uint8_t> ack(48, 0);
            WriteBe32(&ack[0], tag_);
            WriteBe32(&ack[4], kARwnd);
            WriteBe16(&ack[8], config_.outbound_streams);
            WriteBe16(&ack[10], config_.inbound_streams);
            WriteBe32(&ack[12], tag_);
            std::copy(cookie_.begin(), cookie_.end(), ack.begin() + 16);
            replies.push_back(ControlPacket(client_tag_, kChunkInitAck, 0, ack, 0));
        }
        replies.push_back(ControlPacket(client_tag_, kChunkCookieAck, 0, {}, 0));
        // The expected sequence number is set only on the first connection, so a repeated COOKIE
        // does not rewind data already received.
        if (!connected_)
            expected_client_seq_ = client_initial_seq_;
        connected_ = true;
        cond_.notify_all();
        lock.unlock();
        for (auto &reply : replies)
            Transmit(reply, false);
        return;
    }

    // Past the handshake, every chunk must carry our tag.
    if (tag != tag_) {
        counters_.malformed++;
        cond_.notify_all();
        return;
    }
    if (chunk_type == kChunkData) {
        HandleData(payload, payload_size, chunk_flags);
    } else if (chunk_type == kChunkDataAck) {
        HandleDataAck(payload, payload_size);
    } else {
        counters_.malformed++;
    }
    cond_.notify_all();
}

// Under mutex_.
void TakionServer::HandleData(const uint8_t *payload, size_t size, uint8_t flags) {
    // Caller holds mutex_ through a unique_lock; both the handler call and the ack unlock mutex_
    // and relock it before returning. With ack_data off, chunks are counted but neither stored nor
    // acked.
    if (size < 9) {
        counters_.malformed++;
        return;
    }
    counters_.data_chunks++;
    if (!config_.ack_data)
        return;
    SimReceivedData data;
    data.seq_num = ReadBe32(payload);
    data.channel = ReadBe16(payload + 4);
    data.data_type = payload[8];
    data.flags = flags;
    data.data.assign(payload + 9, payload + size);
    data.mac_checked = crypt_recv_ != nullptr;
    size_t taken = received_.size();
    // The signed 32-bit difference handles wrap: with 0xFFFFFFFF expected, sequence 0 is one
    // ahead. Chunks ahead of the expected one are held (emplace keeps the first copy of a
    // duplicate), and chunks already delivered are dropped but still acked.
    int32_t ahead = (int32_t)(data.seq_num - expected_client_seq_);
    if (ahead == 0) {
        received_.push_back(std::move(data));
        expected_client_seq_++;
        // Delivering the expected chunk drains any held chunks that now follow it in order.
        for (auto it = held_.find(expected_client_seq_); it != held_.end(); it = held_.find(expected_client_seq_)) {
            received_.push_back(std::move(it->second));
            held_.erase(it);
            expected_client_seq_++;
        }
    } else if (ahead > 0) {
        held_.emplace(data.seq_num, std::move(data));
    }
    if (data_handler_ && received_.size() > taken) {
        // Only the chunks appended by this call reach the handler, in order, and they are copied
        // out so the handler runs without the lock.
        std::vector<SimReceivedData> in_order(received_.begin() + (long)taken, received_.end());
        auto handler = data_handler_;
        mutex_.unlock();
        for (const SimReceivedData &chunk : in_order)
            handler(chunk);
        mutex_.lock();
    }
    SendCumulativeAck();
}

// Under mutex_.
void TakionServer::HandleDataAck(const uint8_t *payload, size_t size) {
    // Caller holds mutex_. The ack payload must be exactly 12 bytes, and the cumulative value is
    // recorded even when nothing is released.
    if (size != 12) {
        counters_.malformed++;
        return;
    }
    counters_.data_acks++;
    uint32_t cumulative = ReadBe32(payload);
    counters_.last_cumulative_ack = cumulative;
    // When bytes 8 and 9 are non-zero the ack releases nothing.
    if (ReadBe16(payload + 8) != 0)
        return;
    // Releases every queued chunk up to and including the cumulative number, in serial order; for
    // example, 105 pops queued chunks 104 and 105 and keeps 106.
    while (!outgoing_.empty() && (int32_t)(cumulative - outgoing_.front().seq_num) >= 0)
        outgoing_.pop_front();
}

}  // namespace simconsole
