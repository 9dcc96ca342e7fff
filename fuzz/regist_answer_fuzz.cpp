// The decrypted body of a console's registration answer, for a PS4 and a PS5 target.
#include <cstdint>
#include <vector>

#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/regist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::uint32_t target : {1000u, 1000100u}) {
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    KestrinRegisteredHost host = {};
    kestrin_regist_parse_response_payload(fuzz::QuietLibraryLog(), target, &host, buf.data(), size);
  }
  return 0;
}
