// What STUN brings in besides one answer: the server list as its host serves it, and the answers
// of several servers to one socket, from which the NAT's way of allocating ports is worked out.
// The input's first piece is the list, each further piece one server's answer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/datagram_input.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "services/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KestrinLog* log = fuzz::QuietLibraryLog();
  const std::vector<std::vector<std::uint8_t>> pieces = fuzz::SplitDatagrams(data, size, 5);
  if (pieces.empty()) return 0;

  KestrinHolepunchStunServer servers[KESTRIN_STUN_SERVERS_MAX] = {};
  std::size_t count = 0;
  kestrin_stun_servers_parse(log, std::string(pieces[0].begin(), pieces[0].end()), servers, &count);
  fuzz::Check(count <= KESTRIN_STUN_SERVERS_MAX);
  for (std::size_t i = 0; i < count; i++) fuzz::Check(servers[i].host && servers[i].host[0] && servers[i].port);
  kestrin_stun_servers_clear(servers, &count);

  // The answers that name an address, in the order they came, as the allocation search keeps them.
  char addresses[4][KESTRIN_STUN_ADDR_SIZE] = {};
  std::uint16_t ports[4] = {};
  std::size_t answers = 0;
  for (std::size_t i = 1; i < pieces.size(); i++) {
    const std::vector<std::uint8_t>& answer = pieces[i];
    std::uint8_t transaction_id[12] = {};
    if (answer.size() >= 20) std::memcpy(transaction_id, answer.data() + 8, sizeof transaction_id);
    if (kestrin_stun_parse_response(log, answer.data(), answer.size(), transaction_id, addresses[answers],
                                    &ports[answers])) {
      fuzz::Check(std::memchr(addresses[answers], '\0', KESTRIN_STUN_ADDR_SIZE) != nullptr);
      answers++;
    }
  }
  if (answers > 0) {
    std::uint16_t port = 0;
    std::int32_t increment = 0;
    bool random_allocation = false;
    kestrin_stun_allocation_compute(log, addresses, ports, answers, &port, &increment, &random_allocation);
  }
  return 0;
}
