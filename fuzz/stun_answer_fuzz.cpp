// A STUN server's answer to our binding request, with the transaction id we sent.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/kestrin_fuzz_support.h"
#include "services/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The answer echoes our transaction id; take it from the input when it is long enough so the
  // attribute walk behind that check is reached.
  std::uint8_t transaction_id[12] = {};
  if (size >= 20) std::memcpy(transaction_id, data + 8, sizeof transaction_id);
  std::vector<std::uint8_t> buf(data, data + size);
  char address[KESTRIN_STUN_ADDR_SIZE] = {};
  std::uint16_t port = 0;
  kestrin_stun_parse_response(fuzz::QuietLibraryLog(), buf.data(), buf.size(), transaction_id, address, &port);
  return 0;
}
