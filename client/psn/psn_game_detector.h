#pragma once

// Game detection from the PSN presence ("now playing") of the signed-in account, polled with the
// tokens of the presence sign-in on a thread of its own, one per start.
//
// Threads: Start, Stop, State, StatusText, CurrentGame and TakeRefreshedAccount are called on the
// main thread. The detector and the poll thread of a start share one Shared under its lock; the
// network requests and the JSON reading run without it. A thread let go without waiting keeps its
// Shared alive and ends on its own, so a later start never waits for an old poll.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/psn/game_detector.h"
#include "client/settings/profile.h"

namespace orvane {

// Reads a presence answer: the chosen game, or an empty one when none runs. Returns the JSON
// reader's description of a fault (empty when the answer was usable).
std::string ParsePsnPresence(const std::string& body, DetectedGame& game);

class PsnGameDetector final : public GameDetector {
 public:
  enum StateCode : int { kOff = 0, kChecking = 1, kAnswered = 2, kSignInNeeded = 3, kError = 4 };

  // Waits of the poll thread: before the first poll, after a poll that got an answer, after one
  // that failed. Only tests shorten them.
  struct Intervals {
    std::chrono::milliseconds first{2000};
    std::chrono::milliseconds answered{15000};
    std::chrono::milliseconds failed{60000};
  };

  struct Shared {
    std::mutex lock;
    std::condition_variable wake;  // the poll thread waits on it; Stop wakes it
    bool stop = false;
    PsnAccount account;      // the detector's own copy
    bool refreshed = false;  // a poll renewed the presence tokens in account; not yet taken
    int state = kOff;
    std::string status;
    DetectedGame game;
    std::uint64_t game_counter = 1;  // raised each time game changes
    bool answer_logged = false;
  };

  PsnGameDetector();
  explicit PsnGameDetector(Intervals intervals);
  ~PsnGameDetector() override;
  PsnGameDetector(const PsnGameDetector&) = delete;
  PsnGameDetector& operator=(const PsnGameDetector&) = delete;

  // Lets the old poll thread go and starts over with a copy of account; polls only when it holds a
  // presence refresh token.
  void Start(const PsnAccount& account);
  // Ends polling; with wait, blocks until the thread has ended (up to a refresh and a presence
  // request). Never call it with wait from the poll thread.
  void Stop(bool wait);

  int State() const;
  std::string StatusText() const;
  DetectedGame CurrentGame(std::uint64_t* changeCount) const override;
  // Presence tokens that a poll renewed, from the latest start or, when it has none, the one
  // before; the mark is cleared when taken.
  bool TakeRefreshedAccount(PsnAccount& account) override;

 private:
  Intervals intervals_;
  std::shared_ptr<Shared> current_;
  std::shared_ptr<Shared> previous_;
  std::thread thread_;
};

}  // namespace orvane
