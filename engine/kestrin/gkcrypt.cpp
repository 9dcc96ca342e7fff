// GKCrypt: key stream (AES-128 over little-endian counter blocks), its pre-generated ring, and the
// truncated-GMAC packet MAC with a key that changes every 45000 key positions.
#include "kestrin/gkcrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <bit>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"
#include "kestrin/lib.h"
#include "kestrin/protocol_constants.h"

namespace {

constexpr size_t kDeriveBlockSize = 21;
constexpr size_t kEcdhSecretSize = 32;
// Stack room for the key stream of one packet; larger requests go to the heap.
constexpr size_t kXorStackSize = 2048;

// The counter blocks are written once per 16 bytes of key stream: a plain load or store on
// little-endian hosts keeps that loop from costing more than the AES work itself.

// out = value + (addend_hi:addend_lo), all 128-bit little-endian, modulo 2^128.
void CounterAdd128(uint8_t *out, const uint8_t *value, uint64_t addend_lo, uint64_t addend_hi) {
    uint64_t lo = kestrin_load_le64(value);
    uint64_t hi = kestrin_load_le64(value + 8);
    uint64_t sum_lo = lo + addend_lo;
    hi += addend_hi + (sum_lo < lo ? 1 : 0);
    kestrin_store_le64(out, sum_lo);
    kestrin_store_le64(out + 8, hi);
}

// The cipher implementations are fetched once: an implicit fetch on every packet costs more than
// the AES work of a small packet.
const EVP_CIPHER *CipherEcb() {
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return cipher;
}

const EVP_CIPHER *CipherGcm() {
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return cipher;
}

// An ECB context keyed with the context's AES key, padding off; null on failure.
EVP_CIPHER_CTX *NewEcb(const KestrinGKCrypt *gkcrypt) {
    const EVP_CIPHER *ecb = CipherEcb();
    if (!ecb)
        return nullptr;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return nullptr;
    if (!EVP_EncryptInit_ex2(ctx, ecb, gkcrypt->key_base, nullptr, nullptr) || !EVP_CIPHER_CTX_set_padding(ctx, 0)) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Writes count counter blocks (lo, hi), (lo + 1, hi), ... without a carry into hi: callers split
// the runs where lo wraps. Two blocks per 32-byte vector (one store with AVX2, two without) keep this
// pass well below the cost of the AES pass that follows it.
#if defined(__x86_64__) && !defined(KESTRIN_NO_TARGET_CLONES)
#define KESTRIN_GKCRYPT_FILL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KESTRIN_GKCRYPT_FILL_CLONES
#endif
KESTRIN_GKCRYPT_FILL_CLONES void FillCounterRun(uint8_t *out, uint64_t lo, uint64_t hi, size_t count) {
    typedef uint64_t V4 __attribute__((vector_size(32)));
    V4 v = {lo, hi, lo + 1, hi};
    const V4 two = {2, 0, 2, 0};
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        memcpy(out + k * KESTRIN_GKCRYPT_BLOCK_SIZE, &v, sizeof(v));
        v += two;
    }
    if (k < count)
        memcpy(out + k * KESTRIN_GKCRYPT_BLOCK_SIZE, &v, KESTRIN_GKCRYPT_BLOCK_SIZE);
}

void FillCounters(uint8_t *out, uint64_t lo, uint64_t hi, size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        while (count > 0) {
            // Blocks before the low half wraps: the run that needs no carry.
            uint64_t run = count;
            if (lo + (run - 1) < lo)
                run = ~lo + 1;  // lo + run == 2^64
            FillCounterRun(out, lo, hi, run);
            out += run * KESTRIN_GKCRYPT_BLOCK_SIZE;
            count -= run;
            lo += run;
            if (lo == 0)
                hi++;
        }
    } else {
        for (size_t k = 0; k < count; k++) {
            kestrin_store_le64(out, lo);
            kestrin_store_le64(out + 8, hi);
            out += KESTRIN_GKCRYPT_BLOCK_SIZE;
            if (++lo == 0)
                hi++;
        }
    }
}

// Key stream for blocks IV + key_pos / 16, ...: counter blocks encrypted in place with AES-ECB, one
// chunk at a time so that the counters are still in the first-level cache when AES reads them.
KestrinErrorCode GenKeyStream(const KestrinGKCrypt *gkcrypt, EVP_CIPHER_CTX *ecb, uint64_t key_pos, uint8_t *buf,
                              size_t buf_size) {
    uint8_t counter[KESTRIN_GKCRYPT_BLOCK_SIZE];
    CounterAdd128(counter, gkcrypt->iv, key_pos / KESTRIN_GKCRYPT_BLOCK_SIZE, 0);
    uint64_t lo = kestrin_load_le64(counter);
    uint64_t hi = kestrin_load_le64(counter + 8);
    for (size_t off = 0; off < buf_size;) {
        size_t piece = buf_size - off < KESTRIN_GKCRYPT_CHUNK_SIZE ? buf_size - off : KESTRIN_GKCRYPT_CHUNK_SIZE;
        size_t blocks = piece / KESTRIN_GKCRYPT_BLOCK_SIZE;
        FillCounters(buf + off, lo, hi, blocks);
        int out_len = 0;
        if (!EVP_EncryptUpdate(ecb, buf + off, &out_len, buf + off, static_cast<int>(piece)) ||
            static_cast<size_t>(out_len) != piece)
            return KESTRIN_ERR_UNKNOWN;
        if (lo + blocks < lo)
            hi++;
        lo += blocks;
        off += piece;
    }
    return KESTRIN_ERR_SUCCESS;
}

bool ThreadPred(void *user) {
    auto *gkcrypt = static_cast<KestrinGKCrypt *>(user);
    return gkcrypt->key_buf_thread_stop || gkcrypt->key_buf_populated < gkcrypt->key_buf_size ||
           kestrin_gkcrypt_wants_refill(gkcrypt);
}

// Called and returning with the lock held; the AES work runs without it so readers never wait on it.
KestrinErrorCode GenChunk(KestrinGKCrypt *gkcrypt, EVP_CIPHER_CTX *ecb) {
    assert(gkcrypt->key_buf_populated + KESTRIN_GKCRYPT_CHUNK_SIZE <= gkcrypt->key_buf_size);
    uint64_t key_pos = gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated;
    size_t offset = (gkcrypt->key_buf_start_offset + gkcrypt->key_buf_populated) % gkcrypt->key_buf_size;
    // Chunks never straddle the end of the ring: offsets and size are whole chunks.
    assert(offset % KESTRIN_GKCRYPT_CHUNK_SIZE == 0);
    kestrin_mutex_unlock(&gkcrypt->key_buf_mutex);
    KestrinErrorCode err = GenKeyStream(gkcrypt, ecb, key_pos, gkcrypt->key_buf + offset, KESTRIN_GKCRYPT_CHUNK_SIZE);
    kestrin_mutex_lock(&gkcrypt->key_buf_mutex);
    return err;
}

void *GKCryptThread(void *user) {
    auto *gkcrypt = static_cast<KestrinGKCrypt *>(user);
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_GKCRYPT);
    KESTRIN_LOGV(gkcrypt->log, "GKCrypt %d thread starting", gkcrypt->index);
    // One keyed cipher context for the thread's life: the key schedule would cost as much as a chunk.
    EVP_CIPHER_CTX *ecb = NewEcb(gkcrypt);
    kestrin_mutex_lock(&gkcrypt->key_buf_mutex);
    while (true) {
        KestrinErrorCode err = kestrin_cond_wait_pred(&gkcrypt->key_buf_cond, &gkcrypt->key_buf_mutex, ThreadPred,
                                                      gkcrypt);
        if (err != KESTRIN_ERR_SUCCESS || gkcrypt->key_buf_thread_stop)
            break;

        if (gkcrypt->last_key_pos > gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated) {
            uint64_t new_min = gkcrypt->last_key_pos & ~static_cast<uint64_t>(KESTRIN_GKCRYPT_CHUNK_SIZE - 1);
            KESTRIN_LOGW(gkcrypt->log, "Already requested a higher key pos than in the buffer, skipping ahead from min %#llx to %#llx",
                         static_cast<unsigned long long>(gkcrypt->key_buf_key_pos_min),
                         static_cast<unsigned long long>(new_min));
            gkcrypt->key_buf_key_pos_min = new_min;
            gkcrypt->key_buf_start_offset = 0;
            gkcrypt->key_buf_populated = 0;
        } else if (gkcrypt->key_buf_populated == gkcrypt->key_buf_size) {
            // Woken for a refill: drop every chunk more than a quarter ring behind the readers at
            // once, so that one wake-up refills half the ring instead of one chunk. The quarter
            // kept behind serves packets that arrive out of order.
            const uint64_t keep_behind = gkcrypt->key_buf_size / 4;
            do {
                gkcrypt->key_buf_start_offset =
                    (gkcrypt->key_buf_start_offset + KESTRIN_GKCRYPT_CHUNK_SIZE) % gkcrypt->key_buf_size;
                gkcrypt->key_buf_key_pos_min += KESTRIN_GKCRYPT_CHUNK_SIZE;
                gkcrypt->key_buf_populated -= KESTRIN_GKCRYPT_CHUNK_SIZE;
            } while (gkcrypt->key_buf_populated > 0 &&
                     gkcrypt->last_key_pos >= gkcrypt->key_buf_key_pos_min + KESTRIN_GKCRYPT_CHUNK_SIZE + keep_behind);
        }

        err = ecb ? GenChunk(gkcrypt, ecb) : KESTRIN_ERR_UNKNOWN;
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(gkcrypt->log, "GKCrypt failed to generate key stream chunk");
            break;
        }
        gkcrypt->key_buf_populated += KESTRIN_GKCRYPT_CHUNK_SIZE;
        assert(gkcrypt->key_buf_populated <= gkcrypt->key_buf_size);
    }
    kestrin_mutex_unlock(&gkcrypt->key_buf_mutex);
    EVP_CIPHER_CTX_free(ecb);
    return nullptr;
}

// The key of a GMAC index for one call: the base key for 0, else derived from the base key.
KestrinErrorCode GmacKeyForIndex(const KestrinGKCrypt *gkcrypt, uint64_t index, uint8_t *key_out) {
    if (index == 0) {
        memcpy(key_out, gkcrypt->key_gmac_base, KESTRIN_GKCRYPT_KEY_SIZE);
        return KESTRIN_ERR_SUCCESS;
    }
    return kestrin_gkcrypt_derive_gmac_key(index, gkcrypt->key_gmac_base, gkcrypt->iv, key_out);
}

// A GCM context with IV length 16 keyed with key; null on failure.
EVP_CIPHER_CTX *NewGcm(const uint8_t *key) {
    const EVP_CIPHER *gcm = CipherGcm();
    if (!gcm)
        return nullptr;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return nullptr;
    if (!EVP_EncryptInit_ex2(ctx, gcm, nullptr, nullptr, nullptr) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, KESTRIN_GKCRYPT_BLOCK_SIZE, nullptr) != 1 ||
        !EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr)) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The current key moves to index and the reused GCM context is keyed with it.
KestrinErrorCode RefreshGmacKey(KestrinGKCrypt *gkcrypt, uint64_t index) {
    uint8_t key[KESTRIN_GKCRYPT_KEY_SIZE];
    KestrinErrorCode err = kestrin_gkcrypt_derive_gmac_key(index, gkcrypt->key_gmac_base, gkcrypt->iv, key);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (!EVP_EncryptInit_ex2(gkcrypt->gmac_ctx, nullptr, key, nullptr, nullptr))
        return KESTRIN_ERR_UNKNOWN;
    memcpy(gkcrypt->key_gmac_current, key, KESTRIN_GKCRYPT_KEY_SIZE);
    gkcrypt->key_gmac_index_current = index;
    OPENSSL_cleanse(key, sizeof(key));
    return KESTRIN_ERR_SUCCESS;
}

// The truncated tag of data under the key ctx holds, with a new IV.
KestrinErrorCode GmacTag(EVP_CIPHER_CTX *ctx, const uint8_t *iv, const uint8_t *buf, size_t buf_size,
                         uint8_t *gmac_out) {
    if (!EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr))
        return KESTRIN_ERR_UNKNOWN;
    int len = 0;
    for (size_t off = 0; off < buf_size;) {
        size_t piece = buf_size - off < static_cast<size_t>(INT_MAX) ? buf_size - off : static_cast<size_t>(INT_MAX);
        if (!EVP_EncryptUpdate(ctx, nullptr, &len, buf + off, static_cast<int>(piece)))
            return KESTRIN_ERR_UNKNOWN;
        off += piece;
    }
    uint8_t tag[16];
    if (!EVP_EncryptFinal_ex(ctx, tag, &len) || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag) != 1)
        return KESTRIN_ERR_UNKNOWN;
    memcpy(gmac_out, tag, KESTRIN_GKCRYPT_MAC_SIZE);
    return KESTRIN_ERR_SUCCESS;
}

// data ^= key stream, eight bytes at a time where it can.
void XorBytes(uint8_t *data, const uint8_t *key_stream, size_t size) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t a, b;
        memcpy(&a, data + i, 8);
        memcpy(&b, key_stream + i, 8);
        a ^= b;
        memcpy(data + i, &a, 8);
    }
    for (; i < size; i++)
        data[i] ^= key_stream[i];
}

// Hands the ring's bytes for [key_pos + skip, key_pos + skip + size) to op(ring bytes, out offset,
// length), in up to two pieces, when the ring holds the whole 16-aligned request [key_pos,
// key_pos + request) (its end strictly inside); false otherwise. Either way, the request counts
// for last_key_pos and may wake the thread.
template <typename Op>
bool FromRing(KestrinGKCrypt *gkcrypt, uint64_t key_pos, size_t request, size_t skip, size_t size, Op op) {
    kestrin_mutex_lock(&gkcrypt->key_buf_mutex);
    uint64_t end = key_pos + request;
    if (end > gkcrypt->last_key_pos)
        gkcrypt->last_key_pos = end;
    bool wants_refill = kestrin_gkcrypt_wants_refill(gkcrypt);

    bool served = false;
    uint64_t buf_end = gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated;
    if (key_pos >= gkcrypt->key_buf_key_pos_min && end < buf_end) {
        size_t offset = static_cast<size_t>((key_pos + skip - gkcrypt->key_buf_key_pos_min +
                                             gkcrypt->key_buf_start_offset) %
                                            gkcrypt->key_buf_size);
        size_t first = gkcrypt->key_buf_size - offset < size ? gkcrypt->key_buf_size - offset : size;
        op(gkcrypt->key_buf + offset, 0, first);
        op(gkcrypt->key_buf, first, size - first);
        served = true;
    } else {
        KESTRIN_LOGW(gkcrypt->log,
                     "Requested key stream for key pos %#llx on GKCrypt %d, but it's not in the buffer: key buf size "
                     "%#llx, start offset: %#llx, populated: %#llx, min key pos: %#llx, last key pos: %#llx",
                     static_cast<unsigned long long>(key_pos), gkcrypt->index,
                     static_cast<unsigned long long>(gkcrypt->key_buf_size),
                     static_cast<unsigned long long>(gkcrypt->key_buf_start_offset),
                     static_cast<unsigned long long>(gkcrypt->key_buf_populated),
                     static_cast<unsigned long long>(gkcrypt->key_buf_key_pos_min),
                     static_cast<unsigned long long>(gkcrypt->last_key_pos));
    }
    kestrin_mutex_unlock(&gkcrypt->key_buf_mutex);
    if (wants_refill)
        kestrin_cond_signal(&gkcrypt->key_buf_cond);
    return served;
}

}  // namespace

void kestrin_gkcrypt_counter_add(uint8_t *out, const uint8_t *value, uint64_t addend) {
    CounterAdd128(out, value, addend, 0);
}

bool kestrin_gkcrypt_wants_refill(const KestrinGKCrypt *gkcrypt) {
    return gkcrypt->key_buf_key_pos_min + (gkcrypt->key_buf_populated - gkcrypt->key_buf_populated / 4) <
           gkcrypt->last_key_pos;
}

uint64_t kestrin_gkcrypt_gmac_key_index(uint64_t key_pos) {
    return key_pos == 0 ? 0 : (key_pos - 1) / KESTRIN_GKCRYPT_GMAC_KEY_REFRESH_INTERVAL;
}

KestrinErrorCode kestrin_gkcrypt_derive_key_iv(uint8_t index, const uint8_t *handshake_key,
                                               const uint8_t *ecdh_secret, uint8_t *key_out, uint8_t *iv_out) {
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    uint8_t block[kDeriveBlockSize];
    block[0] = constants->gkcrypt_derive_head;
    block[1] = index;
    block[2] = 0;
    memcpy(block + 3, handshake_key, KESTRIN_GKCRYPT_KEY_SIZE);
    block[19] = static_cast<uint8_t>(constants->gkcrypt_derive_tail);
    block[20] = static_cast<uint8_t>(constants->gkcrypt_derive_tail >> 8);

    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!HMAC(EVP_sha256(), ecdh_secret, kEcdhSecretSize, block, sizeof(block), digest, &digest_len) ||
        digest_len != 2 * KESTRIN_GKCRYPT_KEY_SIZE)
        return KESTRIN_ERR_UNKNOWN;
    memcpy(key_out, digest, KESTRIN_GKCRYPT_KEY_SIZE);
    memcpy(iv_out, digest + KESTRIN_GKCRYPT_KEY_SIZE, KESTRIN_GKCRYPT_KEY_SIZE);
    OPENSSL_cleanse(digest, sizeof(digest));
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_gkcrypt_derive_gmac_key(uint64_t index, const uint8_t *key, const uint8_t *iv,
                                                 uint8_t *out) {
    // index * step in 128 bits: the product of two 64-bit numbers.
    __extension__ typedef unsigned __int128 u128;
    u128 product = static_cast<u128>(index) * kestrin_protocol_constants()->gkcrypt_gmac_index_step;
    uint8_t data[2 * KESTRIN_GKCRYPT_KEY_SIZE];
    memcpy(data, key, KESTRIN_GKCRYPT_KEY_SIZE);
    CounterAdd128(data + KESTRIN_GKCRYPT_KEY_SIZE, iv, static_cast<uint64_t>(product),
                  static_cast<uint64_t>(product >> 64));
    uint8_t digest[SHA256_DIGEST_LENGTH];
    unsigned int digest_len = 0;
    if (!EVP_Digest(data, sizeof(data), digest, &digest_len, EVP_sha256(), nullptr) ||
        digest_len != SHA256_DIGEST_LENGTH)
        return KESTRIN_ERR_UNKNOWN;
    for (size_t i = 0; i < KESTRIN_GKCRYPT_KEY_SIZE; i++)
        out[i] = digest[i] ^ digest[KESTRIN_GKCRYPT_KEY_SIZE + i];
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_gkcrypt_init(KestrinGKCrypt *gkcrypt, KestrinLog *log, size_t key_buf_chunks,
                                      uint8_t index, const uint8_t *handshake_key, const uint8_t *ecdh_secret) {
    gkcrypt->log = log;
    gkcrypt->index = index;
    gkcrypt->key_buf = nullptr;
    gkcrypt->key_buf_size = 0;
    gkcrypt->key_buf_populated = 0;
    gkcrypt->key_buf_key_pos_min = 0;
    gkcrypt->key_buf_start_offset = 0;
    gkcrypt->last_key_pos = 0;
    gkcrypt->key_buf_thread_stop = false;
    gkcrypt->direct_ecb = nullptr;
    gkcrypt->gmac_ctx = nullptr;

    if (key_buf_chunks > SIZE_MAX / KESTRIN_GKCRYPT_CHUNK_SIZE)
        return KESTRIN_ERR_MEMORY;
    KestrinErrorCode err = kestrin_mutex_init(&gkcrypt->direct_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (key_buf_chunks > 0) {
        gkcrypt->key_buf_size = key_buf_chunks * KESTRIN_GKCRYPT_CHUNK_SIZE;
        gkcrypt->key_buf = static_cast<uint8_t *>(kestrin_aligned_alloc(4096, gkcrypt->key_buf_size));
        if (!gkcrypt->key_buf) {
            err = KESTRIN_ERR_MEMORY;
            goto error_direct;
        }
        err = kestrin_mutex_init(&gkcrypt->key_buf_mutex);
        if (err != KESTRIN_ERR_SUCCESS)
            goto error_buf;
        err = kestrin_cond_init(&gkcrypt->key_buf_cond);
        if (err != KESTRIN_ERR_SUCCESS)
            goto error_mutex;
    }

    err = kestrin_gkcrypt_derive_key_iv(index, handshake_key, ecdh_secret, gkcrypt->key_base, gkcrypt->iv);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "GKCrypt failed to generate key and IV");
        goto error_cond;
    }
    err = kestrin_gkcrypt_derive_gmac_key(0, gkcrypt->key_base, gkcrypt->iv, gkcrypt->key_gmac_base);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_cond;
    memcpy(gkcrypt->key_gmac_current, gkcrypt->key_gmac_base, KESTRIN_GKCRYPT_KEY_SIZE);
    gkcrypt->key_gmac_index_current = 0;
    gkcrypt->direct_ecb = NewEcb(gkcrypt);
    gkcrypt->gmac_ctx = NewGcm(gkcrypt->key_gmac_current);
    if (!gkcrypt->direct_ecb || !gkcrypt->gmac_ctx) {
        err = KESTRIN_ERR_MEMORY;
        goto error_ctx;
    }

    if (gkcrypt->key_buf) {
        err = kestrin_thread_create(&gkcrypt->key_buf_thread, GKCryptThread, gkcrypt);
        if (err != KESTRIN_ERR_SUCCESS)
            goto error_ctx;
        kestrin_thread_set_name(&gkcrypt->key_buf_thread, "Kestrin GKCrypt");
    }
    return KESTRIN_ERR_SUCCESS;

error_ctx:
    EVP_CIPHER_CTX_free(gkcrypt->gmac_ctx);
    EVP_CIPHER_CTX_free(gkcrypt->direct_ecb);
    gkcrypt->gmac_ctx = nullptr;
    gkcrypt->direct_ecb = nullptr;
error_cond:
    if (gkcrypt->key_buf)
        kestrin_cond_fini(&gkcrypt->key_buf_cond);
error_mutex:
    if (gkcrypt->key_buf)
        kestrin_mutex_fini(&gkcrypt->key_buf_mutex);
error_buf:
    kestrin_aligned_free(gkcrypt->key_buf);
    gkcrypt->key_buf = nullptr;
    gkcrypt->key_buf_size = 0;
error_direct:
    kestrin_mutex_fini(&gkcrypt->direct_mutex);
    return err;
}

void kestrin_gkcrypt_fini(KestrinGKCrypt *gkcrypt) {
    if (gkcrypt->key_buf) {
        kestrin_mutex_lock(&gkcrypt->key_buf_mutex);
        gkcrypt->key_buf_thread_stop = true;
        kestrin_mutex_unlock(&gkcrypt->key_buf_mutex);
        kestrin_cond_signal(&gkcrypt->key_buf_cond);
        kestrin_thread_join(&gkcrypt->key_buf_thread, nullptr);
        kestrin_cond_fini(&gkcrypt->key_buf_cond);
        kestrin_mutex_fini(&gkcrypt->key_buf_mutex);
        kestrin_aligned_free(gkcrypt->key_buf);
        gkcrypt->key_buf = nullptr;
    }
    if (gkcrypt->direct_ecb || gkcrypt->gmac_ctx) {
        EVP_CIPHER_CTX_free(gkcrypt->gmac_ctx);
        EVP_CIPHER_CTX_free(gkcrypt->direct_ecb);
        gkcrypt->gmac_ctx = nullptr;
        gkcrypt->direct_ecb = nullptr;
        kestrin_mutex_fini(&gkcrypt->direct_mutex);
    }
}

KestrinErrorCode kestrin_gkcrypt_gen_key_stream(KestrinGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf,
                                                size_t buf_size) {
    if (key_pos % KESTRIN_GKCRYPT_BLOCK_SIZE != 0 || buf_size % KESTRIN_GKCRYPT_BLOCK_SIZE != 0)
        return KESTRIN_ERR_INVALID_DATA;
    if (buf_size == 0)
        return KESTRIN_ERR_SUCCESS;
    kestrin_mutex_lock(&gkcrypt->direct_mutex);
    KestrinErrorCode err = GenKeyStream(gkcrypt, gkcrypt->direct_ecb, key_pos, buf, buf_size);
    kestrin_mutex_unlock(&gkcrypt->direct_mutex);
    return err;
}

KestrinErrorCode kestrin_gkcrypt_get_key_stream(KestrinGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf,
                                                size_t buf_size) {
    if (key_pos % KESTRIN_GKCRYPT_BLOCK_SIZE != 0 || buf_size % KESTRIN_GKCRYPT_BLOCK_SIZE != 0 ||
        buf_size > UINT64_MAX - key_pos)
        return KESTRIN_ERR_INVALID_DATA;
    if (gkcrypt->key_buf &&
        FromRing(gkcrypt, key_pos, buf_size, 0, buf_size,
                 [buf](const uint8_t *ring, size_t at, size_t n) { memcpy(buf + at, ring, n); }))
        return KESTRIN_ERR_SUCCESS;
    return kestrin_gkcrypt_gen_key_stream(gkcrypt, key_pos, buf, buf_size);
}

KestrinErrorCode kestrin_gkcrypt_xor(KestrinGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t buf_size) {
    if (buf_size == 0)
        return KESTRIN_ERR_SUCCESS;
    size_t skip = static_cast<size_t>(key_pos % KESTRIN_GKCRYPT_BLOCK_SIZE);
    if (buf_size > SIZE_MAX - 2 * KESTRIN_GKCRYPT_BLOCK_SIZE)
        return KESTRIN_ERR_MEMORY;
    size_t key_stream_size = (buf_size + skip + KESTRIN_GKCRYPT_BLOCK_SIZE - 1) & ~(KESTRIN_GKCRYPT_BLOCK_SIZE - 1);
    uint64_t aligned_pos = key_pos - skip;
    if (key_stream_size > UINT64_MAX - aligned_pos)
        return KESTRIN_ERR_UNKNOWN;

    // From the ring, the data is XORed with the ring's bytes in place, without a copy between.
    if (gkcrypt->key_buf &&
        FromRing(gkcrypt, aligned_pos, key_stream_size, skip, buf_size,
                 [buf](const uint8_t *ring, size_t at, size_t n) { XorBytes(buf + at, ring, n); }))
        return KESTRIN_ERR_SUCCESS;

    alignas(16) uint8_t stack_buf[kXorStackSize];
    uint8_t *key_stream = stack_buf;
    if (key_stream_size > sizeof(stack_buf)) {
        key_stream = static_cast<uint8_t *>(malloc(key_stream_size));
        if (!key_stream)
            return KESTRIN_ERR_MEMORY;
    }
    KestrinErrorCode err = kestrin_gkcrypt_gen_key_stream(gkcrypt, aligned_pos, key_stream, key_stream_size);
    if (err == KESTRIN_ERR_SUCCESS)
        XorBytes(buf, key_stream + skip, buf_size);
    else
        err = KESTRIN_ERR_UNKNOWN;
    if (key_stream != stack_buf)
        free(key_stream);
    return err;
}

KestrinErrorCode kestrin_gkcrypt_gmac(KestrinGKCrypt *gkcrypt, uint64_t key_pos, const uint8_t *buf,
                                      size_t buf_size, uint8_t *gmac_out) {
    uint8_t iv[KESTRIN_GKCRYPT_BLOCK_SIZE];
    kestrin_gkcrypt_counter_add(iv, gkcrypt->iv, key_pos / KESTRIN_GKCRYPT_BLOCK_SIZE);

    // The current key only moves forward, and the reused context follows it; an older index gets
    // its key and a context of its own for this call alone.
    uint64_t index = kestrin_gkcrypt_gmac_key_index(key_pos);
    if (index > gkcrypt->key_gmac_index_current) {
        if (RefreshGmacKey(gkcrypt, index) != KESTRIN_ERR_SUCCESS)
            return KESTRIN_ERR_UNKNOWN;
    } else if (index < gkcrypt->key_gmac_index_current) {
        uint8_t older_key[KESTRIN_GKCRYPT_KEY_SIZE];
        if (GmacKeyForIndex(gkcrypt, index, older_key) != KESTRIN_ERR_SUCCESS)
            return KESTRIN_ERR_UNKNOWN;
        EVP_CIPHER_CTX *ctx = NewGcm(older_key);
        OPENSSL_cleanse(older_key, sizeof(older_key));
        if (!ctx)
            return KESTRIN_ERR_MEMORY;
        KestrinErrorCode err = GmacTag(ctx, iv, buf, buf_size, gmac_out);
        EVP_CIPHER_CTX_free(ctx);
        return err;
    }
    return GmacTag(gkcrypt->gmac_ctx, iv, buf, buf_size, gmac_out);
}
