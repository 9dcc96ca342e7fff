/*
 * Assembles one video or audio frame from its units. kestrin_frame_processor_alloc_frame sizes the
 * buffer from the first packet of a frame. kestrin_frame_processor_put_unit copies each unit into
 * its own stride-aligned slot and records its length in unit_slots (0 means not received).
 * kestrin_frame_processor_flush repairs missing source units through the erasure decoder when
 * needed. It then packs the source payloads, without their 2-byte headers, into the start of the
 * same buffer. flushed blocks copying into the buffer after a failed allocation. The stream
 * statistics add up the byte count of each flushed frame.
 */
#include "kestrin/frameprocessor.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"
#include "kestrin/fec.h"

namespace {

constexpr size_t UNIT_STRIDE_ALIGN = 16;
constexpr size_t UNIT_HEXDUMP_SIZE = 80;

// The previous frame's layout does not describe the new frame, so after a failed allocation no
// unit is stored and nothing is flushed until the next allocation succeeds.
KestrinErrorCode alloc_failed(KestrinFrameProcessor *processor, KestrinErrorCode err) {
    // Zeroed counts make flush fail at its k == 0 check, and set flushed keeps put_unit from
    // copying into a buffer sized for another frame.
    processor->flushed = true;
    processor->units_source_expected = 0;
    processor->units_fec_expected = 0;
    processor->units_source_received = 0;
    processor->units_fec_received = 0;
    return err;
}

// Logs at most the first 80 bytes of one unit's slot.
void hexdump_unit(KestrinFrameProcessor *processor, uint32_t level, uint32_t unit) {
    size_t size = processor->buf_stride_per_unit < UNIT_HEXDUMP_SIZE ? processor->buf_stride_per_unit
                                                                     : UNIT_HEXDUMP_SIZE;
    kestrin_log_hexdump(processor->log, level, processor->frame_buf + (size_t)unit * processor->buf_stride_per_unit,
                        size);
}

}  // namespace

// frame_buf and unit_slots start out null and are allocated by the first
// kestrin_frame_processor_alloc_frame.
void kestrin_frame_processor_init(KestrinFrameProcessor *processor, KestrinLog *log) {
    processor->log = log;
    processor->frame_buf = nullptr;
    processor->frame_buf_size = 0;
    processor->buf_size_per_unit = 0;
    processor->buf_stride_per_unit = 0;
    processor->units_source_expected = 0;
    processor->units_fec_expected = 0;
    processor->units_source_received = 0;
    processor->units_fec_received = 0;
    processor->unit_slots = nullptr;
    processor->unit_slots_size = 0;
    processor->flushed = true;
    kestrin_stream_stats_reset(&processor->stream_stats);
}

void kestrin_frame_processor_fini(KestrinFrameProcessor *processor) {
    free(processor->frame_buf);
    processor->frame_buf = nullptr;
    processor->frame_buf_size = 0;
    free(processor->unit_slots);
    processor->unit_slots = nullptr;
    processor->unit_slots_size = 0;
}

KestrinErrorCode kestrin_frame_processor_alloc_frame(KestrinFrameProcessor *processor,
                                                     const KestrinTakionAVPacket *packet) {
    // k = total - fec would wrap around without this check.
    if (packet->units_in_frame_total < packet->units_in_frame_fec) {
        KESTRIN_LOGE(processor->log, "Packet has units_in_frame_total < units_in_frame_fec");
        return alloc_failed(processor, KESTRIN_ERR_INVALID_DATA);
    }
    processor->flushed = false;
    uint32_t k = (uint32_t)packet->units_in_frame_total - packet->units_in_frame_fec;
    // At least one FEC slot, so that a frame without FEC units still has a (failing) repair.
    uint32_t m = packet->units_in_frame_fec > 0 ? packet->units_in_frame_fec : 1;
    processor->units_source_expected = k;
    processor->units_fec_expected = m;

    // For a video source unit, the first two bytes give the count of zero bytes that were left
    // off. For example, a 1000-byte packet reporting 24 gives a 1024-byte unit with a stride of
    // 1024. A packet reporting 5 gives 1005 bytes, rounded up to a stride of 1008. FEC and audio
    // units are taken at their received size.
    size_t unit_size = packet->data_size;
    if (packet->is_video && packet->unit_index < k) {
        // A source unit leaves out its trailing zero padding and says how long it was.
        if (packet->data_size < 2) {
            KESTRIN_LOGE(processor->log, "Packet too small to read buf size extension");
            return alloc_failed(processor, KESTRIN_ERR_BUF_TOO_SMALL);
        }
        unit_size += kestrin_load_be16(packet->data);
    }
    if (unit_size == 0) {
        KESTRIN_LOGE(processor->log, "Frame Processor doesn't handle empty units");
        return alloc_failed(processor, KESTRIN_ERR_BUF_TOO_SMALL);
    }
    size_t stride = (unit_size + UNIT_STRIDE_ALIGN - 1) / UNIT_STRIDE_ALIGN * UNIT_STRIDE_ALIGN;
    processor->buf_size_per_unit = unit_size;
    processor->buf_stride_per_unit = stride;
    processor->units_source_received = 0;
    processor->units_fec_received = 0;

    size_t slots = (size_t)k + m;
    if (slots > KESTRIN_FRAME_PROCESSOR_UNITS_MAX) {
        KESTRIN_LOGE(processor->log, "Packet suggests more than %u unit slots", KESTRIN_FRAME_PROCESSOR_UNITS_MAX);
        return alloc_failed(processor, KESTRIN_ERR_INVALID_DATA);
    }
    // The slot array is reallocated only when the unit count changes. It is zeroed for every
    // frame, because a zero entry is what marks a unit as missing.
    if (slots != processor->unit_slots_size) {
        free(processor->unit_slots);
        processor->unit_slots = (size_t *)malloc(slots * sizeof(size_t));
        if (!processor->unit_slots) {
            processor->unit_slots_size = 0;
            return alloc_failed(processor, KESTRIN_ERR_MEMORY);
        }
        processor->unit_slots_size = slots;
    }
    memset(processor->unit_slots, 0, slots * sizeof(size_t));

    size_t buf_size;
    if (__builtin_mul_overflow(stride, slots, &buf_size) || buf_size > SIZE_MAX - KESTRIN_FRAME_PROCESSOR_PADDING)
        return alloc_failed(processor, KESTRIN_ERR_OVERFLOW);
    // frame_buf only grows, so frame_buf_size can exceed the current frame's stride * slots.
    if (processor->frame_buf_size < buf_size) {
        free(processor->frame_buf);
        // malloc's 16-byte alignment keeps every slot 16-byte aligned for the region coding.
        processor->frame_buf = (uint8_t *)malloc(buf_size + KESTRIN_FRAME_PROCESSOR_PADDING);
        if (!processor->frame_buf) {
            processor->frame_buf_size = 0;
            return alloc_failed(processor, KESTRIN_ERR_MEMORY);
        }
        processor->frame_buf_size = buf_size;
    }
    // Everything is zeroed, including the padding past each unit's size. The decoder relies on
    // those bytes being zero in every unit it did not erase.
    memset(processor->frame_buf, 0, buf_size + KESTRIN_FRAME_PROCESSOR_PADDING);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_frame_processor_put_unit(KestrinFrameProcessor *processor,
                                                  const KestrinTakionAVPacket *packet) {
    if (packet->unit_index >= packet->units_in_frame_total) {
        KESTRIN_LOGE(processor->log, "Packet's unit index is outside frame unit count");
        return KESTRIN_ERR_INVALID_DATA;
    }
    if (packet->unit_index >= processor->unit_slots_size) {
        KESTRIN_LOGE(processor->log, "Packet's unit index is too high");
        return KESTRIN_ERR_INVALID_DATA;
    }
    if (packet->data_size == 0) {
        KESTRIN_LOGW(processor->log, "Unit is empty");
        return KESTRIN_ERR_INVALID_DATA;
    }
    // Because data_size is at most buf_size_per_unit, which is at most the stride, a copy cannot
    // run into the next slot.
    if (packet->data_size > processor->buf_size_per_unit) {
        KESTRIN_LOGW(processor->log, "Unit is bigger than pre-calculated size!");
        return KESTRIN_ERR_INVALID_DATA;
    }
    // data_size is never 0 here, so a stored length also marks the slot as taken.
    size_t *slot = &processor->unit_slots[packet->unit_index];
    // The console may send a unit twice; the first copy is as good as the second.
    if (*slot != 0) {
        KESTRIN_LOGW(processor->log, "Received duplicate unit");
        return KESTRIN_ERR_INVALID_DATA;
    }
    *slot = packet->data_size;
    // After a failed allocation, the unit is still counted but its bytes are not stored.
    if (!processor->flushed) {
        assert((size_t)(packet->unit_index + 1) * processor->buf_stride_per_unit <= processor->frame_buf_size);
        memcpy(processor->frame_buf + (size_t)packet->unit_index * processor->buf_stride_per_unit, packet->data,
               packet->data_size);
    }
    // An index below k counts as a source unit; the rest count as FEC units.
    if (packet->unit_index < processor->units_source_expected)
        processor->units_source_received++;
    else
        processor->units_fec_received++;
    return KESTRIN_ERR_SUCCESS;
}

// Every slot among the k + m with a zero length is listed as an erasure. For example, with k = 4
// and m = 2, missing units 1 and 5 give erasures {1, 5}. When the packet had no FEC units, slot k
// is never filled, so any missing source unit makes two erasures against m = 1, and decoding
// fails.
KestrinErrorCode kestrin_frame_processor_fec(KestrinFrameProcessor *processor) {
    uint32_t k = processor->units_source_expected;
    uint32_t m = processor->units_fec_expected;
    KESTRIN_LOGI(processor->log, "Frame Processor received %u+%u / %u+%u units, attempting FEC",
                 processor->units_source_received, processor->units_fec_received, k, m);

    uint32_t erasures[KESTRIN_FRAME_PROCESSOR_UNITS_MAX];
    size_t erasures_count = 0;
    assert(k + m <= processor->unit_slots_size);
    for (uint32_t i = 0; i < k + m; i++) {
        if (processor->unit_slots[i] == 0)
            erasures[erasures_count++] = i;
    }
    KestrinErrorCode err = kestrin_fec_decode(processor->frame_buf, processor->buf_size_per_unit,
                                              processor->buf_stride_per_unit, k, m, erasures, erasures_count);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(processor->log, "FEC failed");
        return KESTRIN_ERR_FEC_FAILED;
    }
    KESTRIN_LOGI(processor->log, "FEC successful");

    // Each source length is recomputed from its rebuilt 2-byte header as unit size minus padding:
    // 1024 - 24 gives 1000. If the header is out of range, the slot keeps its old value, which is
    // 0 for a unit that was just rebuilt.
    for (uint32_t i = 0; i < k; i++) {
        const uint8_t *unit = processor->frame_buf + (size_t)i * processor->buf_stride_per_unit;
        uint16_t padding = kestrin_load_be16(unit);
        if (padding < processor->buf_size_per_unit) {
            processor->unit_slots[i] = processor->buf_size_per_unit - padding;
        } else {
            KESTRIN_LOGE(processor->log, "Padding in unit (%#x) is larger or equals to the whole unit size (%#llx)",
                         padding, (unsigned long long)processor->buf_size_per_unit);
            hexdump_unit(processor, KESTRIN_LOG_DEBUG, i);
        }
    }
    return KESTRIN_ERR_SUCCESS;
}

KestrinFrameProcessorFlushResult kestrin_frame_processor_flush(KestrinFrameProcessor *processor, uint8_t **frame,
                                                               size_t *frame_size) {
    uint32_t k = processor->units_source_expected;
    // Without at least one source unit and a successful allocation there is nothing to assemble.
    if (k == 0 || processor->flushed)
        return KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED;

    KestrinFrameProcessorFlushResult result = KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS;
    // FEC runs only when a source unit is missing. If it fails, the frame is still assembled from
    // the units that did arrive, and the result reports the failure.
    if (processor->units_source_received < k) {
        result = kestrin_frame_processor_fec(processor) == KESTRIN_ERR_SUCCESS
                     ? KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS
                     : KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED;
    }

    // Each payload moves toward the start of the buffer, never past a slot not yet read: every
    // payload is shorter than a stride.
    size_t size = 0;
    for (uint32_t i = 0; i < k; i++) {
        size_t slot = processor->unit_slots[i];
        if (slot == 0) {
            KESTRIN_LOGW(processor->log, "Missing unit %#llx", (unsigned long long)i);
            continue;
        }
        // A length of 1 leaves no payload after the 2-byte header.
        if (slot == 1) {
            KESTRIN_LOGE(processor->log, "Saved unit has size < 2");
            hexdump_unit(processor, KESTRIN_LOG_VERBOSE, i);
            continue;
        }
        assert(slot <= processor->buf_size_per_unit);
        const uint8_t *payload = processor->frame_buf + (size_t)i * processor->buf_stride_per_unit + 2;
        // The regions can overlap, so memmove is needed. Each payload begins 2 bytes into its
        // slot, which skips the padding header.
        memmove(processor->frame_buf + size, payload, slot - 2);
        size += slot - 2;
    }
    // The returned frame points into frame_buf and stays valid only until the next alloc_frame or
    // fini.
    kestrin_stream_stats_frame(&processor->stream_stats, size);
    *frame = processor->frame_buf;
    *frame_size = size;
    return result;
}

// expected includes the single FEC slot that alloc_frame adds when a packet has no FEC units. lost
// stays at 0 when more units were received than expected.
void kestrin_frame_processor_unit_counts(const KestrinFrameProcessor *processor, uint64_t *received, uint64_t *lost) {
    uint64_t expected = (uint64_t)processor->units_source_expected + processor->units_fec_expected;
    *received = (uint64_t)processor->units_source_received + processor->units_fec_received;
    *lost = *received < expected ? expected - *received : 0;
}

void kestrin_frame_processor_report_packet_stats(const KestrinFrameProcessor *processor, KestrinPacketStats *stats) {
    uint64_t received, lost;
    kestrin_frame_processor_unit_counts(processor, &received, &lost);
    kestrin_packet_stats_push_generation(stats, received, lost);
}

void kestrin_stream_stats_reset(KestrinStreamStats *stats) {
    stats->frames = 0;
    stats->bytes = 0;
}

void kestrin_stream_stats_frame(KestrinStreamStats *stats, uint64_t bytes) {
    stats->frames++;
    stats->bytes += bytes;
}

// Average bits per frame times frames per second. For example, 50000 bytes over 10 frames at 60
// fps gives 50000 * 8 * 60 / 10 = 2400000.
uint64_t kestrin_stream_stats_bitrate(const KestrinStreamStats *stats, uint64_t fps) {
    if (stats->frames == 0)
        return 0;
    return stats->bytes * 8 * fps / stats->frames;
}
