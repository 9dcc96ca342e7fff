/*
 * Polls PSN's presence endpoint for the game the account is playing, on a thread started by each
 * Start. PollLoop waits on the Shared's condition variable. PollOnce then copies the account under
 * the lock, refreshes the presence tokens, sends the request and parses the answer with
 * ParsePsnPresence, writing state, status and game back under the lock. Stop sets the stop flag
 * and state kOff, which SetState and the final store respect. Tokens renewed by a poll wait in
 * Shared until TakeRefreshedAccount collects them, from the current start or the previous one.
 */
#include "client/psn/psn_game_detector.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "client/psn/psn_account_id.h"
#include "client/psn/psn_config.h"
#include "client/psn/psn_token_refresh.h"
#include "client/settings/json_error.h"
#include "client/settings/log_text.h"
#include "platform/http_request.h"

namespace orvane {
namespace {

// Bounds each presence request; kLoggedBodyBytes caps the body quoted when the first answer is
// logged.
constexpr std::uint32_t kPresenceTimeoutMs = 5000;
constexpr std::size_t kLoggedBodyBytes = 200;

using Shared = PsnGameDetector::Shared;

// A missing member reads as empty; a member that is no string is a fault of the answer.
std::string TextMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  // get<std::string> throws a json exception on a non-string member, which ParsePsnPresence turns
  // into its fault text.
  return it == object.end() ? std::string() : it->get<std::string>();
}

// A stopped detector keeps state 0: nothing is changed after stop.
void SetState(Shared& shared, int state, const std::string& status) {
  std::lock_guard<std::mutex> lock(shared.lock);
  if (shared.stop) return;
  if (status != shared.status) spdlog::info("Game detection: {}", LogText(status));
  shared.state = state;
  shared.status = status;
}

// One round: refresh when due, ask PSN, store the answer. False ends polling.
bool PollOnce(Shared& shared) {
  // Copies the account so that the refresh and the request run without holding the lock.
  PsnAccount account;
  {
    std::lock_guard<std::mutex> lock(shared.lock);
    account = shared.account;
  }
  const std::int64_t oldExpiry = account.presence_token_expiry;
  const std::string refreshError = PsnPresenceRefresh(account);
  if (!refreshError.empty()) {
    // Refresh errors that mean the grant is gone end polling with kSignInNeeded. Any other refresh
    // error is treated as a passing network failure, and polling goes on.
    if (refreshError.find("sign in again") != std::string::npos || refreshError == "not signed in") {
      SetState(shared, PsnGameDetector::kSignInNeeded, "game detection sign-in expired - enable it again");
      return false;
    }
    SetState(shared, PsnGameDetector::kError, "PSN unreachable (" + refreshError + ")");
    return true;
  }
  // A changed expiry is the only sign used that the refresh issued new tokens.
  if (account.presence_token_expiry != oldExpiry) {
    // Kept even after a stop: the renewed grant is the user's, and the old refresh token may be
    // spent already.
    std::lock_guard<std::mutex> lock(shared.lock);
    shared.account = account;
    shared.refreshed = true;
  }

  const std::string accountNumber = PsnAccountIdDecimal(account.account_id);
  if (accountNumber.empty()) {
    SetState(shared, PsnGameDetector::kSignInNeeded, "no PSN account id - sign in to detect games");
    return false;
  }

  const std::string url = "https://" + CurrentPsnConfig().userProfileHost + "/api/userProfile/v1/internal/users/" +
                          accountNumber + "/basicPresences?type=primary";
  const platform::HttpResponse response =
      platform::HttpRequest("GET", url, {"Authorization: Bearer " + account.presence_access_token, "Accept: application/json"},
                  "", kPresenceTimeoutMs, 0, nullptr);

  // Only the first answer of each start is logged, quoting up to 200 bytes of the body when the
  // status is not 200.
  bool logAnswer = false;
  {
    std::lock_guard<std::mutex> lock(shared.lock);
    logAnswer = !shared.answer_logged;
    shared.answer_logged = true;
  }
  if (logAnswer) {
    spdlog::info("Game detection: PSN presence HTTP {}{}", response.status,
                 response.status == 200 ? std::string() : " " + LogText(response.body.substr(0, kLoggedBodyBytes)));
  }

  // After a successful refresh, a refused token will not improve by retrying, so polling ends
  // here.
  if (response.status == 401 || response.status == 403) {
    SetState(
        shared, PsnGameDetector::kError,
        "PSN refused the presence request (HTTP " + std::to_string(response.status) + ") - pick the game manually");
    return false;
  }
  if (response.status != 200) {
    // Status 0 means no HTTP answer arrived; error then holds the reason.
    SetState(shared, PsnGameDetector::kError,
             response.status == 0 ? "PSN unreachable (" + response.error + ")"
                                  : "PSN presence error (HTTP " + std::to_string(response.status) + ")");
    return true;
  }

  DetectedGame game;
  const std::string fault = ParsePsnPresence(response.body, game);
  if (!fault.empty()) {
    SetState(shared, PsnGameDetector::kError, "unexpected PSN presence reply: " + fault);
    return true;
  }

  std::lock_guard<std::mutex> lock(shared.lock);
  // A stop that arrived during the request wins: the answer is dropped and the loop ends.
  if (shared.stop) return false;
  shared.state = PsnGameDetector::kAnswered;
  shared.status = game.titleName.empty() ? "no game running" : "from PSN";
  // Only a new name counts as a change: PSN may report one game under several title ids.
  if (game.titleName != shared.game.titleName) {
    if (game.titleName.empty()) {
      spdlog::info("Game detection: no game running");
    } else {
      spdlog::info("Game detection: {} ({})", LogText(game.titleName), LogText(game.titleId));
    }
    shared.game = std::move(game);
    // Readers compare this counter with the changeCount they got last time to notice a new game.
    ++shared.game_counter;
  }
  return true;
}

void PollLoop(std::shared_ptr<Shared> shared, PsnGameDetector::Intervals intervals) {
  pthread_setname_np(pthread_self(), "Quillon games");
  // The lock is held at all times except while PollOnce runs, so the stop flag and the state are
  // always read under it.
  std::unique_lock<std::mutex> lock(shared->lock);
  std::chrono::milliseconds wait = intervals.first;
  while (!shared->stop) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The predicate lets a notify from Stop end the wait early and guards against spurious
    // wake-ups.
    shared->wake.wait_until(lock, deadline, [&] { return shared->stop; });
    if (shared->stop) break;
    lock.unlock();
    const bool goOn = PollOnce(*shared);
    lock.lock();
    if (!goOn) break;
    // Example with the default intervals: the first poll comes after 2 s, then one every 15 s
    // while answers arrive, and 60 s after a failure.
    wait = shared->state == PsnGameDetector::kAnswered ? intervals.answered : intervals.failed;
  }
}

}  // namespace

std::string ParsePsnPresence(const std::string& body, DetectedGame& game) {
  game = DetectedGame{};
  try {
    const nlohmann::json answer = nlohmann::json::parse(body);
    const nlohmann::json& presence = answer.at("basicPresence");
    // A presence without an object or a game list means no game runs: an empty game and no fault.
    if (!presence.is_object()) return {};
    const auto list = presence.find("gameTitleInfoList");
    if (list == presence.end() || !list->is_array() || list->empty()) return {};

    // The console may list a PS4 title beside the PS5 one it runs; the PS5 entry wins.
    const nlohmann::json* chosen = nullptr;
    for (const nlohmann::json& entry : *list) {
      if (!entry.is_object()) (void)entry.get<nlohmann::json::object_t>();  // throws the reader's own fault
      if (TextMember(entry, "launchPlatform") == "PS5" || TextMember(entry, "format") == "PS5") {
        chosen = &entry;
        break;
      }
    }
    // Without a PS5 entry, the first listed title is used.
    if (chosen == nullptr) chosen = &list->at(0);
    DetectedGame found;
    found.titleId = TextMember(*chosen, "npTitleId");
    found.titleName = TextMember(*chosen, "titleName");
    // The concept icon is preferred whenever the member exists, even if it is empty.
    found.imageUrl = chosen->contains("conceptIconUrl") ? TextMember(*chosen, "conceptIconUrl")
                                                        : TextMember(*chosen, "npTitleIconUrl");
    game = std::move(found);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return JsonErrorText(e);  // never the library's quote of the answer: it can be a piece of a token
  }
}

PsnGameDetector::PsnGameDetector() : PsnGameDetector(Intervals{}) {}

PsnGameDetector::PsnGameDetector(Intervals intervals) : intervals_(intervals), current_(std::make_shared<Shared>()) {}

PsnGameDetector::~PsnGameDetector() {
  // Joining here keeps the thread from outliving the detector.
  Stop(true);
  current_.reset();
  previous_.reset();
}

void PsnGameDetector::Start(const PsnAccount& account) {
  // Stops without waiting, so the old thread runs out on its own Shared. That Shared is kept as
  // previous_ so tokens it renewed can still be taken.
  Stop(false);
  previous_ = std::move(current_);
  current_ = std::make_shared<Shared>();
  current_->account = account;
  // Without a presence refresh token no thread starts, and the state stays kSignInNeeded.
  if (account.presence_refresh_token.empty()) {
    current_->state = kSignInNeeded;
    current_->status = "game detection not enabled yet";
    return;
  }
  current_->state = kChecking;
  current_->status = "checking PSN...";
  // The thread gets its own shared_ptr, so its Shared outlives a later Start that replaces
  // current_.
  thread_ = std::thread(PollLoop, current_, intervals_);
}

void PsnGameDetector::Stop(bool wait) {
  {
    // Clearing the game here means CurrentGame returns an empty game after a stop.
    std::lock_guard<std::mutex> lock(current_->lock);
    current_->stop = true;
    current_->state = kOff;
    current_->game = DetectedGame{};
  }
  current_->wake.notify_all();
  if (thread_.joinable()) {
    if (wait) {
      thread_.join();
    } else {
      // A detached thread ends by itself once it next sees the stop flag, at the latest after its
      // current poll.
      thread_.detach();
    }
  }
}

int PsnGameDetector::State() const {
  std::lock_guard<std::mutex> lock(current_->lock);
  return current_->state;
}

std::string PsnGameDetector::StatusText() const {
  std::lock_guard<std::mutex> lock(current_->lock);
  return current_->status;
}

DetectedGame PsnGameDetector::CurrentGame(std::uint64_t* changeCount) const {
  std::lock_guard<std::mutex> lock(current_->lock);
  if (changeCount != nullptr) *changeCount = current_->game_counter;
  return current_->game;
}

bool PsnGameDetector::TakeRefreshedAccount(PsnAccount& account) {
  // The current start is checked first, then the previous one; only one account is taken per call.
  for (const std::shared_ptr<Shared>& shared : {current_, previous_}) {
    if (!shared) continue;
    std::lock_guard<std::mutex> lock(shared->lock);
    if (!shared->refreshed) continue;
    shared->refreshed = false;
    account = shared->account;
    return true;
  }
  return false;
}

}  // namespace orvane
