// The parameter sets of an H.264 access unit: what the console's stream description carries as
// the codec header, for a simulated console serving a stream made by the test encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// The SPS and PPS NAL units of `au`, each behind a four-byte start code.
inline std::vector<std::uint8_t> H264ParameterSets(const std::vector<std::uint8_t>& au) {
  // NAL units begin after each 00 00 01 (a four-byte start code ends the same way).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::uint8_t> header;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : au.size();
    while (end > starts[n] && au[end - 1] == 0) --end;
    const int type = au[starts[n]] & 0x1f;
    if (type != 7 && type != 8) continue;
    header.insert(header.end(), {0, 0, 0, 1});
    header.insert(header.end(), au.begin() + static_cast<long>(starts[n]), au.begin() + static_cast<long>(end));
  }
  return header;
}

}  // namespace testsupport
