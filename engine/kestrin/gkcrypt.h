// GKCrypt: the per-direction key stream (AES-128, little-endian counter) and 4-byte packet MAC
// (truncated GMAC) of a Takion stream, with a ring of key stream pre-generated on its own thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/thread.h"

constexpr size_t KESTRIN_GKCRYPT_CHUNK_SIZE = 4096;
constexpr size_t KESTRIN_GKCRYPT_BLOCK_SIZE = 16;
constexpr size_t KESTRIN_GKCRYPT_KEY_SIZE = 16;
constexpr size_t KESTRIN_GKCRYPT_MAC_SIZE = 4;
constexpr uint64_t KESTRIN_GKCRYPT_GMAC_KEY_REFRESH_INTERVAL = 45000;
constexpr uint8_t KESTRIN_GKCRYPT_INDEX_LOCAL = 2;
constexpr uint8_t KESTRIN_GKCRYPT_INDEX_REMOTE = 3;

struct KestrinGKCrypt {
    uint8_t index;

    // Ring of pre-generated key stream (null when there are no chunks). Bytes key_buf_key_pos_min to
    // key_buf_key_pos_min + key_buf_populated are valid, stored from key_buf_start_offset on,
    // wrapping at the end; populated grows in whole chunks and never exceeds the size.
    uint8_t *key_buf;
    size_t key_buf_size;
    size_t key_buf_populated;
    uint64_t key_buf_key_pos_min;
    size_t key_buf_start_offset;
    uint64_t last_key_pos;  // highest end of a request so far
    bool key_buf_thread_stop;
    // The mutex guards the ring state, last_key_pos and the stop flag.
    KestrinMutex key_buf_mutex;
    KestrinCond key_buf_cond;
    KestrinThread key_buf_thread;

    // AES-ECB keyed with key_base for direct generation, under its own lock: re-keying per request
    // would cost as much as the AES work of a packet.
    EVP_CIPHER_CTX *direct_ecb;
    KestrinMutex direct_mutex;

    uint8_t iv[KESTRIN_GKCRYPT_KEY_SIZE];
    uint8_t key_base[KESTRIN_GKCRYPT_KEY_SIZE];
    // Unguarded: each context's MACs come from one place at a time.
    uint8_t key_gmac_base[KESTRIN_GKCRYPT_KEY_SIZE];
    uint8_t key_gmac_current[KESTRIN_GKCRYPT_KEY_SIZE];
    uint64_t key_gmac_index_current;
    // AES-GCM keyed with key_gmac_current (IV length 16): each MAC only sets its IV.
    EVP_CIPHER_CTX *gmac_ctx;

    KestrinLog *log;
};

// handshake_key: 16 bytes; ecdh_secret: 32 bytes. key_buf_chunks 0 makes a context without ring and
// thread that generates every request directly.
KestrinErrorCode kestrin_gkcrypt_init(KestrinGKCrypt *gkcrypt, KestrinLog *log, size_t key_buf_chunks,
                                      uint8_t index, const uint8_t *handshake_key, const uint8_t *ecdh_secret);
void kestrin_gkcrypt_fini(KestrinGKCrypt *gkcrypt);

// Key stream for a 16-aligned position, from the ring when it holds it, else generated directly.
KestrinErrorCode kestrin_gkcrypt_get_key_stream(KestrinGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf,
                                                size_t buf_size);
// Encrypts or decrypts in place at any key position.
KestrinErrorCode kestrin_gkcrypt_xor(KestrinGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t buf_size);
// The 4-byte packet MAC of data at a key position.
KestrinErrorCode kestrin_gkcrypt_gmac(KestrinGKCrypt *gkcrypt, uint64_t key_pos, const uint8_t *buf,
                                      size_t buf_size, uint8_t *gmac_out);
// Direct generation: position and size multiples of 16 (KESTRIN_ERR_INVALID_DATA otherwise).
KestrinErrorCode kestrin_gkcrypt_gen_key_stream(KestrinGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf,
                                                size_t buf_size);

// Whether the ring's thread has work beyond filling the ring: less than a quarter of the populated
// ring lies ahead of the highest requested position. Call with key_buf_mutex held.
bool kestrin_gkcrypt_wants_refill(const KestrinGKCrypt *gkcrypt);

// Derivation steps, exposed for tests and for the simulated console's cross-checks.
// key and iv: 16 bytes each, from HMAC-SHA256(ecdh_secret, 21-byte block).
KestrinErrorCode kestrin_gkcrypt_derive_key_iv(uint8_t index, const uint8_t *handshake_key,
                                               const uint8_t *ecdh_secret, uint8_t *key_out, uint8_t *iv_out);
// out = value + addend, value read as a 128-bit little-endian integer.
void kestrin_gkcrypt_counter_add(uint8_t *out, const uint8_t *value, uint64_t addend);
// GMAC key for an index from a 16-byte key and the IV.
KestrinErrorCode kestrin_gkcrypt_derive_gmac_key(uint64_t index, const uint8_t *key, const uint8_t *iv,
                                                 uint8_t *out);
// The GMAC key index of a key position: 0 for 0, else (key_pos - 1) / 45000.
uint64_t kestrin_gkcrypt_gmac_key_index(uint64_t key_pos);
