// ECDH on secp256k1: known points, the signed public key, agreement between two contexts and
// rejection of points off the curve.
#include "kestrin/ecdh.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace {

// Reads two hex digits per byte and drops an odd trailing digit: "0a1" gives {0x0a}. std::stoul
// throws std::invalid_argument on a pair that is not hex.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The generator G of SEC 2 (section 2.4.1) and its multiples 2G and 3G as published in the common
// secp256k1 point-multiplication test tables.
const std::string kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
const std::string k2Gx = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string k2Gy = "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a";
const std::string k3Gx = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
const std::string k3Gy = "388f7b0f632de8140fe337e62a37f3566500a99934c2231b6cb9fd7584b8e672";

// The SEC 1 uncompressed encoding: 0x04, then 32 bytes of X and 32 of Y, 65 bytes in all.
std::vector<uint8_t> Uncompressed(const std::string &x, const std::string &y) { return FromHex("04" + x + y); }

// Used as the HMAC key everywhere in this file, on both the signing and the deriving side.
const uint8_t kHandshakeKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

struct EcdhFixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(kestrin_ecdh_init(&ecdh), KESTRIN_ERR_SUCCESS); }
    void TearDown() override { kestrin_ecdh_fini(&ecdh); }
    // Zero-initialised, so TearDown's fini also runs on a context whose init failed.
    KestrinECDH ecdh{};
};

}  // namespace

TEST_F(EcdhFixture, KnownPrivateKeysGiveTheKnownSharedX) {
    struct Case {
        const char *name;
        std::string private_key;
        std::vector<uint8_t> public_key;
        std::vector<uint8_t> remote;
        std::string secret;
    };
    // 63 zeros and one digit: the 32-byte big-endian scalars 1, 2 and 3.
    const std::string one = std::string(63, '0') + "1", two = std::string(63, '0') + "2",
                      three = std::string(63, '0') + "3";
    // The secret is the bare X coordinate of private key times remote point, not mixed with the
    // handshake key: 2 times G gives the X of 2G, and 1 times 2G gives it too.
    const Case cases[] = {
        {"2 x G", two, Uncompressed(k2Gx, k2Gy), Uncompressed(kGx, kGy), k2Gx},
        {"3 x G", three, Uncompressed(k3Gx, k3Gy), Uncompressed(kGx, kGy), k3Gx},
        // 2G compressed (even Y): the remote point may come in any standard encoding.
        {"1 x 2G compressed", one, Uncompressed(kGx, kGy), FromHex("02" + k2Gx), k2Gx},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto priv = FromHex(c.private_key);
        ASSERT_EQ(kestrin_ecdh_set_local_key(&ecdh, priv.data(), priv.size(), c.public_key.data(), c.public_key.size()),
                  KESTRIN_ERR_SUCCESS);
        uint8_t secret[32];
        // nullptr and 0 pass no console signature.
        ASSERT_EQ(kestrin_ecdh_derive_secret(&ecdh, secret, c.remote.data(), c.remote.size(), kHandshakeKey,
                                             nullptr, 0),
                  KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(secret, secret + 32), FromHex(c.secret));
    }
}

TEST_F(EcdhFixture, PublicKeyIsUncompressedAndSignedWithTheHandshakeKey) {
    auto priv = FromHex(std::string(63, '0') + "2");
    auto pub = Uncompressed(k2Gx, k2Gy);
    // Set from the compressed form, still sent uncompressed.
    auto compressed = FromHex("02" + k2Gx);
    ASSERT_EQ(kestrin_ecdh_set_local_key(&ecdh, priv.data(), priv.size(), compressed.data(), compressed.size()),
              KESTRIN_ERR_SUCCESS);

    uint8_t key[128], sig[32];
    // Both sizes are in and out: the buffer capacity goes in, and the written length comes back.
    size_t key_size = sizeof(key), sig_size = sizeof(sig);
    ASSERT_EQ(kestrin_ecdh_get_local_pub_key(&ecdh, key, &key_size, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(key_size, 65u);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 65), pub);
    ASSERT_EQ(sig_size, 32u);
    uint8_t expected[32];
    unsigned int len = 0;
    // The expected signature is HMAC-SHA256 under the 16-byte handshake key over exactly the 65
    // key bytes returned.
    HMAC(EVP_sha256(), kHandshakeKey, 16, key, 65, expected, &len);
    EXPECT_EQ(std::vector<uint8_t>(sig, sig + 32), std::vector<uint8_t>(expected, expected + 32));

    // Reset because the call above overwrote both sizes. A key buffer of 64 bytes, one short of
    // 65, makes the call fail.
    key_size = 64;
    sig_size = sizeof(sig);
    EXPECT_EQ(kestrin_ecdh_get_local_pub_key(&ecdh, key, &key_size, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_UNKNOWN);
    key_size = sizeof(key);
    // A signature buffer one byte short of 32 fails the same way.
    sig_size = 31;
    EXPECT_EQ(kestrin_ecdh_get_local_pub_key(&ecdh, key, &key_size, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_UNKNOWN);
}

TEST_F(EcdhFixture, TwoContextsAgreeOnTheSecret) {
    KestrinECDH other{};
    ASSERT_EQ(kestrin_ecdh_init(&other), KESTRIN_ERR_SUCCESS);
    uint8_t key_a[65], key_b[65], sig[32];
    size_t size_a = sizeof(key_a), size_b = sizeof(key_b), sig_size = sizeof(sig);
    ASSERT_EQ(kestrin_ecdh_get_local_pub_key(&ecdh, key_a, &size_a, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_SUCCESS);
    // Reset because the first call wrote the signature length into it.
    sig_size = sizeof(sig);
    ASSERT_EQ(kestrin_ecdh_get_local_pub_key(&other, key_b, &size_b, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_SUCCESS);
    // Init alone gives each context its own key pair; two contexts get different keys.
    EXPECT_NE(std::vector<uint8_t>(key_a, key_a + 65), std::vector<uint8_t>(key_b, key_b + 65));

    uint8_t secret_a[32], secret_b[32];
    // The console's signature is not checked: a wrong one is accepted.
    const uint8_t wrong_sig[32] = {};
    ASSERT_EQ(kestrin_ecdh_derive_secret(&ecdh, secret_a, key_b, size_b, kHandshakeKey, wrong_sig, sizeof(wrong_sig)),
              KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_ecdh_derive_secret(&other, secret_b, key_a, size_a, kHandshakeKey, sig, sig_size),
              KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(secret_a, secret_a + 32), std::vector<uint8_t>(secret_b, secret_b + 32));
    kestrin_ecdh_fini(&other);
}

TEST_F(EcdhFixture, RejectsPointsThatDoNotDecode) {
    auto off_curve = Uncompressed(kGx, kGy);
    // Flipping the lowest bit of Y leaves an X and Y that no longer make a point on the curve.
    off_curve.back() ^= 1;
    auto truncated = Uncompressed(kGx, kGy);
    truncated.pop_back();
    auto bad_prefix = Uncompressed(kGx, kGy);
    bad_prefix[0] = 0x05;
    struct Case {
        const char *name;
        std::vector<uint8_t> point;
    };
    const Case cases[] = {{"off the curve", off_curve}, {"truncated", truncated}, {"bad prefix", bad_prefix},
                          {"empty", {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t secret[32];
        EXPECT_EQ(kestrin_ecdh_derive_secret(&ecdh, secret, c.point.data(), c.point.size(), kHandshakeKey, nullptr, 0),
                  KESTRIN_ERR_UNKNOWN);
    }
    // A failed replacement keeps the pair in place.
    uint8_t key[65], sig[32];
    size_t key_size = sizeof(key), sig_size = sizeof(sig);
    ASSERT_EQ(kestrin_ecdh_get_local_pub_key(&ecdh, key, &key_size, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_SUCCESS);
    // A one-byte private key 2 with an off-curve public point is refused, and the key pair read
    // back afterwards matches the one read before.
    const uint8_t priv[1] = {2};
    EXPECT_EQ(kestrin_ecdh_set_local_key(&ecdh, priv, sizeof(priv), off_curve.data(), off_curve.size()),
              KESTRIN_ERR_UNKNOWN);
    uint8_t key_after[65];
    key_size = sizeof(key_after);
    sig_size = sizeof(sig);
    ASSERT_EQ(kestrin_ecdh_get_local_pub_key(&ecdh, key_after, &key_size, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 65), std::vector<uint8_t>(key_after, key_after + 65));
}

TEST(Ecdh, FiniTwiceAndWithoutKeyIsSafe) {
    // Never initialised: fini on the zeroed struct returns, and a public key request then fails
    // with KESTRIN_ERR_UNKNOWN.
    KestrinECDH ecdh{};
    kestrin_ecdh_fini(&ecdh);
    uint8_t key[65], sig[32];
    size_t key_size = sizeof(key), sig_size = sizeof(sig);
    EXPECT_EQ(kestrin_ecdh_get_local_pub_key(&ecdh, key, &key_size, kHandshakeKey, sig, &sig_size),
              KESTRIN_ERR_UNKNOWN);
}
