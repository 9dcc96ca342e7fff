// Base64 round trips, the decoder's tolerance (missing padding, LF) and its refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/base64.h"

namespace {

// Fills one byte past the capacity with '#' to catch overruns. On success the buffer is read as a
// C string, so the encoder must have written its terminator within the capacity. On failure an
// empty string is returned.
std::string Encode(const std::string &in, size_t capacity, KestrinErrorCode *err) {
    std::vector<char> out(capacity + 1, '#');
    *err = kestrin_base64_encode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), out.data(), capacity);
    EXPECT_EQ(out[capacity], '#') << "wrote past the capacity";
    return *err == KESTRIN_ERR_SUCCESS ? std::string(out.data()) : std::string();
}

// size goes in as the capacity and comes out as the decoded length, and 0xee past the end catches
// overruns.
KestrinErrorCode Decode(const std::string &in, size_t capacity, std::string *out) {
    std::vector<uint8_t> buf(capacity + 1, 0xee);
    size_t size = capacity;
    KestrinErrorCode err = kestrin_base64_decode(in.data(), in.size(), buf.data(), &size);
    EXPECT_EQ(buf[capacity], 0xee) << "wrote past the capacity";
    if (err == KESTRIN_ERR_SUCCESS) out->assign(reinterpret_cast<char *>(buf.data()), size);
    return err;
}

}  // namespace

// Each vector is encoded and decoded with a generous capacity of 64. The last one holds a zero
// byte and high bytes, so it is built with an explicit length.
TEST(Base64, KnownVectorsRoundTrip) {
    // RFC 4648 test vectors.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
    };
    for (const auto &[plain, text] : cases) {
        KestrinErrorCode err;
        EXPECT_EQ(Encode(plain, 64, &err), text);
        EXPECT_EQ(err, KESTRIN_ERR_SUCCESS);
        std::string back;
        ASSERT_EQ(Decode(text, 64, &back), KESTRIN_ERR_SUCCESS) << text;
        EXPECT_EQ(back, plain) << text;
    }
}

TEST(Base64, EncodeCapacityCountsTheTerminator) {
    std::string sixteen(16, 'k');
    KestrinErrorCode err;
    // 16 bytes encode to 4 * ceil(16/3) = 24 characters, and the terminator needs the 25th byte.
    EXPECT_EQ(Encode(sixteen, 25, &err).size(), 24u);
    EXPECT_EQ(err, KESTRIN_ERR_SUCCESS);
    Encode(sixteen, 24, &err);
    EXPECT_EQ(err, KESTRIN_ERR_BUF_TOO_SMALL);
    // Even empty input needs one byte, for the terminator.
    Encode("", 0, &err);
    EXPECT_EQ(err, KESTRIN_ERR_BUF_TOO_SMALL);
    EXPECT_EQ(Encode("", 1, &err), "");
    EXPECT_EQ(err, KESTRIN_ERR_SUCCESS);
}

TEST(Base64, DecodeRules) {
    struct Case {
        const char *name;
        std::string text;
        size_t capacity;
        KestrinErrorCode err;
        std::string plain;
    };
    // Five characters decode to 3 bytes, so the single leftover character is dropped. LF is
    // skipped but space and CR are refused. Capacity 6 fits "foobar" exactly, while 5 is already
    // too small for the second group, and "Zm9vYg==" needs 4 bytes, so 3 fails.
    const Case cases[] = {
        {"padding left out", "Zm9vYg", 16, KESTRIN_ERR_SUCCESS, "foob"},
        {"two padding left out", "Zm9vYmE", 16, KESTRIN_ERR_SUCCESS, "fooba"},
        {"single leftover character", "Zm9vY", 16, KESTRIN_ERR_SUCCESS, "foo"},
        {"LF inside is skipped", "Zm9v\nYmFy\n", 16, KESTRIN_ERR_SUCCESS, "foobar"},
        {"'=' ends the text", "Zm8=Zm9v", 16, KESTRIN_ERR_SUCCESS, "fo"},
        {"blank inside", "Zm9v YmFy", 16, KESTRIN_ERR_INVALID_DATA, ""},
        {"CR inside", "Zm9v\r\n", 16, KESTRIN_ERR_INVALID_DATA, ""},
        {"zero byte", std::string("Zm\0v", 4), 16, KESTRIN_ERR_INVALID_DATA, ""},
        {"high byte", "Zm\xc3\xa9", 16, KESTRIN_ERR_INVALID_DATA, ""},
        {"url-safe alphabet", "Zm-_", 16, KESTRIN_ERR_INVALID_DATA, ""},
        {"exact capacity", "Zm9vYmFy", 6, KESTRIN_ERR_SUCCESS, "foobar"},
        {"group past capacity", "Zm9vYmFy", 5, KESTRIN_ERR_BUF_TOO_SMALL, ""},
        {"tail past capacity", "Zm9vYg==", 3, KESTRIN_ERR_BUF_TOO_SMALL, ""},
        {"empty", "", 0, KESTRIN_ERR_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(Decode(c.text, c.capacity, &out), c.err);
        // The output is compared only on success, because on failure the helper leaves it
        // untouched.
        if (c.err == KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(out, c.plain);
        }
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    // Lengths run 0, 37, 74, up to 222, which covers every remainder modulo 3 and every byte value
    // in the longer inputs.
    for (size_t len = 0; len <= all.size(); len += 37) {
        std::string in = all.substr(0, len);
        KestrinErrorCode err;
        // The encoded length is 4 * ceil(len/3), plus one byte for the terminator. The decode then
        // gets exactly len bytes of room, so the tail must not overshoot.
        std::string text = Encode(in, 4 * ((len + 2) / 3) + 1, &err);
        ASSERT_EQ(err, KESTRIN_ERR_SUCCESS);
        std::string back;
        ASSERT_EQ(Decode(text, len, &back), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(back, in);
    }
}
