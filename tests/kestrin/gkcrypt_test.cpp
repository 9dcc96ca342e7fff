// GKCrypt: derivations against crafted constants, the key stream against single AES blocks, the ring
// and its thread against direct generation, and the packet MAC with its rotating key.
#include "kestrin/gkcrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/protocol_constants.h"

namespace {

using Block = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time into one byte. The loop needs both digits present, so a trailing
// odd digit is dropped and an empty string gives an empty vector.
Bytes FromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Encrypts one AES-128 block in ECB mode with padding off, so EncryptUpdate writes exactly 16
// bytes for the 16 input bytes and no Final call is needed.
Block AesBlock(const uint8_t *key, const uint8_t *in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Block out;
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, in, 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Builds the reference GMAC: GCM with a null output buffer takes data only as additional
// authenticated data, so the tag covers data and nothing is encrypted. The IV length must be set
// to 16 between the cipher-only init and the key and IV init, because GCM otherwise expects a
// 12-byte IV. The tag can be read only after EncryptFinal_ex.
Block GmacTag(const uint8_t *key, const uint8_t *iv, const Bytes &data) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
    int len = 0;
    EVP_EncryptUpdate(ctx, nullptr, &len, data.data(), static_cast<int>(data.size()));
    uint8_t scratch[16];
    EVP_EncryptFinal_ex(ctx, scratch, &len);
    Block tag;
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return tag;
}

// These inputs are shared by every context below, so a ring context and a direct context derive
// the same key, IV and key stream.
const uint8_t kHandshakeKey[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                   0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const uint8_t kSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Collects the library's warnings; the ring thread logs too, hence the lock.
struct TestLog {
    // Registers Callback with this object as its user pointer and every level enabled. Only
    // warnings are kept, so tests can count them.
    TestLog() { kestrin_log_init(&log, KESTRIN_LOG_ALL, Callback, this); }
    static void Callback(uint32_t level, const char *line, void *user) {
        auto *self = static_cast<TestLog *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (level == KESTRIN_LOG_WARNING)
            self->warnings.push_back(line);
    }
    // Counts stored warnings that contain part; each warning adds at most one, however often part
    // occurs in it.
    size_t CountWarnings(const std::string &part) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::string &w : warnings)
            n += w.find(part) != std::string::npos;
        return n;
    }
    KestrinLog log;
    std::mutex mutex;
    std::vector<std::string> warnings;
};

// Matched as substrings of warnings. The first appears when a ring read misses, the second when
// the ring thread jumps forward, as the ring tests below count.
constexpr const char *kNotInBuffer = "but it's not in the buffer";
constexpr const char *kSkipAhead = "skipping ahead";

// Polls the ring state under its lock: the ring offers readers no condition to wait on.
bool WaitRing(KestrinGKCrypt *gkcrypt, const std::function<bool(const KestrinGKCrypt &)> &pred) {
    // The predicate runs with key_buf_mutex held, and the lock is dropped before each 1 ms sleep
    // so the ring thread can take it and progress. After 30 seconds the caller gets false and
    // fails its ASSERT.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        kestrin_mutex_lock(&gkcrypt->key_buf_mutex);
        bool done = pred(*gkcrypt);
        kestrin_mutex_unlock(&gkcrypt->key_buf_mutex);
        if (done)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Full, and no refill pending: what the thread settles into between reads.
bool RingSettled(const KestrinGKCrypt &g) {
    return g.key_buf_populated == g.key_buf_size && !kestrin_gkcrypt_wants_refill(&g);
}

struct CraftedConstants : ::testing::Test {
    // Overrides the three derivation constants with arbitrary values so the tests can rebuild each
    // derivation by hand. The table is installed by address, so this member must stay alive until
    // TearDown installs nullptr.
    void SetUp() override {
        constants = *kestrin_protocol_constants_builtin();
        constants.gkcrypt_derive_head = 0xa5;
        constants.gkcrypt_derive_tail = 0x1234;
        constants.gkcrypt_gmac_index_step = 0xfedcba9876543210ULL;
        kestrin_protocol_constants_install(&constants);
    }
    void TearDown() override { kestrin_protocol_constants_install(nullptr); }
    KestrinProtocolConstants constants;
};

// A context without ring: the reference for what the ring hands out.
struct DirectContext {
    // With zero chunks there is no ring (key_buf stays null, as a test below checks), so every
    // read is generated on the spot.
    explicit DirectContext(uint8_t index = KESTRIN_GKCRYPT_INDEX_LOCAL) {
        EXPECT_EQ(kestrin_gkcrypt_init(&g, &log.log, 0, index, kHandshakeKey, kSecret), KESTRIN_ERR_SUCCESS);
    }
    ~DirectContext() { kestrin_gkcrypt_fini(&g); }
    // Calls gen_key_stream, which bypasses any ring. pos and size must be multiples of 16, or the
    // call returns KESTRIN_ERR_INVALID_DATA.
    Bytes KeyStream(uint64_t pos, size_t size) {
        Bytes out(size);
        EXPECT_EQ(kestrin_gkcrypt_gen_key_stream(&g, pos, out.data(), size), KESTRIN_ERR_SUCCESS);
        return out;
    }
    TestLog log;
    KestrinGKCrypt g{};
};

struct RingContext {
    explicit RingContext(size_t chunks, uint8_t index = KESTRIN_GKCRYPT_INDEX_LOCAL) {
        EXPECT_EQ(kestrin_gkcrypt_init(&g, &log.log, chunks, index, kHandshakeKey, kSecret), KESTRIN_ERR_SUCCESS);
    }
    ~RingContext() { kestrin_gkcrypt_fini(&g); }
    // Reads through get_key_stream. A read the ring cannot cover is still generated, but it logs
    // kNotInBuffer.
    Bytes Read(uint64_t pos, size_t size) {
        Bytes out(size);
        EXPECT_EQ(kestrin_gkcrypt_get_key_stream(&g, pos, out.data(), size), KESTRIN_ERR_SUCCESS);
        return out;
    }
    TestLog log;
    KestrinGKCrypt g{};
};

}  // namespace

// FIPS-197 appendix C.1 checks the single-block reference the key-stream tests rely on.
TEST(GKCryptPrimitives, AesReferenceMatchesFips197) {
    auto key = FromHex("000102030405060708090a0b0c0d0e0f");
    auto plain = FromHex("00112233445566778899aabbccddeeff");
    Block out = AesBlock(key.data(), plain.data());
    EXPECT_EQ(Bytes(out.begin(), out.end()), FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

// The 16-byte counter is little-endian: byte 0 is least significant.
TEST(GKCryptPrimitives, CounterAdditionIsLittleEndianWithCarry) {
    struct Case {
        const char *value;
        uint64_t addend;
        const char *expected;
    };
    // Worked cases: ff followed by zeros, plus 1, carries into byte 1. Eight low ff bytes plus 2
    // wrap to 01 and carry into byte 8. All ff plus 1 wraps to zero, so the sum is taken mod
    // 2^128. Adding 0x0100000000000000 raises byte 7 from 08 to 09.
    const Case cases[] = {
        {"00000000000000000000000000000000", 1, "01000000000000000000000000000000"},
        {"ff000000000000000000000000000000", 1, "00010000000000000000000000000000"},
        {"ffffffffffffffff0000000000000000", 2, "01000000000000000100000000000000"},
        {"fffffffffffffffffffffffffffffff0", 0x10, "0f0000000000000000000000000000f1"},
        {"ffffffffffffffffffffffffffffffff", 1, "00000000000000000000000000000000"},
        {"0102030405060708090a0b0c0d0e0f10", 0x0100000000000000ULL, "0102030405060709090a0b0c0d0e0f10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Bytes value = FromHex(c.value), expected = FromHex(c.expected);
        uint8_t out[16];
        kestrin_gkcrypt_counter_add(out, value.data(), c.addend);
        EXPECT_EQ(Bytes(out, out + 16), expected);
    }
}

// The derivation block is 21 bytes: the head constant, the index, a zero byte, the handshake key,
// then the tail constant. Its HMAC-SHA256 under the 32-byte secret splits into the key (first
// half) and the IV (second half).
TEST_F(CraftedConstants, KeyAndIvComeFromTheHmacOfTheDerivationBlock) {
    for (uint8_t index : {KESTRIN_GKCRYPT_INDEX_LOCAL, KESTRIN_GKCRYPT_INDEX_REMOTE}) {
        SCOPED_TRACE(index);
        uint8_t block[21] = {0xa5, index, 0};
        memcpy(block + 3, kHandshakeKey, 16);
        block[19] = 0x34;  // the 16-bit constant, little-endian
        block[20] = 0x12;
        uint8_t digest[32];
        unsigned int len = 0;
        HMAC(EVP_sha256(), kSecret, 32, block, sizeof(block), digest, &len);

        uint8_t key[16], iv[16];
        ASSERT_EQ(kestrin_gkcrypt_derive_key_iv(index, kHandshakeKey, kSecret, key, iv), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(Bytes(key, key + 16), Bytes(digest, digest + 16));
        EXPECT_EQ(Bytes(iv, iv + 16), Bytes(digest + 16, digest + 32));

        KestrinGKCrypt g{};
        // Init with a null log must still succeed and store the same key as key_base and the same
        // IV.
        ASSERT_EQ(kestrin_gkcrypt_init(&g, nullptr, 0, index, kHandshakeKey, kSecret), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(g.index, index);
        EXPECT_EQ(memcmp(g.key_base, key, 16), 0);
        EXPECT_EQ(memcmp(g.iv, iv, 16), 0);
        kestrin_gkcrypt_fini(&g);
    }
}

// The GMAC key is SHA-256 over the key followed by the IV, where the IV is advanced as a 128-bit
// little-endian counter by index times step. The 32-byte digest is folded to 16 bytes by XORing
// its two halves.
TEST_F(CraftedConstants, GmacKeyHashesTheKeyAndTheIvAdvancedByIndexTimesStep) {
    const Bytes key = FromHex("00112233445566778899aabbccddeeff");
    const Bytes iv(16, 0);
    struct Case {
        uint64_t index;
        const char *counter;  // IV + index * step
    };
    // With a zero IV the counter is the product itself. For index 1 the step's bytes appear least
    // significant first. Index 2^32 shifts the step up 32 bits, four bytes along.
    const Case cases[] = {
        {0, "00000000000000000000000000000000"},
        {1, "1032547698badcfe0000000000000000"},
        // The product passes 64 bits: the counter is 128 bits wide.
        {0x100000000ULL, "000000001032547698badcfe00000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        Bytes data = key;
        Bytes counter = FromHex(c.counter);
        data.insert(data.end(), counter.begin(), counter.end());
        uint8_t digest[32];
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
        uint8_t out[16];
        ASSERT_EQ(kestrin_gkcrypt_derive_gmac_key(c.index, key.data(), iv.data(), out), KESTRIN_ERR_SUCCESS);
        for (size_t i = 0; i < 16; i++)
            EXPECT_EQ(out[i], digest[i] ^ digest[16 + i]) << i;
    }
}

// The key stream at position p uses counter IV + p/16, so this read at 16 starts at IV + 1. Adding
// 1 makes the low half all ff, adding 2 carries 07 to 08 in byte 8, and adding 3 then adds 1 to
// byte 0.
TEST(GKCrypt, KeyStreamEncryptsLittleEndianCounterBlocks) {
    DirectContext ctx;
    // An IV just below a carry out of the low 64 bits.
    const Bytes iv = FromHex("feffffffffffffff0700000000000000");
    memcpy(ctx.g.iv, iv.data(), 16);
    Bytes stream = ctx.KeyStream(16, 48);
    const char *counters[] = {"ffffffffffffffff0700000000000000", "00000000000000000800000000000000",
                              "01000000000000000800000000000000"};
    for (size_t b = 0; b < 3; b++) {
        SCOPED_TRACE(b);
        Block expected = AesBlock(ctx.g.key_base, FromHex(counters[b]).data());
        EXPECT_EQ(Bytes(stream.begin() + 16 * b, stream.begin() + 16 * (b + 1)), Bytes(expected.begin(), expected.end()));
    }
    // A position of 8 or a length of 20 is not a multiple of 16, and both direct generation and
    // ring reads reject it.
    uint8_t buf[32];
    EXPECT_EQ(kestrin_gkcrypt_gen_key_stream(&ctx.g, 8, buf, 16), KESTRIN_ERR_INVALID_DATA);
    EXPECT_EQ(kestrin_gkcrypt_gen_key_stream(&ctx.g, 16, buf, 20), KESTRIN_ERR_INVALID_DATA);
    EXPECT_EQ(kestrin_gkcrypt_get_key_stream(&ctx.g, 8, buf, 16), KESTRIN_ERR_INVALID_DATA);
}

TEST(GKCrypt, XorUsesTheKeyStreamFromTheByteOfItsPosition) {
    DirectContext ctx;
    struct Case {
        uint64_t pos;
        size_t size;
    };
    // Position 20 over 5 bytes takes bytes 4 to 8 of the block at 16.
    for (const Case &c : {Case{20, 5}, Case{16, 16}, Case{31, 2}, Case{0, 1400}, Case{4093, 3000}}) {
        SCOPED_TRACE(c.pos);
        // Rounds the position down to its block and the length up to whole blocks. For 4093 and
        // 3000: aligned is 4080, the offset is 13, and 13 + 3000 rounds up to 3024.
        uint64_t aligned = c.pos & ~15ULL;
        Bytes stream = ctx.KeyStream(aligned, (c.pos - aligned + c.size + 15) & ~size_t{15});
        Bytes data(c.size);
        for (size_t i = 0; i < c.size; i++)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        Bytes buf = data;
        ASSERT_EQ(kestrin_gkcrypt_xor(&ctx.g, c.pos, buf.data(), buf.size()), KESTRIN_ERR_SUCCESS);
        for (size_t i = 0; i < c.size; i++)
            ASSERT_EQ(buf[i], data[i] ^ stream[c.pos - aligned + i]) << i;
        // XOR with the same stream undoes itself, so a second pass must restore data.
        ASSERT_EQ(kestrin_gkcrypt_xor(&ctx.g, c.pos, buf.data(), buf.size()), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(buf, data);
    }
}

TEST(GKCrypt, ContextsDifferByIndex) {
    DirectContext local(KESTRIN_GKCRYPT_INDEX_LOCAL), remote(KESTRIN_GKCRYPT_INDEX_REMOTE);
    // Only the index differs between the two contexts, yet both the cipher stream and the GMAC
    // base key must change.
    EXPECT_NE(local.KeyStream(0, 64), remote.KeyStream(0, 64));
    EXPECT_NE(memcmp(local.g.key_gmac_base, remote.g.key_gmac_base, 16), 0);
}

TEST(GKCrypt, WithoutChunksThereIsNoRingAndEveryReadIsDirect) {
    DirectContext ctx;
    EXPECT_EQ(ctx.g.key_buf, nullptr);
    Bytes out(1408);
    ASSERT_EQ(kestrin_gkcrypt_get_key_stream(&ctx.g, 4096, out.data(), out.size()), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(out, ctx.KeyStream(4096, 1408));
    EXPECT_EQ(ctx.log.CountWarnings(kNotInBuffer), 0u);
}

TEST(GKCrypt, GmacKeyIndexChangesEvery45000Positions) {
    struct Case {
        uint64_t pos;
        uint64_t index;
    };
    // Each multiple of 45000 stays with the lower index, and the next position starts the new one.
    for (const Case &c : {Case{0, 0}, Case{1, 0}, Case{45000, 0}, Case{45001, 1}, Case{90000, 1}, Case{90001, 2}})
        EXPECT_EQ(kestrin_gkcrypt_gmac_key_index(c.pos), c.index) << c.pos;
}

TEST(GKCrypt, GmacUsesTheKeyOfItsIndexAndTheCurrentKeyOnlyMovesForward) {
    DirectContext ctx;
    KestrinGKCrypt &g = ctx.g;
    uint8_t base[16];
    // key_gmac_base is the index-0 key derived from key_base and iv. The index-1 key is derived
    // from key_gmac_base instead, as key1 is built here.
    ASSERT_EQ(kestrin_gkcrypt_derive_gmac_key(0, g.key_base, g.iv, base), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(memcmp(g.key_gmac_base, base, 16), 0);
    EXPECT_EQ(memcmp(g.key_gmac_current, base, 16), 0);
    uint8_t key1[16];
    ASSERT_EQ(kestrin_gkcrypt_derive_gmac_key(1, g.key_gmac_base, g.iv, key1), KESTRIN_ERR_SUCCESS);

    Bytes data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    struct Case {
        uint64_t pos;
        const uint8_t *key;
        uint64_t current_index_after;
    };
    // 45000 still uses base. 45001 uses key1 and moves the current key to index 1. A later packet
    // at 100 gets base again but leaves the current key at index 1. 45010 reuses key1.
    const Case cases[] = {{45000, base, 0}, {45001, key1, 1}, {100, base, 1}, {45010, key1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pos);
        uint8_t iv[16];
        // The GMAC IV is the IV advanced by the block number of pos. Only the first four tag bytes
        // are produced.
        kestrin_gkcrypt_counter_add(iv, g.iv, c.pos / 16);
        Block expected = GmacTag(c.key, iv, data);
        uint8_t tag[4];
        ASSERT_EQ(kestrin_gkcrypt_gmac(&g, c.pos, data.data(), data.size(), tag), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(Bytes(tag, tag + 4), Bytes(expected.begin(), expected.begin() + 4));
        EXPECT_EQ(g.key_gmac_index_current, c.current_index_after);
        EXPECT_EQ(memcmp(g.key_gmac_current, c.current_index_after ? key1 : base, 16), 0);
    }
}

// The client's sender and the console's receiver of one direction share index, handshake key and
// secret; packets cross the MAC-key rotation at 45000 and the 262144-byte ring's wrap.
TEST(GKCrypt, PacketsRoundTripAcrossMacRotationAndRingWrap) {
    RingContext sender(64);
    DirectContext receiver;
    uint64_t key_pos = 0;
    size_t packets = 0, flipped_rejected = 0;
    while (key_pos < 300000) {
        size_t size = 1400 + packets % 7;
        Bytes packet(size);
        for (size_t i = 0; i < size; i++)
            packet[i] = static_cast<uint8_t>(i + packets);
        Bytes original = packet;
        // Header of 20 bytes with the MAC at bytes 4-7 (zero while it is computed); payload encrypted.
        ASSERT_EQ(kestrin_gkcrypt_xor(&sender.g, key_pos + 16, packet.data() + 20, size - 20), KESTRIN_ERR_SUCCESS);
        // The tag is not written back into bytes 4-7, so the receiver's MAC covers the same zeroed
        // field.
        memset(packet.data() + 4, 0, 4);
        uint8_t mac[4];
        ASSERT_EQ(kestrin_gkcrypt_gmac(&sender.g, key_pos, packet.data(), size, mac), KESTRIN_ERR_SUCCESS);

        uint8_t check[4];
        ASSERT_EQ(kestrin_gkcrypt_gmac(&receiver.g, key_pos, packet.data(), size, check), KESTRIN_ERR_SUCCESS);
        ASSERT_EQ(memcmp(mac, check, 4), 0) << key_pos;
        Bytes corrupted = packet;
        // The flipped byte and bit vary per packet. Every corrupted packet must change the 4-byte
        // tag, as the count at the end checks.
        corrupted[(packets * 131) % size] ^= static_cast<uint8_t>(1 << (packets % 8));
        ASSERT_EQ(kestrin_gkcrypt_gmac(&receiver.g, key_pos, corrupted.data(), size, check), KESTRIN_ERR_SUCCESS);
        flipped_rejected += memcmp(mac, check, 4) != 0;

        ASSERT_EQ(kestrin_gkcrypt_xor(&receiver.g, key_pos + 16, packet.data() + 20, size - 20), KESTRIN_ERR_SUCCESS);
        ASSERT_EQ(Bytes(packet.begin() + 20, packet.end()), Bytes(original.begin() + 20, original.end())) << key_pos;
        // Advances by size plus size mod 16: a 1400-byte packet moves 1408 ahead and a 1401-byte
        // one moves 1410, so positions need not stay multiples of 16.
        key_pos += size + size % 16;
        packets++;
    }
    EXPECT_EQ(flipped_rejected, packets);
    // The last packets lie beyond 270000 = 6 × 45000, so the receiver's current MAC key must have
    // reached index 6 or later.
    EXPECT_GE(receiver.g.key_gmac_index_current, 6u);
}

TEST(GKCryptRing, ServesReadsInsideTheRingAndGeneratesAtItsEnd) {
    RingContext ring(4);
    DirectContext direct;
    // A settled ring makes the first read a hit, so no miss warning is expected.
    ASSERT_TRUE(WaitRing(&ring.g, RingSettled));
    EXPECT_EQ(ring.Read(0, 1408), direct.KeyStream(0, 1408));
    EXPECT_EQ(ring.log.CountWarnings(kNotInBuffer), 0u);
    ASSERT_TRUE(WaitRing(&ring.g, RingSettled));

    // A read that ends exactly at the ring's end is generated directly.
    kestrin_mutex_lock(&ring.g.key_buf_mutex);
    // Both fields are read under one lock so the thread cannot slide the window between them.
    uint64_t end = ring.g.key_buf_key_pos_min + ring.g.key_buf_populated;
    kestrin_mutex_unlock(&ring.g.key_buf_mutex);
    EXPECT_EQ(ring.Read(end - 64, 64), direct.KeyStream(end - 64, 64));
    EXPECT_EQ(ring.log.CountWarnings(kNotInBuffer), 1u);
}

TEST(GKCryptRing, SequentialReadsWrapTheRingAndNeverRepeatKeyStream) {
    RingContext ring(4);
    DirectContext direct;
    uint64_t pos = 0;
    for (int i = 0; i < 200; i++) {
        // Waiting before each read keeps the reader inside the ring, so 200 reads of 1408 bytes
        // (281600 in all) pass with no miss.
        ASSERT_TRUE(WaitRing(&ring.g, RingSettled));
        ASSERT_EQ(ring.Read(pos, 1408), direct.KeyStream(pos, 1408)) << pos;
        pos += 1408;
    }
    EXPECT_EQ(ring.log.CountWarnings(kNotInBuffer), 0u);
    kestrin_mutex_lock(&ring.g.key_buf_mutex);
    // A window start past four ring sizes shows the thread kept refilling as the reads wrapped.
    EXPECT_GT(ring.g.key_buf_key_pos_min, 4 * ring.g.key_buf_size);
    kestrin_mutex_unlock(&ring.g.key_buf_mutex);
}

TEST(GKCryptRing, UnpacedReaderAlwaysGetsTheKeyStreamOfItsPosition) {
    RingContext ring(4);
    DirectContext direct;
    // Nothing waits for the thread here, so a read may land in the ring or miss it. Either way,
    // each 1408-byte slice of the first MiB must match direct generation.
    Bytes expected = direct.KeyStream(0, 1 << 20);
    for (uint64_t pos = 0; pos + 1408 <= expected.size(); pos += 1408)
        ASSERT_EQ(ring.Read(pos, 1408), Bytes(expected.begin() + pos, expected.begin() + pos + 1408)) << pos;
}

TEST(GKCryptRing, SkipsAheadWhenReadersPassTheRing) {
    RingContext ring(4);
    DirectContext direct;
    ASSERT_TRUE(WaitRing(&ring.g, RingSettled));
    // 0x101230 lies far past a ring just filled from 0, so this read misses once.
    const uint64_t far = 0x100000 + 0x1230;
    EXPECT_EQ(ring.Read(far, 64), direct.KeyStream(far, 64));
    EXPECT_EQ(ring.log.CountWarnings(kNotInBuffer), 1u);
    // The thread restarts at the 4096-byte boundary at or below the end of that read: 0x101230 +
    // 64 = 0x101270, rounded down to 0x101000.
    const uint64_t restart = (far + 64) & ~uint64_t{4095};
    ASSERT_TRUE(WaitRing(&ring.g, [&](const KestrinGKCrypt &g) {
        return g.key_buf_key_pos_min == restart && RingSettled(g);
    }));
    EXPECT_EQ(ring.log.CountWarnings(kSkipAhead), 1u);
    // Once the ring has moved there, a read just past restart is a hit and the miss count stays at
    // 1.
    EXPECT_EQ(ring.Read(restart + 16, 1408), direct.KeyStream(restart + 16, 1408));
    EXPECT_EQ(ring.log.CountWarnings(kNotInBuffer), 1u);
}

TEST(GKCryptRing, FiniStopsTheThreadWhateverItIsDoing) {
    // Odd iterations ask for a far position just before destruction; even ones destroy a ring that
    // may still be filling. The test passes only if fini returns in both cases.
    for (int i = 0; i < 20; i++) {
        RingContext ring(64);
        if (i % 2) {
            // Keep it generating while it is stopped.
            Bytes out(4096);
            kestrin_gkcrypt_get_key_stream(&ring.g, 200000, out.data(), out.size());
        }
    }
}
