#include "tests/simconsole/sim_video.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace simconsole {

namespace {

constexpr size_t kAvHeaderSize = 21;  // a video packet's header in versions 9 and 12
constexpr size_t kCodingAlign = 16;

// The m coding units over k equally long blocks. The coding runs over a length rounded up to a
// multiple of 16 with zeros behind each block, which jerasure's region coding wants; zeros code to
// zeros, so the first unit_size bytes are those of coding exactly unit_size bytes.
std::vector<std::vector<uint8_t>> EncodeFec(const std::vector<std::vector<uint8_t>> &blocks, size_t unit_size,
                                            uint32_t m) {
    uint32_t k = static_cast<uint32_t>(blocks.size());
    if (m == 0 || k == 0 || k + m > 256)
        return {};
    int *matrix = cauchy_original_coding_matrix(static_cast<int>(k), static_cast<int>(m), 8);
    if (!matrix)
        return {};
    size_t stride = (unit_size + kCodingAlign - 1) / kCodingAlign * kCodingAlign;
    // One buffer, slot i at i * stride: equal alignment of every region.
    std::vector<uint8_t> buf(stride * (k + m) + kCodingAlign, 0);
    uint8_t *base = buf.data();
    base += (kCodingAlign - reinterpret_cast<uintptr_t>(base) % kCodingAlign) % kCodingAlign;
    std::vector<char *> data_ptrs, coding_ptrs;
    for (uint32_t i = 0; i < k; i++) {
        memcpy(base + i * stride, blocks[i].data(), blocks[i].size());
        data_ptrs.push_back(reinterpret_cast<char *>(base + i * stride));
    }
    for (uint32_t j = 0; j < m; j++)
        coding_ptrs.push_back(reinterpret_cast<char *>(base + (k + j) * stride));
    jerasure_matrix_encode(static_cast<int>(k), static_cast<int>(m), 8, matrix, data_ptrs.data(), coding_ptrs.data(),
                           static_cast<int>(stride));
    free(matrix);
    std::vector<std::vector<uint8_t>> coding;
    for (uint32_t j = 0; j < m; j++)
        coding.emplace_back(base + (k + j) * stride, base + (k + j) * stride + unit_size);
    return coding;
}

}  // namespace

SimVideoUnits SimSplitVideoFrame(const std::vector<uint8_t> &frame, size_t payload_per_unit, uint32_t fec_units) {
    SimVideoUnits out;
    if (frame.empty() || payload_per_unit == 0)
        return out;
    out.unit_size = payload_per_unit + 2;
    out.k = static_cast<uint32_t>((frame.size() + payload_per_unit - 1) / payload_per_unit);
    // Each source unit stands for a whole unit_size block whose trailing padding is not sent; the
    // FEC units are coded over the whole blocks.
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < out.k; i++) {
        size_t offset = i * payload_per_unit;
        size_t len = std::min(payload_per_unit, frame.size() - offset);
        uint16_t padding = static_cast<uint16_t>(payload_per_unit - len);
        std::vector<uint8_t> unit(2 + len);
        WriteBe16(unit.data(), padding);
        memcpy(unit.data() + 2, frame.data() + offset, len);
        out.units.push_back(unit);
        unit.resize(out.unit_size, 0);
        blocks.push_back(std::move(unit));
    }
    std::vector<std::vector<uint8_t>> coding = EncodeFec(blocks, out.unit_size, fec_units);
    out.m = static_cast<uint32_t>(coding.size());
    for (auto &unit : coding)
        out.units.push_back(std::move(unit));
    return out;
}

SimVideoSender::SimVideoSender(SimVideoConfig config, const uint8_t *handshake_key, const uint8_t *ecdh_secret,
                               Transmit transmit)
    : config_(config),
      crypt_(std::make_unique<SimGKCrypt>(3, handshake_key, ecdh_secret)),
      transmit_(std::move(transmit)),
      key_pos_(config.key_pos_start) {}

uint32_t SimVideoSender::FecUnitsFor(uint32_t k) const {
    uint32_t m = (k * config_.fec_percent + 99) / 100;
    return std::max(m, config_.min_fec_units);
}

SimVideoUnits SimVideoSender::Cut(const std::vector<uint8_t> &frame) const {
    uint32_t k = static_cast<uint32_t>((frame.size() + config_.payload_per_unit - 1) / config_.payload_per_unit);
    return SimSplitVideoFrame(frame, config_.payload_per_unit, FecUnitsFor(k));
}

std::vector<uint8_t> SimVideoSender::Datagram(const SimAvPacket &packet_in) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimAvPacket packet = packet_in;
    uint64_t key_pos = key_pos_;
    // Each packet gets key stream of its own: header and payload positions never overlap.
    key_pos_ += kAvHeaderSize + packet.payload.size() + 16;
    crypt_->Xor(key_pos + 16, packet.payload.data(), packet.payload.size());
    std::vector<uint8_t> datagram = SimBuildAvPacket(config_.version, packet, static_cast<uint32_t>(key_pos));
    SimMacPacket(crypt_.get(), datagram.data(), datagram.size(), key_pos);
    return datagram;
}

std::vector<std::vector<uint8_t>> SimVideoSender::Build(uint16_t frame_index, const SimVideoUnits &units,
                                                        const std::set<uint32_t> &drop) {
    std::vector<std::vector<uint8_t>> datagrams;
    uint8_t stream_index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_index = config_.adaptive_stream_index;
    }
    for (uint32_t i = 0; i < units.units.size(); i++) {
        SimAvPacket packet;
        packet.video = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            packet.packet_index = packet_index_++;
        }
        packet.frame_index = frame_index;
        packet.unit_index = static_cast<uint16_t>(i);
        packet.units_total = static_cast<uint16_t>(units.k + units.m);
        packet.units_fec = static_cast<uint16_t>(units.m);
        packet.adaptive_stream_index = stream_index;
        packet.payload = units.units[i];
        // A dropped unit still uses up its packet index and key stream, as a lost datagram would.
        std::vector<uint8_t> datagram = Datagram(packet);
        if (!drop.count(i))
            datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

std::vector<std::vector<uint8_t>> SimVideoSender::FrameDatagrams(uint16_t frame_index,
                                                                 const std::vector<uint8_t> &frame,
                                                                 const std::set<uint32_t> &drop) {
    return Build(frame_index, Cut(frame), drop);
}

SimVideoUnits SimVideoSender::SendFrame(uint16_t frame_index, const std::vector<uint8_t> &frame,
                                        const std::set<uint32_t> &drop) {
    SimVideoUnits units = Cut(frame);
    for (const std::vector<uint8_t> &datagram : Build(frame_index, units, drop))
        transmit_(datagram);
    return units;
}

void SimVideoSender::SetAdaptiveStreamIndex(uint8_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.adaptive_stream_index = index;
}

uint64_t SimVideoSender::NextKeyPos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_pos_;
}

}  // namespace simconsole
