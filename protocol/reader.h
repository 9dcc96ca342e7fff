// Reads one message payload. A read that finds too few bytes yields 0 (or an empty string, or zero
// bytes), clears ok and leaves the cursor where it was; later reads still proceed by their own
// rule, so a handler checks ok once after its last field. Valid only while its message is handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ove {

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : cur_(data), end_(data + size) {}

    uint8_t U8();
    // Any non-zero byte is true.
    bool Bool() { return U8() != 0; }
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    int16_t I16() { return static_cast<int16_t>(U16()); }
    float F32();
    // A fixed array of size bytes; all zero when short.
    void Bytes(void *out, size_t size);
    // u32 count, then that many bytes.
    std::string Str();

    // Everything from the cursor to the end of the payload, without moving the cursor.
    const uint8_t *rest() const { return cur_; }
    size_t remaining() const { return static_cast<size_t>(end_ - cur_); }
    bool ok() const { return ok_; }

private:
    bool Take(void *out, size_t size);

    const uint8_t *cur_;
    const uint8_t *end_;
    bool ok_ = true;
};

}  // namespace ove
