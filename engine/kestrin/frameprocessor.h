// Assembles one coded video frame at a time from the source and FEC units of its AV packets,
// rebuilding missing source units by erasure decoding, and counts what it assembles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/packet_stats.h"
#include "kestrin/takion.h"

// Source and FEC units together; FEC repair itself is limited to KESTRIN_FEC_UNITS_MAX.
constexpr uint32_t KESTRIN_FRAME_PROCESSOR_UNITS_MAX = 512;
// Readable bytes that always follow an assembled frame (decoders read ahead).
constexpr size_t KESTRIN_FRAME_PROCESSOR_PADDING = 64;

struct KestrinStreamStats {
    uint64_t frames;
    uint64_t bytes;
};

struct KestrinFrameProcessor {
    KestrinLog *log;
    uint8_t *frame_buf;     // slots at buf_stride_per_unit, then KESTRIN_FRAME_PROCESSOR_PADDING bytes
    size_t frame_buf_size;  // slot capacity in bytes; only grows
    size_t buf_size_per_unit;
    size_t buf_stride_per_unit;  // unit size rounded up to 16
    uint32_t units_source_expected;  // k
    uint32_t units_fec_expected;     // m, at least 1
    uint32_t units_source_received;
    uint32_t units_fec_received;
    size_t *unit_slots;  // 0 = not received, else the stored length; source units first
    size_t unit_slots_size;
    // True until a frame is allocated, and again after an allocation failed: units are then
    // counted but not stored, and a flush does nothing.
    bool flushed;
    KestrinStreamStats stream_stats;
};

enum KestrinFrameProcessorFlushResult : uint32_t {
    KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS = 0,
    KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS = 1,
    KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED = 2,
    KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED = 3,
};

void kestrin_frame_processor_init(KestrinFrameProcessor *processor, KestrinLog *log);
void kestrin_frame_processor_fini(KestrinFrameProcessor *processor);

// Prepares for the frame of this packet, the first of the frame to arrive.
KestrinErrorCode kestrin_frame_processor_alloc_frame(KestrinFrameProcessor *processor,
                                                     const KestrinTakionAVPacket *packet);
KestrinErrorCode kestrin_frame_processor_put_unit(KestrinFrameProcessor *processor,
                                                  const KestrinTakionAVPacket *packet);
// Joins the frame's source payloads, repairing missing ones first. The frame points into
// frame_buf and stays valid until the next allocation; at least KESTRIN_FRAME_PROCESSOR_PADDING
// bytes follow it. After FEC_FAILED the frame holds whatever source units did arrive.
// A joined frame is always shorter than frame_buf_size (every payload is shorter than its slot
// and there is at least one FEC slot), so an in-place rewrite may grow it up to frame_buf_size
// bytes and still keep the padding after it.
KestrinFrameProcessorFlushResult kestrin_frame_processor_flush(KestrinFrameProcessor *processor, uint8_t **frame,
                                                               size_t *frame_size);
// The repair step of a flush.
KestrinErrorCode kestrin_frame_processor_fec(KestrinFrameProcessor *processor);

// Units of the current frame that arrived, and those of k + m that did not.
void kestrin_frame_processor_unit_counts(const KestrinFrameProcessor *processor, uint64_t *received, uint64_t *lost);
// Passes those counts to the stream's packet statistics.
void kestrin_frame_processor_report_packet_stats(const KestrinFrameProcessor *processor, KestrinPacketStats *stats);

void kestrin_stream_stats_reset(KestrinStreamStats *stats);
void kestrin_stream_stats_frame(KestrinStreamStats *stats, uint64_t bytes);
// Bits per second at the given frame rate; 0 when no frame was counted.
uint64_t kestrin_stream_stats_bitrate(const KestrinStreamStats *stats, uint64_t fps);
