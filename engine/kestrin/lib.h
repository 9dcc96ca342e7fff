// Library start-up and the aligned allocation used by the key stream.
#pragma once

#include <cstddef>

#include "kestrin/error.h"

// Once per process, before anything else of the library or the engine's services.
KestrinErrorCode kestrin_lib_init();

void *kestrin_aligned_alloc(size_t alignment, size_t size);
void kestrin_aligned_free(void *ptr);
