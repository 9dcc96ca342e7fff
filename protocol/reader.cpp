/*
 * Decodes little-endian fields from a payload through Take. Take either consumes exactly the bytes
 * asked for, or zero-fills the output, clears ok and leaves the cursor unmoved. Every typed getter
 * is built on it.
 */
#include "protocol/reader.h"

#include <cstring>

namespace ove {

bool Reader::Take(void *out, size_t size) {
    if (remaining() < size) {
        memset(out, 0, size);
        ok_ = false;
        return false;
    }
    if (size) memcpy(out, cur_, size);
    cur_ += size;
    return true;
}

uint8_t Reader::U8() {
    uint8_t b = 0;
    Take(&b, 1);
    return b;
}

uint16_t Reader::U16() {
    uint8_t b[2];
    Take(b, sizeof(b));
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t Reader::U32() {
    uint8_t b[4];
    Take(b, sizeof(b));
    uint32_t v = 0;
    // Builds the value from the highest byte down, so b[0] lands lowest: bytes 01 02 03 04 give
    // 0x04030201.
    for (int i = 3; i >= 0; i--) v = (v << 8) | b[i];
    return v;
}

uint64_t Reader::U64() {
    uint8_t b[8];
    Take(b, sizeof(b));
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
    return v;
}

float Reader::F32() {
    uint32_t bits = U32();
    float v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

void Reader::Bytes(void *out, size_t size) { Take(out, size); }

std::string Reader::Str() {
    uint32_t count = U32();
    // Checking ok first keeps a failed count read, which yields 0, from passing as a valid empty
    // string.
    if (!ok_ || remaining() < count) {
        ok_ = false;
        return {};
    }
    std::string s(reinterpret_cast<const char *>(cur_), count);
    cur_ += count;
    return s;
}

}  // namespace ove
