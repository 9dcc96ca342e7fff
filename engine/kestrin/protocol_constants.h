// The stored constants of the console protocols: RP-crypt tables and keys, GKCrypt derivation bytes.
//
// Only their shapes and places of use are fixed by the protocol; the values are ours, generated once
// by tools/gen_protocol_constants.py from a fixed seed (see protocol_constants.cpp). The simulated
// console links this unit on its own (target kestrin_constants), so it calls nothing else of the library.
#pragma once

#include <cstddef>
#include <cstdint>

// Session tables: 32 rows of 112 bytes; only the first 16 bytes of a row are used.
constexpr size_t KESTRIN_RPCRYPT_SESSION_TABLE_ROWS = 32;
constexpr size_t KESTRIN_RPCRYPT_SESSION_TABLE_ROW_SIZE = 112;
constexpr size_t KESTRIN_RPCRYPT_SESSION_TABLE_SIZE =
    KESTRIN_RPCRYPT_SESSION_TABLE_ROWS * KESTRIN_RPCRYPT_SESSION_TABLE_ROW_SIZE;  // 3584
// Registration tables: 16 rows of 32 columns; byte i of column c is at c + 32 i.
constexpr size_t KESTRIN_RPCRYPT_REGIST_TABLE_COLUMNS = 32;
constexpr size_t KESTRIN_RPCRYPT_REGIST_TABLE_SIZE = 512;

// What differs between the PS4 family (targets 1000 to 999999) and the PS5 family (from 1000000).
struct KestrinRpCryptFamilyConstants {
    uint8_t session_ambassador_table[KESTRIN_RPCRYPT_SESSION_TABLE_SIZE];
    uint8_t session_key_table[KESTRIN_RPCRYPT_SESSION_TABLE_SIZE];
    uint8_t regist_key_table[KESTRIN_RPCRYPT_REGIST_TABLE_SIZE];
    uint8_t regist_ambassador_table[KESTRIN_RPCRYPT_REGIST_TABLE_SIZE];
    uint8_t session_ambassador_add[16];  // s: added to the nonce for the session ambassador
    uint8_t session_key_add[16];         // t: added in the session key mixing
    uint8_t regist_ambassador_add[16];   // u: added when encoding the ambassador for PIN registration
};

struct KestrinProtocolConstants {
    KestrinRpCryptFamilyConstants ps4;
    KestrinRpCryptFamilyConstants ps5;

    // Targets 800 and 900: session derivation ambassador[i] = (n[i] + a[i]) ^ b[i],
    // key[i] = (r[i] + d[i]) ^ n[i] ^ e[i].
    uint8_t legacy_ambassador_add[16];  // a
    uint8_t legacy_ambassador_xor[16];  // b
    uint8_t legacy_key_add[16];         // d
    uint8_t legacy_key_xor[16];         // e

    // Registration below target 1000.
    uint8_t legacy_regist_key[16];
    uint8_t legacy_regist_ambassador_sub[16];  // g
    uint8_t legacy_regist_ambassador_xor[16];  // h

    // Ambassador encoding of registration over PSN (one sequence for both families).
    uint8_t psn_regist_ambassador_add[16];  // v

    // HMAC keys of the RP-crypt IV.
    uint8_t hmac_key_legacy[16];   // targets 800 and 900
    uint8_t hmac_key_1000100[16];  // target 1000100
    uint8_t hmac_key_default[16];  // every other target

    // GKCrypt: byte 0 and bytes 19-20 (little-endian) of the key/IV derivation block, and the
    // multiplier of the GMAC key index in the counter of the GMAC key derivation.
    uint8_t gkcrypt_derive_head;
    uint16_t gkcrypt_derive_tail;
    uint64_t gkcrypt_gmac_index_step;

    // The client identifier of the registration request from target 1000 on: 64 lower-case hex
    // digits and a terminating zero.
    char regist_client_id[65];
};

// The constants in force: the built-in ones unless a test has installed others.
const KestrinProtocolConstants *kestrin_protocol_constants();

// The built-in constants, whatever is installed.
const KestrinProtocolConstants *kestrin_protocol_constants_builtin();

// For tests only: installs crafted constants (which must outlive their use); null restores the
// built-in ones. Not meant to race with users of the constants.
void kestrin_protocol_constants_install(const KestrinProtocolConstants *constants);
