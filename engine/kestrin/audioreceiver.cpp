/*
 * Puts received audio frames back in the order of their wrapping 16-bit index before the session's
 * audio sink gets them, and passes haptics frames straight through.
 * kestrin_audio_receiver_av_packet checks the unit layout of a Takion AV packet and feeds each
 * unit, redundancy units first, to receiver_frame. Under the receiver mutex, receiver_frame stores
 * each frame in a fixed slot array and starts playback once enough frames are buffered. It then
 * plays frames in index order with the mutex released around each sink call, and gives up a
 * missing frame as lost once the buffer has run ahead of it. kestrin_audio_receiver_stream_info
 * resets all of this state when a new header arrives.
 */
#include "kestrin/audioreceiver.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"
#include "kestrin/session.h"
#include "kestrin/takion.h"

void kestrin_audio_header_set(KestrinAudioHeader *header, uint8_t channels, uint8_t bits, uint32_t rate,
                              uint32_t frame_size) {
    header->channels = channels;
    header->bits = bits;
    header->rate = rate;
    header->frame_size = frame_size;
    header->unknown = 1;
}

// Layout: channels byte, bits byte, then rate, frame size and the unknown field as big-endian
// 32-bit words at offsets 2, 6 and 10, 14 bytes in all; save writes the same layout.
void kestrin_audio_header_load(KestrinAudioHeader *header, const uint8_t *buf) {
    header->channels = buf[0];
    header->bits = buf[1];
    header->rate = kestrin_load_be32(buf + 2);
    header->frame_size = kestrin_load_be32(buf + 6);
    header->unknown = kestrin_load_be32(buf + 10);
}

void kestrin_audio_header_save(const KestrinAudioHeader *header, uint8_t *buf) {
    buf[0] = header->channels;
    buf[1] = header->bits;
    kestrin_store_be32(buf + 2, header->rate);
    kestrin_store_be32(buf + 6, header->frame_size);
    kestrin_store_be32(buf + 10, header->unknown);
}

// a precedes b when (b - a) mod 65536 lies in 1..32767; indexes 32768 apart precede neither way.
static bool index_precedes(uint16_t a, uint16_t b) {
    // Across the wrap, a = 65530 and b = 3 give d = 9, so 65530 precedes 3.
    uint16_t d = (uint16_t)(b - a);
    return d >= 1 && d <= 0x7fff;
}

// Starts with nothing buffered and start_phase set, the same state stream_info restores later; the
// result is that of the mutex init.
KestrinErrorCode kestrin_audio_receiver_init(KestrinAudioReceiver *receiver, KestrinSession *session,
                                             KestrinPacketStats *packet_stats) {
    receiver->session = session;
    receiver->log = session->log;
    receiver->frame_index_prev = 0;
    receiver->frame_index_next = 0;
    receiver->frame_index_next_valid = false;
    receiver->started = false;
    receiver->start_phase = true;
    receiver->packet_stats = packet_stats;
    memset(receiver->slots, 0, sizeof(receiver->slots));
    receiver->slots_used = 0;
    return kestrin_mutex_init(&receiver->mutex);
}

static void receiver_clear_slots(KestrinAudioReceiver *receiver) {
    // Frees the buffer of every slot, including empty ones whose buf is null, and resets each slot
    // to empty.
    for (KestrinAudioFrameSlot &slot : receiver->slots) {
        free(slot.buf);
        slot = KestrinAudioFrameSlot{};
    }
    receiver->slots_used = 0;
}

void kestrin_audio_receiver_fini(KestrinAudioReceiver *receiver) {
    receiver_clear_slots(receiver);
    kestrin_mutex_fini(&receiver->mutex);
}

void kestrin_audio_receiver_stream_info(KestrinAudioReceiver *receiver, const KestrinAudioHeader *header) {
    kestrin_mutex_lock(&receiver->mutex);
    KESTRIN_LOGI(receiver->log, "Audio Header:");
    KESTRIN_LOGI(receiver->log, "  channels = %d", (int)header->channels);
    KESTRIN_LOGI(receiver->log, "  bits = %d", (int)header->bits);
    KESTRIN_LOGI(receiver->log, "  rate = %d", (int)header->rate);
    KESTRIN_LOGI(receiver->log, "  frame size = %d", (int)header->frame_size);
    KESTRIN_LOGI(receiver->log, "  unknown = %d", (int)header->unknown);
    // The reset runs under the mutex, so a frame arriving during the header change cannot be
    // ordered against the old state.
    receiver->frame_index_prev = 0;
    receiver->frame_index_next = 0;
    receiver->frame_index_next_valid = false;
    receiver->started = false;
    receiver->start_phase = true;
    receiver_clear_slots(receiver);
    const KestrinAudioSink &sink = receiver->session->audio_sink;
    // The header callback runs with the mutex held, unlike the frame callbacks.
    if (sink.header_cb)
        sink.header_cb(header, sink.user);
    kestrin_mutex_unlock(&receiver->mutex);
}

static KestrinAudioFrameSlot *receiver_find(KestrinAudioReceiver *receiver, uint16_t index) {
    // Stored indexes are never duplicated, so at most one slot matches.
    for (KestrinAudioFrameSlot &slot : receiver->slots) {
        if (slot.used && slot.index == index)
            return &slot;
    }
    return nullptr;
}

// Earliest and latest buffered indexes in serial order; the buffer must not be empty.
static void receiver_bounds(KestrinAudioReceiver *receiver, uint16_t *earliest, uint16_t *latest) {
    // The comparison is index_precedes, so as long as the buffered indexes lie within half the
    // ring of each other, the bounds follow serial order across the wrap.
    bool any = false;
    for (const KestrinAudioFrameSlot &slot : receiver->slots) {
        if (!slot.used)
            continue;
        if (!any) {
            *earliest = *latest = slot.index;
            any = true;
            continue;
        }
        if (index_precedes(slot.index, *earliest))
            *earliest = slot.index;
        if (index_precedes(*latest, slot.index))
            *latest = slot.index;
    }
    assert(any && "bounds of an empty buffer");
}

static bool receiver_store_frame(KestrinAudioReceiver *receiver, uint16_t index, const uint8_t *buf, size_t size) {
    // A frame already buffered, e.g. one sent as a source unit and brought back again as
    // redundancy, is refused.
    if (receiver_find(receiver, index))
        return false;
    KestrinAudioFrameSlot *target = nullptr;
    if (receiver->slots_used < KESTRIN_AUDIO_RECEIVER_SLOTS) {
        for (KestrinAudioFrameSlot &slot : receiver->slots) {
            if (!slot.used) {
                target = &slot;
                break;
            }
        }
    } else {
        // Full: an earlier frame is worth more than the latest one, which is dropped unplayed.
        uint16_t earliest = 0, latest = 0;
        receiver_bounds(receiver, &earliest, &latest);
        // When full, a frame not earlier than the latest buffered one is refused; otherwise the
        // latest slot is emptied. With 10 to 17 buffered and 9 arriving, 17 is dropped and 9 is
        // stored.
        if (!index_precedes(index, latest))
            return false;
        target = receiver_find(receiver, latest);
        free(target->buf);
        *target = KestrinAudioFrameSlot{};
        receiver->slots_used--;
    }
    assert(target);
    // A zero-size frame still gets a one-byte buffer; if the allocation fails, the frame is
    // dropped and the slot stays empty.
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    if (!copy)
        return false;
    memcpy(copy, buf, size);
    target->used = true;
    target->index = index;
    target->buf = copy;
    target->size = size;
    receiver->slots_used++;
    return true;
}

static void receiver_frame(KestrinAudioReceiver *receiver, uint16_t index, bool is_haptics, const uint8_t *buf,
                           size_t size) {
    KestrinSession *session = receiver->session;
    kestrin_mutex_lock(&receiver->mutex);
    // Haptics skip the buffer: a frame is passed on only if it comes after the last one passed, so
    // late or repeated ones are dropped, and the callback runs outside the mutex.
    if (is_haptics) {
        if (index_precedes(receiver->frame_index_prev, index)) {
            receiver->frame_index_prev = index;
            kestrin_mutex_unlock(&receiver->mutex);
            if (session->haptics_sink.frame_cb)
                session->haptics_sink.frame_cb(buf, size, session->haptics_sink.user);
            return;
        }
        kestrin_mutex_unlock(&receiver->mutex);
        return;
    }

    if (receiver->frame_index_next_valid && index_precedes(index, receiver->frame_index_next))
        goto done;  // too late: its place in the sound has passed
    if (!receiver_store_frame(receiver, index, buf, size))
        goto done;

    // Playback starts, from the earliest buffered index, once KESTRIN_AUDIO_RECEIVER_START_FRAMES
    // frames are held.
    if (!receiver->started && receiver->slots_used >= KESTRIN_AUDIO_RECEIVER_START_FRAMES) {
        uint16_t earliest = 0, latest = 0;
        receiver_bounds(receiver, &earliest, &latest);
        receiver->frame_index_next = earliest;
        receiver->frame_index_next_valid = true;
        receiver->started = true;
    }

    while (receiver->started && receiver->frame_index_next_valid) {
        KestrinAudioFrameSlot *slot = receiver_find(receiver, receiver->frame_index_next);
        if (slot) {
            // The buffer is taken out of the slot before the slot is cleared, and it is freed
            // after the sink returns, so the sink has to copy whatever it keeps.
            uint8_t *frame = slot->buf;
            size_t frame_size = slot->size;
            *slot = KestrinAudioFrameSlot{};
            receiver->slots_used--;
            receiver->frame_index_prev = receiver->frame_index_next;
            receiver->frame_index_next++;
            kestrin_mutex_unlock(&receiver->mutex);
            if (session->audio_sink.frame_cb)
                session->audio_sink.frame_cb(frame, frame_size, session->audio_sink.user);
            free(frame);
            kestrin_mutex_lock(&receiver->mutex);
            continue;
        }
        if (receiver->slots_used == 0)
            break;
        uint16_t earliest = 0, latest = 0;
        receiver_bounds(receiver, &earliest, &latest);
        // A gap exists only when the earliest buffered frame lies after the expected one;
        // otherwise the loop keeps waiting for the expected frame.
        if (!index_precedes(receiver->frame_index_next, earliest))
            break;
        // The frame is given up when the buffer is below the start count or holds a frame more
        // than two past it. With next = 100 and 103 buffered, 100 is given up; with only 101 and
        // 102 it waits, as long as the start count is met.
        bool give_up = receiver->slots_used < KESTRIN_AUDIO_RECEIVER_START_FRAMES ||
                       index_precedes((uint16_t)(receiver->frame_index_next + 2), latest);
        if (!give_up)
            break;
        // The lost frame still advances the index, so the loop goes on and may play the next frame
        // or give it up as well.
        receiver->frame_index_prev = receiver->frame_index_next;
        receiver->frame_index_next++;
        kestrin_mutex_unlock(&receiver->mutex);
        if (session->audio_sink.frame_cb)
            session->audio_sink.frame_cb(nullptr, 0, session->audio_sink.user);  // lost: the sink conceals it
        kestrin_mutex_lock(&receiver->mutex);
    }
done:
    kestrin_mutex_unlock(&receiver->mutex);
}

void kestrin_audio_receiver_av_packet(KestrinAudioReceiver *receiver, KestrinTakionAVPacket *packet) {
    // Any other codec value is logged and dropped.
    if (packet->codec != 5) {
        KESTRIN_LOGE(receiver->log, "Received Audio Packet with unknown Codec");
        return;
    }
    if (packet->data_size == 0) {
        KESTRIN_LOGE(receiver->log, "Audio AV Packet is empty");
        return;
    }

    // The source count sits in bits 0 to 3, the redundancy count in bits 4 to 7 and the unit size
    // above them; 0x5012 gives 2 source units, 1 redundancy unit and 80-byte units.
    size_t source_units = packet->units_in_frame_fec & 0xf;
    size_t fec_units = (packet->units_in_frame_fec >> 4) & 0xf;
    size_t unit_size = packet->units_in_frame_fec >> 8;
    size_t total = packet->units_in_frame_total;
    if (total != source_units + fec_units) {
        KESTRIN_LOGE(receiver->log, "Source Units + FEC Units != Total Units in Audio AV Packet");
        return;
    }
    // All units are the same size, so the data has to be exactly total × unit_size bytes.
    if (packet->data_size != total * unit_size) {
        KESTRIN_LOGE(receiver->log, "Audio AV Packet size mismatch %#llx vs %#llx", (unsigned long long)packet->data_size,
                     (unsigned long long)(total * unit_size));
        return;
    }

    // Once an index above 0x8000 is seen, start_phase stays off until stream_info sets it again.
    if (packet->frame_index > 0x8000)
        receiver->start_phase = false;

    // Redundancy units go first: they carry the frames before this packet's, and a source unit
    // taken first would make the receiver give up the very frame the redundancy brings back.
    for (size_t n = 0; n < total; n++) {
        // With 2 source units and 1 redundancy unit, n = 0, 1, 2 gives i = 2, 0, 1.
        size_t i = n < fec_units ? source_units + n : n - fec_units;
        const uint8_t *unit = packet->data + i * unit_size;
        uint16_t index;
        if (i < source_units) {
            index = (uint16_t)(packet->frame_index + i);
        } else {
            // With one source unit and two redundancy units, frame_index 3 yields redundancy
            // frames 1 and 2, while frame_index 1 skips both, which would be -1 and 0.
            if (receiver->start_phase && (int64_t)packet->frame_index + (int64_t)(i - source_units) <= (int64_t)fec_units)
                continue;  // would be frame 0 or below
            // Redundancy unit i carries frame frame_index − (total − i), one of the frames just
            // before this packet's source frames.
            index = (uint16_t)(packet->frame_index + i - total);
        }
        receiver_frame(receiver, index, packet->is_haptics, unit, unit_size);
    }

    // One sequence push per accepted packet, keyed by its frame index.
    if (receiver->packet_stats)
        kestrin_packet_stats_push_seq(receiver->packet_stats, packet->frame_index);
}
