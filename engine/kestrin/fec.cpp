#include "kestrin/fec.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>
#include <jerasure/galois.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int FEC_WORD_SIZE = 8;
constexpr size_t FEC_STRIDE_ALIGN = 16;
// Frame shapes of one stream are few; the cache is kept small so that made-up shapes cannot grow it.
constexpr size_t FEC_MATRIX_CACHE_SIZE = 8;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

KestrinErrorCode check_layout(size_t unit_size, size_t stride, uint32_t k, uint32_t m) {
    if (stride < unit_size || stride % FEC_STRIDE_ALIGN != 0 || stride > INT_MAX || k == 0 || m == 0)
        return KESTRIN_ERR_INVALID_DATA;
    return KESTRIN_ERR_SUCCESS;
}

void slot_pointers(uint8_t *buffer, size_t stride, uint32_t k, uint32_t m, char **data_ptrs, char **coding_ptrs) {
    for (uint32_t i = 0; i < k; i++)
        data_ptrs[i] = (char *)(buffer + (size_t)i * stride);
    for (uint32_t j = 0; j < m; j++)
        coding_ptrs[j] = (char *)(buffer + (size_t)(k + j) * stride);
}

// The coding matrices of the shapes seen last, most recent first: building one costs k x m field
// divisions, more than a small repair itself.
struct MatrixCache {
    struct Entry {
        uint32_t k = 0;
        uint32_t m = 0;
        std::shared_ptr<const int> matrix;
    };
    std::mutex mutex;
    Entry entries[FEC_MATRIX_CACHE_SIZE];

    std::shared_ptr<const int> Get(uint32_t k, uint32_t m) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t at = 0;
        while (at < FEC_MATRIX_CACHE_SIZE && entries[at].matrix && (entries[at].k != k || entries[at].m != m))
            at++;
        Entry found;
        if (at < FEC_MATRIX_CACHE_SIZE && entries[at].matrix) {
            found = entries[at];
        } else {
            std::shared_ptr<const int> matrix(kestrin_fec_coding_matrix(k, m), FreeDeleter());
            if (!matrix)
                return nullptr;
            found = Entry{k, m, matrix};
            at = FEC_MATRIX_CACHE_SIZE - 1;  // the oldest makes room
        }
        for (size_t i = at; i > 0; i--)
            entries[i] = entries[i - 1];
        entries[0] = found;
        return found.matrix;
    }
};

std::shared_ptr<const int> cached_coding_matrix(uint32_t k, uint32_t m) {
    static MatrixCache cache;
    return cache.Get(k, m);
}

// Products of the field's elements with the low and the high nibble of a byte, taken once from
// gf-complete's default GF(2^8) field: c * b = low[c][b & 15] ^ high[c][b >> 4].
struct NibbleProducts {
    uint8_t low[256][16];
    uint8_t high[256][16];
};

const NibbleProducts &nibble_products() {
    static const NibbleProducts *products = [] {
        auto *p = new NibbleProducts;
        for (int c = 0; c < 256; c++) {
            for (int x = 0; x < 16; x++) {
                p->low[c][x] = (uint8_t)galois_single_multiply(c, x, FEC_WORD_SIZE);
                p->high[c][x] = (uint8_t)galois_single_multiply(c, x << 4, FEC_WORD_SIZE);
            }
        }
        return p;
    }();
    return *products;
}

// One linear combination per output: outs[o] = sum over s of coefs[o * nsrc + s] * srcs[s], each
// region len bytes (a multiple of 16). The regions of one output do not overlap its sources.
struct Combination {
    uint8_t *const *outs;
    unsigned nout;
    const uint8_t *const *srcs;
    unsigned nsrc;
    const uint8_t *coefs;
    size_t len;
};

// Without a vector unit: gf-complete's region products, one source and output at a time.
void combine_regions(const Combination &c) {
    for (unsigned o = 0; o < c.nout; o++) {
        memset(c.outs[o], 0, c.len);
        for (unsigned s = 0; s < c.nsrc; s++) {
            int factor = c.coefs[(size_t)o * c.nsrc + s];
            if (factor != 0)
                galois_w08_region_multiply((char *)c.srcs[s], factor, (int)c.len, (char *)c.outs[o], 1);
        }
    }
}

#if defined(__x86_64__)
constexpr unsigned kGroupOutputs = 4;

// Up to four outputs at once in registers, so every source is read once per group instead of
// once per output; the products are nibble lookups with byte shuffles, 32 bytes per step.
// tables: per source, per output of the group, 64 bytes (low products twice, high products twice).
template <unsigned N>
__attribute__((target("avx2"))) void combine_group_avx2(uint8_t *const *outs, const uint8_t *const *srcs,
                                                         unsigned nsrc, const uint8_t *tables, size_t len) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    size_t off = 0;
    for (; off + 32 <= len; off += 32) {
        __m256i acc[N];
        for (unsigned o = 0; o < N; o++)
            acc[o] = _mm256_setzero_si256();
        const uint8_t *t = tables;
        for (unsigned s = 0; s < nsrc; s++) {
            __m256i v = _mm256_loadu_si256((const __m256i *)(srcs[s] + off));
            __m256i lo = _mm256_and_si256(v, mask);
            __m256i hi = _mm256_and_si256(_mm256_srli_epi64(v, 4), mask);
            for (unsigned o = 0; o < N; o++, t += 64) {
                __m256i tl = _mm256_load_si256((const __m256i *)t);
                __m256i th = _mm256_load_si256((const __m256i *)(t + 32));
                acc[o] = _mm256_xor_si256(acc[o], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo),
                                                                   _mm256_shuffle_epi8(th, hi)));
            }
        }
        for (unsigned o = 0; o < N; o++)
            _mm256_storeu_si256((__m256i *)(outs[o] + off), acc[o]);
    }
    if (off < len) {  // the last 16 bytes of a length that is an odd multiple of 16
        const __m128i mask128 = _mm_set1_epi8(0x0f);
        __m128i acc[N];
        for (unsigned o = 0; o < N; o++)
            acc[o] = _mm_setzero_si128();
        const uint8_t *t = tables;
        for (unsigned s = 0; s < nsrc; s++) {
            __m128i v = _mm_loadu_si128((const __m128i *)(srcs[s] + off));
            __m128i lo = _mm_and_si128(v, mask128);
            __m128i hi = _mm_and_si128(_mm_srli_epi64(v, 4), mask128);
            for (unsigned o = 0; o < N; o++, t += 64) {
                __m128i tl = _mm_load_si128((const __m128i *)t);
                __m128i th = _mm_load_si128((const __m128i *)(t + 32));
                acc[o] = _mm_xor_si128(acc[o], _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
            }
        }
        for (unsigned o = 0; o < N; o++)
            _mm_storeu_si128((__m128i *)(outs[o] + off), acc[o]);
    }
}

// Scratch that only grows, one per thread: a repair allocates nothing once it has run.
uint8_t *scratch(size_t size, int which) {
    thread_local std::vector<uint8_t> bufs[2];
    std::vector<uint8_t> &buf = bufs[which];
    if (buf.size() < size + 64)
        buf.resize(size + 64);
    // 64-byte aligned for the aligned table loads.
    return buf.data() + ((64 - (uintptr_t)buf.data() % 64) % 64);
}

// Multiplying by a constant is linear over the bits of a byte, so with GFNI each product is one
// affine transform: an 8 x 8 bit matrix per coefficient, 64 bytes per instruction. Row b of the
// matrix (byte 7 - b) picks the bits j whose product coef * 2^j has bit b set.
struct AffineMatrices {
    uint64_t of[256];
};

const AffineMatrices &affine_matrices() {
    static const AffineMatrices *matrices = [] {
        auto *a = new AffineMatrices;
        for (int c = 0; c < 256; c++) {
            uint64_t matrix = 0;
            for (int j = 0; j < 8; j++) {
                int product = galois_single_multiply(c, 1 << j, FEC_WORD_SIZE);
                for (int b = 0; b < 8; b++) {
                    if (product & (1 << b))
                        matrix |= 1ULL << (8 * (7 - b) + j);
                }
            }
            a->of[c] = matrix;
        }
        return a;
    }();
    return *matrices;
}

constexpr unsigned kGroupOutputsGfni = 8;

// Up to eight outputs at once in registers; matrices: per source, per output of the group.
template <unsigned N>
__attribute__((target("avx512f,avx512bw,gfni"))) void combine_group_gfni(uint8_t *const *outs,
                                                                          const uint8_t *const *srcs, unsigned nsrc,
                                                                          const uint64_t *matrices, size_t len) {
    size_t off = 0;
    for (; off + 64 <= len; off += 64) {
        __m512i acc[N];
        for (unsigned o = 0; o < N; o++)
            acc[o] = _mm512_setzero_si512();
        const uint64_t *t = matrices;
        for (unsigned s = 0; s < nsrc; s++) {
            __m512i v = _mm512_loadu_si512((const void *)(srcs[s] + off));
            for (unsigned o = 0; o < N; o++, t++)
                acc[o] = _mm512_xor_si512(acc[o], _mm512_gf2p8affine_epi64_epi8(v, _mm512_set1_epi64((long long)*t), 0));
        }
        for (unsigned o = 0; o < N; o++)
            _mm512_storeu_si512((void *)(outs[o] + off), acc[o]);
    }
    if (off < len) {  // the last 16, 32 or 48 bytes, through a byte mask
        const __mmask64 mask = (__mmask64)((1ULL << (len - off)) - 1);
        __m512i acc[N];
        for (unsigned o = 0; o < N; o++)
            acc[o] = _mm512_setzero_si512();
        const uint64_t *t = matrices;
        for (unsigned s = 0; s < nsrc; s++) {
            __m512i v = _mm512_maskz_loadu_epi8(mask, (const void *)(srcs[s] + off));
            for (unsigned o = 0; o < N; o++, t++)
                acc[o] = _mm512_xor_si512(acc[o], _mm512_gf2p8affine_epi64_epi8(v, _mm512_set1_epi64((long long)*t), 0));
        }
        for (unsigned o = 0; o < N; o++)
            _mm512_mask_storeu_epi8((void *)(outs[o] + off), mask, acc[o]);
    }
}

void combine_gfni(const Combination &c) {
    const AffineMatrices &affine = affine_matrices();
    for (unsigned g = 0; g < c.nout; g += kGroupOutputsGfni) {
        unsigned n = c.nout - g < kGroupOutputsGfni ? c.nout - g : kGroupOutputsGfni;
        auto *matrices = reinterpret_cast<uint64_t *>(scratch((size_t)c.nsrc * n * sizeof(uint64_t), 1));
        uint64_t *t = matrices;
        for (unsigned s = 0; s < c.nsrc; s++) {
            for (unsigned o = g; o < g + n; o++)
                *t++ = affine.of[c.coefs[(size_t)o * c.nsrc + s]];
        }
        switch (n) {
            case 1: combine_group_gfni<1>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
            case 2: combine_group_gfni<2>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
            case 3: combine_group_gfni<3>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
            case 4: combine_group_gfni<4>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
            case 5: combine_group_gfni<5>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
            case 6: combine_group_gfni<6>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
            case 7: combine_group_gfni<7>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
            default: combine_group_gfni<8>(c.outs + g, c.srcs, c.nsrc, matrices, c.len); break;
        }
    }
}

void combine_avx2(const Combination &c) {
    const NibbleProducts &products = nibble_products();
    for (unsigned g = 0; g < c.nout; g += kGroupOutputs) {
        unsigned n = c.nout - g < kGroupOutputs ? c.nout - g : kGroupOutputs;
        uint8_t *tables = scratch((size_t)c.nsrc * n * 64, 1);
        uint8_t *t = tables;
        for (unsigned s = 0; s < c.nsrc; s++) {
            for (unsigned o = g; o < g + n; o++, t += 64) {
                uint8_t coef = c.coefs[(size_t)o * c.nsrc + s];
                memcpy(t, products.low[coef], 16);
                memcpy(t + 16, products.low[coef], 16);
                memcpy(t + 32, products.high[coef], 16);
                memcpy(t + 48, products.high[coef], 16);
            }
        }
        switch (n) {
            case 1: combine_group_avx2<1>(c.outs + g, c.srcs, c.nsrc, tables, c.len); break;
            case 2: combine_group_avx2<2>(c.outs + g, c.srcs, c.nsrc, tables, c.len); break;
            case 3: combine_group_avx2<3>(c.outs + g, c.srcs, c.nsrc, tables, c.len); break;
            default: combine_group_avx2<4>(c.outs + g, c.srcs, c.nsrc, tables, c.len); break;
        }
    }
}
#else
uint8_t *scratch(size_t size, int which) {
    thread_local std::vector<uint8_t> bufs[2];
    std::vector<uint8_t> &buf = bufs[which];
    if (buf.size() < size)
        buf.resize(size);
    return buf.data();
}
#endif

void combine(const Combination &c) {
#if defined(__x86_64__)
    static const bool gfni = __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512bw");
    if (gfni) {
        combine_gfni(c);
        return;
    }
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        combine_avx2(c);
        return;
    }
#endif
    combine_regions(c);
}

}  // namespace

int *kestrin_fec_coding_matrix(uint32_t k, uint32_t m) {
    if (k == 0 || m == 0 || k + m > KESTRIN_FEC_UNITS_MAX)
        return nullptr;
    return cauchy_original_coding_matrix((int)k, (int)m, FEC_WORD_SIZE);
}

// Solves for the erased data units only. With D the e erased data units and R the first e coding
// units that arrived (the rows a full decoder would pick as well), the coding rows give
// M[R][D] x_D = c_R + M[R][S] d_S over the surviving data S. The e x e system is inverted, the
// right side (the syndromes) made in one pass over the surviving units, and each lost unit is a
// combination of the e syndromes. The result is the same linear function of the same units as a
// full k x k inversion gives, so the bytes are the same; the work is e x k region products
// instead of k x k plus the matrix.
KestrinErrorCode kestrin_fec_decode(uint8_t *buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m,
                                    const uint32_t *erasures, size_t erasures_count) {
    KestrinErrorCode err = check_layout(unit_size, stride, k, m);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (k + m > KESTRIN_FEC_UNITS_MAX || erasures_count > m)
        return KESTRIN_ERR_FEC_FAILED;
    bool erased[KESTRIN_FEC_UNITS_MAX] = {};
    for (size_t i = 0; i < erasures_count; i++) {
        if (erasures[i] >= k + m)
            return KESTRIN_ERR_INVALID_DATA;
        erased[erasures[i]] = true;
    }

    std::shared_ptr<const int> matrix = cached_coding_matrix(k, m);
    if (!matrix)
        return KESTRIN_ERR_MEMORY;
    const int *coding = matrix.get();

    uint32_t lost_data[KESTRIN_FEC_UNITS_MAX];
    uint32_t rows[KESTRIN_FEC_UNITS_MAX];
    uint32_t e = 0;
    for (uint32_t i = 0; i < k; i++) {
        if (erased[i])
            lost_data[e++] = i;
    }
    uint32_t found = 0;
    for (uint32_t j = 0; j < m && found < e; j++) {
        if (!erased[k + j])
            rows[found++] = j;
    }
    if (found < e)
        return KESTRIN_ERR_FEC_FAILED;

    auto slot = [&](uint32_t unit) { return buffer + (size_t)unit * stride; };
    std::vector<const uint8_t *> srcs;
    std::vector<uint8_t *> outs;
    std::vector<uint8_t> coefs;
    if (e > 0) {
        std::vector<int> system((size_t)e * e), inverse((size_t)e * e);
        for (uint32_t a = 0; a < e; a++) {
            for (uint32_t b = 0; b < e; b++)
                system[(size_t)a * e + b] = coding[(size_t)rows[a] * k + lost_data[b]];
        }
        if (jerasure_invert_matrix(system.data(), inverse.data(), (int)e, FEC_WORD_SIZE) != 0)
            return KESTRIN_ERR_FEC_FAILED;

        // The syndromes: coding unit rows[a] plus the surviving data under row rows[a].
        uint8_t *syndromes = scratch((size_t)e * stride, 0);
        for (uint32_t i = 0; i < k; i++) {
            if (!erased[i])
                srcs.push_back(slot(i));
        }
        for (uint32_t a = 0; a < e; a++) {
            srcs.push_back(slot(k + rows[a]));
            outs.push_back(syndromes + (size_t)a * stride);
        }
        unsigned nsrc = (unsigned)srcs.size();
        coefs.assign((size_t)e * nsrc, 0);
        for (uint32_t a = 0; a < e; a++) {
            uint8_t *row = coefs.data() + (size_t)a * nsrc;
            unsigned col = 0;
            for (uint32_t i = 0; i < k; i++) {
                if (!erased[i])
                    row[col++] = (uint8_t)coding[(size_t)rows[a] * k + i];
            }
            row[col + a] = 1;
        }
        combine(Combination{outs.data(), e, srcs.data(), nsrc, coefs.data(), stride});

        // Each lost unit from the syndromes.
        srcs.assign(outs.begin(), outs.end());
        outs.clear();
        for (uint32_t b = 0; b < e; b++)
            outs.push_back(slot(lost_data[b]));
        coefs.resize((size_t)e * e);
        for (size_t i = 0; i < coefs.size(); i++)
            coefs[i] = (uint8_t)inverse[i];
        combine(Combination{outs.data(), e, srcs.data(), e, coefs.data(), stride});
    }

    // Lost coding units are made again from the now complete data.
    outs.clear();
    coefs.clear();
    for (uint32_t j = 0; j < m; j++) {
        if (!erased[k + j])
            continue;
        outs.push_back(slot(k + j));
        coefs.insert(coefs.end(), coding + (size_t)j * k, coding + (size_t)(j + 1) * k);
    }
    if (!outs.empty()) {
        srcs.clear();
        for (uint32_t i = 0; i < k; i++)
            srcs.push_back(slot(i));
        combine(Combination{outs.data(), (unsigned)outs.size(), srcs.data(), k, coefs.data(), stride});
    }
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_fec_encode(uint8_t *buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m) {
    KestrinErrorCode err = check_layout(unit_size, stride, k, m);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (k + m > KESTRIN_FEC_UNITS_MAX)
        return KESTRIN_ERR_INVALID_DATA;
    std::shared_ptr<const int> matrix = cached_coding_matrix(k, m);
    std::unique_ptr<char *, FreeDeleter> pointers((char **)malloc((k + m) * sizeof(char *)));
    if (!matrix || !pointers)
        return KESTRIN_ERR_MEMORY;
    char **data_ptrs = pointers.get();
    char **coding_ptrs = pointers.get() + k;
    slot_pointers(buffer, stride, k, m, data_ptrs, coding_ptrs);
    jerasure_matrix_encode((int)k, (int)m, FEC_WORD_SIZE, const_cast<int *>(matrix.get()), data_ptrs, coding_ptrs,
                           (int)stride);
    return KESTRIN_ERR_SUCCESS;
}
