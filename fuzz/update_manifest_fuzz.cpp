// The update manifest as the update server (or anyone on the path to it) answers.
#include "client/app/update_manifest.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietClientLog();
  const std::string body(fuzz::AsText(data, size));
  orvane::ParseUpdateManifest(body, "1.0.0", false);
  orvane::ParseUpdateManifest(body, "1.0.0", true);
  orvane::ParseVersion(body);
  return 0;
}
