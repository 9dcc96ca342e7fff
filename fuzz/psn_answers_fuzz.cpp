// PSN's answers to the client: the token exchange and refresh reply, the account info and the
// presence reply.
#include "platform/http_request.h"
#include "client/psn/psn_game_detector.h"
#include "client/psn/psn_remote_play_auth.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietClientLog();
  orvane::platform::HttpResponse response;
  response.status = 200;
  response.body.assign(fuzz::AsText(data, size));
  orvane::PsnAccount account;
  orvane::ParsePsnTokenReply(response, account);
  orvane::ReadPsnAccountInfo(response.body, account);
  orvane::DetectedGame game;
  orvane::ParsePsnPresence(response.body, game);
  return 0;
}
