/*
 * Runs the engine as a child on two pipes and speaks its framed protocol. Start spawns it with its
 * stdin and stdout on pipes; Send and SendRaw write whole frames. Read cuts length-prefixed frames
 * out of buffer_, which FillBuffer grows one poll-bounded read at a time, and ReadMessage sits on
 * Read and sets frames of other types aside in skipped_. WaitExit polls waitpid and keeps the
 * status in exit_, which the destructor checks before killing. Each successful Start empties
 * buffer_, skipped_ and exit_.
 */
#include "tests/support/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

extern char **environ;

namespace testsupport {

namespace {

// Builds the value from single bytes in little-endian order, so neither host byte order nor
// alignment of the buffer matters.
uint32_t LoadLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Setting -1 after closing makes repeated calls harmless; the destructor, CloseStdin and
// CloseStdout all rely on this.
void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Clamped to 0 because poll treats a negative timeout as waiting forever; a passed deadline must
// mean one immediate check.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// If the requested size is refused, falls back to the limit in /proc when that limit is smaller;
// asking 8 MiB with a 1 MiB limit gives 1 MiB. Otherwise the default size stays.
void SetPipeSize(int fd, int size) {
    if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
    std::ifstream max_file("/proc/sys/fs/pipe-max-size");
    int max = 0;
    if (max_file >> max && max > 0 && max < size) fcntl(fd, F_SETPIPE_SZ, max);
}

}  // namespace

EngineProcess::~EngineProcess() {
    CloseFd(stdin_fd_);
    CloseFd(stdout_fd_);
    // A set exit_ means WaitExit already reaped this pid, so it must not be signalled or waited on
    // again. The loop retries waitpid after EINTR so the child is always reaped.
    if (pid_ > 0 && !exit_) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool EngineProcess::Start(const std::vector<std::string> &args, const std::string &path) {
#ifdef ORVANE_ENGINE_PATH
    std::string program = path.empty() ? ORVANE_ENGINE_PATH : path;
#else
    std::string program = path;
#endif
    if (program.empty()) return false;

    // A write to an engine that has gone must fail in the test, not kill it.
    signal(SIGPIPE, SIG_IGN);

    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps every pipe end out of the engine except the two dup2'd onto its stdin and
    // stdout, which lose the flag in the copy.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return false;
    }

    // The client's pipe sizes: 256 KiB for the engine's input, 8 MiB for its output (or as much as
    // this system lets an unprivileged process have).
    SetPipeSize(in_pipe[1], 256 * 1024);
    SetPipeSize(out_pipe[1], 8 * 1024 * 1024);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

    // The engine must meet SIGPIPE with its default action, as it would under the client, so that
    // the tests see whether it guards itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int r = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops the child's ends: a kept write end of the output pipe would stop reads ever
    // seeing end of output, and a kept read end of the input pipe would stop writes failing once
    // the engine is gone.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (r != 0) {
        // Reset so the destructor never kills or waits on a pid that was never started.
        pid_ = -1;
        close(in_pipe[1]);
        close(out_pipe[0]);
        return false;
    }
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    buffer_.clear();
    skipped_.clear();
    exit_.reset();
    return true;
}

bool EngineProcess::Send(ove::Writer &msg) {
    msg.Finish();
    return SendRaw(msg.data(), msg.size());
}

bool EngineProcess::SendRaw(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        if (stdin_fd_ < 0) return false;
        ssize_t n = write(stdin_fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, a write to an engine that has gone returns an error here rather
        // than ending the test.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool EngineProcess::FillBuffer(std::chrono::steady_clock::time_point deadline) {
    if (stdout_fd_ < 0) return false;
    pollfd pfd = {stdout_fd_, POLLIN, 0};
    int r = poll(&pfd, 1, RemainingMs(deadline));
    // EINTR counts as progress so Read loops and polls again with the time still left.
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    uint8_t chunk[65536];
    ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) return true;
    // A read of 0 is end of output: the engine closed its stdout or exited.
    if (n <= 0) return false;
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
}

std::optional<Frame> EngineProcess::Read(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The length counts the bytes after its own 4, so a length of 10 means a 14-byte frame;
        // the type is bytes 4 and 5, little-endian, and the payload runs from the header's end to
        // byte length + 4.
        if (buffer_.size() >= ove::kFrameHeaderSize) {
            uint32_t length = LoadLe32(buffer_.data());
            // The bad bytes stay in buffer_, so later reads report the same malformed frame.
            if (length < ove::kMinFrameLength || length > ove::kMaxFrameLength) return std::nullopt;
            if (buffer_.size() >= static_cast<size_t>(length) + 4) {
                Frame frame;
                frame.type = static_cast<uint16_t>(buffer_[4] | (buffer_[5] << 8));
                frame.payload.assign(buffer_.begin() + ove::kFrameHeaderSize, buffer_.begin() + length + 4);
                buffer_.erase(buffer_.begin(), buffer_.begin() + length + 4);
                return frame;
            }
        }
        if (!FillBuffer(deadline)) return std::nullopt;
    }
}

std::optional<Frame> EngineProcess::ReadMessage(ove::Msg type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A zero timeout still lets Read return frames already in buffer_, since it looks there
        // before polling.
        if (left.count() < 0) left = 0ms;
        std::optional<Frame> frame = Read(left);
        if (!frame) return std::nullopt;
        if (frame->msg() == type) return frame;
        skipped_.push_back(std::move(*frame));
    }
}

void EngineProcess::CloseStdin() { CloseFd(stdin_fd_); }

void EngineProcess::CloseStdout() { CloseFd(stdout_fd_); }

std::optional<ExitStatus> EngineProcess::WaitExit(std::chrono::milliseconds timeout) {
    // The child is already reaped, so only the stored status can answer.
    if (exit_) return exit_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            ExitStatus s;
            s.exited = WIFEXITED(status);
            s.code = s.exited ? WEXITSTATUS(status) : -1;
            s.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            exit_ = s;
            return exit_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // A child's end has no pollable handle here; a short poll interval keeps the wait cheap.
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace testsupport
