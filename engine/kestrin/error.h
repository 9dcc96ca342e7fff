// Result codes of every library operation, and their texts.
#pragma once

#include <cstdint>

enum KestrinErrorCode : uint32_t {
    KESTRIN_ERR_SUCCESS = 0,
    KESTRIN_ERR_UNKNOWN = 1,
    KESTRIN_ERR_PARSE_ADDR = 2,
    KESTRIN_ERR_THREAD = 3,
    KESTRIN_ERR_MEMORY = 4,
    KESTRIN_ERR_OVERFLOW = 5,  // text is "Unknown"
    KESTRIN_ERR_NETWORK = 6,
    KESTRIN_ERR_CONNECTION_REFUSED = 7,
    KESTRIN_ERR_HOST_DOWN = 8,
    KESTRIN_ERR_HOST_UNREACH = 9,
    KESTRIN_ERR_DISCONNECTED = 10,
    KESTRIN_ERR_INVALID_DATA = 11,
    KESTRIN_ERR_BUF_TOO_SMALL = 12,
    KESTRIN_ERR_MUTEX_LOCKED = 13,
    KESTRIN_ERR_CANCELED = 14,
    KESTRIN_ERR_TIMEOUT = 15,
    KESTRIN_ERR_INVALID_RESPONSE = 16,
    KESTRIN_ERR_INVALID_MAC = 17,
    KESTRIN_ERR_UNINITIALIZED = 18,
    KESTRIN_ERR_FEC_FAILED = 19,
    KESTRIN_ERR_VERSION_MISMATCH = 20,  // RP-Version mismatch; no text of its own
    KESTRIN_ERR_HTTP_NONOK = 21,        // HTTP error status of a PSN web request; no text
};

// Never null; "Unknown" for every code above 19.
const char *kestrin_error_string(KestrinErrorCode code);
