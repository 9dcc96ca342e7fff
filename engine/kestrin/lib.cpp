#include "kestrin/lib.h"

#include <jerasure/galois.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kestrin/cert_capture.h"
#include "kestrin/random.h"

namespace {

KestrinErrorCode InitGaloisField() {
    // jerasure allocates the field's tables anew on every call and drops the old ones, so the
    // field is set up once per process even when start-up runs again (as it does in tests).
    static std::once_flag once;
    static int gf_err = 0;
    std::call_once(once, [] { gf_err = galois_init_default_field(8); });
    if (gf_err == 0) return KESTRIN_ERR_SUCCESS;
    return gf_err == ENOMEM ? KESTRIN_ERR_MEMORY : KESTRIN_ERR_UNKNOWN;
}

}  // namespace

KestrinErrorCode kestrin_lib_init() {
    // rand() only serves non-secret choices; a failed generator leaves the seed at 0.
    uint8_t seed_bytes[4] = {};
    kestrin_random_bytes(seed_bytes, sizeof(seed_bytes));
    unsigned int seed;
    memcpy(&seed, seed_bytes, sizeof(seed));
    srand(seed);

    // The stream's FEC decodes over GF(2^8).
    KestrinErrorCode err = InitGaloisField();
    if (err != KESTRIN_ERR_SUCCESS) return err;

    // POSIX sockets need no start-up call.

    // HTTPS transfers of any thread may read the capture from now on.
    return kestrin_cert_capture_init();
}

void *kestrin_aligned_alloc(size_t alignment, size_t size) {
    void *ptr = nullptr;
    if (posix_memalign(&ptr, alignment, size) != 0) return nullptr;
    return ptr;
}

void kestrin_aligned_free(void *ptr) { free(ptr); }
