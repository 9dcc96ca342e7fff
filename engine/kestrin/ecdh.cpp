// ECDH on secp256k1 through OpenSSL's EVP key interfaces.
#include "kestrin/ecdh.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <cstring>

namespace {

// The one curve name used both for parameter generation and for importing a pair, so the group
// from MakeGroup and a pair loaded by kestrin_ecdh_set_local_key are on the same curve.
constexpr const char *kCurveName = "secp256k1";

// Builds a parameters-only EVP_PKEY that holds the curve and no key; it serves as the template for
// key generation and for decoding the console's point. Null on any failure.
EVP_PKEY *MakeGroup() {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!ctx)
        return nullptr;
    EVP_PKEY *group = nullptr;
    if (EVP_PKEY_paramgen_init(ctx) <= 0 || EVP_PKEY_CTX_set_group_name(ctx, kCurveName) <= 0 ||
        EVP_PKEY_paramgen(ctx, &group) <= 0) {
        // paramgen may have left group null, and freeing null does nothing, so this one free
        // covers every failing step.
        EVP_PKEY_free(group);
        group = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return group;
}

// Generates a fresh random key pair on the group's curve; null on failure, with the context freed
// on both paths.
EVP_PKEY *MakeKeyPair(EVP_PKEY *group) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, group, nullptr);
    if (!ctx)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// A public key on the group from a point encoding; null when the point does not decode or is off
// the curve.
EVP_PKEY *MakePublicKey(EVP_PKEY *group, const uint8_t *point, size_t point_size) {
    EVP_PKEY *key = EVP_PKEY_new();
    if (!key)
        return nullptr;
    // Copying the parameters first gives the empty key its curve, which the encoded point needs
    // before it can be decoded.
    if (EVP_PKEY_copy_parameters(key, group) <= 0 || EVP_PKEY_set1_encoded_public_key(key, point, point_size) <= 0) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

}  // namespace

// Builds the group, then the pair; if either step fails, fini frees what was made and nulls both
// pointers, so the struct is never left half-built.
KestrinErrorCode kestrin_ecdh_init(KestrinECDH *ecdh) {
    ecdh->group = MakeGroup();
    ecdh->key = ecdh->group ? MakeKeyPair(ecdh->group) : nullptr;
    if (!ecdh->key) {
        kestrin_ecdh_fini(ecdh);
        return KESTRIN_ERR_UNKNOWN;
    }
    return KESTRIN_ERR_SUCCESS;
}

// Each pointer is nulled after its free, so a second fini, or a fini after a failed init, frees
// nothing twice.
void kestrin_ecdh_fini(KestrinECDH *ecdh) {
    EVP_PKEY_free(ecdh->key);
    ecdh->key = nullptr;
    EVP_PKEY_free(ecdh->group);
    ecdh->group = nullptr;
}

KestrinErrorCode kestrin_ecdh_set_local_key(KestrinECDH *ecdh, const uint8_t *private_key, size_t private_key_size,
                                            const uint8_t *public_key, size_t public_key_size) {
    // secp256k1 private keys are 32 bytes; leading zero bytes are tolerated.
    if (private_key_size == 0 || private_key_size > 64)
        return KESTRIN_ERR_UNKNOWN;
    // Every resource starts null and the single exit at done releases them all, so each goto path
    // frees exactly what it made.
    KestrinErrorCode err = KESTRIN_ERR_UNKNOWN;
    OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
    // Example: a 31-byte key whose leading zero byte was dropped decodes to the same integer as
    // the 32-byte form.
    BIGNUM *priv = BN_bin2bn(private_key, static_cast<int>(private_key_size), nullptr);
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    EVP_PKEY *key = nullptr;
    if (!builder || !priv)
        goto done;
    if (!OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
        !OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, priv) ||
        !OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, public_key, public_key_size))
        goto done;
    params = OSSL_PARAM_BLD_to_param(builder);
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!params || !ctx)
        goto done;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) <= 0)
        goto done;
    // The old pair stays in place when the new one cannot be made.
    EVP_PKEY_free(ecdh->key);
    // Ownership moves into ecdh; nulling key keeps the cleanup below from freeing the pair that is
    // now in use.
    ecdh->key = key;
    key = nullptr;
    err = KESTRIN_ERR_SUCCESS;
done:
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    // The clearing free wipes the private integer's memory before releasing it.
    BN_clear_free(priv);
    OSSL_PARAM_BLD_free(builder);
    return err;
}

KestrinErrorCode kestrin_ecdh_get_local_pub_key(KestrinECDH *ecdh, uint8_t *key_out, size_t *key_size,
                                                const uint8_t *handshake_key, uint8_t *sig_out, size_t *sig_size) {
    if (!ecdh->key)
        return KESTRIN_ERR_UNKNOWN;
    size_t needed = 0;
    // A first call with no buffer only asks for the encoded length, which must be exactly 65 and
    // fit the caller's capacity before anything is written.
    if (!EVP_PKEY_get_octet_string_param(ecdh->key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &needed) ||
        needed != KESTRIN_ECDH_PUB_KEY_SIZE || needed > *key_size)
        return KESTRIN_ERR_UNKNOWN;
    size_t written = 0;
    // The leading 0x04 requires the uncompressed form, X then Y, rather than a compressed point.
    if (!EVP_PKEY_get_octet_string_param(ecdh->key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, key_out, *key_size,
                                         &written) ||
        written != KESTRIN_ECDH_PUB_KEY_SIZE || key_out[0] != 0x04)
        return KESTRIN_ERR_UNKNOWN;
    *key_size = written;

    // Example: a capacity of 32 passes, and sig_out receives the 32-byte HMAC-SHA256 over the 65
    // point bytes.
    if (*sig_size < KESTRIN_ECDH_SIG_SIZE)
        return KESTRIN_ERR_UNKNOWN;
    unsigned int sig_len = 0;
    if (!HMAC(EVP_sha256(), handshake_key, KESTRIN_ECDH_HANDSHAKE_KEY_SIZE, key_out, written, sig_out, &sig_len))
        return KESTRIN_ERR_UNKNOWN;
    *sig_size = sig_len;
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_ecdh_derive_secret(KestrinECDH *ecdh, uint8_t *secret_out, const uint8_t *remote_key,
                                            size_t remote_key_size, const uint8_t *handshake_key,
                                            const uint8_t *remote_sig, size_t remote_sig_size) {
    (void)handshake_key;
    (void)remote_sig;
    (void)remote_sig_size;
    // Both the pair and the group are needed, since the group is what decodes the console's point.
    if (!ecdh->key || !ecdh->group)
        return KESTRIN_ERR_UNKNOWN;
    KestrinErrorCode err = KESTRIN_ERR_UNKNOWN;
    // Null when the console's bytes do not decode to a point on the curve.
    EVP_PKEY *peer = MakePublicKey(ecdh->group, remote_key, remote_key_size);
    EVP_PKEY_CTX *ctx = nullptr;
    // Larger than the 32 bytes expected, so the derive cannot overrun; secret_len is the capacity
    // going in and the length coming out.
    uint8_t secret[64];
    size_t secret_len = sizeof(secret);
    if (!peer)
        goto done;
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ecdh->key, nullptr);
    if (!ctx)
        goto done;
    // The final argument of set_peer_ex has OpenSSL validate the peer key against the local key's
    // parameters.
    if (EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx, peer, 1) <= 0 ||
        EVP_PKEY_derive(ctx, secret, &secret_len) <= 0)
        goto done;
    // For secp256k1 the derived value is the shared point's X coordinate, 32 bytes; any other
    // length is rejected.
    if (secret_len != KESTRIN_ECDH_SECRET_SIZE)
        goto done;
    memcpy(secret_out, secret, KESTRIN_ECDH_SECRET_SIZE);
    err = KESTRIN_ERR_SUCCESS;
done:
    // The local copy of the secret is wiped on every path, whether the derive succeeded or failed.
    OPENSSL_cleanse(secret, sizeof(secret));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return err;
}
