// The simulated console's stream side (UDP 9296): takes big in pieces and puts it back together,
// reads the LaunchSpec with the session's RP crypt, checks the client's ECDH signature, answers
// with BANG carrying its own key, derives the shared secret and from then on MACs and checks every
// packet; sends the stream info and records every message of the client.
//
// Messages are built and read with the small protobuf codec below, from the field numbers of the
// Takion message, never with the library's schema code.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/simconsole/sim_ctrl.h"
#include "tests/simconsole/sim_takion.h"

namespace simconsole {

constexpr uint16_t kSimStreamPort = 9296;
// The message types of the client's request for a key frame and of its report of frames it could
// not use (lost, or missing a reference); a console answers either with a key frame.
constexpr uint32_t kSimStreamIdrRequest = 25;
constexpr uint32_t kSimStreamCorruptFrame = 5;

// ---------------------------------------------------------------------------------------------
// Protobuf wire format, as far as the console needs it.

class PbWriter {
public:
    void Varint(uint32_t field, uint64_t value);
    void Bytes(uint32_t field, const uint8_t *data, size_t size);
    void Bytes(uint32_t field, const std::vector<uint8_t> &data) { Bytes(field, data.data(), data.size()); }
    void Text(uint32_t field, const std::string &text) {
        Bytes(field, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
    void Message(uint32_t field, const PbWriter &message) { Bytes(field, message.out_); }
    const std::vector<uint8_t> &Out() const { return out_; }

private:
    void Raw(uint64_t value);
    std::vector<uint8_t> out_;
};

struct PbField {
    uint32_t number = 0;
    uint8_t wire_type = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
    uint64_t value = 0;     // varint and fixed values
    std::vector<uint8_t> bytes;  // length-delimited
};

// False on a malformed message (bad varint, length past the end, unknown wire type).
bool PbParse(const uint8_t *data, size_t size, std::vector<PbField> *fields);
inline bool PbParse(const std::vector<uint8_t> &data, std::vector<PbField> *fields) {
    return PbParse(data.data(), data.size(), fields);
}
// The last field with the number (protobuf keeps the last one), or null.
const PbField *PbFind(const std::vector<PbField> &fields, uint32_t number);

// ---------------------------------------------------------------------------------------------

// The console's secp256k1 key pair and ECDH.
class SimEcdh {
public:
    SimEcdh();
    ~SimEcdh();
    SimEcdh(const SimEcdh &) = delete;
    SimEcdh &operator=(const SimEcdh &) = delete;

    std::vector<uint8_t> PublicKey() const;  // 65 bytes, uncompressed
    // The X coordinate of the shared point; empty when the peer's point is no point of the curve.
    std::vector<uint8_t> Derive(const std::vector<uint8_t> &peer_key) const;

private:
    EVP_PKEY *key_ = nullptr;
};

// HMAC-SHA256 of data under key.
std::vector<uint8_t> SimHmacSha256(const uint8_t *key, size_t key_size, const uint8_t *data, size_t size);

struct SimVideoProfile {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> header;
};

struct SimStreamConfig {
    std::string address;  // the test's loopback address
    uint8_t version = 12;  // the Takion version big must announce: 9 for PS4 targets, 12 for PS5
    // The session's RP crypt, which the LaunchSpec is encrypted with.
    uint32_t target = 1000100;
    uint8_t nonce[16] = {};
    uint8_t rp_key[16] = {};

    bool send_bang = true;
    bool version_accepted = true;
    // The console finds the client's signature wrong and says so in BANG.
    bool refuse_client_signature = false;
    // BANG carries a signature that does not belong to the console's key.
    bool bad_bang_signature = false;
    // The stream info goes out right before BANG.
    bool streaminfo_before_bang = false;
    bool send_streaminfo = true;
    std::vector<SimVideoProfile> profiles = {SimVideoProfile{1280, 720, {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f}}};
    // 2 channels, 16 bits, 48000 Hz, 480 samples per frame, 1.
    std::vector<uint8_t> audio_header = {2, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x01, 0xe0, 0, 0, 0, 1};
    // Non-empty: these bytes go out in place of the stream info built from the two above.
    std::vector<uint8_t> streaminfo_raw;
    ImpairConfig impair_out;
};

// One message of the client, put back together from its pieces.
struct SimStreamMessage {
    uint32_t type = 0;
    std::vector<uint8_t> data;  // the whole protobuf message
    uint16_t channel = 0;
    bool after_crypt = false;  // arrived after the keys were set, so its MAC was checked
};

struct SimBig {
    uint32_t client_version = 0;
    std::string session_id;
    std::string launchspec;  // decrypted, without its terminating zero
    size_t launchspec_encrypted_size = 0;
    std::vector<uint8_t> encrypted_key;
    std::vector<uint8_t> handshake_key;  // from the LaunchSpec
    std::vector<size_t> piece_sizes;     // data bytes of each chunk
    std::vector<uint8_t> piece_flags;
};

class SimStreamServer {
public:
    explicit SimStreamServer(SimStreamConfig config);
    ~SimStreamServer();
    SimStreamServer(const SimStreamServer &) = delete;
    SimStreamServer &operator=(const SimStreamServer &) = delete;

    bool Start();
    void Stop();

    // Waits until n messages of the type have come from the client.
    bool WaitForMessage(uint32_t type, size_t n, int timeout_ms);
    // Messages of the type from the client so far.
    size_t MessageCount(uint32_t type);
    std::vector<SimStreamMessage> Messages();
    std::vector<uint32_t> MessageTypes();
    SimBig Big();
    // The 32-byte secret once BANG went out; empty before.
    std::vector<uint8_t> Secret();
    std::vector<std::string> Errors();  // checks of the client's messages that failed

    // After BANG: an audio AV packet (or a haptics one on version 12) with one source unit, its
    // payload encrypted with the console's key stream and MAC'd.
    void SendAudio(uint16_t frame_index, const std::vector<uint8_t> &unit, bool haptics);
    // The same with several units of one size: `source` frames from frame_index on, then the
    // redundancy units, which repeat the frames just before frame_index, oldest first.
    void SendAudioUnits(uint16_t frame_index, const std::vector<std::vector<uint8_t>> &units, size_t source,
                        bool haptics);
    // A Takion message (protobuf) or other data as a reliable data chunk.
    void SendData(const std::vector<uint8_t> &data, uint8_t data_type = 0);
    void SendDisconnect(const std::string &reason);

    TakionServer &Takion() { return takion_; }

private:
    void Run();
    void HandleMessage(std::vector<uint8_t> data, uint16_t channel, bool after_crypt,
                       std::vector<size_t> piece_sizes, std::vector<uint8_t> piece_flags);
    void HandleBig(const std::vector<PbField> &big, std::vector<size_t> piece_sizes,
                   std::vector<uint8_t> piece_flags);
    std::vector<uint8_t> StreamInfoMessage();
    void AddError(const std::string &error);

    SimStreamConfig config_;
    TakionServer takion_;
    SimEcdh ecdh_;
    std::thread thread_;
    bool stop_ = false;

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<SimStreamMessage> messages_;
    std::vector<std::string> errors_;
    SimBig big_;
    std::vector<uint8_t> secret_;
    std::unique_ptr<SimGKCrypt> av_crypt_;
    uint64_t av_key_pos_ = 0;
    uint16_t av_packet_index_ = 0;
};

// The Takion message of the console's stream info: profiles and audio header as given.
std::vector<uint8_t> SimStreamInfoMessage(const std::vector<SimVideoProfile> &profiles,
                                          const std::vector<uint8_t> &audio_header);

}  // namespace simconsole
