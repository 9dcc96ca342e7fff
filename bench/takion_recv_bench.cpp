// The per-packet work of Takion's receive thread, without the socket: MAC check, header parse and
// the reorder queue, on packets the simulated console built and MAC'd. One core, packets/second.
// Every pass is a new stream with a new key context, so key positions only ever rise as in a real
// stream; a context kept across passes would see the positions start over and take the slow path
// for MACs of an older key on every packet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestrin/gkcrypt.h"
#include "kestrin/reorderqueue.h"
#include "kestrin/takion.h"
#include "tests/simconsole/sim_takion.h"

namespace {

const uint8_t kHandshakeKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t kEcdhSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr size_t kPackets = 4096;

struct Held {
    uint8_t *buf;
    KestrinTakionAVPacket packet;
};

void DropHeld(uint64_t, void *elem, void *) {
    auto *held = static_cast<Held *>(elem);
    free(held->buf);
    delete held;
}

// Video packets of a 1400-byte payload, MAC'd at increasing key positions, with every fourth pair
// swapped so that the queue really reorders.
std::vector<std::vector<uint8_t>> MakeVideoPackets(size_t payload_size) {
    simconsole::SimGKCrypt crypt(3, kHandshakeKey, kEcdhSecret);
    std::vector<std::vector<uint8_t>> packets;
    uint64_t key_pos = 0;
    for (size_t i = 0; i < kPackets; i++) {
        simconsole::SimAvPacket av;
        av.packet_index = (uint16_t)i;
        av.frame_index = (uint16_t)(i / 32);
        av.unit_index = (uint16_t)(i % 32);
        av.units_total = 32;
        av.payload.assign(payload_size, (uint8_t)i);
        std::vector<uint8_t> packet = simconsole::SimBuildAvPacket(12, av, (uint32_t)key_pos);
        simconsole::SimMacPacket(&crypt, packet.data(), packet.size(), key_pos);
        key_pos += packet.size() + packet.size() % 16;
        packets.push_back(std::move(packet));
    }
    for (size_t i = 0; i + 1 < packets.size(); i += 8)
        std::swap(packets[i], packets[i + 1]);
    return packets;
}

void BM_TakionReceiveVideo(benchmark::State &state) {
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    std::vector<std::vector<uint8_t>> packets = MakeVideoPackets((size_t)state.range(0));
    uint64_t delivered = 0;
    uint64_t refused = 0;
    for (auto _ : state) {
        // Each pass is a new stream: key positions and packet indexes start over, with new keys.
        state.PauseTiming();
        KestrinGKCrypt remote{};
        if (kestrin_gkcrypt_init(&remote, &log, 0, KESTRIN_GKCRYPT_INDEX_REMOTE, kHandshakeKey, kEcdhSecret) !=
            KESTRIN_ERR_SUCCESS) {
            state.SkipWithError("gkcrypt init");
            return;
        }
        KestrinReorderQueue queue;
        kestrin_reorder_queue_init_16(&queue, KESTRIN_TAKION_AV_QUEUE_SIZE_EXP, 0);
        kestrin_reorder_queue_set_drop_strategy(&queue, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
        kestrin_reorder_queue_set_drop_cb(&queue, DropHeld, nullptr);
        uint64_t tracker = 0;
        state.ResumeTiming();

        for (const std::vector<uint8_t> &datagram : packets) {
            // As received: one allocation per datagram, handed on.
            auto *buf = static_cast<uint8_t *>(malloc(datagram.size()));
            memcpy(buf, datagram.data(), datagram.size());

            uint64_t key_pos = kestrin_takion_extend_key_pos(tracker, simconsole::ReadBe32(buf + 14));
            uint8_t mac[4], mac_expected[4];
            if (kestrin_takion_compute_mac(&remote, buf, datagram.size(), key_pos, mac_expected, mac) !=
                    KESTRIN_ERR_SUCCESS ||
                memcmp(mac, mac_expected, 4) != 0) {
                refused++;
                free(buf);
                continue;
            }
            tracker = key_pos;
            auto *held = new Held{buf, {}};
            if (kestrin_takion_v12_av_packet_parse(&held->packet, &tracker, buf, datagram.size()) !=
                KESTRIN_ERR_SUCCESS) {
                refused++;
                DropHeld(0, held, nullptr);
                continue;
            }
            kestrin_reorder_queue_push(&queue, held->packet.packet_index, held);
            void *pulled;
            while (kestrin_reorder_queue_pull(&queue, nullptr, &pulled)) {
                benchmark::DoNotOptimize(static_cast<Held *>(pulled)->packet.data_size);
                DropHeld(0, pulled, nullptr);
                delivered++;
            }
        }

        state.PauseTiming();
        kestrin_reorder_queue_fini(&queue);
        kestrin_gkcrypt_fini(&remote);
        state.ResumeTiming();
    }
    if (refused)
        state.SkipWithError("packets refused");
    state.SetItemsProcessed((int64_t)(state.iterations() * packets.size()));
    state.SetBytesProcessed((int64_t)(state.iterations() * packets.size() * packets[0].size()));
    state.counters["delivered"] = (double)delivered;
}

// The same without a remote context: parse and reorder only, the cost before keys exist.
void BM_TakionReceiveVideoNoMac(benchmark::State &state) {
    std::vector<std::vector<uint8_t>> packets = MakeVideoPackets((size_t)state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        KestrinReorderQueue queue;
        kestrin_reorder_queue_init_16(&queue, KESTRIN_TAKION_AV_QUEUE_SIZE_EXP, 0);
        kestrin_reorder_queue_set_drop_strategy(&queue, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
        kestrin_reorder_queue_set_drop_cb(&queue, DropHeld, nullptr);
        uint64_t tracker = 0;
        state.ResumeTiming();
        for (const std::vector<uint8_t> &datagram : packets) {
            auto *buf = static_cast<uint8_t *>(malloc(datagram.size()));
            memcpy(buf, datagram.data(), datagram.size());
            auto *held = new Held{buf, {}};
            kestrin_takion_v12_av_packet_parse(&held->packet, &tracker, buf, datagram.size());
            kestrin_reorder_queue_push(&queue, held->packet.packet_index, held);
            void *pulled;
            while (kestrin_reorder_queue_pull(&queue, nullptr, &pulled))
                DropHeld(0, pulled, nullptr);
        }
        state.PauseTiming();
        kestrin_reorder_queue_fini(&queue);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * packets.size()));
}

}  // namespace

BENCHMARK(BM_TakionReceiveVideo)->Arg(1400)->Arg(200)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_TakionReceiveVideoNoMac)->Arg(1400)->Unit(benchmark::kMillisecond);
