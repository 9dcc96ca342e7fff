// Byte-order helpers for wire layouts: console formats are big-endian unless stated otherwise.
// Loads and stores go through memcpy, never through a cast of the buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Reads sizeof(T) bytes at p, whatever its alignment, and reverses them when the wire order
// differs from the host's. Example: bytes 12 34 read on a little-endian host load as 0x3412, and
// the swap gives 0x1234. T is meant to be 2, 4 or 8 bytes wide, the widths the branches below
// cover.
template <typename T>
static inline T kestrin_endian_load(const uint8_t *p, std::endian order) {
    T v;
    memcpy(&v, p, sizeof(v));
    if (order != std::endian::native) {
        // if constexpr keeps only the branch for T's width, so the swap builtin always matches the
        // value's size.
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
    }
    return v;
}

// The mirror of the load: the value is first swapped into wire order, then copied byte for byte to
// p. Example: storing 0x1234 big-endian writes 12 then 34 on any host.
template <typename T>
static inline void kestrin_endian_store(uint8_t *p, T v, std::endian order) {
    if (order != std::endian::native) {
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
    }
    memcpy(p, &v, sizeof(v));
}

// Fixed-order wrappers: the be forms read the console's usual big-endian layouts, the le forms the
// layouts stated as little-endian.
static inline uint16_t kestrin_load_be16(const uint8_t *p) { return kestrin_endian_load<uint16_t>(p, std::endian::big); }
static inline uint32_t kestrin_load_be32(const uint8_t *p) { return kestrin_endian_load<uint32_t>(p, std::endian::big); }
static inline uint64_t kestrin_load_be64(const uint8_t *p) { return kestrin_endian_load<uint64_t>(p, std::endian::big); }
static inline uint16_t kestrin_load_le16(const uint8_t *p) { return kestrin_endian_load<uint16_t>(p, std::endian::little); }
static inline uint32_t kestrin_load_le32(const uint8_t *p) { return kestrin_endian_load<uint32_t>(p, std::endian::little); }
static inline uint64_t kestrin_load_le64(const uint8_t *p) { return kestrin_endian_load<uint64_t>(p, std::endian::little); }

// Each store writes exactly 2, 4 or 8 bytes at p, so the caller must have that much room.
static inline void kestrin_store_be16(uint8_t *p, uint16_t v) { kestrin_endian_store(p, v, std::endian::big); }
static inline void kestrin_store_be32(uint8_t *p, uint32_t v) { kestrin_endian_store(p, v, std::endian::big); }
static inline void kestrin_store_be64(uint8_t *p, uint64_t v) { kestrin_endian_store(p, v, std::endian::big); }
static inline void kestrin_store_le16(uint8_t *p, uint16_t v) { kestrin_endian_store(p, v, std::endian::little); }
static inline void kestrin_store_le32(uint8_t *p, uint32_t v) { kestrin_endian_store(p, v, std::endian::little); }
static inline void kestrin_store_le64(uint8_t *p, uint64_t v) { kestrin_endian_store(p, v, std::endian::little); }
