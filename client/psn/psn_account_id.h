#pragma once

// The stored form of a PSN account id: the account number's 8 bytes, least significant first, in
// standard Base64 with "=" padding (always 12 characters). PSN reports the number in decimal, the
// engine messages carry it as a 64-bit value; these convert between the three. All are pure and
// throw nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Standard alphabet with "=" padding.
std::string Base64Encode(const std::uint8_t* data, std::size_t size);
std::string Base64Encode(std::string_view bytes);

// Lenient on purpose: decoding ends at the first "=" and spare bits are dropped. False on a NUL or
// a character outside the alphabet; `out` then keeps what was decoded before it.
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

// The stored id of a decimal account number; empty when no unsigned 64-bit number can be read.
std::string EncodePsnAccountId(std::string_view decimal);
// True when the stored id decodes to exactly 8 bytes; `value` is written only then.
bool DecodePsnAccountId(std::string_view accountId, std::uint64_t& value);
// The account number in decimal; empty when the stored id is not valid.
std::string PsnAccountIdDecimal(std::string_view accountId);

}  // namespace orvane
