// PSN session messages as the push channel delivers them: a notification, the session message it
// carries, and that message read into candidates and a connection request.
#include <cstdint>
#include <string>

#include <json-c/json.h>

#include "fuzz/kestrin_fuzz_support.h"
#include "services/session_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KestrinLog* log = fuzz::QuietLibraryLog();
  const std::string text(reinterpret_cast<const char*>(data), size);
  json_tokener* tokener = json_tokener_new();
  json_object* root = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()) + 1);
  json_tokener_free(tokener);
  if (!root) return 0;
  KestrinHolepunchMessage* message = nullptr;
  if (kestrin_session_message_parse(log, root, &message) == KESTRIN_ERR_SUCCESS)
    kestrin_session_message_free(message);
  if (json_object* payload = kestrin_session_message_get_payload(log, root)) {
    message = nullptr;
    if (kestrin_session_message_parse(log, payload, &message) == KESTRIN_ERR_SUCCESS)
      kestrin_session_message_free(message);
    json_object_put(payload);
  }
  json_object_put(root);
  return 0;
}
