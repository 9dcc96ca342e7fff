// RP crypt: AES-128-CFB with an HMAC-derived IV per counter; keys from the stored tables.
#include "kestrin/rpcrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cassert>
#include <climits>
#include <cstring>

#include "kestrin/protocol_constants.h"

namespace {

// Targets 800 and 900 take the legacy path of kestrin_rpcrypt_derive. Below 1000 no other target
// is derived, and the registration and ambassador-encoding functions reject such targets.
constexpr uint32_t kTargetPs4Min = 1000;
// Family() splits on this value. Targets from 1000 up to 999999 use the ps4 constants, and this
// value and above use the ps5 constants.
constexpr uint32_t kTargetPs5Min = 1000000;
constexpr uint32_t kTargetLegacy800 = 800;
constexpr uint32_t kTargetLegacy900 = 900;
constexpr uint32_t kTarget1000100 = 1000100;
// Registration tables are indexed by column key_pos, so 0..31 are the only accepted positions;
// RegistTableByte asserts the resulting offset stays inside the table.
constexpr size_t kRegistKeyPosMax = 31;

bool IsLegacyTarget(uint32_t target) { return target == kTargetLegacy800 || target == kTargetLegacy900; }

// The caller must already have excluded targets below kTargetPs4Min and the legacy ones, because
// this split alone would send them to the ps4 constants.
const KestrinRpCryptFamilyConstants &Family(const KestrinProtocolConstants *constants, uint32_t target) {
    return target < kTargetPs5Min ? constants->ps4 : constants->ps5;
}

// Byte j of the PIN in big-endian order: its most significant byte first.
uint8_t PinByte(uint32_t pin, size_t j) { return static_cast<uint8_t>(pin >> (24 - 8 * j)); }

// Byte i of column key_pos of a registration table.
uint8_t RegistTableByte(const uint8_t *table, size_t key_pos, size_t i) {
    // Column-major layout: byte i of a column sits COLUMNS entries after byte i-1, so key_pos 3, i
    // 2 reads offset 3 + 2 * COLUMNS.
    size_t offset = key_pos + KESTRIN_RPCRYPT_REGIST_TABLE_COLUMNS * i;
    assert(offset < KESTRIN_RPCRYPT_REGIST_TABLE_SIZE);
    return table[offset];
}

// Shared body of encrypt and decrypt. CFB runs as a stream mode with padding off, so exactly size
// bytes come out and no block rounding is needed.
KestrinErrorCode Crypt(const KestrinRpCrypt *ctx, uint64_t counter, const uint8_t *in, uint8_t *out, size_t size,
                       bool encrypt) {
    // The cipher library counts in signed 32-bit lengths.
    if (size > INT_MAX)
        return KESTRIN_ERR_UNKNOWN;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    if (!cipher)
        return KESTRIN_ERR_UNKNOWN;
    KestrinErrorCode err = KESTRIN_ERR_UNKNOWN;
    uint8_t iv[KESTRIN_RPCRYPT_KEY_SIZE];
    int out_len = 0;
    int final_len = 0;
    // The IV is rebuilt from ctx and counter on every call. The same counter must be used on both
    // sides, or decryption silently yields garbage rather than an error.
    if (kestrin_rpcrypt_generate_iv(ctx, counter, iv) != KESTRIN_ERR_SUCCESS)
        goto done;
    if (!EVP_CipherInit_ex(cipher, EVP_aes_128_cfb128(), nullptr, ctx->key, iv, encrypt ? 1 : 0))
        goto done;
    if (!EVP_CIPHER_CTX_set_padding(cipher, 0))
        goto done;
    // A zero size skips the update call, and Final then still runs, so an empty input succeeds
    // with zero output bytes.
    if (size > 0 && !EVP_CipherUpdate(cipher, out, &out_len, in, static_cast<int>(size)))
        goto done;
    if (!EVP_CipherFinal_ex(cipher, out + out_len, &final_len))
        goto done;
    // Guards the stream-mode assumption: any leftover or extra output from Final makes the call
    // fail instead of reporting a short buffer as success.
    if (static_cast<size_t>(out_len) + static_cast<size_t>(final_len) != size)
        goto done;
    err = KESTRIN_ERR_SUCCESS;
// Every path after the context was created lands here, so the context is freed exactly once
// whatever step failed.
done:
    EVP_CIPHER_CTX_free(cipher);
    return err;
}

}  // namespace

KestrinErrorCode kestrin_rpcrypt_init_auth(KestrinRpCrypt *ctx, uint32_t target, const uint8_t *nonce,
                                           const uint8_t *rp_key) {
    // The target is stored before deriving because kestrin_rpcrypt_derive selects its whole scheme
    // from ctx->target.
    ctx->target = target;
    kestrin_rpcrypt_derive(ctx, nonce, rp_key);
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_rpcrypt_derive(KestrinRpCrypt *ctx, const uint8_t *nonce, const uint8_t *rp_key) {
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    // Legacy targets mix nonce and rp_key with fixed add and XOR vectors only, byte by byte. The
    // uint8_t casts make the additions wrap modulo 256.
    if (IsLegacyTarget(ctx->target)) {
        for (size_t i = 0; i < KESTRIN_RPCRYPT_KEY_SIZE; i++) {
            ctx->ambassador[i] =
                static_cast<uint8_t>(nonce[i] + constants->legacy_ambassador_add[i]) ^ constants->legacy_ambassador_xor[i];
            ctx->key[i] = static_cast<uint8_t>(rp_key[i] + constants->legacy_key_add[i]) ^ nonce[i] ^
                          constants->legacy_key_xor[i];
        }
        return;
    }
    // Targets below 1000 that are not 800 or 900 return here, leaving ctx->key and ctx->ambassador
    // exactly as they were.
    if (ctx->target < kTargetPs4Min)
        return;

    const KestrinRpCryptFamilyConstants &family = Family(constants, ctx->target);
    // The top five bits of nonce byte 0 pick one of 32 rows, so nonce[0] = 0x2F selects row 5; the
    // key row comes the same way from nonce[7].
    const uint8_t *ambassador_row =
        family.session_ambassador_table + (nonce[0] >> 3) * KESTRIN_RPCRYPT_SESSION_TABLE_ROW_SIZE;
    const uint8_t *key_row = family.session_key_table + (nonce[7] >> 3) * KESTRIN_RPCRYPT_SESSION_TABLE_ROW_SIZE;
    bool ps5 = ctx->target >= kTargetPs5Min;
    for (size_t i = 0; i < KESTRIN_RPCRYPT_KEY_SIZE; i++) {
        ctx->ambassador[i] = static_cast<uint8_t>(nonce[i] + family.session_ambassador_add[i]) ^ ambassador_row[i];
        // The two families order the steps differently. ps5 adds first and then XORs with nonce
        // and row, while ps4 XORs with the row, then adds, then XORs with the nonce.
        if (ps5)
            ctx->key[i] = static_cast<uint8_t>(rp_key[i] + family.session_key_add[i]) ^ nonce[i] ^ key_row[i];
        else
            ctx->key[i] = static_cast<uint8_t>((rp_key[i] ^ key_row[i]) + family.session_key_add[i]) ^ nonce[i];
    }
}

KestrinErrorCode kestrin_rpcrypt_init_regist_legacy(KestrinRpCrypt *ctx, const uint8_t *ambassador, uint32_t pin) {
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    // The target is fixed to 900 whatever the caller intends, so the legacy HMAC key is used for
    // the IV.
    ctx->target = kTargetLegacy900;
    memcpy(ctx->ambassador, ambassador, KESTRIN_RPCRYPT_KEY_SIZE);
    memcpy(ctx->key, constants->legacy_regist_key, KESTRIN_RPCRYPT_KEY_SIZE);
    // The PIN is XORed into key bytes 0..3, most significant byte first. For pin 0x12345678,
    // key[0] gets 0x12 and key[3] gets 0x78.
    for (size_t j = 0; j < 4; j++)
        ctx->key[j] ^= PinByte(pin, j);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_rpcrypt_init_regist(KestrinRpCrypt *ctx, uint32_t target, const uint8_t *ambassador,
                                             size_t key_pos, uint32_t pin) {
    // Validation comes before any write, so on error ctx keeps its previous contents.
    if (target < kTargetPs4Min || key_pos > kRegistKeyPosMax)
        return KESTRIN_ERR_INVALID_DATA;
    const uint8_t *table = Family(kestrin_protocol_constants(), target).regist_key_table;
    ctx->target = target;
    memcpy(ctx->ambassador, ambassador, KESTRIN_RPCRYPT_KEY_SIZE);
    // Bytes 0..11 come straight from column key_pos. Bytes 12..15 below also take the PIN, here in
    // the last four positions rather than the first four of the legacy layout.
    for (size_t i = 0; i < 12; i++)
        ctx->key[i] = RegistTableByte(table, key_pos, i);
    for (size_t j = 0; j < 4; j++)
        ctx->key[12 + j] = RegistTableByte(table, key_pos, 12 + j) ^ PinByte(pin, j);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_rpcrypt_init_regist_psn(KestrinRpCrypt *ctx, uint32_t target, const uint8_t *ambassador,
                                                 size_t key_pos, const uint8_t *block, const uint8_t *block_key,
                                                 const uint8_t *block_ambassador) {
    // A temporary context, used only to encrypt block at counter 0 with the caller's block key,
    // block ambassador and target.
    KestrinRpCrypt block_ctx;
    block_ctx.target = target;
    memcpy(block_ctx.key, block_key, KESTRIN_RPCRYPT_KEY_SIZE);
    memcpy(block_ctx.ambassador, block_ambassador, KESTRIN_RPCRYPT_KEY_SIZE);
    uint8_t encrypted[KESTRIN_RPCRYPT_KEY_SIZE];
    KestrinErrorCode err = kestrin_rpcrypt_encrypt(&block_ctx, 0, block, encrypted, sizeof(encrypted));
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // Here the range check runs only after the block was encrypted. An invalid target or key_pos
    // still leaves ctx untouched.
    if (target < kTargetPs4Min || key_pos > kRegistKeyPosMax)
        return KESTRIN_ERR_INVALID_DATA;
    const uint8_t *table = Family(kestrin_protocol_constants(), target).regist_key_table;
    ctx->target = target;
    memcpy(ctx->ambassador, ambassador, KESTRIN_RPCRYPT_KEY_SIZE);
    // The new key is the encrypted block XORed with column key_pos of the family's registration
    // key table.
    for (size_t i = 0; i < KESTRIN_RPCRYPT_KEY_SIZE; i++)
        ctx->key[i] = encrypted[i] ^ RegistTableByte(table, key_pos, i);
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_rpcrypt_encode_ambassador_legacy(uint8_t *out, const uint8_t *ambassador) {
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    const uint8_t *g = constants->legacy_regist_ambassador_sub;
    const uint8_t *h = constants->legacy_regist_ambassador_xor;
    // Bytes 0..14 are subtracted and then XORed, each wrapping modulo 256; byte 15 is handled
    // separately below.
    for (size_t i = 0; i < 15; i++)
        out[i] = static_cast<uint8_t>(ambassador[i] - g[i]) ^ h[i];
    // The last byte is XORed before the subtraction: the console decodes it that way.
    out[15] = static_cast<uint8_t>((ambassador[15] ^ h[15]) - g[15]);
}

KestrinErrorCode kestrin_rpcrypt_encode_ambassador(uint32_t target, size_t key_pos, uint8_t *out,
                                                   const uint8_t *ambassador) {
    if (target < kTargetPs4Min || key_pos > kRegistKeyPosMax)
        return KESTRIN_ERR_INVALID_DATA;
    const KestrinRpCryptFamilyConstants &family = Family(kestrin_protocol_constants(), target);
    // Each byte is XORed with the table column and then the add vector is applied, wrapping modulo
    // 256. This is the reverse step order of the PSN variant below.
    for (size_t i = 0; i < KESTRIN_RPCRYPT_KEY_SIZE; i++)
        out[i] = static_cast<uint8_t>((ambassador[i] ^ RegistTableByte(family.regist_ambassador_table, key_pos, i)) +
                                      family.regist_ambassador_add[i]);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_rpcrypt_encode_ambassador_psn(uint32_t target, size_t key_pos, uint8_t *out,
                                                       const uint8_t *ambassador) {
    if (target < kTargetPs4Min || key_pos > kRegistKeyPosMax)
        return KESTRIN_ERR_INVALID_DATA;
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    const uint8_t *table = Family(constants, target).regist_ambassador_table;
    // The order here is add first and then XOR with the column, and the add vector is shared
    // across families rather than taken from the family constants.
    for (size_t i = 0; i < KESTRIN_RPCRYPT_KEY_SIZE; i++)
        out[i] = static_cast<uint8_t>(ambassador[i] + constants->psn_regist_ambassador_add[i]) ^
                 RegistTableByte(table, key_pos, i);
    return KESTRIN_ERR_SUCCESS;
}

const uint8_t *kestrin_rpcrypt_hmac_key(uint32_t target) {
    const KestrinProtocolConstants *constants = kestrin_protocol_constants();
    // 800 and 900 share the legacy key, 1000100 has its own, and every other target, ps4 or ps5,
    // falls through to the default key.
    if (IsLegacyTarget(target))
        return constants->hmac_key_legacy;
    if (target == kTarget1000100)
        return constants->hmac_key_1000100;
    return constants->hmac_key_default;
}

KestrinErrorCode kestrin_rpcrypt_generate_iv(const KestrinRpCrypt *ctx, uint64_t counter, uint8_t *iv_out) {
    // The message is 24 bytes: the 16-byte ambassador followed by the counter in big-endian order.
    // For counter 1, data[16..22] are zero and data[23] is 0x01.
    uint8_t data[KESTRIN_RPCRYPT_KEY_SIZE + 8];
    memcpy(data, ctx->ambassador, KESTRIN_RPCRYPT_KEY_SIZE);
    for (size_t i = 0; i < 8; i++)
        data[KESTRIN_RPCRYPT_KEY_SIZE + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // HMAC-SHA256 produces 32 bytes, of which only the first 16 become the AES-128 IV. The HMAC
    // key is read as 16 bytes for every target.
    if (!HMAC(EVP_sha256(), kestrin_rpcrypt_hmac_key(ctx->target), KESTRIN_RPCRYPT_KEY_SIZE, data, sizeof(data), mac,
              &mac_len))
        return KESTRIN_ERR_UNKNOWN;
    // Guards the copy below against a digest shorter than an IV, which a different digest choice
    // could produce.
    if (mac_len < KESTRIN_RPCRYPT_KEY_SIZE)
        return KESTRIN_ERR_UNKNOWN;
    memcpy(iv_out, mac, KESTRIN_RPCRYPT_KEY_SIZE);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_rpcrypt_encrypt(const KestrinRpCrypt *ctx, uint64_t counter, const uint8_t *in,
                                         uint8_t *out, size_t size) {
    // Encryption and decryption differ only in the direction flag, and both derive the same IV
    // from counter.
    return Crypt(ctx, counter, in, out, size, true);
}

KestrinErrorCode kestrin_rpcrypt_decrypt(const KestrinRpCrypt *ctx, uint64_t counter, const uint8_t *in,
                                         uint8_t *out, size_t size) {
    return Crypt(ctx, counter, in, out, size, false);
}
