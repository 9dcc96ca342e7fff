// Frames per second through frame assembly and FEC repair, for the frame shapes of a 1080p and a
// 4K stream. Goal: repair under 5 % of a 60 fps frame budget (0.83 ms) on one core. Compare each
// "lost" run with its "intact" run: the difference is the repair.
//
// BM_Repair beside BM_IsalRepair: the repair alone (kestrin_fec_decode) and the anchor, ISA-L
// making the same lost units with the same matrix in one pass over the lost rows only (one
// ec_encode_data with e x k coefficients). The anchor is at its best: its solve (the lost rows'
// e x e system inverted and combined into coefficients, and ISA-L's tables built from them) is
// done once before the clock starts, while our repair solves on every call, as it must for a
// frame whose losses are new. Goals: within 2 x of the anchor for 232 + 24 units with 12 lost,
// within 3 x for 60 + 6 with 3 lost.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// A coded frame of k + m units of 1408 bytes with `lost` source units erased (every lost-th one).
struct RepairCase {
    RepairCase(uint32_t k_, uint32_t m_, uint32_t lost) : k(k_), m(m_) {
        kestrin_lib_init();
        std::mt19937 rng(k * 7 + m);
        sent.assign(kStride * (k + m), 0);
        for (size_t i = 0; i < kStride * k; i++)
            sent[i] = (uint8_t)rng();
        if (kestrin_fec_encode(sent.data(), kStride, kStride, k, m) != KESTRIN_ERR_SUCCESS)
            std::abort();
        for (uint32_t i = 0; i < lost; i++)
            erasures.push_back(i * (k / lost));
        received = sent;
        Erase();
    }
    void Erase() {
        for (uint32_t e : erasures)
            memset(received.data() + e * kStride, 0, kStride);
    }
    bool Repaired() const { return received == sent; }

    static constexpr size_t kStride = 1408;
    uint32_t k, m;
    std::vector<uint8_t> sent, received;
    std::vector<uint32_t> erasures;
};

void BM_Repair(benchmark::State &state) {
    RepairCase c((uint32_t)state.range(0), (uint32_t)state.range(1), (uint32_t)state.range(2));
    for (auto _ : state) {
        if (kestrin_fec_decode(c.received.data(), RepairCase::kStride, RepairCase::kStride, c.k, c.m,
                               c.erasures.data(), c.erasures.size()) != KESTRIN_ERR_SUCCESS)
            std::abort();
        benchmark::ClobberMemory();
    }
    if (!c.Repaired())
        state.SkipWithError("repair differs from the sent units");
}

void BM_IsalRepair(benchmark::State &state) {
    RepairCase c((uint32_t)state.range(0), (uint32_t)state.range(1), (uint32_t)state.range(2));
    const uint32_t k = c.k, e = (uint32_t)c.erasures.size();
    std::unique_ptr<int, void (*)(void *)> matrix(kestrin_fec_coding_matrix(k, c.m), free);
    std::vector<bool> erased(k, false);
    for (uint32_t i : c.erasures)
        erased[i] = true;
    std::vector<uint8_t> system(e * e), inverse(e * e), coefficients(e * k), tables(32 * e * k);
    std::vector<uint8_t *> sources, outputs;
    for (uint32_t i = 0; i < k; i++) {
        if (!erased[i])
            sources.push_back(c.received.data() + i * RepairCase::kStride);
    }
    for (uint32_t a = 0; a < e; a++)  // coding rows 0 .. e-1 stand in for the lost units
        sources.push_back(c.received.data() + (k + a) * RepairCase::kStride);
    for (uint32_t b = 0; b < e; b++)
        outputs.push_back(c.received.data() + c.erasures[b] * RepairCase::kStride);

    for (uint32_t a = 0; a < e; a++) {
        for (uint32_t b = 0; b < e; b++)
            system[a * e + b] = (uint8_t)matrix.get()[a * k + c.erasures[b]];
    }
    if (gf_invert_matrix(system.data(), inverse.data(), (int)e) != 0)
        std::abort();
    // Lost unit b = sum over rows a of inverse[b][a] * (coding a + sum over survivors j of M[a][j] d_j).
    for (uint32_t b = 0; b < e; b++) {
        uint8_t *row = coefficients.data() + b * k;
        uint32_t col = 0;
        for (uint32_t j = 0; j < k; j++) {
            if (erased[j])
                continue;
            uint8_t sum = 0;
            for (uint32_t a = 0; a < e; a++)
                sum ^= gf_mul(inverse[b * e + a], (uint8_t)matrix.get()[a * k + j]);
            row[col++] = sum;
        }
        for (uint32_t a = 0; a < e; a++)
            row[col++] = inverse[b * e + a];
    }
    ec_init_tables((int)k, (int)e, coefficients.data(), tables.data());

    for (auto _ : state) {
        ec_encode_data((int)RepairCase::kStride, (int)k, (int)e, tables.data(), sources.data(), outputs.data());
        benchmark::ClobberMemory();
    }
    if (!c.Repaired())
        state.SkipWithError("anchor's repair differs from the sent units");
}

// Arguments: k, m, lost source units. Five runs each: compare the medians.
BENCHMARK(BM_Repair)->Args({232, 24, 12})->Args({60, 6, 3})->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_IsalRepair)->Args({232, 24, 12})->Args({60, 6, 3})->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace
