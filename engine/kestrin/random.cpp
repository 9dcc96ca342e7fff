#include "kestrin/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

KestrinErrorCode kestrin_random_bytes(uint8_t *buf, size_t size) {
    // RAND_bytes takes an int count; larger requests are filled in pieces.
    while (size > 0) {
        int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(buf, chunk) != 1) return KESTRIN_ERR_UNKNOWN;
        buf += chunk;
        size -= static_cast<size_t>(chunk);
    }
    return KESTRIN_ERR_SUCCESS;
}

uint32_t kestrin_random_u32() {
    // On a generator failure the value is whatever the zeroed buffer holds: 0.
    uint8_t bytes[4] = {};
    kestrin_random_bytes(bytes, sizeof(bytes));
    uint32_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}
