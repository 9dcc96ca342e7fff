// HTTP answers of the console (registration, session request): the status line and header lines.
#include <cstdint>
#include <vector>

#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // The receive helper hands the parsers a NUL-terminated header in a buffer of its own.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    KestrinHttpResponse response;
    if (kestrin_http_response_parse(&response, buf.data(), size) == KESTRIN_ERR_SUCCESS) {
      kestrin_http_response_fini(&response);
    }
  }
  {
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    KestrinHttpHeader* header = nullptr;
    if (kestrin_http_header_parse(&header, buf.data(), size) == KESTRIN_ERR_SUCCESS) {
      kestrin_http_header_free(header);
    }
  }
  return 0;
}
