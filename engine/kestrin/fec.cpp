#include "kestrin/fec.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>
#include <jerasure/galois.h>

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

// dest ^= factor * src over a region, in the default GF(2^8) field.
void region_multiply_add(uint8_t *dest, const uint8_t *src, int factor, size_t size) {
    if (factor == 0)
        return;
    galois_w08_region_multiply((char *)src, factor, (int)size, (char *)dest, 1);
}

// Scratch that only grows, one per thread: a repair allocates nothing once it has run.
uint8_t *scratch(size_t size) {
    thread_local std::vector<uint8_t> buf;
    if (buf.size() < size)
        buf.resize(size);
    return buf.data();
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
    if (e > 0) {
        std::vector<int> system((size_t)e * e), inverse((size_t)e * e);
        for (uint32_t a = 0; a < e; a++) {
            for (uint32_t b = 0; b < e; b++)
                system[(size_t)a * e + b] = coding[(size_t)rows[a] * k + lost_data[b]];
        }
        if (jerasure_invert_matrix(system.data(), inverse.data(), (int)e, FEC_WORD_SIZE) != 0)
            return KESTRIN_ERR_FEC_FAILED;

        uint8_t *syndromes = scratch((size_t)e * stride);
        for (uint32_t a = 0; a < e; a++) {
            uint8_t *syndrome = syndromes + (size_t)a * stride;
            memcpy(syndrome, slot(k + rows[a]), stride);
            const int *row = coding + (size_t)rows[a] * k;
            for (uint32_t i = 0; i < k; i++) {
                if (!erased[i])
                    region_multiply_add(syndrome, slot(i), row[i], stride);
            }
        }
        for (uint32_t b = 0; b < e; b++) {
            uint8_t *out = slot(lost_data[b]);
            memset(out, 0, stride);
            for (uint32_t a = 0; a < e; a++)
                region_multiply_add(out, syndromes + (size_t)a * stride, inverse[(size_t)b * e + a], stride);
        }
    }

    // Lost coding units are made again from the now complete data.
    for (uint32_t j = 0; j < m; j++) {
        if (!erased[k + j])
            continue;
        uint8_t *out = slot(k + j);
        memset(out, 0, stride);
        const int *row = coding + (size_t)j * k;
        for (uint32_t i = 0; i < k; i++)
            region_multiply_add(out, slot(i), row[i], stride);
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
