/*
 * Converts between bytes and standard base64 text. Encoding turns each group of up to three input
 * bytes into four characters, pads a short last group with '=' and ends with a NUL. Decoding
 * shifts six bits per character into a 24-bit group and emits bytes as groups fill, so the output
 * length follows from the character count, not from the padding.
 */
#include "kestrin/base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

KestrinErrorCode kestrin_base64_encode(const uint8_t *in, size_t in_size, char *out, size_t out_size) {
    size_t pos = 0;
    for (size_t i = 0; i < in_size; i += 3) {
        // Each group needs four characters; room for the NUL is checked only after the loop.
        if (out_size - pos < 4) return KESTRIN_ERR_BUF_TOO_SMALL;
        size_t left = in_size - i;
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) group |= in[i + 2];
        out[pos++] = kAlphabet[(group >> 18) & 0x3f];
        out[pos++] = kAlphabet[(group >> 12) & 0x3f];
        // Example: one trailing byte (left 1) gives two characters and "==", and two trailing
        // bytes give three characters and "=".
        out[pos++] = left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
        out[pos++] = left > 2 ? kAlphabet[group & 0x3f] : '=';
    }
    if (out_size - pos < 1) return KESTRIN_ERR_BUF_TOO_SMALL;
    out[pos] = '\0';
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_base64_decode(const char *in, size_t in_size, uint8_t *out, size_t *out_size) {
    size_t capacity = *out_size;
    size_t pos = 0;
    uint32_t group = 0;
    int pending = 0;
    for (size_t i = 0; i < in_size; i++) {
        uint8_t c = static_cast<uint8_t>(in[i]);
        if (c == '\n') continue;
        // Padding ends decoding and anything after it is ignored, while newlines anywhere are
        // skipped.
        if (c == '=') break;
        int v = DecodeChar(c);
        if (v < 0) return KESTRIN_ERR_INVALID_DATA;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++pending == 4) {
            if (capacity - pos < 3) return KESTRIN_ERR_BUF_TOO_SMALL;
            out[pos++] = static_cast<uint8_t>(group >> 16);
            out[pos++] = static_cast<uint8_t>(group >> 8);
            out[pos++] = static_cast<uint8_t>(group);
            group = 0;
            pending = 0;
        }
    }
    // A single leftover character carries fewer than 8 bits and gives nothing.
    if (pending == 2) {
        // Two characters hold 12 bits: the top 8 form one byte and the low 4 are dropped.
        if (capacity - pos < 1) return KESTRIN_ERR_BUF_TOO_SMALL;
        out[pos++] = static_cast<uint8_t>(group >> 4);
    } else if (pending == 3) {
        if (capacity - pos < 2) return KESTRIN_ERR_BUF_TOO_SMALL;
        // Three characters hold 18 bits, giving two bytes and dropping the low 2.
        out[pos++] = static_cast<uint8_t>(group >> 10);
        out[pos++] = static_cast<uint8_t>(group >> 2);
    }
    *out_size = pos;
    return KESTRIN_ERR_SUCCESS;
}
