// The console's side of Takion for the simulated console: the server handshake with its cookie,
// data chunks in both directions with cumulative acks and resends, AV packets of versions 7, 9
// and 12, and the packet MAC. Every packet is built and read here from the byte layouts, with
// this file's own code; only the shared protocol constants and OpenSSL are borrowed.
//
// Usage: fill a TakionServerConfig (own loopback address per test), Start(), point the client at
// Addr(), WaitConnected(). Handshake packets are never impaired; the impairment schedules apply
// from the cookie ack on.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_impair.h"
#include "sim_net.h"

namespace simconsole {

// Big-endian helpers of the simulated console.
uint16_t ReadBe16(const uint8_t *p);
uint32_t ReadBe32(const uint8_t *p);
void WriteBe16(uint8_t *p, uint16_t v);
void WriteBe32(uint8_t *p, uint32_t v);

// One direction's key stream and packet MAC (index 2: what the client sends, 3: what the console
// sends), derived from the 16-byte handshake key and the 32-byte ECDH secret.
class SimGKCrypt {
public:
    SimGKCrypt(uint8_t index, const uint8_t *handshake_key, const uint8_t *ecdh_secret);
    // The 4-byte MAC of data at key_pos (the caller has zeroed what the packet type wants zeroed).
    std::array<uint8_t, 4> Gmac(uint64_t key_pos, const uint8_t *data, size_t size);
    // Encrypts or decrypts in place.
    void Xor(uint64_t key_pos, uint8_t *buf, size_t size);

private:
    std::array<uint8_t, 16> GmacKey(uint64_t index);
    std::array<uint8_t, 16> key_{};
    std::array<uint8_t, 16> iv_{};
    std::array<uint8_t, 16> gmac_base_{};
    std::map<uint64_t, std::array<uint8_t, 16>> gmac_keys_;
};

// Writes the MAC of a whole Takion packet (types 0, 1, 2, 3, 5, 6) into its MAC field, zeroing
// what the type says while it is computed. False for a type without a MAC or a short packet.
bool SimMacPacket(SimGKCrypt *crypt, uint8_t *packet, size_t size, uint64_t key_pos);
// Checks the MAC of a received packet; the key position is read from the packet.
bool SimCheckPacketMac(SimGKCrypt *crypt, const uint8_t *packet, size_t size, uint64_t key_pos);

// An AV packet as the console sends it.
struct SimAvPacket {
    bool video = true;
    bool has_extension = false;
    bool haptics = false;  // version 12 audio kind byte 2
    uint16_t packet_index = 0;
    uint16_t frame_index = 0;
    uint16_t unit_index = 0;
    uint16_t units_total = 1;
    uint16_t units_fec = 0;
    uint8_t codec = 0;
    uint16_t video_word = 0;
    uint8_t adaptive_stream_index = 0;
    std::vector<uint8_t> payload;
};

// The AV datagram of a protocol version, MAC field zero, key position written (low 32 bits).
std::vector<uint8_t> SimBuildAvPacket(uint8_t version, const SimAvPacket &packet, uint32_t key_pos);

struct TakionServerConfig {
    SimAddr bind;
    uint8_t version = 12;
    uint32_t tag = 0;  // 0: a random non-zero tag
    // Handshake behaviour.
    int ignore_inits = 0;             // inits left unanswered before the first init ack
    int ignore_cookies = 0;           // cookies left unanswered
    bool send_tag_zero = false;       // init ack announces tag 0
    uint16_t outbound_streams = 100;
    uint16_t inbound_streams = 100;
    bool repeat_init_ack = false;     // an extra init ack goes out before the cookie ack
    // Reliable data.
    bool ack_data = true;  // false: the client's data chunks are counted but never acknowledged
    size_t send_window = 16;
    int resend_ms = 100;
    ImpairConfig impair_out;  // console to client
    ImpairConfig impair_in;   // client to console
};

struct SimReceivedData {
    uint32_t seq_num = 0;
    uint16_t channel = 0;
    uint8_t data_type = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> data;
    bool mac_checked = false;  // the console had its keys as it arrived and checked the packet's MAC
};

struct TakionServerCounters {
    uint64_t inits = 0;
    uint64_t cookies = 0;
    uint64_t data_chunks = 0;  // every copy received, resends and duplicates included
    uint64_t data_acks = 0;
    uint32_t last_cumulative_ack = 0;  // of the newest data ack from the client
    uint64_t bad_macs = 0;
    uint64_t malformed = 0;
    uint64_t other_packets = 0;  // types 1, 2, 3, 5 and 6
};

class TakionServer {
public:
    explicit TakionServer(TakionServerConfig config);
    ~TakionServer();
    TakionServer(const TakionServer &) = delete;
    TakionServer &operator=(const TakionServer &) = delete;

    bool Start();
    void Stop();
    SimAddr Addr() const { return config_.bind; }

    // From now on the console MACs what it sends and checks the MAC of what it receives.
    void SetCrypt(const uint8_t *handshake_key, const uint8_t *ecdh_secret);
    bool WaitConnected(int timeout_ms);
    uint32_t ClientTag();
    uint32_t Tag() const { return tag_; }

    // Queues a reliable data chunk (sent within the window, resent until acknowledged).
    uint32_t SendData(const std::vector<uint8_t> &data, uint8_t data_type = 0, uint16_t channel = 2,
                      uint8_t flags = 1);
    bool WaitAllAcked(int timeout_ms);
    // An AV packet at the console's next key position (MAC'd once crypt is set).
    void SendAv(const SimAvPacket &packet);
    // A datagram to the client exactly as given (through the outgoing impairment).
    void SendRaw(const std::vector<uint8_t> &datagram);
    // A control packet addressed to the client with its header filled in, MAC'd when crypt is set.
    std::vector<uint8_t> BuildControl(uint8_t chunk_type, uint8_t chunk_flags, const std::vector<uint8_t> &payload);
    // A data chunk's packet (without sending it or keeping it for resends).
    std::vector<uint8_t> BuildData(uint32_t seq_num, const std::vector<uint8_t> &data, uint8_t data_type = 0,
                                   uint16_t channel = 2, uint8_t flags = 1);
    uint32_t NextSeqNum();

    // The client's data chunks, each once and in order (only with ack_data).
    std::vector<SimReceivedData> ReceivedData();
    bool WaitData(size_t count, int timeout_ms);
    // Waits until pred holds over the counters.
    bool WaitCounters(const std::function<bool(const TakionServerCounters &)> &pred, int timeout_ms);
    TakionServerCounters Counters();
    // Receives every type 1, 5 and 6 packet after its MAC check, on the console's thread; also the
    // client's AV packets (types 2 and 3), which only the network test's probes send.
    void SetOtherPacketHandler(std::function<void(const std::vector<uint8_t> &)> handler);
    // Receives each of the client's data chunks as it is taken in order, on the console's thread and
    // before its ack goes out, so that whatever the chunk asks of the console is done by the time
    // the client learns that it arrived.
    void SetDataHandler(std::function<void(const SimReceivedData &)> handler);

private:
    struct Outgoing {
        uint32_t seq_num;
        std::vector<uint8_t> packet;
        uint64_t last_send_ms;
        bool sent;
    };

    void Run();
    void Transmit(const std::vector<uint8_t> &datagram, bool impair);
    void HandleIncoming(std::vector<uint8_t> packet);
    void HandleControl(const std::vector<uint8_t> &packet);
    void HandleData(const uint8_t *payload, size_t size, uint8_t flags);
    void HandleDataAck(const uint8_t *payload, size_t size);
    void PumpData();
    uint64_t ReserveKeyPos(size_t size);
    std::vector<uint8_t> ControlPacket(uint32_t tag, uint8_t chunk_type, uint8_t chunk_flags,
                                       const std::vector<uint8_t> &payload, uint64_t key_pos);
    void SendCumulativeAck();

    TakionServerConfig config_;
    uint32_t tag_ = 0;
    UdpSocket sock_;
    std::thread thread_;
    bool stop_ = false;

    std::mutex mutex_;
    std::condition_variable cond_;
    SimAddr client_;
    bool have_client_ = false;
    bool connected_ = false;
    uint32_t client_tag_ = 0;
    uint32_t client_initial_seq_ = 0;
    std::array<uint8_t, 32> cookie_{};
    int inits_left_to_ignore_ = 0;
    int cookies_left_to_ignore_ = 0;

    std::unique_ptr<SimGKCrypt> crypt_send_;
    std::unique_ptr<SimGKCrypt> crypt_recv_;
    uint64_t key_pos_ = 0;
    uint64_t client_key_pos_ = 0;

    uint32_t next_seq_num_ = 0;
    std::deque<Outgoing> outgoing_;  // unacknowledged, oldest first

    uint32_t expected_client_seq_ = 0;
    std::map<uint32_t, SimReceivedData> held_;  // ahead of expected_client_seq_
    std::vector<SimReceivedData> received_;
    TakionServerCounters counters_;
    std::function<void(const std::vector<uint8_t> &)> other_handler_;
    std::function<void(const SimReceivedData &)> data_handler_;

    Impairment impair_out_;
    Impairment impair_in_;
    DelayQueue out_queue_;
    DelayQueue in_queue_;
    std::mutex send_mutex_;
};

}  // namespace simconsole
