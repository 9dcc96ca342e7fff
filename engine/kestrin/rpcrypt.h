// RP crypt: the AES-128-CFB cipher of the control plane (ctrl channel, LaunchSpec, registration).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

constexpr size_t KESTRIN_RPCRYPT_KEY_SIZE = 16;

// Plain data: encryption only reads it; callers keep their own counters.
struct KestrinRpCrypt {
    uint32_t target;
    uint8_t key[KESTRIN_RPCRYPT_KEY_SIZE];
    uint8_t ambassador[KESTRIN_RPCRYPT_KEY_SIZE];
};

// Session context from the session request's nonce and the registered RP key (16 bytes each).
KestrinErrorCode kestrin_rpcrypt_init_auth(KestrinRpCrypt *ctx, uint32_t target, const uint8_t *nonce,
                                           const uint8_t *rp_key);
// Derives key and ambassador for ctx->target; targets other than 800, 900 and >= 1000 keep both.
void kestrin_rpcrypt_derive(KestrinRpCrypt *ctx, const uint8_t *nonce, const uint8_t *rp_key);

// Registration below target 1000: target 900, the legacy key with the PIN mixed in.
KestrinErrorCode kestrin_rpcrypt_init_regist_legacy(KestrinRpCrypt *ctx, const uint8_t *ambassador, uint32_t pin);
// PIN registration: KESTRIN_ERR_INVALID_DATA below target 1000 or for key_pos above 31 (ctx untouched).
KestrinErrorCode kestrin_rpcrypt_init_regist(KestrinRpCrypt *ctx, uint32_t target, const uint8_t *ambassador,
                                             size_t key_pos, uint32_t pin);
// Registration over PSN: the key comes from the 16-byte block encrypted with {target, block_key,
// block_ambassador} at counter 0.
KestrinErrorCode kestrin_rpcrypt_init_regist_psn(KestrinRpCrypt *ctx, uint32_t target, const uint8_t *ambassador,
                                                 size_t key_pos, const uint8_t *block, const uint8_t *block_key,
                                                 const uint8_t *block_ambassador);

// The 16-byte ambassador as the registration request carries it.
void kestrin_rpcrypt_encode_ambassador_legacy(uint8_t *out, const uint8_t *ambassador);
KestrinErrorCode kestrin_rpcrypt_encode_ambassador(uint32_t target, size_t key_pos, uint8_t *out,
                                                   const uint8_t *ambassador);
KestrinErrorCode kestrin_rpcrypt_encode_ambassador_psn(uint32_t target, size_t key_pos, uint8_t *out,
                                                       const uint8_t *ambassador);

// The 16-byte HMAC key of the IV for a target.
const uint8_t *kestrin_rpcrypt_hmac_key(uint32_t target);
// IV for a counter: the first 16 bytes of HMAC-SHA256(hmac key, ambassador || counter big-endian).
KestrinErrorCode kestrin_rpcrypt_generate_iv(const KestrinRpCrypt *ctx, uint64_t counter, uint8_t *iv_out);

// AES-128-CFB of size bytes under the IV of counter; in and out may be the same buffer.
// KESTRIN_ERR_UNKNOWN on any failure (also for sizes beyond a signed 32-bit length).
KestrinErrorCode kestrin_rpcrypt_encrypt(const KestrinRpCrypt *ctx, uint64_t counter, const uint8_t *in,
                                         uint8_t *out, size_t size);
KestrinErrorCode kestrin_rpcrypt_decrypt(const KestrinRpCrypt *ctx, uint64_t counter, const uint8_t *in,
                                         uint8_t *out, size_t size);
