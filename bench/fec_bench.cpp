// Frames per second through frame assembly and FEC repair, for the frame shapes of a 1080p and a
// 4K stream. Goal: repair under 5 % of a 60 fps frame budget (0.83 ms) on one core. Compare each
// "lost" run with its "intact" run: the difference is the repair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kestrin/fec.h"
#include "kestrin/frameprocessor.h"
#include "kestrin/lib.h"

namespace {

struct BenchFrame {
    uint32_t k;
    uint32_t m;
    std::vector<std::vector<uint8_t>> units;
    std::vector<bool> lost;
};

// k source units of unit_size (u16 padding count + payload; the last one short) and m FEC units,
// coded as the console does; loss_percent of all units lost, all of them source units so that
// every frame needs the repair.
BenchFrame MakeFrame(uint32_t k, uint32_t m, size_t unit_size, uint32_t loss_percent) {
    std::mt19937 rng(k * 1000 + m);
    size_t stride = (unit_size + 15) / 16 * 16;
    std::vector<uint8_t> buf(stride * (k + m), 0);
    BenchFrame frame{k, m, {}, std::vector<bool>(k + m, false)};
    for (uint32_t i = 0; i < k; i++) {
        size_t payload = i + 1 == k ? unit_size / 3 : unit_size - 2;
        uint8_t *unit = buf.data() + i * stride;
        uint16_t padding = (uint16_t)(unit_size - 2 - payload);
        unit[0] = (uint8_t)(padding >> 8);
        unit[1] = (uint8_t)padding;
        for (size_t b = 0; b < payload; b++)
            unit[2 + b] = (uint8_t)rng();
        frame.units.emplace_back(unit, unit + 2 + payload);
    }
    if (k + m <= 256 && kestrin_fec_encode(buf.data(), unit_size, stride, k, m) != KESTRIN_ERR_SUCCESS)
        std::abort();
    for (uint32_t j = 0; j < m; j++)
        frame.units.emplace_back(buf.begin() + (k + j) * stride, buf.begin() + (k + j) * stride + unit_size);
    uint32_t lost = (k + m) * loss_percent / 100;
    std::vector<uint32_t> source(k);
    for (uint32_t i = 0; i < k; i++)
        source[i] = i;
    std::shuffle(source.begin(), source.end(), rng);
    for (uint32_t i = 0; i < lost; i++)
        frame.lost[source[i]] = true;
    return frame;
}

void BM_AssembleFrame(benchmark::State &state) {
    kestrin_lib_init();
    uint32_t k = (uint32_t)state.range(0), m = (uint32_t)state.range(1);
    BenchFrame frame = MakeFrame(k, m, (size_t)state.range(2), (uint32_t)state.range(3));
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    KestrinFrameProcessor fp;
    kestrin_frame_processor_init(&fp, &log);
    std::vector<KestrinTakionAVPacket> packets;
    for (uint32_t i = 0; i < k + m; i++) {
        if (frame.lost[i])
            continue;
        KestrinTakionAVPacket p = {};
        p.is_video = true;
        p.unit_index = (uint16_t)i;
        p.units_in_frame_total = (uint16_t)(k + m);
        p.units_in_frame_fec = (uint16_t)m;
        p.data = frame.units[i].data();
        p.data_size = frame.units[i].size();
        packets.push_back(p);
    }
    KestrinFrameProcessorFlushResult result = KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED;
    for (auto _ : state) {
        kestrin_frame_processor_alloc_frame(&fp, &packets[0]);
        for (const KestrinTakionAVPacket &p : packets)
            kestrin_frame_processor_put_unit(&fp, &p);
        uint8_t *data;
        size_t size;
        result = kestrin_frame_processor_flush(&fp, &data, &size);
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["repaired"] = result == KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS;
    state.counters["time_per_frame"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    kestrin_frame_processor_fini(&fp);
}

// Arguments: k, m, unit size, percent of units lost.
BENCHMARK(BM_AssembleFrame)
    ->ArgNames({"k", "m", "unit", "lost%"})
    // 1080p: about 60 source units, 10 % FEC.
    ->Args({60, 6, 1400, 0})
    ->Args({60, 6, 1400, 5})
    // 4K as ~400 units of the same size: more than a GF(2^8) code covers, so no repair is possible.
    ->Args({364, 36, 1400, 0})
    ->Args({364, 36, 1400, 5})
    // The largest frame that can still be repaired: 256 units.
    ->Args({232, 24, 1400, 0})
    ->Args({232, 24, 1400, 5})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
