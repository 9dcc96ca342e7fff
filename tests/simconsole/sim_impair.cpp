/*
 * Implements the seeded plan and the delay queue. Plan draws its decisions from rng_ in a fixed
 * order per datagram, returns the copies to deliver with their delays and counts each outcome in
 * stats_. DelayQueue holds bytes until their due time under its own mutex.
 */
#include "sim_impair.h"

namespace simconsole {

Impairment::Impairment(ImpairConfig config) : config_(std::move(config)), rng_(config_.seed) {}

// reorder_delay_ms alone does not count, since it only acts once reorder is positive.
bool Impairment::Active() const {
    return config_.drop > 0 || config_.duplicate > 0 || config_.corrupt > 0 || config_.reorder > 0 ||
           config_.delay_ms > 0 || config_.jitter_ms > 0;
}

bool Impairment::Chance(double p) {
    if (p <= 0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

std::vector<Delivery> Impairment::Plan(const std::vector<uint8_t> &datagram) {
    std::vector<Delivery> out;
    // Datagrams the filter rejects pass with no delay, draw no numbers and are not counted in
    // seen.
    if (config_.applies && !config_.applies(datagram)) {
        out.push_back({datagram, 0});
        return out;
    }
    stats_.seen++;
    // Every decision draws its numbers even when it does not apply, so that changing one
    // probability does not shift the others' schedule.
    bool drop = Chance(config_.drop);
    bool duplicate = Chance(config_.duplicate);
    bool reorder = Chance(config_.reorder);
    bool corrupt = Chance(config_.corrupt);
    // The remainder spans 0 to jitter_ms inclusive: jitter_ms 5 gives 0 to 5.
    int jitter = config_.jitter_ms > 0 ? (int)(rng_() % (uint64_t)(config_.jitter_ms + 1)) : 0;
    uint64_t corrupt_pick = rng_();
    if (drop) {
        stats_.dropped++;
        return out;
    }
    Delivery delivery{datagram, config_.delay_ms + jitter};
    if (reorder) {
        stats_.reordered++;
        delivery.delay_ms += config_.reorder_delay_ms;
    }
    if (corrupt && !delivery.bytes.empty()) {
        stats_.corrupted++;
        size_t index = (size_t)(corrupt_pick % delivery.bytes.size());
        // Low bits choose the byte and bits from 32 up choose the bit: corrupt_pick
        // 0x0000000300000017 on 10 bytes flips bit 3 of byte 3.
        delivery.bytes[index] ^= (uint8_t)(1u << ((corrupt_pick >> 32) % 8));
    }
    out.push_back(delivery);
    if (duplicate) {
        stats_.duplicated++;
        // The duplicate is the uncorrupted original, due one millisecond after the first copy so
        // it arrives second.
        out.push_back({datagram, delivery.delay_ms + 1});
    }
    return out;
}

ImpairStats Impairment::Stats() const { return stats_; }

void DelayQueue::Push(std::vector<uint8_t> bytes, uint64_t due_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push(Item{due_us, next_order_++, std::move(bytes)});
}

void DelayQueue::PopDue(uint64_t now_us, std::vector<std::vector<uint8_t>> *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!items_.empty() && items_.top().due_us <= now_us) {
        out->push_back(items_.top().bytes);
        items_.pop();
    }
}

int DelayQueue::WaitMs(uint64_t now_us) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty())
        return -1;
    uint64_t due = items_.top().due_us;
    // Rounded up so a caller never wakes early: 1500 us left gives 2 ms.
    return due <= now_us ? 0 : (int)((due - now_us + 999) / 1000);
}

bool DelayQueue::Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
}

}  // namespace simconsole
