// PSN's answers to the engine during internet play, each body read by every reader of them: the
// session creation, the PS4 wake-up's profile lookup, the push server's address and the device list.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "services/psn_device_list.h"
#include "services/psn_requests.h"
#include "services/push_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KestrinLog* log = fuzz::QuietLibraryLog();
  // The body as the transfer keeps it: its exact bytes and a terminating NUL.
  std::vector<char> body(data, data + size);
  body.push_back('\0');

  char session_id[KESTRIN_HOLEPUNCH_UUID_SIZE];
  std::int64_t account_id = 0;
  if (kestrin_psn_read_created_session(log, body.data(), size, session_id, &account_id) == KESTRIN_ERR_SUCCESS)
    fuzz::Check(std::memchr(session_id, '\0', sizeof session_id) != nullptr);

  std::string url;
  if (kestrin_psn_read_profile_url(log, body.data(), size, &url) == KESTRIN_ERR_SUCCESS) fuzz::Check(!url.empty());

  char* fqdn = nullptr;
  if (kestrin_push_read_fqdn(log, body.data(), size, &fqdn) == KESTRIN_ERR_SUCCESS) fuzz::Check(fqdn != nullptr);
  std::free(fqdn);

  KestrinHolepunchDeviceInfo* devices = nullptr;
  std::size_t count = 0;
  if (kestrin_holepunch_read_device_list(body.data(), size, &devices, &count, log) == KESTRIN_ERR_SUCCESS)
    fuzz::Check((devices == nullptr) == (count == 0));
  else
    fuzz::Check(devices == nullptr && count == 0);
  kestrin_holepunch_free_device_list(&devices);
  return 0;
}
