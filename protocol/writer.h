// Builds one outgoing message: the 6 frame header bytes, then the payload appended field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

namespace ove {

class Writer {
public:
    explicit Writer(Msg type);

    void U8(uint8_t v);
    void Bool(bool v) { U8(v ? 1 : 0); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
    void F32(float v);
    // Raw bytes without a count (fixed arrays, "rest" payloads).
    void Bytes(const void *data, size_t size);
    // Zero bytes without a count (padding).
    void Zeros(size_t size);
    // u32 byte count, then the bytes.
    void Str(std::string_view s);

    // Stores L = size - 4 into the first four bytes; call before sending the buffer.
    void Finish();

    Msg type() const { return type_; }
    const uint8_t *data() const { return buf_.data(); }
    size_t size() const { return buf_.size(); }
    size_t payload_size() const { return buf_.size() - kFrameHeaderSize; }

private:
    Msg type_;
    std::vector<uint8_t> buf_;
};

}  // namespace ove
