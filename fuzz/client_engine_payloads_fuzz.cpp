// Payloads of the client's messages as the engine reads them: the session start request and the pad
// state, plus the reader's primitive fields in an order chosen by the input.
#include <cstdint>
#include "protocol/pad_state.h"
#include "protocol/reader.h"
#include "protocol/session_start.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    ove::Reader reader(data, size);
    ove::SessionStartRequest request;
    ove::ReadSessionStartRequest(reader, &request);
  }
  {
    ove::Reader reader(data, size);
    ove::PadState pad;
    ove::ReadPadState(reader, &pad);
  }
  if (size > 0) {
    ove::Reader reader(data + 1, size - 1);
    std::uint8_t plan = data[0];
    while (reader.remaining() > 0 && reader.ok()) {
      switch (plan & 7) {
        case 0: reader.U8(); break;
        case 1: reader.U16(); break;
        case 2: reader.U32(); break;
        case 3: reader.U64(); break;
        case 4: reader.F32(); break;
        case 5: reader.Str(); break;
        case 6: {
          std::uint8_t buf[17];
          reader.Bytes(buf, sizeof buf);
          break;
        }
        default: reader.I16(); break;
      }
      plan = static_cast<std::uint8_t>((plan >> 3) | (plan << 5)) ^ 0x5a;
    }
  }
  return 0;
}
