#include "platform/library_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

// Present only in a program built with a sanitizer: where its reports go.
extern "C" [[gnu::weak]] void __sanitizer_set_report_fd(void* fd);

namespace orvane::platform {

namespace {

void ReportTo(int fd) {
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

struct LibraryOutput::State {
  LineSink sink;
  int saved = -1;  // the original standard error
  int readEnd = -1;
  int stop = -1;  // an eventfd: set when the caught lines are to be finished
  std::thread reader;

  // Hands on every whole line; the rest waits for its line end, or for the end.
  void HandOn(std::string& pending, bool end) {
    std::size_t from = 0;
    for (std::size_t at; (at = pending.find('\n', from)) != std::string::npos; from = at + 1) {
      sink(std::string_view(pending).substr(from, at - from));
    }
    pending.erase(0, from);
    if (end && !pending.empty()) {
      sink(pending);
      pending.clear();
    }
  }

  void Read() {
    std::string pending;
    char buffer[4096];
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{readEnd, POLLIN, 0}, {stop, POLLIN, 0}};
      // Once stopping, only what is already in the pipe is taken: a child that inherited the
      // write end may keep it open for ever.
      const int ready = poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if (!stopping && (fds[1].revents & POLLIN) != 0) stopping = true;
      if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t got = read(readEnd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      HandOn(pending, false);
    }
    HandOn(pending, true);
  }
};

LibraryOutput::LibraryOutput(LineSink sink) {
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  int pipeEnds[2] = {-1, -1};
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  state->readEnd = pipeEnds[0];
  int writeEnd = pipeEnds[1];
  state->saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  state->stop = eventfd(0, EFD_CLOEXEC);
  if (state->saved < 0 || state->stop < 0) {
    CloseFd(writeEnd);
    CloseFd(state->readEnd);
    CloseFd(state->saved);
    CloseFd(state->stop);
    return;
  }
  try {
    state->reader = std::thread([s = state.get()] { s->Read(); });
  } catch (const std::system_error&) {
    CloseFd(writeEnd);
    CloseFd(state->readEnd);
    CloseFd(state->saved);
    CloseFd(state->stop);
    return;
  }
  std::fflush(stderr);
  ReportTo(state->saved);
  dup2(writeEnd, STDERR_FILENO);
  CloseFd(writeEnd);
  state_ = std::move(state);
}

LibraryOutput::~LibraryOutput() {
  if (!state_) return;
  std::fflush(stderr);
  dup2(state_->saved, STDERR_FILENO);
  ReportTo(STDERR_FILENO);
  const std::uint64_t one = 1;
  while (write(state_->stop, &one, sizeof one) < 0 && errno == EINTR) {
  }
  state_->reader.join();
  CloseFd(state_->readEnd);
  CloseFd(state_->saved);
  CloseFd(state_->stop);
}

bool LibraryOutput::Catching() const { return state_ != nullptr; }

}  // namespace orvane::platform
