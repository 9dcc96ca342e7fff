// The simulated console's video sender: cuts coded frames into source units (u16 big-endian padding
// count, then the payload, the padding itself not sent) and Cauchy Reed-Solomon FEC units, and
// sends each unit as a video AV packet of version 9 or 12 with its payload encrypted by the
// console's key stream at the packet's key position + 16 and the packet MAC'd. Units can be left
// out on purpose to script loss.
//
// The coded frames come from the test (real encoder output); this file only knows the byte layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "tests/simconsole/sim_takion.h"

namespace simconsole {

// One frame cut as the console cuts it.
struct SimVideoUnits {
    size_t unit_size = 0;  // every unit's size, the source units' two-byte field included
    uint32_t k = 0;
    uint32_t m = 0;
    std::vector<std::vector<uint8_t>> units;  // k source units as sent, then m FEC units
};

// payload_per_unit: bytes of the frame in each source unit (the last one holds the rest).
// fec_units: m; the coding matrix limits k + m to 256 (beyond that no FEC units are made).
SimVideoUnits SimSplitVideoFrame(const std::vector<uint8_t> &frame, size_t payload_per_unit, uint32_t fec_units);

struct SimVideoConfig {
    uint8_t version = 12;  // packet header layout: 9 (PS4) or 12 (PS5)
    size_t payload_per_unit = 1000;
    // FEC units per frame: this share of the source units, rounded up, at least min_fec_units.
    uint32_t fec_percent = 10;
    uint32_t min_fec_units = 1;
    uint8_t adaptive_stream_index = 0;
    // Where the console's video key positions start; far from those of its data chunks and audio.
    uint64_t key_pos_start = 0x50000000;
};

class SimVideoSender {
public:
    using Transmit = std::function<void(const std::vector<uint8_t> &datagram)>;

    // handshake_key (16 bytes) and ecdh_secret (32 bytes) give the console's key stream (index 3).
    SimVideoSender(SimVideoConfig config, const uint8_t *handshake_key, const uint8_t *ecdh_secret,
                   Transmit transmit);

    uint32_t FecUnitsFor(uint32_t k) const;
    // The frame cut into units as SendFrame cuts it.
    SimVideoUnits Cut(const std::vector<uint8_t> &frame) const;
    // The frame's datagrams in unit order, each at a fresh key position, without the units in
    // `drop` (unit indices; source units first). Nothing is sent.
    std::vector<std::vector<uint8_t>> FrameDatagrams(uint16_t frame_index, const std::vector<uint8_t> &frame,
                                                     const std::set<uint32_t> &drop = {});
    // The same, handed to the transmit function; returns the frame's units as cut.
    SimVideoUnits SendFrame(uint16_t frame_index, const std::vector<uint8_t> &frame,
                            const std::set<uint32_t> &drop = {});
    // One packet of any shape (for malformed headers), encrypted and MAC'd like the others.
    std::vector<uint8_t> Datagram(const SimAvPacket &packet);
    void SendDatagram(const std::vector<uint8_t> &datagram) { transmit_(datagram); }

    void SetAdaptiveStreamIndex(uint8_t index);
    uint64_t NextKeyPos();

private:
    std::vector<std::vector<uint8_t>> Build(uint16_t frame_index, const SimVideoUnits &units,
                                            const std::set<uint32_t> &drop);

    SimVideoConfig config_;
    std::mutex mutex_;
    std::unique_ptr<SimGKCrypt> crypt_;
    Transmit transmit_;
    uint64_t key_pos_;
    uint16_t packet_index_ = 0;
};

}  // namespace simconsole
