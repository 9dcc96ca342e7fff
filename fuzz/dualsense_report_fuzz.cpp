// Input reports of a DualSense as the HID device hands them over (USB 0x01, Bluetooth 0x31).
#include "client/controllers/dualsense_hid.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietClientLog();
  static orvane::DualSenseHid reader;  // never started: only its report parser runs
  ove::PadState state;
  reader.ParseInputReport(data, size, &state);
  return 0;
}
