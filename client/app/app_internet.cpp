// The App side of internet play: the preparation runs off the main thread (see internet_prep.h)
// and the main loop collects its result.

#include <chrono>
#include <future>
#include <utility>

#include "client/app/app.h"
#include "client/psn/internet_prep.h"

namespace orvane {

void App::ConnectOverInternet(const RegisteredConsole& console) {
  if (!hasVideoDecoder || !hasVideoDecoder()) return;
  if (internetPrep.valid() && internetPrep.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  if (session != nullptr) return;
  if (abandonWake) abandonWake();
  internetConsole = console;
  SetNotice("Contacting PSN for " + console.nickname + "...", false);
  // A finished result that nobody collected is simply replaced.
  internetPrep = LaunchRemotePrep(profile.psn, console);
}

std::future<App::RemotePrep> App::LaunchRemotePrep(PsnAccount account, RegisteredConsole console) {
  EngineClient* link = &engine;
  return std::async(std::launch::async, [account = std::move(account), console = std::move(console), link]() mutable {
    RemotePrep result;
    result.error = PickPsnConsole(account, console, *link, result.target);
    result.account = std::move(account);
    return result;
  });
}

void App::CollectRemotePrep() {
  if (!internetPrep.valid() || internetPrep.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  RemotePrep prep = internetPrep.get();
  // Tokens renewed during the preparation are kept even when it failed afterwards, but only for the
  // account that is still signed in.
  PsnAccount& stored = profile.psn;
  if (prep.account.account_id == stored.account_id &&
      prep.account.access_token_expiry != stored.access_token_expiry) {
    stored.access_token = prep.account.access_token;
    stored.refresh_token = prep.account.refresh_token;
    stored.access_token_expiry = prep.account.access_token_expiry;
    SaveConsoles();
  }
  if (!prep.error.empty()) {
    pendingGame.clear();
    SetNotice("Internet play: " + prep.error, true);
    return;
  }
  if (connect) connect(internetConsole, std::string(), &prep.target);
}

}  // namespace orvane
