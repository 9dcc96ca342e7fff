/*
 * Converts PSN account numbers between decimal text, a 64-bit value and the stored Base64 form, on
 * top of its own Base64 codec. EncodePsnAccountId parses the decimal, lays the value out as 8
 * bytes least significant first and encodes them. DecodePsnAccountId reverses that.
 * PsnAccountIdDecimal chains decoding with std::to_string.
 */
#include "client/psn/psn_account_id.h"

#include <limits>

namespace orvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Each started group of three bytes yields four characters, so 8 bytes need 3 groups and 12
  // characters.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t left = size - i;
    const std::uint32_t b0 = data[i];
    const std::uint32_t b1 = left > 1 ? data[i + 1] : 0;
    const std::uint32_t b2 = left > 2 ? data[i + 2] : 0;
    const std::uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    // A last group of one byte gets two padding characters; a last group of two bytes gets one.
    out.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 0x3F] : '=');
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : text) {
    if (c == '\0') return false;
    if (c == '=') return true;
    const int index = AlphabetIndex(c);
    if (index < 0) return false;
    // Each character adds 6 bits. Once 8 are pending, the top byte is emitted and only the
    // leftover bits are kept. Example: four characters give 24 bits, which is three bytes.
    bits = (bits << 6) | static_cast<std::uint32_t>(index);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
      bits &= (1u << pending) - 1;  // keeps the accumulator below 2^8
    }
  }
  // Leftover bits that do not fill a byte are dropped.
  return true;
}

std::string EncodePsnAccountId(std::string_view decimal) {
  std::size_t i = 0;
  while (i < decimal.size() && IsBlank(decimal[i])) ++i;
  bool negative = false;
  if (i < decimal.size() && (decimal[i] == '+' || decimal[i] == '-')) {
    negative = decimal[i] == '-';
    ++i;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool anyDigit = false;
  // Parsing stops at the first non-digit, so trailing text is ignored: "123abc" reads as 123.
  for (; i < decimal.size() && decimal[i] >= '0' && decimal[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(decimal[i] - '0');
    // Checks before multiplying that value*10+digit stays within 2^64-1. Example:
    // "18446744073709551616" returns empty.
    if (value > (kMax - digit) / 10) return {};
    value = value * 10 + digit;
    anyDigit = true;
  }
  if (!anyDigit) return {};
  if (negative) value = 0 - value;  // the negation of an unsigned read, modulo 2^64

  std::uint8_t bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(value >> (8 * b));
  return Base64Encode(bytes, sizeof bytes);
}

bool DecodePsnAccountId(std::string_view accountId, std::uint64_t& value) {
  std::vector<std::uint8_t> bytes;
  if (!Base64Decode(accountId, bytes) || bytes.size() != 8) return false;
  std::uint64_t v = 0;
  // Byte 0 is the least significant, matching the layout that EncodePsnAccountId writes.
  for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[static_cast<std::size_t>(b)];
  value = v;
  return true;
}

std::string PsnAccountIdDecimal(std::string_view accountId) {
  std::uint64_t value = 0;
  if (!DecodePsnAccountId(accountId, value)) return {};
  return std::to_string(value);
}

}  // namespace orvane
