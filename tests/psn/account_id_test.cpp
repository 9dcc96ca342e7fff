// The stored account id form and its Base64 coder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/psn/psn_account_id.h"

namespace orvane {
namespace {

// Encoding the standard vectors must give the padded text, and decoding that text must give the
// bytes back. out starts as {1, 2, 3}, so the test shows that Base64Decode replaces the output
// rather than appending to it. The last case uses bytes that map to '+' and '/'.
TEST(Base64Test, EncodesRfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.bytes;
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_TRUE(Base64Decode(c.text, out)) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

// Decoding stops at the first '=' and accepts text without padding. It drops bits that do not fill
// a byte: "Zm9vY" is 5 characters, 30 bits, 3 bytes. It returns false on any character outside the
// standard alphabet, keeping the bytes decoded before it.
TEST(Base64Test, DecodeStopsAtPaddingAndRejectsForeignCharacters) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;  // what the output holds afterwards
  };
  const Case cases[] = {
      {"Zm9v=garbage!", true, "foo"},  // nothing after "=" is looked at
      {"Zm8", true, "fo"},             // padding is not required
      {"Zm9vY", true, "foo"},          // spare bits are dropped
      {"Zm9v!Zm9v", false, "foo"},     // bytes before the bad character stay
      {"Zm9v Zm9v", false, "foo"},
      {"Zm9v\nZm9v", false, "foo"},
      {std::string("Zm9v\0Zm9v", 9), false, "foo"},
      {"Zm9v-_", false, "foo"},  // the URL-safe alphabet is not this one
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Base64Decode(c.text, out), c.ok) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

// The decimal text becomes a 64-bit number, written as 8 little-endian bytes, then Base64: 12
// characters ending in one '='. 2^62 = 4611686018427387904 has only its top byte set, 0x40, so its
// text ends "AEA=". Overflow and text with no digits give the empty string; leading blanks and '+'
// are accepted, and trailing text is ignored.
TEST(PsnAccountIdTest, EncodesDecimalNumbers) {
  struct Case {
    std::string decimal;
    std::string stored;
  };
  const Case cases[] = {
      {"0", "AAAAAAAAAAA="},
      {"1", "AQAAAAAAAAA="},
      {"18446744073709551615", "//////////8="},
      {"18446744073709551616", ""},  // one above the largest value
      {"99999999999999999999", ""},
      {"abc", ""},
      {"", ""},
      {"-", ""},
      {" 42", "KgAAAAAAAAA="},
      {"42abc", "KgAAAAAAAAA="},
      {"+42", "KgAAAAAAAAA="},
      {"-1", "//////////8="},  // a minus sign negates modulo 2^64
      {"4611686018427387904", "AAAAAAAAAEA="},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodePsnAccountId(c.decimal), c.stored) << c.decimal;
}

// Only text that decodes to exactly eight bytes is accepted. On failure the value keeps its 777
// and the decimal form is empty.
TEST(PsnAccountIdTest, DecodesOnlyEightBytes) {
  struct Case {
    std::string stored;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"AQAAAAAAAAA=", true, 1},
      {"AQAAAAAAAAA", true, 1},  // without its "=": still 8 bytes
      {"//////////8=", true, 18446744073709551615ull},
      {"AAAAAAAAAEA=", true, 4611686018427387904ull},
      {"", false, 0},
      {"AQAAAAAAAAAA", false, 0},  // 12 characters without "=": 9 bytes
      {"AQAAAAAA", false, 0},      // 6 bytes
      {"AQAAA AAAAAA=", false, 0},
      {"AQAAAA\nAAAAA=", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t value = 777;
    EXPECT_EQ(DecodePsnAccountId(c.stored, value), c.ok) << c.stored;
    EXPECT_EQ(value, c.ok ? c.value : 777u) << c.stored;
    EXPECT_EQ(PsnAccountIdDecimal(c.stored), c.ok ? std::to_string(c.value) : "") << c.stored;
  }
}

// Going from decimal to the stored form and back gives the same digits, up to the largest 64-bit
// value.
TEST(PsnAccountIdTest, RoundTripsThroughDecimal) {
  for (const std::string decimal : {"0", "7", "1234567890123456789", "18446744073709551615"}) {
    EXPECT_EQ(PsnAccountIdDecimal(EncodePsnAccountId(decimal)), decimal);
  }
}

}  // namespace
}  // namespace orvane
