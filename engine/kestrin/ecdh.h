// ECDH on secp256k1: the key agreement from which the stream's GKCrypt keys are derived.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

constexpr size_t KESTRIN_ECDH_PUB_KEY_SIZE = 65;  // 0x04, X, Y
constexpr size_t KESTRIN_ECDH_SIG_SIZE = 32;      // HMAC-SHA256
constexpr size_t KESTRIN_ECDH_SECRET_SIZE = 32;   // X of the shared point
constexpr size_t KESTRIN_ECDH_HANDSHAKE_KEY_SIZE = 16;

struct KestrinECDH {
    evp_pkey_st *group;  // secp256k1 parameters
    evp_pkey_st *key;    // the local key pair
};

KestrinErrorCode kestrin_ecdh_init(KestrinECDH *ecdh);
void kestrin_ecdh_fini(KestrinECDH *ecdh);

// Replaces the pair: private key as a big-endian integer, public point in any standard encoding.
KestrinErrorCode kestrin_ecdh_set_local_key(KestrinECDH *ecdh, const uint8_t *private_key, size_t private_key_size,
                                            const uint8_t *public_key, size_t public_key_size);

// Writes the uncompressed public point (capacity in *key_size, which receives the length) and its
// HMAC-SHA256 under the 16-byte handshake key (capacity in *sig_size, which receives the length).
KestrinErrorCode kestrin_ecdh_get_local_pub_key(KestrinECDH *ecdh, uint8_t *key_out, size_t *key_size,
                                                const uint8_t *handshake_key, uint8_t *sig_out, size_t *sig_size);

// The 32-byte shared secret with the console's point (any standard encoding). The handshake key and
// the console's signature are taken but not checked: the protocol gives no way to check them.
KestrinErrorCode kestrin_ecdh_derive_secret(KestrinECDH *ecdh, uint8_t *secret_out, const uint8_t *remote_key,
                                            size_t remote_key_size, const uint8_t *handshake_key,
                                            const uint8_t *remote_sig, size_t remote_sig_size);
