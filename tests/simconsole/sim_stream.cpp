/*
 * Acts as the console's end of the stream channel on top of a TakionServer. A background thread
 * gathers the client's data chunks into messages, decodes each with a small protobuf reader and
 * keeps them for the test. The client's BIG message is checked: its LaunchSpec is decrypted to
 * find the handshake key, and its ECDH key and signature are verified. The server then answers
 * with BANG from its own secp256k1 key and, when both key and version are accepted, switches
 * Takion to MAC'd traffic and creates the AV crypt that SendAudioUnits uses. Stream info goes out
 * before or after BANG as configured. Shared results live under mutex_, and cond_ wakes
 * WaitForMessage.
 */
#include "tests/simconsole/sim_stream.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace simconsole {

namespace {

// Takion message types and the payload fields the console reads or writes.
constexpr uint32_t kTypeBig = 0;
constexpr uint32_t kTypeBang = 1;
constexpr uint32_t kTypeDisconnect = 8;
constexpr uint32_t kTypeStreamInfo = 13;
constexpr uint32_t kFieldType = 1;
constexpr uint32_t kFieldBig = 2;
constexpr uint32_t kFieldBang = 3;
constexpr uint32_t kFieldDisconnect = 10;
constexpr uint32_t kFieldStreamInfo = 15;

constexpr uint16_t kAudioCodecOpus = 5;
// Console key positions of the AV packets built here, far from those of its data chunks so that
// the two never share key stream.
constexpr uint64_t kAvKeyPosStart = 0x40000000;

// Copies the bytes one for one, keeping any zero bytes inside.
std::string ToString(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Protobuf

void PbWriter::Raw(uint64_t value) {
    // Writes a base-128 varint, low seven bits first, with the high bit set on every byte but the
    // last. For example, 300 becomes 0xac 0x02.
    while (value >= 0x80) {
        out_.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(value));
}

// The key is the field number shifted left by three, with wire type 0 for a varint and 2 for
// length-delimited bytes.
void PbWriter::Varint(uint32_t field, uint64_t value) {
    Raw(static_cast<uint64_t>(field) << 3 | 0);
    Raw(value);
}

void PbWriter::Bytes(uint32_t field, const uint8_t *data, size_t size) {
    Raw(static_cast<uint64_t>(field) << 3 | 2);
    Raw(size);
    out_.insert(out_.end(), data, data + size);
}

// Reads at most ten bytes. It fails when the data ends before a byte without the continuation bit
// or when the tenth byte still has that bit set.
static bool ReadVarint(const uint8_t *data, size_t size, size_t *pos, uint64_t *value) {
    *value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*pos >= size)
            return false;
        uint8_t b = data[(*pos)++];
        *value |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

// Parses one message level into a flat list, in order, with repeated fields kept as separate
// entries. Fixed 64- and 32-bit values are read little-endian into value. Wire types other than 0,
// 1, 2 and 5 fail the whole parse. Lengths are compared against the bytes remaining, so a huge
// length cannot overrun the buffer.
bool PbParse(const uint8_t *data, size_t size, std::vector<PbField> *fields) {
    fields->clear();
    size_t pos = 0;
    while (pos < size) {
        uint64_t key;
        if (!ReadVarint(data, size, &pos, &key))
            return false;
        PbField field;
        field.number = static_cast<uint32_t>(key >> 3);
        field.wire_type = static_cast<uint8_t>(key & 7);
        switch (field.wire_type) {
        case 0:
            if (!ReadVarint(data, size, &pos, &field.value))
                return false;
            break;
        case 1:
        case 5: {
            size_t width = field.wire_type == 1 ? 8 : 4;
            if (size - pos < width)
                return false;
            for (size_t i = 0; i < width; i++)
                field.value |= static_cast<uint64_t>(data[pos + i]) << (8 * i);
            pos += width;
            break;
        }
        case 2: {
            uint64_t length;
            if (!ReadVarint(data, size, &pos, &length) || length > size - pos)
                return false;
            field.bytes.assign(data + pos, data + pos + length);
            pos += length;
            break;
        }
        default:
            return false;
        }
        fields->push_back(std::move(field));
    }
    return true;
}

// Returns the last field with the number, or null. The pointer points into fields, so it is valid
// only while that vector is unchanged.
const PbField *PbFind(const std::vector<PbField> &fields, uint32_t number) {
    const PbField *found = nullptr;
    for (const PbField &field : fields)
        if (field.number == number)
            found = &field;
    return found;
}

// ---------------------------------------------------------------------------------------------
// ECDH and HMAC

SimEcdh::SimEcdh() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"); }

SimEcdh::~SimEcdh() { EVP_PKEY_free(key_); }

// Returns an empty vector if key generation or encoding failed. The 133-byte buffer is larger than
// any encoded point of this curve.
std::vector<uint8_t> SimEcdh::PublicKey() const {
    uint8_t buf[133];
    size_t size = 0;
    if (!key_ || !EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof(buf), &size))
        return {};
    return std::vector<uint8_t>(buf, buf + size);
}

// Builds a peer key on the same curve from the client's encoded point, then derives in two steps:
// first the size, then the secret. Any failure returns an empty vector, which HandleBig reports
// because it needs 32 bytes.
std::vector<uint8_t> SimEcdh::Derive(const std::vector<uint8_t> &peer_key) const {
    std::vector<uint8_t> secret;
    EVP_PKEY *peer = EVP_PKEY_new();
    EVP_PKEY_CTX *ctx = nullptr;
    size_t size = 0;
    if (!peer || !EVP_PKEY_copy_parameters(peer, key_) ||
        !EVP_PKEY_set1_encoded_public_key(peer, peer_key.data(), peer_key.size()))
        goto done;
    ctx = EVP_PKEY_CTX_new(key_, nullptr);
    if (!ctx || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_derive_set_peer(ctx, peer) <= 0 ||
        EVP_PKEY_derive(ctx, nullptr, &size) <= 0)
        goto done;
    secret.resize(size);
    if (EVP_PKEY_derive(ctx, secret.data(), &size) <= 0)
        secret.clear();
    else
        secret.resize(size);
done:
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return secret;
}

// Returns the 32-byte HMAC-SHA256, or an empty vector on failure.
std::vector<uint8_t> SimHmacSha256(const uint8_t *key, size_t key_size, const uint8_t *data, size_t size) {
    uint8_t out[32];
    unsigned int out_size = 0;
    if (!HMAC(EVP_sha256(), key, static_cast<int>(key_size), data, size, out, &out_size))
        return {};
    return std::vector<uint8_t>(out, out + out_size);
}

// ---------------------------------------------------------------------------------------------

std::vector<uint8_t> SimStreamInfoMessage(const std::vector<SimVideoProfile> &profiles,
                                          const std::vector<uint8_t> &audio_header) {
    // Field 1 of the inner message repeats once per profile, holding width, height and header.
    // Field 2 holds the audio header. The result is wrapped as a message of type 13 in field 15.
    PbWriter info;
    for (const SimVideoProfile &profile : profiles) {
        PbWriter resolution;
        resolution.Varint(1, profile.width);
        resolution.Varint(2, profile.height);
        resolution.Bytes(3, profile.header);
        info.Message(1, resolution);
    }
    info.Bytes(2, audio_header);
    PbWriter msg;
    msg.Varint(kFieldType, kTypeStreamInfo);
    msg.Message(kFieldStreamInfo, info);
    return msg.Out();
}

static TakionServerConfig TakionConfig(const SimStreamConfig &config) {
    TakionServerConfig takion;
    takion.bind = SimAddr::Ipv4(config.address, kSimStreamPort);
    takion.version = config.version;
    takion.impair_out = config.impair_out;
    return takion;
}

SimStreamServer::SimStreamServer(SimStreamConfig config) : config_(std::move(config)), takion_(TakionConfig(config_)) {}

SimStreamServer::~SimStreamServer() { Stop(); }

// Takion is started before the reader thread so Run can wait on it at once. stop_ is reset so the
// server can start again after Stop.
bool SimStreamServer::Start() {
    if (!takion_.Start())
        return false;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Run checks stop_ at least every 20 ms, so join waits at most about that long plus any message
// being handled. Takion stops only after the thread is gone.
void SimStreamServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable())
        thread_.join();
    takion_.Stop();
}

void SimStreamServer::AddError(const std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
}

// Puts the client's chunks back together: a message runs from a first chunk to the chunk with
// flags 1. Takion's console side reads every chunk as if it carried the data-type byte, so a
// continuation chunk's first data byte shows up as its data type and is put back in front.
void SimStreamServer::Run() {
    // handled indexes the cumulative list Takion keeps, so each chunk is processed once even
    // though the whole list is fetched again each round.
    size_t handled = 0;
    std::vector<uint8_t> pending;
    std::vector<size_t> piece_sizes;
    std::vector<uint8_t> piece_flags;
    bool pending_after_crypt = true;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
        }
        // Waits up to 20 ms for a new chunk, then loops back to check stop_.
        if (!takion_.WaitData(handled + 1, 20))
            continue;
        std::vector<SimReceivedData> received = takion_.ReceivedData();
        for (; handled < received.size(); handled++) {
            const SimReceivedData &chunk = received[handled];
            bool after_crypt = chunk.mac_checked;
            if (piece_sizes.empty()) {
                pending = chunk.data;
                pending_after_crypt = after_crypt;
                if (chunk.data_type != 0) {
                    // Rumble-like data types never come from the client.
                    AddError("client data chunk with data type " + std::to_string(chunk.data_type));
                }
            } else {
                // Restores the byte Takion took as the data type. For example, chunks of 100 and
                // 50 data bytes, the second with flags 1, make a 151-byte message with piece sizes
                // {100, 51}.
                pending.push_back(chunk.data_type);
                pending.insert(pending.end(), chunk.data.begin(), chunk.data.end());
                // The message counts as received under crypt only if every chunk of it was
                // MAC-checked.
                pending_after_crypt = pending_after_crypt && after_crypt;
            }
            piece_sizes.push_back(piece_sizes.empty() ? chunk.data.size() : chunk.data.size() + 1);
            piece_flags.push_back(chunk.flags);
            if (chunk.flags != 1)
                continue;
            // A chunk with flags 1 as the first piece makes a one-chunk message.
            HandleMessage(std::move(pending), chunk.channel, pending_after_crypt, std::move(piece_sizes),
                          std::move(piece_flags));
            pending.clear();
            piece_sizes.clear();
            piece_flags.clear();
        }
    }
}

void SimStreamServer::HandleMessage(std::vector<uint8_t> data, uint16_t channel, bool after_crypt,
                                    std::vector<size_t> piece_sizes, std::vector<uint8_t> piece_flags) {
    std::vector<PbField> fields;
    const PbField *type = nullptr;
    // Every client message must carry a varint type in field 1. Others are dropped with an error
    // and not recorded.
    if (!PbParse(data, &fields) || !(type = PbFind(fields, kFieldType)) || type->wire_type != 0) {
        AddError("undecodable message from the client");
        return;
    }
    SimStreamMessage message;
    message.type = static_cast<uint32_t>(type->value);
    message.data = data;
    message.channel = channel;
    message.after_crypt = after_crypt;
    // A BIG is handled, including any BANG and stream info it sends, before it is recorded. So a
    // waiter on the BIG message wakes only after the handshake answer has gone out.
    if (message.type == kTypeBig) {
        const PbField *big = PbFind(fields, kFieldBig);
        std::vector<PbField> big_fields;
        if (!big || !PbParse(big->bytes, &big_fields))
            AddError("big without a readable payload");
        else
            HandleBig(big_fields, std::move(piece_sizes), std::move(piece_flags));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
    }
    cond_.notify_all();
}

void SimStreamServer::HandleBig(const std::vector<PbField> &big, std::vector<size_t> piece_sizes,
                                std::vector<uint8_t> piece_flags) {
    SimBig parsed;
    parsed.piece_sizes = std::move(piece_sizes);
    parsed.piece_flags = std::move(piece_flags);
    const PbField *version = PbFind(big, 1);
    const PbField *session_id = PbFind(big, 2);
    const PbField *launchspec = PbFind(big, 3);
    const PbField *encrypted_key = PbFind(big, 4);
    const PbField *pub_key = PbFind(big, 5);
    const PbField *sig = PbFind(big, 6);
    // All six BIG fields must be present, or nothing is stored in big_ and no BANG is sent.
    if (!version || !session_id || !launchspec || !encrypted_key || !pub_key || !sig) {
        AddError("big lacks a field");
        return;
    }
    parsed.client_version = static_cast<uint32_t>(version->value);
    parsed.session_id = ToString(session_id->bytes);
    parsed.encrypted_key = encrypted_key->bytes;
    if (parsed.client_version != config_.version)
        AddError("big announces Takion version " + std::to_string(parsed.client_version));

    // The LaunchSpec: base64 of the text and its terminating zero, XORed with the RP-crypt key
    // stream at counter 0.
    std::vector<uint8_t> encrypted;
    if (!SimBase64Decode(ToString(launchspec->bytes), &encrypted) || encrypted.empty()) {
        AddError("LaunchSpec is no base64");
    } else {
        // The key stream comes from running zeros through the RP crypt from position 0 with this
        // session's target, nonce and RP key. XORing it back gives the plain text.
        SimRpCrypt crypt;
        SimRpCryptInit(&crypt, config_.target, config_.nonce, config_.rp_key);
        std::vector<uint8_t> zeros(encrypted.size(), 0), key_stream(encrypted.size());
        SimRpCryptRun(crypt, 0, zeros.data(), key_stream.data(), zeros.size(), true);
        for (size_t i = 0; i < encrypted.size(); i++)
            encrypted[i] ^= key_stream[i];
        parsed.launchspec_encrypted_size = encrypted.size();
        // The decrypted text must end in its only zero byte. A zero further in cuts launchspec
        // short at that point.
        if (encrypted.back() != 0 || memchr(encrypted.data(), 0, encrypted.size()) != &encrypted.back())
            AddError("LaunchSpec is not one zero-terminated text");
        parsed.launchspec = std::string(reinterpret_cast<const char *>(encrypted.data()));
        const std::string marker = "\"handshakeKey\":\"";
        size_t at = parsed.launchspec.find(marker);
        // The key is the base64 between the marker and the next quote. If the marker is missing,
        // end stays npos and the error is reported.
        size_t end = at == std::string::npos ? at : parsed.launchspec.find('"', at + marker.size());
        if (end == std::string::npos ||
            !SimBase64Decode(parsed.launchspec.substr(at + marker.size(), end - at - marker.size()),
                             &parsed.handshake_key) ||
            parsed.handshake_key.size() != 16) {
            AddError("LaunchSpec has no handshake key");
            parsed.handshake_key.clear();
        }
    }

    bool signature_ok = false;
    // The client signs its ECDH public key with the handshake key. Without a readable handshake
    // key, the signature cannot be checked and the key is not accepted.
    if (parsed.handshake_key.size() == 16) {
        std::vector<uint8_t> expected =
            SimHmacSha256(parsed.handshake_key.data(), 16, pub_key->bytes.data(), pub_key->bytes.size());
        signature_ok = expected == sig->bytes;
        if (!signature_ok)
            AddError("the client's ECDH signature does not match its key");
    }
    if (pub_key->bytes.size() != 65 || pub_key->bytes[0] != 0x04)
        AddError("the client's ECDH key is no uncompressed point");
    std::vector<uint8_t> secret = ecdh_.Derive(pub_key->bytes);
    if (secret.size() != 32)
        AddError("the client's ECDH key is no point of the curve");
    // Refusing only sets field 3 of BANG to 0. BIG is still recorded, and BANG is still sent with
    // this server's key.
    bool key_accepted = signature_ok && !config_.refuse_client_signature && secret.size() == 32;

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // big_ is stored even when checks failed, so a test can inspect what the client sent.
        big_ = parsed;
    }
    if (!config_.send_bang)
        return;

    // Stream info sent here goes out before crypt is set, ahead of BANG.
    if (config_.streaminfo_before_bang && config_.send_streaminfo)
        takion_.SendData(StreamInfoMessage());

    std::vector<uint8_t> own_key = ecdh_.PublicKey();
    std::vector<uint8_t> own_sig;
    // Without a handshake key, a filler signature of 32 bytes stands in so BANG still carries
    // field 9.
    if (parsed.handshake_key.size() == 16)
        own_sig = SimHmacSha256(parsed.handshake_key.data(), 16, own_key.data(), own_key.size());
    else
        own_sig.assign(32, 0x5a);
    // Flips the first signature byte so the client sees a signature that does not match.
    if (config_.bad_bang_signature)
        own_sig[0] ^= 0xff;
    PbWriter bang;
    bang.Varint(1, 0);
    bang.Varint(2, 0);
    bang.Varint(3, key_accepted ? 1 : 0);
    bang.Varint(4, config_.version_accepted ? 1 : 0);
    bang.Text(5, "");
    bang.Bytes(8, own_key);
    bang.Bytes(9, own_sig);
    PbWriter msg;
    msg.Varint(kFieldType, kTypeBang);
    msg.Message(kFieldBang, bang);
    takion_.SendData(msg.Out());

    // Crypt is set only after BANG is sent, so BANG itself goes out without a MAC. A refused key
    // or version leaves the connection without crypt and without the AV crypt, so SendAudioUnits
    // does nothing.
    if (!key_accepted || !config_.version_accepted)
        return;
    // Everything after BANG is MAC'd both ways.
    takion_.SetCrypt(parsed.handshake_key.data(), secret.data());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        secret_ = secret;
        av_crypt_ = std::make_unique<SimGKCrypt>(3, parsed.handshake_key.data(), secret.data());
        av_key_pos_ = kAvKeyPosStart;
    }
    if (!config_.streaminfo_before_bang && config_.send_streaminfo)
        takion_.SendData(StreamInfoMessage());
}

// A raw stream-info message from the config replaces the one built from profiles and the audio
// header.
std::vector<uint8_t> SimStreamServer::StreamInfoMessage() {
    if (!config_.streaminfo_raw.empty())
        return config_.streaminfo_raw;
    return SimStreamInfoMessage(config_.profiles, config_.audio_header);
}

bool SimStreamServer::WaitForMessage(uint32_t type, size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every recorded message of the type since start. Returns false if fewer than n have
    // arrived when the timeout ends.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        for (const SimStreamMessage &message : messages_)
            if (message.type == type)
                seen++;
        return seen >= n;
    });
}

size_t SimStreamServer::MessageCount(uint32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(),
                                             [type](const SimStreamMessage &message) { return message.type == type; }));
}

std::vector<SimStreamMessage> SimStreamServer::Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<uint32_t> SimStreamServer::MessageTypes() {
    std::vector<uint32_t> types;
    for (const SimStreamMessage &message : Messages())
        types.push_back(message.type);
    return types;
}

SimBig SimStreamServer::Big() {
    std::lock_guard<std::mutex> lock(mutex_);
    return big_;
}

std::vector<uint8_t> SimStreamServer::Secret() {
    std::lock_guard<std::mutex> lock(mutex_);
    return secret_;
}

std::vector<std::string> SimStreamServer::Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

void SimStreamServer::SendAudio(uint16_t frame_index, const std::vector<uint8_t> &unit, bool haptics) {
    SendAudioUnits(frame_index, {unit}, 1, haptics);
}

// Does nothing until BANG has set up the AV crypt, or when there are no units. The unit size is
// taken from the first unit, and the units' bytes are joined into one payload.
void SimStreamServer::SendAudioUnits(uint16_t frame_index, const std::vector<std::vector<uint8_t>> &units,
                                     size_t source, bool haptics) {
    std::vector<uint8_t> datagram;
    uint64_t key_pos;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!av_crypt_ || units.empty())
            return;
        size_t unit_size = units[0].size();
        SimAvPacket packet;
        packet.video = false;
        packet.haptics = haptics;
        packet.packet_index = av_packet_index_++;
        packet.frame_index = frame_index;
        packet.unit_index = 0;
        packet.units_total = static_cast<uint16_t>(units.size());
        // Source count in bits 0-3, redundancy count in bits 4-7, the unit size in the high byte.
        packet.units_fec = static_cast<uint16_t>(unit_size << 8 | (units.size() - source) << 4 | source);
        packet.codec = kAudioCodecOpus;
        for (const std::vector<uint8_t> &unit : units)
            packet.payload.insert(packet.payload.end(), unit.begin(), unit.end());
        key_pos = av_key_pos_;
        // Each packet reserves its payload size plus 64 key-stream positions, so later packets
        // never reuse key stream. The payload is XORed from 16 positions past the packet's start,
        // and the start position goes into the header truncated to 32 bits.
        av_key_pos_ += packet.payload.size() + 64;
        av_crypt_->Xor(key_pos + 16, packet.payload.data(), packet.payload.size());
        datagram = SimBuildAvPacket(config_.version, packet, static_cast<uint32_t>(key_pos));
        // The MAC is computed over the finished datagram at the same key position. The datagram is
        // then sent raw outside the lock, bypassing Takion's own data framing.
        SimMacPacket(av_crypt_.get(), datagram.data(), datagram.size(), key_pos);
    }
    takion_.SendRaw(datagram);
}

void SimStreamServer::SendData(const std::vector<uint8_t> &data, uint8_t data_type) {
    takion_.SendData(data, data_type);
}

// Sends a type 8 message whose field 10 holds the reason text in its field 1.
void SimStreamServer::SendDisconnect(const std::string &reason) {
    PbWriter disconnect;
    disconnect.Text(1, reason);
    PbWriter msg;
    msg.Varint(kFieldType, kTypeDisconnect);
    msg.Message(kFieldDisconnect, disconnect);
    takion_.SendData(msg.Out());
}

}  // namespace simconsole
