// A seeded impairment schedule for datagrams: each datagram handed to Plan() may be dropped,
// duplicated, corrupted (one byte flipped), delayed, or held back so that later ones overtake it.
// The decisions depend only on the seed and the order of the datagrams, so a failing run can be
// repeated; only the wall-clock timing varies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <vector>

namespace simconsole {

struct ImpairConfig {
    uint64_t seed = 1;
    double drop = 0;       // probability that a datagram is lost
    double duplicate = 0;  // probability of a second copy
    double corrupt = 0;    // probability that one byte of a copy is flipped
    double reorder = 0;    // probability that a datagram is held back by reorder_delay_ms
    int delay_ms = 0;      // every datagram: base delay
    int jitter_ms = 0;     // plus 0..jitter_ms
    int reorder_delay_ms = 30;
    // Datagrams for which this returns false pass untouched (e.g. only impair data chunks).
    std::function<bool(const std::vector<uint8_t> &)> applies;
};

struct ImpairStats {
    uint64_t seen = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t corrupted = 0;
    uint64_t reordered = 0;
};

// One datagram as it should come out, delay_ms after it went in.
struct Delivery {
    std::vector<uint8_t> bytes;
    int delay_ms = 0;
};

class Impairment {
public:
    explicit Impairment(ImpairConfig config = {});
    std::vector<Delivery> Plan(const std::vector<uint8_t> &datagram);
    ImpairStats Stats() const;
    bool Active() const;

private:
    bool Chance(double p);
    ImpairConfig config_;
    std::mt19937_64 rng_;
    ImpairStats stats_;
};

// Datagrams waiting for their due time; Pop() hands out those that are due, oldest due first
// (ties in the order they were pushed). Thread-safe.
class DelayQueue {
public:
    void Push(std::vector<uint8_t> bytes, uint64_t due_us);
    // Appends every due datagram to out.
    void PopDue(uint64_t now_us, std::vector<std::vector<uint8_t>> *out);
    // Milliseconds until the next one is due (0 if due now), or -1 when empty.
    int WaitMs(uint64_t now_us) const;
    bool Empty() const;

private:
    struct Item {
        uint64_t due_us;
        uint64_t order;
        std::vector<uint8_t> bytes;
        bool operator>(const Item &other) const {
            return due_us != other.due_us ? due_us > other.due_us : order > other.order;
        }
    };
    mutable std::mutex mutex_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_;
    uint64_t next_order_ = 0;
};

}  // namespace simconsole
