/*
 * Maps each result code to a fixed English text for logs and user messages; every return is a
 * string literal, so callers never free it and it stays valid for the whole run.
 */
#include "kestrin/error.h"

// One case per code that has a text of its own; codes without one, and any value cast into the
// enum from outside its list, reach the default.
const char *kestrin_error_string(KestrinErrorCode code) {
    switch (code) {
        case KESTRIN_ERR_SUCCESS: return "Success";
        case KESTRIN_ERR_PARSE_ADDR: return "Failed to parse host address";
        case KESTRIN_ERR_THREAD: return "Thread error";
        case KESTRIN_ERR_MEMORY: return "Memory error";
        case KESTRIN_ERR_NETWORK: return "Network error";
        case KESTRIN_ERR_CONNECTION_REFUSED: return "Connection Refused";
        case KESTRIN_ERR_HOST_DOWN: return "Host is down";
        case KESTRIN_ERR_HOST_UNREACH: return "No route to host";
        case KESTRIN_ERR_DISCONNECTED: return "Disconnected";
        case KESTRIN_ERR_INVALID_DATA: return "Invalid data";
        case KESTRIN_ERR_BUF_TOO_SMALL: return "Buffer too small";
        case KESTRIN_ERR_MUTEX_LOCKED: return "Mutex is locked";
        case KESTRIN_ERR_CANCELED: return "Canceled";
        case KESTRIN_ERR_TIMEOUT: return "Timeout";
        case KESTRIN_ERR_INVALID_RESPONSE: return "Invalid Response";
        case KESTRIN_ERR_INVALID_MAC: return "Invalid MAC";
        case KESTRIN_ERR_UNINITIALIZED: return "Uninitialized";
        case KESTRIN_ERR_FEC_FAILED: return "FEC failed";
        default: return "Unknown";  // also KESTRIN_ERR_OVERFLOW, VERSION_MISMATCH and HTTP_NONOK
    }
}
