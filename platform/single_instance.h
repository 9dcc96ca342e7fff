#pragma once

// Keeps the client to one normal run per user. The first run holds a write lock on a file in the
// user's data folder for as long as it runs; a later run finds the lock taken, learns from the
// system which process holds it and asks that process to bring its window to the front.
//
// The request travels as SIGUSR1. The holder installs its handler before it takes the lock, so a
// process that can be found through the lock is always ready for the signal; the handler only sets
// a flag that the holder's main thread takes with TakeFrontRequest. Taking it answers: the holder
// counts the requests it took in the lock file, so the later run can tell a holder that is running
// from one whose main thread no longer answers.

#include <filesystem>
#include <string>

namespace orvane::platform {

class SingleInstance {
 public:
  enum class Result {
    kFirst,        // this process holds the lock now
    kAnotherRuns,  // another process holds it
    kFailed,       // the lock could not be tried (no folder, no file); the run goes on without it
    kUnusable,     // something other than our own lock file is in its place (UnusableText says what)
  };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The lock file in `folder`, which is created when missing.
  static std::filesystem::path LockPath(const std::filesystem::path& folder);

  // Tries the lock once without waiting.
  Result Acquire(const std::filesystem::path& folder);
  enum class Answer {
    kAnswered,    // the holder took the request (or whether it did cannot be seen)
    kNoAnswer,    // it did not take it within the wait
    kNotReached,  // it could not be named (e.g. it lives in another PID namespace) or signalled
  };
  // After kAnotherRuns: asks the holder to come to the front and waits up to `waitMs` for it to
  // take the request.
  Answer AskHolderToFront(int waitMs) const;
  // After kAnotherRuns: the holder's process id; 0 when the system did not name it.
  int HolderId() const { return holder_; }
  // After kUnusable: what is in the lock's place, e.g. "/home/a/.config/Quillon/instance.lock is
  // a folder". No run can use it until it is removed, and two runs would share every file.
  const std::string& UnusableText() const { return unusable_; }

  bool Held() const { return fd_ >= 0; }
  // Lets the next run become the first one while this process still runs.
  void Release();

  // True once for each front request that reached this process since the last call.
  static bool TakeFrontRequest();

 private:
  int fd_ = -1;
  int holder_ = 0;  // the holding process's id
  std::filesystem::path lockPath_;
  std::string unusable_;
};

}  // namespace orvane::platform
