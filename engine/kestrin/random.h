// The engine's one source of random numbers (cryptographic).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

KestrinErrorCode kestrin_random_bytes(uint8_t *buf, size_t size);
uint32_t kestrin_random_u32();
