// The JSON inside profile.dat once unsealed: a sync tool or another program may have written it.
#include <nlohmann/json.hpp>

#include "client/settings/profile.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietClientLog();
  try {
    const orvane::ProfileData profile = orvane::ProfileFromJson(fuzz::AsText(data, size));
    // What the client writes, it reads back.
    orvane::ProfileFromJson(orvane::ProfileToJson(profile));
  } catch (const nlohmann::json::exception&) {
    // A corrupt profile: the store starts with an empty one.
  }
  return 0;
}
