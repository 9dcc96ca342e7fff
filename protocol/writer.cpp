/*
 * Builds one frame in a byte vector. The constructor lays down the 6 header bytes with the type
 * filled in. The appenders push payload bytes low byte first. Finish patches the length in last,
 * so it must come after the final append.
 */
#include "protocol/writer.h"

#include <cstring>

namespace ove {

Writer::Writer(Msg type) : type_(type) {
    buf_.reserve(64);
    buf_.resize(kFrameHeaderSize, 0);
    // The type goes at offsets 4 and 5, little-endian; offsets 0 to 3 stay zero until Finish.
    buf_[4] = static_cast<uint8_t>(static_cast<uint16_t>(type));
    buf_[5] = static_cast<uint8_t>(static_cast<uint16_t>(type) >> 8);
}

void Writer::U8(uint8_t v) { buf_.push_back(v); }

void Writer::U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
}

void Writer::U32(uint32_t v) {
    for (int i = 0; i < 4; i++) U8(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::U64(uint64_t v) {
    for (int i = 0; i < 8; i++) U8(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::F32(float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    U32(bits);
}

void Writer::Bytes(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    buf_.insert(buf_.end(), p, p + size);
}

void Writer::Zeros(size_t size) { buf_.resize(buf_.size() + size, 0); }

void Writer::Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(s.data(), s.size());
}

void Writer::Finish() {
    // The length leaves out only its own 4 bytes, so an empty payload gives 6 - 4 = 2, the minimum
    // frame length.
    uint32_t length = static_cast<uint32_t>(buf_.size() - 4);
    for (int i = 0; i < 4; i++) buf_[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
}

}  // namespace ove
