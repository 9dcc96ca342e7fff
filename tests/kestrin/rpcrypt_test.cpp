// RP crypt: the AES-128-CFB cipher with HMAC IVs, and every key and ambassador derivation, checked
// against crafted constants so that a swapped row, column or byte shows.
#include "kestrin/rpcrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kestrin/protocol_constants.h"

namespace {

using Block = std::array<uint8_t, 16>;

// Reads pairs of hex digits into bytes; a lone trailing digit is ignored, and a non-hex pair makes
// std::stoul throw.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes first + step·i modulo 256, e.g. MakeBlock(0x31, 0x0b) starts 0x31, 0x3c, 0x47, so
// neighbouring bytes differ by step.
Block MakeBlock(uint8_t first, uint8_t step) {
    Block b;
    for (size_t i = 0; i < 16; i++)
        b[i] = static_cast<uint8_t>(first + step * i);
    return b;
}

// CFB-128 built by hand from single AES blocks: an independent reference for the cipher mode.
std::vector<uint8_t> ReferenceCfbEncrypt(const uint8_t *key, const uint8_t *iv, const std::vector<uint8_t> &plain) {
    // ECB with padding off gives the raw AES block of feedback, which is the keystream for the
    // next 16 bytes.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_TRUE(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(plain.size());
    uint8_t feedback[16];
    memcpy(feedback, iv, 16);
    for (size_t off = 0; off < plain.size(); off += 16) {
        uint8_t stream[16];
        int len = 0;
        EXPECT_TRUE(EVP_EncryptUpdate(ctx, stream, &len, feedback, 16));
        // The last block may be short: only its n bytes are XORed, and no feedback is needed after
        // it.
        size_t n = std::min<size_t>(16, plain.size() - off);
        for (size_t i = 0; i < n; i++)
            out[off + i] = plain[off + i] ^ stream[i];
        // CFB feeds the ciphertext, not the keystream, into the next block's encryption.
        if (n == 16)
            memcpy(feedback, out.data() + off, 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// IV = first 16 bytes of HMAC-SHA256 under the 16-byte key, over the ambassador followed by the
// counter as 8 big-endian bytes; counter 0x0102030405060708 appends 01 02 … 08.
Block ReferenceIv(const uint8_t *hmac_key, const uint8_t *ambassador, uint64_t counter) {
    uint8_t data[24];
    memcpy(data, ambassador, 16);
    for (int i = 0; i < 8; i++)
        data[16 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    uint8_t mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), hmac_key, 16, data, sizeof(data), mac, &len);
    Block iv;
    memcpy(iv.data(), mac, 16);
    return iv;
}

// Random-looking constants in which every table byte and sequence differs from its neighbours, so a
// wrong row, column, table or family picks different bytes.
class CraftedConstants : public ::testing::Test {
protected:
    // Fills the whole structure from a fixed-seed generator, so every run gets the same bytes,
    // then makes the library use it; each byte keeps only the low 8 bits of a 32-bit draw.
    void SetUp() override {
        c_ = std::make_unique<KestrinProtocolConstants>();
        std::mt19937 rng(20261212);
        auto *bytes = reinterpret_cast<uint8_t *>(c_.get());
        for (size_t i = 0; i < sizeof(KestrinProtocolConstants); i++)
            bytes[i] = static_cast<uint8_t>(rng());
        kestrin_protocol_constants_install(c_.get());
    }
    // Runs before c_ is destroyed with the fixture, so the installed pointer is replaced while the
    // structure still exists.
    void TearDown() override { kestrin_protocol_constants_install(nullptr); }

    std::unique_ptr<KestrinProtocolConstants> c_;
};

// The SHA-256 counter stream of tools/gen_protocol_constants.py for one named field.
std::vector<uint8_t> SeedStream(const std::string &name, size_t size) {
    const std::string seed = "Quillon kestrin protocol constants, generation 1";
    std::vector<uint8_t> out;
    // Each digest is SHA-256 of seed/name/counter for counter 0, 1, …; the digests are
    // concatenated and cut to size, so a 3584-byte table takes 112 of them.
    for (int counter = 0; out.size() < size; counter++) {
        std::string input = seed + "/" + name + "/" + std::to_string(counter);
        uint8_t digest[32];
        unsigned int len = 0;
        EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
        out.insert(out.end(), digest, digest + len);
    }
    out.resize(size);
    return out;
}

// Reads the first size bytes of the stream as a big-endian integer: size 2 gives byte0 << 8 |
// byte1.
uint64_t SeedInt(const std::string &name, size_t size) {
    uint64_t v = 0;
    for (uint8_t b : SeedStream(name, size))
        v = (v << 8) | b;
    return v;
}

}  // namespace

// The built-in constants are the generator's output: a hand edit or a field out of order shows here.
TEST(ProtocolConstants, BuiltInValuesComeFromTheSeed) {
    // Here the active constants must be the built-in set itself.
    const KestrinProtocolConstants *c = kestrin_protocol_constants_builtin();
    EXPECT_EQ(kestrin_protocol_constants(), c);
    auto expect_field = [](const uint8_t *field, size_t size, const std::string &name) {
        EXPECT_EQ(std::vector<uint8_t>(field, field + size), SeedStream(name, size)) << name;
    };
    // Each family's tables and addends are checked under names prefixed with that family's name.
    for (const auto &[family, name] : {std::pair{&c->ps4, std::string("ps4")}, std::pair{&c->ps5, std::string("ps5")}}) {
        expect_field(family->session_ambassador_table, 3584, name + ".session_ambassador_table");
        expect_field(family->session_key_table, 3584, name + ".session_key_table");
        expect_field(family->regist_key_table, 512, name + ".regist_key_table");
        expect_field(family->regist_ambassador_table, 512, name + ".regist_ambassador_table");
        expect_field(family->session_ambassador_add, 16, name + ".session_ambassador_add");
        expect_field(family->session_key_add, 16, name + ".session_key_add");
        expect_field(family->regist_ambassador_add, 16, name + ".regist_ambassador_add");
    }
    expect_field(c->legacy_ambassador_add, 16, "legacy_ambassador_add");
    expect_field(c->legacy_ambassador_xor, 16, "legacy_ambassador_xor");
    expect_field(c->legacy_key_add, 16, "legacy_key_add");
    expect_field(c->legacy_key_xor, 16, "legacy_key_xor");
    expect_field(c->legacy_regist_key, 16, "legacy_regist_key");
    expect_field(c->legacy_regist_ambassador_sub, 16, "legacy_regist_ambassador_sub");
    expect_field(c->legacy_regist_ambassador_xor, 16, "legacy_regist_ambassador_xor");
    expect_field(c->psn_regist_ambassador_add, 16, "psn_regist_ambassador_add");
    expect_field(c->hmac_key_legacy, 16, "hmac_key_legacy");
    expect_field(c->hmac_key_1000100, 16, "hmac_key_1000100");
    expect_field(c->hmac_key_default, 16, "hmac_key_default");
    EXPECT_EQ(c->gkcrypt_derive_head, SeedInt("gkcrypt_derive_head", 1));
    EXPECT_EQ(c->gkcrypt_derive_tail, SeedInt("gkcrypt_derive_tail", 2));
    EXPECT_EQ(c->gkcrypt_gmac_index_step, SeedInt("gkcrypt_gmac_index_step", 4));
    // regist_client_id is text: the 32 stream bytes written as 64 lowercase hex digits.
    std::string client_id;
    for (uint8_t b : SeedStream("regist_client_id", 32)) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", b);
        client_id += hex;
    }
    EXPECT_EQ(std::string(c->regist_client_id), client_id);
}

// NIST SP 800-38A F.3.13 (CFB128-AES128.Encrypt) checks the hand-made reference; RFC 4231 test
// case 2 checks the HMAC-SHA256 it is combined with.
TEST(RpCryptPrimitives, ReferencesMatchPublishedVectors) {
    auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    auto iv = FromHex("000102030405060708090a0b0c0d0e0f");
    auto plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    auto cipher = FromHex(
        "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
        "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");
    // The reference has to be right first, since the encryption tests compare against it; these
    // four full blocks exercise its feedback path.
    EXPECT_EQ(ReferenceCfbEncrypt(key.data(), iv.data(), plain), cipher);

    const char *data = "what do ya want for nothing?";
    uint8_t mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), "Jefe", 4, reinterpret_cast<const uint8_t *>(data), strlen(data), mac, &len);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + len),
              FromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST_F(CraftedConstants, EncryptIsCfb128UnderTheHmacIvOfTheTargetAndCounter) {
    struct Case {
        uint32_t target;
        const uint8_t *hmac_key;
    };
    // 800 and 900 expect the legacy key, 1000 through 1000000 the default key, and 1000100 its
    // own.
    const Case cases[] = {
        {800, c_->hmac_key_legacy},      {900, c_->hmac_key_legacy},       {1000, c_->hmac_key_default},
        {999999, c_->hmac_key_default},  {1000000, c_->hmac_key_default},  {1000100, c_->hmac_key_1000100},
    };
    // 77 bytes = four full blocks plus 13, so a short final block is covered.
    std::vector<uint8_t> plain(77);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = static_cast<uint8_t>(i * 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        KestrinRpCrypt ctx{c.target, {}, {}};
        memcpy(ctx.key, MakeBlock(0x10, 7).data(), 16);
        memcpy(ctx.ambassador, MakeBlock(0xa0, 3).data(), 16);
        EXPECT_EQ(kestrin_rpcrypt_hmac_key(c.target), c.hmac_key);
        // A counter whose bytes all differ exposes a little-endian or truncated counter.
        const uint64_t counter = 0x0102030405060708ULL;
        Block iv;
        ASSERT_EQ(kestrin_rpcrypt_generate_iv(&ctx, counter, iv.data()), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(iv, ReferenceIv(c.hmac_key, ctx.ambassador, counter));

        std::vector<uint8_t> out(plain.size());
        ASSERT_EQ(kestrin_rpcrypt_encrypt(&ctx, counter, plain.data(), out.data(), plain.size()), KESTRIN_ERR_SUCCESS);
        // Encryption must equal hand-built CFB-128 under the context key, using the IV just
        // checked.
        EXPECT_EQ(out, ReferenceCfbEncrypt(ctx.key, iv.data(), plain));
    }
}

TEST(RpCrypt, RoundTripsInPlaceAndDependsOnTheCounter) {
    KestrinRpCrypt ctx{1000100, {}, {}};
    memcpy(ctx.key, MakeBlock(1, 1).data(), 16);
    memcpy(ctx.ambassador, MakeBlock(2, 5).data(), 16);
    // Sizes cover empty, under one block, exactly one, just over one, and many blocks.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> plain(size);
        for (size_t i = 0; i < size; i++)
            plain[i] = static_cast<uint8_t>(i ^ 0x5a);
        std::vector<uint8_t> buf = plain;
        // Source and destination are the same buffer, so this tests in-place use.
        ASSERT_EQ(kestrin_rpcrypt_encrypt(&ctx, 0, buf.data(), buf.data(), size), KESTRIN_ERR_SUCCESS);
        std::vector<uint8_t> under_1(size);
        ASSERT_EQ(kestrin_rpcrypt_encrypt(&ctx, 1, plain.data(), under_1.data(), size), KESTRIN_ERR_SUCCESS);
        // Empty outputs are always equal, so the inequality checks apply only when there are
        // bytes.
        if (size > 0) {
            EXPECT_NE(buf, plain);
            EXPECT_NE(buf, under_1);
        }
        ASSERT_EQ(kestrin_rpcrypt_decrypt(&ctx, 0, buf.data(), buf.data(), size), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(buf, plain);
    }
}

// The LaunchSpec is XORed with the encryption of zeros; CFB feeds back the ciphertext, so this only
// equals encrypting the text over the first block.
TEST(RpCrypt, ZeroKeyStreamMatchesEncryptionOnlyInTheFirstBlock) {
    KestrinRpCrypt ctx{1000, {}, {}};
    memcpy(ctx.key, MakeBlock(9, 9).data(), 16);
    memcpy(ctx.ambassador, MakeBlock(4, 4).data(), 16);
    std::string text = "{\"sessionId\":\"x\",\"streamResolutions\":[]}";
    // The +1 carries the terminating NUL through both paths.
    std::vector<uint8_t> zeros(text.size() + 1, 0), stream(text.size() + 1);
    ASSERT_EQ(kestrin_rpcrypt_encrypt(&ctx, 0, zeros.data(), stream.data(), zeros.size()), KESTRIN_ERR_SUCCESS);
    std::vector<uint8_t> xored(text.size() + 1), encrypted(text.size() + 1);
    for (size_t i = 0; i <= text.size(); i++)
        xored[i] = static_cast<uint8_t>(text.c_str()[i]) ^ stream[i];
    ASSERT_EQ(kestrin_rpcrypt_encrypt(&ctx, 0, reinterpret_cast<const uint8_t *>(text.c_str()), encrypted.data(),
                                      encrypted.size()),
              KESTRIN_ERR_SUCCESS);
    // The first keystream block is AES of the IV alone, so XOR and encryption agree there; from
    // byte 16 on, the keystream depends on the previous ciphertext, which differs between the
    // zeros and the text.
    EXPECT_TRUE(std::equal(xored.begin(), xored.begin() + 16, encrypted.begin()));
    EXPECT_FALSE(std::equal(xored.begin() + 16, xored.end(), encrypted.begin() + 16));
}

TEST_F(CraftedConstants, SessionDerivationPicksRowsColumnsAndFamily) {
    // Rows 31 (n[0] >> 3) and 2 (n[7] >> 3): a swap of the two nonce bytes or of the row stride shows.
    Block nonce = MakeBlock(0x31, 0x0b);
    nonce[0] = 0xf9;
    nonce[7] = 0x12;
    Block rp_key = MakeBlock(0x77, 0x15);
    struct Case {
        uint32_t target;
        const KestrinRpCryptFamilyConstants *family;
        bool ps5;
    };
    // 999999 and 1000000 straddle the family switch: targets below 1000000 use ps4, and from there
    // on ps5.
    const Case cases[] = {{1000, &c_->ps4, false}, {999999, &c_->ps4, false}, {1000000, &c_->ps5, true},
                          {1000100, &c_->ps5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        KestrinRpCrypt ctx{};
        ASSERT_EQ(kestrin_rpcrypt_init_auth(&ctx, c.target, nonce.data(), rp_key.data()), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(ctx.target, c.target);
        const uint8_t *a_row = c.family->session_ambassador_table + 31 * 112;
        const uint8_t *k_row = c.family->session_key_table + 2 * 112;
        for (size_t i = 0; i < 16; i++) {
            const uint8_t s = c.family->session_ambassador_add[i], t = c.family->session_key_add[i];
            // Ambassador byte: (nonce + addend) XOR the row byte, the same for both families.
            EXPECT_EQ(ctx.ambassador[i], static_cast<uint8_t>(nonce[i] + s) ^ a_row[i]) << i;
            // ps5 adds the addend to the key byte before XORing the nonce and row; ps4 XORs the
            // row first, then adds, then XORs the nonce, so mixing up the families changes the
            // result.
            uint8_t key = c.ps5 ? static_cast<uint8_t>(static_cast<uint8_t>(rp_key[i] + t) ^ nonce[i] ^ k_row[i])
                                : static_cast<uint8_t>(static_cast<uint8_t>((rp_key[i] ^ k_row[i]) + t) ^ nonce[i]);
            EXPECT_EQ(ctx.key[i], key) << i;
        }
    }
}

TEST_F(CraftedConstants, LegacySessionDerivationAndOtherTargets) {
    Block nonce = MakeBlock(0xc0, 0x11), rp_key = MakeBlock(0x05, 0x1f);
    // 800 and 900 share the legacy formulas, which use fixed add and XOR arrays instead of table
    // rows.
    for (uint32_t target : {800u, 900u}) {
        KestrinRpCrypt ctx{};
        kestrin_rpcrypt_init_auth(&ctx, target, nonce.data(), rp_key.data());
        for (size_t i = 0; i < 16; i++) {
            EXPECT_EQ(ctx.ambassador[i],
                      static_cast<uint8_t>(nonce[i] + c_->legacy_ambassador_add[i]) ^ c_->legacy_ambassador_xor[i]);
            EXPECT_EQ(ctx.key[i], static_cast<uint8_t>(static_cast<uint8_t>(rp_key[i] + c_->legacy_key_add[i]) ^
                                                       nonce[i] ^ c_->legacy_key_xor[i]));
        }
    }
    // A target the derivation does not know keeps what the context held.
    KestrinRpCrypt ctx{};
    memset(ctx.key, 0xab, 16);
    memset(ctx.ambassador, 0xcd, 16);
    // 999 is neither a legacy target nor a family target: only target changes, and key and
    // ambassador keep their 0xab and 0xcd fill.
    kestrin_rpcrypt_init_auth(&ctx, 999, nonce.data(), rp_key.data());
    EXPECT_EQ(ctx.target, 999u);
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(ctx.key[i], 0xab);
    EXPECT_EQ(ctx.ambassador[0], 0xcd);
    EXPECT_EQ(ctx.ambassador[15], 0xcd);
}

TEST(RpCrypt, BuiltInTablesGiveDifferentKeysIvsPerFamily) {
    // Uses the built-in tables rather than crafted ones, so it checks that the built-in data
    // itself tells the families apart.
    Block nonce = MakeBlock(0x42, 0x09), rp_key = MakeBlock(0x10, 0x01);
    KestrinRpCrypt ps4{}, ps5{};
    kestrin_rpcrypt_init_auth(&ps4, 1000, nonce.data(), rp_key.data());
    kestrin_rpcrypt_init_auth(&ps5, 1000100, nonce.data(), rp_key.data());
    EXPECT_NE(memcmp(ps4.key, ps5.key, 16), 0);
    EXPECT_NE(memcmp(ps4.ambassador, ps5.ambassador, 16), 0);
    // Same ambassador, different targets: only the HMAC key differs.
    memcpy(ps5.ambassador, ps4.ambassador, 16);
    Block iv4, iv5;
    kestrin_rpcrypt_generate_iv(&ps4, 0, iv4.data());
    kestrin_rpcrypt_generate_iv(&ps5, 0, iv5.data());
    // 1000 and 1000100 use different HMAC keys, so the IVs differ even with the same ambassador
    // and counter.
    EXPECT_NE(iv4, iv5);
}

TEST_F(CraftedConstants, RegistrationKeysTakeTheColumnAndTheBigEndianPin) {
    const Block ambassador = MakeBlock(0x60, 0x02);
    const uint32_t pin = 0x11223344;
    const size_t key_pos = 5;
    for (uint32_t target : {1000u, 1000100u}) {
        SCOPED_TRACE(target);
        // The 512-byte registration table is read as 32 columns: key byte i sits at key_pos +
        // 32·i.
        const uint8_t *table = target >= 1000000 ? c_->ps5.regist_key_table : c_->ps4.regist_key_table;
        KestrinRpCrypt ctx{};
        ASSERT_EQ(kestrin_rpcrypt_init_regist(&ctx, target, ambassador.data(), key_pos, pin), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(ctx.target, target);
        EXPECT_EQ(memcmp(ctx.ambassador, ambassador.data(), 16), 0);
        // 0x11223344 in big-endian order is 11 22 33 44, XORed into key bytes 12 to 15.
        const uint8_t pin_bytes[4] = {0x11, 0x22, 0x33, 0x44};
        for (size_t i = 0; i < 16; i++)
            EXPECT_EQ(ctx.key[i], table[key_pos + 32 * i] ^ (i >= 12 ? pin_bytes[i - 12] : 0)) << i;
    }

    KestrinRpCrypt legacy{};
    // The legacy form takes no target or column: it sets target 900 and puts the PIN into bytes 0
    // to 3 instead.
    ASSERT_EQ(kestrin_rpcrypt_init_regist_legacy(&legacy, ambassador.data(), pin), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(legacy.target, 900u);
    EXPECT_EQ(memcmp(legacy.ambassador, ambassador.data(), 16), 0);
    const uint8_t pin_bytes[4] = {0x11, 0x22, 0x33, 0x44};
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(legacy.key[i], c_->legacy_regist_key[i] ^ (i < 4 ? pin_bytes[i] : 0)) << i;
}

TEST_F(CraftedConstants, RegistrationRejectsOldTargetsAndKeyPositionsPast31) {
    const Block ambassador = MakeBlock(1, 1), block = MakeBlock(2, 2);
    struct Case {
        uint32_t target;
        size_t key_pos;
    };
    // 999 is below the first family target, and 32 and 1000 are past column 31.
    for (const Case &c : {Case{999, 1}, Case{1000, 32}, Case{1000100, 1000}}) {
        SCOPED_TRACE(c.target);
        KestrinRpCrypt ctx{};
        // Filling with 0xee makes any write show up in the byte-for-byte comparison after the
        // refused calls.
        memset(&ctx, 0xee, sizeof(ctx));
        KestrinRpCrypt before = ctx;
        EXPECT_EQ(kestrin_rpcrypt_init_regist(&ctx, c.target, ambassador.data(), c.key_pos, 1234),
                  KESTRIN_ERR_INVALID_DATA);
        EXPECT_EQ(kestrin_rpcrypt_init_regist_psn(&ctx, c.target, ambassador.data(), c.key_pos, block.data(),
                                                  block.data(), block.data()),
                  KESTRIN_ERR_INVALID_DATA);
        EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0);
        uint8_t out[16];
        EXPECT_EQ(kestrin_rpcrypt_encode_ambassador(c.target, c.key_pos, out, ambassador.data()),
                  KESTRIN_ERR_INVALID_DATA);
        EXPECT_EQ(kestrin_rpcrypt_encode_ambassador_psn(c.target, c.key_pos, out, ambassador.data()),
                  KESTRIN_ERR_INVALID_DATA);
    }
    // Column 31 is the last valid one.
    KestrinRpCrypt ctx{};
    // Column 31 with i = 15 reads byte 31 + 480 = 511, the last byte of the table.
    EXPECT_EQ(kestrin_rpcrypt_init_regist(&ctx, 1000, ambassador.data(), 31, 0), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(ctx.key[15], c_->ps4.regist_key_table[31 + 32 * 15]);
}

TEST_F(CraftedConstants, PsnRegistrationKeyIsTheEncryptedBlockXorTheColumn) {
    const Block ambassador = MakeBlock(0x30, 0x01), block = MakeBlock(0x90, 0x03);
    const Block block_key = MakeBlock(0x01, 0x05), block_ambassador = MakeBlock(0x02, 0x07);
    const uint32_t target = 1000100;
    const size_t key_pos = 1;
    // temp reproduces the step the _psn form must perform: encrypting block under block_key and
    // block_ambassador at counter 0.
    KestrinRpCrypt temp{target, {}, {}};
    memcpy(temp.key, block_key.data(), 16);
    memcpy(temp.ambassador, block_ambassador.data(), 16);
    Block encrypted;
    ASSERT_EQ(kestrin_rpcrypt_encrypt(&temp, 0, block.data(), encrypted.data(), 16), KESTRIN_ERR_SUCCESS);

    KestrinRpCrypt ctx{};
    ASSERT_EQ(kestrin_rpcrypt_init_regist_psn(&ctx, target, ambassador.data(), key_pos, block.data(),
                                              block_key.data(), block_ambassador.data()),
              KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(ctx.target, target);
    EXPECT_EQ(memcmp(ctx.ambassador, ambassador.data(), 16), 0);
    // The key is that 16-byte ciphertext XORed with column 1 of the ps5 registration table, since
    // 1000100 is a ps5 target.
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(ctx.key[i], encrypted[i] ^ c_->ps5.regist_key_table[key_pos + 32 * i]) << i;
}

TEST_F(CraftedConstants, AmbassadorEncodings) {
    const Block ambassador = MakeBlock(0x05, 0x13);
    const size_t key_pos = 8;
    uint8_t out[16];

    kestrin_rpcrypt_encode_ambassador_legacy(out, ambassador.data());
    const uint8_t *g = c_->legacy_regist_ambassador_sub, *h = c_->legacy_regist_ambassador_xor;
    // Legacy encoding subtracts then XORs for bytes 0 to 14, but byte 15 reverses the order, XOR
    // then subtract.
    for (size_t i = 0; i < 15; i++)
        EXPECT_EQ(out[i], static_cast<uint8_t>(ambassador[i] - g[i]) ^ h[i]) << i;
    EXPECT_EQ(out[15], static_cast<uint8_t>((ambassador[15] ^ h[15]) - g[15]));

    for (uint32_t target : {1000u, 1000100u}) {
        SCOPED_TRACE(target);
        const KestrinRpCryptFamilyConstants &family = target >= 1000000 ? c_->ps5 : c_->ps4;
        ASSERT_EQ(kestrin_rpcrypt_encode_ambassador(target, key_pos, out, ambassador.data()), KESTRIN_ERR_SUCCESS);
        // Standard encoding XORs with the family's column byte, then adds the family's addend.
        for (size_t i = 0; i < 16; i++)
            EXPECT_EQ(out[i], static_cast<uint8_t>((ambassador[i] ^ family.regist_ambassador_table[key_pos + 32 * i]) +
                                                   family.regist_ambassador_add[i]))
                << i;
        ASSERT_EQ(kestrin_rpcrypt_encode_ambassador_psn(target, key_pos, out, ambassador.data()), KESTRIN_ERR_SUCCESS);
        // The _psn variant first adds one addend shared by both families, then XORs with the
        // family's column.
        for (size_t i = 0; i < 16; i++)
            EXPECT_EQ(out[i], static_cast<uint8_t>(ambassador[i] + c_->psn_regist_ambassador_add[i]) ^
                                  family.regist_ambassador_table[key_pos + 32 * i])
                << i;
    }
}
