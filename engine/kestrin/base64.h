// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

// Writes a NUL-terminated text; KESTRIN_ERR_BUF_TOO_SMALL when text and NUL do not fit.
KestrinErrorCode kestrin_base64_encode(const uint8_t *in, size_t in_size, char *out, size_t out_size);
// out_size: capacity in, decoded length out.
KestrinErrorCode kestrin_base64_decode(const char *in, size_t in_size, uint8_t *out, size_t *out_size);
