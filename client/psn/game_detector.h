#pragma once

// What the rest of the client reads from PSN game detection: the game the console is running
// and the presence tokens that a poll refreshed. The detector polls on a thread of its own and
// hands these over under its lock.

#include <cstdint>
#include <string>

namespace orvane {

struct PsnAccount;

struct DetectedGame {
  std::string titleId;
  std::string titleName;  // empty when no game is running
  std::string imageUrl;
};

class GameDetector {
 public:
  virtual ~GameDetector() = default;

  // A copy of the detected game and, when changeCount is given, how many times the detected game
  // has changed; both read under the detector's lock (a failure to lock throws std::system_error).
  virtual DetectedGame CurrentGame(std::uint64_t* changeCount) const = 0;

  // When the last poll refreshed the presence tokens: copies the detector's account into
  // account, clears that mark and returns true. Otherwise false.
  virtual bool TakeRefreshedAccount(PsnAccount& account) = 0;
};

}  // namespace orvane
