// Frame assembly from source and FEC units: byte-identical frames with up to m units lost,
// "FEC failed" beyond, the unit checks, buffer reuse, statistics, and fuzzed unit headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrin/frameprocessor.h"
#include "kestrin/lib.h"
#include "tests/support/video_fixtures.h"

using video_fixtures::CapturedLog;
using video_fixtures::FrameUnits;

namespace {

// Fixture with a processor bound to a captured log, so tests can check the exact lines it writes.
// kestrin_lib_init must succeed before the processor is set up.
class FrameProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
        kestrin_frame_processor_init(&fp_, log_.Log());
    }
    void TearDown() override { kestrin_frame_processor_fini(&fp_); }

    // Builds the packet for one unit of a split frame. Source units are numbered 0 to k-1 and FEC
    // units k to k+m-1, and the total and FEC counts describe the whole frame. The packet points
    // into units, which must outlive it.
    static KestrinTakionAVPacket Packet(const FrameUnits &units, uint32_t index) {
        KestrinTakionAVPacket p = {};
        p.is_video = true;
        p.unit_index = (uint16_t)index;
        p.units_in_frame_total = (uint16_t)(units.k + units.m);
        p.units_in_frame_fec = (uint16_t)units.m;
        p.data = const_cast<uint8_t *>(units.units[index].data());
        p.data_size = units.units[index].size();
        return p;
    }

    // Feeds every unit not in `lost`, in the given order, the first one allocating the frame.
    KestrinFrameProcessorFlushResult Assemble(const FrameUnits &units, const std::vector<uint32_t> &order,
                                              const std::vector<uint32_t> &lost, std::vector<uint8_t> *frame) {
        // Only the first delivered unit allocates, so the frame layout comes from whichever unit
        // arrives first.
        bool first = true;
        for (uint32_t i : order) {
            if (std::find(lost.begin(), lost.end(), i) != lost.end())
                continue;
            KestrinTakionAVPacket p = Packet(units, i);
            if (first) {
                EXPECT_EQ(kestrin_frame_processor_alloc_frame(&fp_, &p), KESTRIN_ERR_SUCCESS) << log_.Dump();
                first = false;
            }
            EXPECT_EQ(kestrin_frame_processor_put_unit(&fp_, &p), KESTRIN_ERR_SUCCESS) << log_.Dump();
        }
        uint8_t *data = nullptr;
        size_t size = 0;
        KestrinFrameProcessorFlushResult result = kestrin_frame_processor_flush(&fp_, &data, &size);
        // frame is overwritten only when flush hands back data.
        if (data) {
            frame->assign(data, data + size);
            // Decoders may read past the end of the frame.
            volatile uint8_t padding = 0;
            // Reading each padding byte through a volatile keeps the reads, so a memory checker
            // flags a frame buffer that lacks its padding.
            for (size_t i = 0; i < KESTRIN_FRAME_PROCESSOR_PADDING; i++)
                padding = padding + data[size + i];
        }
        return result;
    }

    // Indices 0 to k+m-1, source units first.
    static std::vector<uint32_t> InOrder(const FrameUnits &units) {
        std::vector<uint32_t> order(units.k + units.m);
        for (uint32_t i = 0; i < order.size(); i++)
            order[i] = i;
        return order;
    }

    CapturedLog log_;
    KestrinFrameProcessor fp_;
};

// Random bytes from a seeded generator, so every run uses the same frames and shuffles.
std::vector<uint8_t> RandomFrame(std::mt19937 *rng, size_t size) {
    std::vector<uint8_t> frame(size);
    for (auto &b : frame)
        b = (uint8_t)(*rng)();
    return frame;
}

TEST_F(FrameProcessor, AllSourceUnitsNeedNoRepair) {
    std::mt19937 rng(1);
    std::vector<uint8_t> frame = RandomFrame(&rng, 5000);
    FrameUnits units = video_fixtures::SplitFrame(frame, 1000, 2);  // padding 0 in every unit
    std::vector<uint32_t> order = InOrder(units);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint8_t> out;
    // Index k is the first FEC unit. With it withheld and all source units present, the frame
    // needs no repair and no FEC success line is logged.
    EXPECT_EQ(Assemble(units, order, {units.k}, &out), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
    EXPECT_EQ(out, frame);
    EXPECT_FALSE(log_.Has(KESTRIN_LOG_INFO, "FEC successful")) << log_.Dump();
}

TEST_F(FrameProcessor, RepairsUpToMLostUnitsAndFailsBeyond) {
    struct Case {
        size_t frame_size;
        size_t payload_per_unit;
        uint32_t fec;
    };
    // Frames range from one byte up to the largest coding matrix. SCOPED_TRACE shows k+m for any
    // failing case.
    const Case cases[] = {
        {1, 100, 1},        // one unit of 1 byte
        {2999, 1400, 2},    // odd sizes
        {84000, 1400, 6},   // 1080p-like: 60 + 6
        {250000, 1250, 56}, // 200 + 56, the largest coding matrix
    };
    std::mt19937 rng(2);
    for (const Case &c : cases) {
        std::vector<uint8_t> frame = RandomFrame(&rng, c.frame_size);
        FrameUnits units = video_fixtures::SplitFrame(frame, c.payload_per_unit, c.fec);
        SCOPED_TRACE(std::to_string(units.k) + "+" + std::to_string(units.m));
        for (int round = 0; round < 10; round++) {
            for (uint32_t lost_count : {units.m, units.m + 1}) {
                std::vector<uint32_t> order = InOrder(units);
                std::shuffle(order.begin(), order.end(), rng);
                // At most k+m-1 units are lost, so at least one arrives to allocate the frame. For
                // the one-byte frame (1+1 units) the m+1 round therefore loses only one unit and
                // still repairs.
                std::vector<uint32_t> lost(order.begin(), order.begin() + std::min<size_t>(lost_count, order.size() - 1));
                // The expected outcome depends only on whether any source unit is missing and on
                // how many units are lost.
                bool source_lost = std::any_of(lost.begin(), lost.end(), [&](uint32_t i) { return i < units.k; });
                // Cleared so the log checks below only see this assembly.
                log_.Clear();
                std::vector<uint8_t> out;
                KestrinFrameProcessorFlushResult result = Assemble(units, order, lost, &out);
                if (!source_lost) {
                    ASSERT_EQ(result, KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
                    ASSERT_EQ(out, frame);
                } else if (lost.size() <= units.m) {
                    ASSERT_EQ(result, KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS) << log_.Dump();
                    ASSERT_EQ(out, frame);
                    ASSERT_TRUE(log_.Has(KESTRIN_LOG_INFO, "FEC successful"));
                } else {
                    ASSERT_EQ(result, KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
                    ASSERT_TRUE(log_.Has(KESTRIN_LOG_ERROR, "FEC failed")) << log_.Dump();
                }
            }
        }
    }
}

TEST_F(FrameProcessor, RepairLogsAndCounts) {
    std::mt19937 rng(3);
    std::vector<uint8_t> frame = RandomFrame(&rng, 10 * 500);
    FrameUnits units = video_fixtures::SplitFrame(frame, 500, 3);
    uint64_t received, lost;
    // Counts stay zero until a frame has been assembled.
    kestrin_frame_processor_unit_counts(&fp_, &received, &lost);
    EXPECT_EQ(received + lost, 0u) << "nothing before the first frame";
    std::vector<uint8_t> out;
    // Units 0 and 4 are source units and 11 is a FEC unit (k is 10). That gives 8+2 of 10+3 in the
    // log line, and 10 received and 3 lost in the counts.
    EXPECT_EQ(Assemble(units, InOrder(units), {0, 4, 11}, &out), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS);
    EXPECT_TRUE(log_.Has(KESTRIN_LOG_INFO, "Frame Processor received 8+2 / 10+3 units, attempting FEC"));
    kestrin_frame_processor_unit_counts(&fp_, &received, &lost);
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(lost, 3u);
}

TEST_F(FrameProcessor, FramesWithoutWorkingRepair) {
    std::mt19937 rng(4);
    struct Case {
        const char *what;
        size_t frame_size;
        size_t payload_per_unit;
        uint32_t fec;
    };
    const Case cases[] = {
        {"no FEC units", 3000, 1000, 0},
        {"more than 256 units", 300 * 100, 100, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> frame = RandomFrame(&rng, c.frame_size);
        // Split with no FEC units; the loop below appends c.fec random units and sets m, giving
        // 3+0 and 300+10 units.
        FrameUnits units = video_fixtures::SplitFrame(frame, c.payload_per_unit, 0);
        // No GF(2^8) code covers more than 256 units; whatever the FEC units hold cannot help.
        units.m = c.fec;
        for (uint32_t j = 0; j < c.fec; j++)
            units.units.push_back(RandomFrame(&rng, units.unit_size));
        std::vector<uint8_t> out;
        EXPECT_EQ(Assemble(units, InOrder(units), {}, &out), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
        EXPECT_EQ(out, frame);
        log_.Clear();
        // Withholding unit 1 makes the repair fail, yet the flush still hands back the frame with
        // that unit's bytes left out.
        EXPECT_EQ(Assemble(units, InOrder(units), {1}, &out), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
        EXPECT_TRUE(log_.Has(KESTRIN_LOG_ERROR, "FEC failed"));
        EXPECT_TRUE(log_.Has(KESTRIN_LOG_WARNING, "Missing unit 0x1")) << log_.Dump();
        // What did arrive is still joined in order.
        std::vector<uint8_t> expected(frame.begin(), frame.begin() + (long)c.payload_per_unit);
        expected.insert(expected.end(), frame.begin() + 2 * (long)c.payload_per_unit, frame.end());
        EXPECT_EQ(out, expected);
    }
}

TEST_F(FrameProcessor, RebuiltUnitWithImpossiblePaddingIsLeftOut) {
    // Two source units of 8 bytes; the first claims 0xffff bytes of padding.
    std::vector<std::vector<uint8_t>> blocks = {{0xff, 0xff, 1, 2, 3, 4, 5, 6}, {0x00, 0x02, 7, 8, 9, 10, 0, 0}};
    FrameUnits units;
    units.unit_size = 8;
    units.k = 2;
    units.m = 1;
    // Unit 1 travels as 6 bytes, its header stating 2 bytes of padding, while the FEC unit is
    // encoded over both full 8-byte blocks.
    units.units = {blocks[0], {0x00, 0x02, 7, 8, 9, 10}};
    units.units.push_back(video_fixtures::EncodeFecUnits(blocks, 1)[0]);
    std::vector<uint8_t> out;
    // Unit 0 is never delivered, so FEC rebuilds it from unit 1 and the FEC unit. Its padding of
    // 0xffff is not below the unit size of 8, so it is dropped and only unit 1's four payload
    // bytes remain, yet the flush still reports FEC success.
    EXPECT_EQ(Assemble(units, {1, 2}, {}, &out), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS);
    EXPECT_TRUE(log_.Has(KESTRIN_LOG_ERROR, "Padding in unit (0xffff) is larger or equals to the whole unit size (0x8)"))
        << log_.Dump();
    EXPECT_TRUE(log_.Has(KESTRIN_LOG_WARNING, "Missing unit 0"));
    EXPECT_EQ(out, std::vector<uint8_t>({7, 8, 9, 10}));
}

TEST_F(FrameProcessor, DuplicateUnitKeepsTheFirstCopy) {
    FrameUnits units;
    units.unit_size = 6;
    units.k = 1;
    units.m = 1;
    units.units = {{0, 0, 'a', 'b', 'c', 'd'}, {0, 0, 'w', 'x', 'y', 'z'}};
    // The second packet carries the FEC unit's bytes but claims index 0, the same slot as the
    // first.
    KestrinTakionAVPacket first = Packet(units, 0);
    KestrinTakionAVPacket again = Packet(units, 1);
    again.unit_index = 0;
    ASSERT_EQ(kestrin_frame_processor_alloc_frame(&fp_, &first), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_frame_processor_put_unit(&fp_, &first), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_frame_processor_put_unit(&fp_, &again), KESTRIN_ERR_INVALID_DATA);
    EXPECT_TRUE(log_.Has(KESTRIN_LOG_WARNING, "Received duplicate unit"));
    uint8_t *data;
    size_t size;
    ASSERT_EQ(kestrin_frame_processor_flush(&fp_, &data, &size), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
    // Only the first copy's payload is kept; its two leading padding-field bytes are not part of
    // the frame.
    EXPECT_EQ(std::string((char *)data, size), "abcd");
}

TEST_F(FrameProcessor, UnitChecks) {
    std::vector<uint8_t> unit(100, 0);
    unit[1] = 10;  // 10 bytes of padding: unit size 110
    std::vector<uint8_t> big(111, 0);
    KestrinTakionAVPacket frame = {};
    frame.is_video = true;
    frame.units_in_frame_total = 5;
    frame.units_in_frame_fec = 1;
    frame.data = unit.data();
    frame.data_size = unit.size();
    // Allocation sizes every slot from this first unit: 100 bytes plus 10 of padding gives 110,
    // and slots lie 112 bytes apart.
    ASSERT_EQ(kestrin_frame_processor_alloc_frame(&fp_, &frame), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(fp_.buf_size_per_unit, 110u);
    EXPECT_EQ(fp_.buf_stride_per_unit, 112u);
    struct Case {
        const char *what;
        uint16_t unit_index;
        uint16_t units_in_frame_total;
        size_t data_size;
        uint32_t level;
        const char *line;
    };
    const Case cases[] = {
        {"index outside the packet's count", 5, 5, 100, KESTRIN_LOG_ERROR, "Packet's unit index is outside frame unit count"},
        {"index beyond the frame's slots", 6, 9, 100, KESTRIN_LOG_ERROR, "Packet's unit index is too high"},
        {"empty", 1, 5, 0, KESTRIN_LOG_WARNING, "Unit is empty"},
        {"bigger than the unit size", 4, 5, 111, KESTRIN_LOG_WARNING, "Unit is bigger than pre-calculated size!"},
    };
    // Each case breaks one check. Index 5 is not below a total of 5. Index 6 fits its own total of
    // 9, but the frame has only 5 slots. The third case has no data. 111 bytes exceed the 110-byte
    // unit.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KestrinTakionAVPacket p = frame;
        p.unit_index = c.unit_index;
        p.units_in_frame_total = c.units_in_frame_total;
        p.data = big.data();
        p.data_size = c.data_size;
        EXPECT_EQ(kestrin_frame_processor_put_unit(&fp_, &p), KESTRIN_ERR_INVALID_DATA);
        EXPECT_TRUE(log_.Has(c.level, c.line)) << log_.Dump();
    }
    // None of the rejected units was counted.
    EXPECT_EQ(fp_.units_source_received + fp_.units_fec_received, 0u);
}

TEST_F(FrameProcessor, AllocationChecks) {
    std::vector<uint8_t> unit = {0x00, 0x04, 1, 2, 3, 4};
    struct Case {
        const char *what;
        uint16_t unit_index;
        uint16_t units_in_frame_total;
        uint16_t units_in_frame_fec;
        size_t data_size;
        KestrinErrorCode err;
        const char *line;
    };
    // The 512 case succeeds, so every failing case below follows an allocated frame. The third
    // case fails with a total of 512 because, as its name says, the FEC slot counts on top of 512
    // source units. A 1-byte source unit cannot hold the two-byte padding field.
    const Case cases[] = {
        {"512 slots", 0, 512, 10, 6, KESTRIN_ERR_SUCCESS, nullptr},
        {"513 slots", 0, 513, 10, 6, KESTRIN_ERR_INVALID_DATA, "Packet suggests more than 512 unit slots"},
        {"512 source units and the FEC slot", 0, 512, 0, 6, KESTRIN_ERR_INVALID_DATA,
         "Packet suggests more than 512 unit slots"},
        {"fewer units than FEC units", 0, 3, 4, 6, KESTRIN_ERR_INVALID_DATA,
         "Packet has units_in_frame_total < units_in_frame_fec"},
        {"source unit without padding field", 0, 4, 1, 1, KESTRIN_ERR_BUF_TOO_SMALL,
         "Packet too small to read buf size extension"},
        {"empty FEC unit", 3, 4, 1, 0, KESTRIN_ERR_BUF_TOO_SMALL, "Frame Processor doesn't handle empty units"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        KestrinTakionAVPacket p = {};
        p.is_video = true;
        p.unit_index = c.unit_index;
        p.units_in_frame_total = c.units_in_frame_total;
        p.units_in_frame_fec = c.units_in_frame_fec;
        p.data = unit.data();
        p.data_size = c.data_size;
        EXPECT_EQ(kestrin_frame_processor_alloc_frame(&fp_, &p), c.err);
        if (c.line) {
            EXPECT_TRUE(log_.Has(KESTRIN_LOG_ERROR, c.line)) << log_.Dump();
            // The previous frame's layout is not this frame's: nothing is stored or flushed.
            KestrinTakionAVPacket later = p;
            later.units_in_frame_total = 4;
            later.units_in_frame_fec = 1;
            later.data_size = unit.size();
            // Its result is ignored; only the flush below matters.
            kestrin_frame_processor_put_unit(&fp_, &later);
            uint8_t *data;
            size_t size;
            EXPECT_EQ(kestrin_frame_processor_flush(&fp_, &data, &size), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
        }
    }
}

TEST_F(FrameProcessor, NothingToFlush) {
    uint8_t *data;
    size_t size;
    EXPECT_EQ(kestrin_frame_processor_flush(&fp_, &data, &size), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED)
        << "before the first frame";
    std::vector<uint8_t> unit(10, 0xab);
    KestrinTakionAVPacket p = {};
    p.is_video = true;
    p.unit_index = 0;
    p.units_in_frame_total = 2;
    p.units_in_frame_fec = 2;  // k = 0
    p.data = unit.data();
    p.data_size = unit.size();
    ASSERT_EQ(kestrin_frame_processor_alloc_frame(&fp_, &p), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_frame_processor_put_unit(&fp_, &p), KESTRIN_ERR_SUCCESS);
    // The flush fails when there are no source units, even though a unit was stored.
    EXPECT_EQ(kestrin_frame_processor_flush(&fp_, &data, &size), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
}

TEST_F(FrameProcessor, BuffersAreReusedAcrossFrames) {
    std::mt19937 rng(6);
    // Frames alternate between larger and smaller sizes, so each one follows a frame of a
    // different size in the same processor.
    const size_t sizes[] = {50000, 700, 120000, 3000, 3000};
    for (size_t frame_size : sizes) {
        SCOPED_TRACE(frame_size);
        std::vector<uint8_t> frame = RandomFrame(&rng, frame_size);
        // Units carry 1100 to 1399 payload bytes, with 4 FEC units per frame.
        FrameUnits units = video_fixtures::SplitFrame(frame, 1100 + rng() % 300, 4);
        std::vector<uint8_t> out;
        // Either success result is accepted. For the 700-byte frame k is 1, so both lost indices
        // name the one source unit.
        EXPECT_NE(Assemble(units, InOrder(units), {0, units.k - 1}, &out), KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
        EXPECT_EQ(out, frame);
    }
    // Each flush adds one frame and its byte count to the stream statistics.
    EXPECT_EQ(fp_.stream_stats.frames, 5u);
    EXPECT_EQ(fp_.stream_stats.bytes, 50000u + 700 + 120000 + 3000 + 3000);
}

TEST(StreamStats, Bitrate) {
    KestrinStreamStats stats;
    kestrin_stream_stats_reset(&stats);
    // With no frames recorded the bitrate is 0.
    EXPECT_EQ(kestrin_stream_stats_bitrate(&stats, 60), 0u);
    for (int i = 0; i < 60; i++)
        kestrin_stream_stats_frame(&stats, 1000);
    // 60 frames of 1000 bytes at a frame rate of 60 make 60000 bytes a second, which is 480000
    // bits.
    EXPECT_EQ(kestrin_stream_stats_bitrate(&stats, 60), 480000u);
    kestrin_stream_stats_reset(&stats);
    EXPECT_EQ(stats.frames + stats.bytes, 0u);
}

// Random unit headers and sizes, as a damaged or hostile stream would bring them: nothing may be
// read or written outside the processor's buffers or the packet's data.
TEST_F(FrameProcessor, FuzzedUnitHeadersNeverCrash) {
    std::mt19937 rng(8);
    // Level 0 turns off the log for the many units rejected below.
    kestrin_log_set_level(log_.Log(), 0);
    std::vector<uint8_t> frame = RandomFrame(&rng, 20000);
    FrameUnits real = video_fixtures::SplitFrame(frame, 900, 3);
    for (int iteration = 0; iteration < 20000; iteration++) {
        KestrinTakionAVPacket p = {};
        std::vector<uint8_t> data;
        // Half the packets are real units, sometimes with one byte flipped, cut short or given an
        // index up to 599. The other half have random counts, an index up to two past the total,
        // and up to 1999 random bytes.
        if (rng() % 2) {
            p = Packet(real, rng() % (real.k + real.m));
            data = real.units[p.unit_index];
            if (rng() % 2)
                data[rng() % data.size()] ^= (uint8_t)(1 + rng() % 255);
            if (rng() % 4 == 0)
                data.resize(rng() % (data.size() + 1));
            if (rng() % 4 == 0)
                p.unit_index = (uint16_t)(rng() % 600);
        } else {
            p.is_video = rng() % 4 != 0;
            p.units_in_frame_total = (uint16_t)(rng() % 2 ? rng() % 40 : rng() % 700);
            p.units_in_frame_fec = (uint16_t)(rng() % 2 ? rng() % 8 : rng() % 700);
            p.unit_index = (uint16_t)(rng() % (p.units_in_frame_total + 2u));
            data.resize(rng() % 2000);
            for (auto &b : data)
                b = (uint8_t)rng();
        }
        // An exactly sized copy, so that reading past the packet's data is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + 1]);
        std::copy(data.begin(), data.end(), exact.get());
        p.data = exact.get();
        p.data_size = data.size();
        // One call in eight allocates, one flushes and the rest put the unit, in random order, so
        // a put or flush can come with no frame allocated.
        switch (rng() % 8) {
        case 0:
            kestrin_frame_processor_alloc_frame(&fp_, &p);
            break;
        case 1: {
            uint8_t *out;
            size_t size;
            // A returned frame must fit the frame buffer and keep its padding readable up to the
            // last padding byte.
            if (kestrin_frame_processor_flush(&fp_, &out, &size) != KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) {
                ASSERT_LE(size, fp_.frame_buf_size);
                volatile uint8_t last = out[size + KESTRIN_FRAME_PROCESSOR_PADDING - 1];
                (void)last;
            }
            break;
        }
        default:
            kestrin_frame_processor_put_unit(&fp_, &p);
            break;
        }
    }
}

}  // namespace
