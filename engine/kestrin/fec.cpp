#include "kestrin/fec.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {

constexpr int FEC_WORD_SIZE = 8;
constexpr size_t FEC_STRIDE_ALIGN = 16;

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

}  // namespace

int *kestrin_fec_coding_matrix(uint32_t k, uint32_t m) {
    if (k == 0 || m == 0 || k + m > KESTRIN_FEC_UNITS_MAX)
        return nullptr;
    return cauchy_original_coding_matrix((int)k, (int)m, FEC_WORD_SIZE);
}

KestrinErrorCode kestrin_fec_decode(uint8_t *buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m,
                                    const uint32_t *erasures, size_t erasures_count) {
    KestrinErrorCode err = check_layout(unit_size, stride, k, m);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (k + m > KESTRIN_FEC_UNITS_MAX || erasures_count > m)
        return KESTRIN_ERR_FEC_FAILED;
    for (size_t i = 0; i < erasures_count; i++) {
        if (erasures[i] >= k + m)
            return KESTRIN_ERR_INVALID_DATA;
    }

    std::unique_ptr<int, FreeDeleter> matrix(kestrin_fec_coding_matrix(k, m));
    std::unique_ptr<int, FreeDeleter> erasure_list((int *)malloc((erasures_count + 1) * sizeof(int)));
    std::unique_ptr<char *, FreeDeleter> pointers((char **)malloc((k + m) * sizeof(char *)));
    if (!matrix || !erasure_list || !pointers)
        return KESTRIN_ERR_MEMORY;
    for (size_t i = 0; i < erasures_count; i++)
        erasure_list.get()[i] = (int)erasures[i];
    erasure_list.get()[erasures_count] = -1;
    char **data_ptrs = pointers.get();
    char **coding_ptrs = pointers.get() + k;
    slot_pointers(buffer, stride, k, m, data_ptrs, coding_ptrs);

    int res = jerasure_matrix_decode((int)k, (int)m, FEC_WORD_SIZE, matrix.get(), 0, erasure_list.get(), data_ptrs,
                                     coding_ptrs, (int)stride);
    return res == 0 ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_FEC_FAILED;
}

KestrinErrorCode kestrin_fec_encode(uint8_t *buffer, size_t unit_size, size_t stride, uint32_t k, uint32_t m) {
    KestrinErrorCode err = check_layout(unit_size, stride, k, m);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (k + m > KESTRIN_FEC_UNITS_MAX)
        return KESTRIN_ERR_INVALID_DATA;
    std::unique_ptr<int, FreeDeleter> matrix(kestrin_fec_coding_matrix(k, m));
    std::unique_ptr<char *, FreeDeleter> pointers((char **)malloc((k + m) * sizeof(char *)));
    if (!matrix || !pointers)
        return KESTRIN_ERR_MEMORY;
    char **data_ptrs = pointers.get();
    char **coding_ptrs = pointers.get() + k;
    slot_pointers(buffer, stride, k, m, data_ptrs, coding_ptrs);
    jerasure_matrix_encode((int)k, (int)m, FEC_WORD_SIZE, matrix.get(), data_ptrs, coding_ptrs, (int)stride);
    return KESTRIN_ERR_SUCCESS;
}
