// Cauchy Reed-Solomon erasure coding over GF(2^8) for the video stream's FEC units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

// The largest k + m that a GF(2^8) Cauchy matrix can serve.
constexpr uint32_t KESTRIN_FEC_UNITS_MAX = 256;

// m rows of k entries, entry (i, j) = 1 / (i XOR (m + j)) in GF(2^8); null when k + m > 256 or
// the allocation fails. Free with free().
int *kestrin_fec_coding_matrix(uint32_t k, uint32_t m);

// The k + m units lie in `buffer` at slot i * stride. The coding runs over the whole stride, not
// just unit_size bytes: jerasure's region coding is only specified for lengths that are a multiple
// of sizeof(long) (a frame's unit size is any byte count), and gf-complete's SIMD paths want source
// and destination equally aligned. So the stride must be a multiple of 16, and the bytes from
// unit_size to stride must be zero in every unit that is not erased. Zero padding codes to zero,
// so the first unit_size bytes of every unit come out exactly as if only they were coded.

// Rebuilds every erased unit (data or coding) in place; `erasures` lists their indices.
// KESTRIN_ERR_INVALID_DATA when the stride is smaller than the unit size or not a multiple of 16,
// KESTRIN_ERR_MEMORY when memory runs out, KESTRIN_ERR_FEC_FAILED when the units cannot be rebuilt
// (more than m erased, or k + m > 256).
KestrinErrorCode kestrin_fec_decode(uint8_t *buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m,
                                    const uint32_t *erasures, size_t erasures_count);

// Computes the m coding units from the k data units (coding unit j into slot k + j).
KestrinErrorCode kestrin_fec_encode(uint8_t *buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m);
