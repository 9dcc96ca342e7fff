// settings.json as a user's disk can hold it, read through the store's own entry point; whatever
// it reads must write out and read back as the same record.
#include <nlohmann/json.hpp>

#include "client/settings/settings_json.h"
#include "client/settings/settings_store.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietClientLog();
  const auto path = fuzz::ScratchFolder() / "settings.json";
  fuzz::WriteFile(path, data, size);
  const orvane::Settings settings = orvane::LoadSettingsFile(path);
  orvane::Settings again;
  from_json(orvane::SettingsToJson(settings), again);
  fuzz::Check(again == settings);
  return 0;
}
