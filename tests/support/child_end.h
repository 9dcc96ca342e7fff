// Ends a child server of a test (an X server, a window manager) and reaps it, within a bound; waits
// for a child that is to end by itself.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {

// SIGTERM, said again every second: an X server can take a signal between its look at whether it
// should end and its wait for clients, and then waits for good with nobody connected. Past the
// bound, SIGKILL: a test's end never hangs on its server.
inline void EndChild(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(10)) {
  if (pid <= 0) return;
  const auto until = std::chrono::steady_clock::now() + bound;
  auto nextTerm = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= nextTerm) {
      kill(pid, SIGTERM);
      nextTerm += std::chrono::seconds(1);
    }
    const pid_t ended = waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || ended < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits up to `bound` for the child to end by itself and reaps it (`status` as waitpid gives it).
// One still running then is killed and reaped, and false is returned.
inline bool WaitChildEnd(pid_t pid, std::chrono::seconds bound, int& status) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return true;
    if (ended < 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

}  // namespace testsupport
