#include "host/engine_io.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "protocol/messages.h"

namespace {

int g_out_fd = -1;
std::timed_mutex g_write_lock;
KestrinLog g_engine_log;

}  // namespace

void SetMessageOutput(int fd) { g_out_fd = fd; }

void WriteFrame(ove::Writer &msg) {
    // Without an output every message would be lost and the process would quietly exit 0: a wiring
    // fault, not a client that went away.
    if (g_out_fd < 0) {
        fprintf(stderr, "WriteFrame: no message output set\n");
        abort();
    }
    msg.Finish();
    const uint8_t *p = msg.data();
    size_t left = msg.size();
    std::lock_guard<std::timed_mutex> lock(g_write_lock);
    while (left > 0) {
        ssize_t n = write(g_out_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // The client is gone. _exit skips the at-exit work on purpose: other threads may be
        // mid-message, and nothing can reach the client any more.
        if (n <= 0) _exit(0);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void EndProcess(int code) {
    constexpr auto kWriterGrace = std::chrono::seconds(1);
    // The lock is never released: whoever comes later must not start a frame either.
    (void)g_write_lock.try_lock_for(kWriterGrace);
    _exit(code);
}

void SendLog(ove::LogLevel level, const char *fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (len < 0) return;
    ove::Writer msg(ove::Msg::Log);
    msg.U8(ove::WireValue(level));
    msg.Str(line);
    WriteFrame(msg);
}

ove::Writer LibraryLogFrame(uint32_t level, const char *line) {
    ove::LogLevel client_level;
    switch (level) {
        case KESTRIN_LOG_ERROR: client_level = ove::LogLevel::Error; break;
        case KESTRIN_LOG_WARNING: client_level = ove::LogLevel::Warning; break;
        case KESTRIN_LOG_INFO: client_level = ove::LogLevel::Info; break;
        default: client_level = ove::LogLevel::Other; break;
    }
    std::string text = "[kestrin] ";
    text += line;
    ove::Writer msg(ove::Msg::Log);
    msg.U8(ove::WireValue(client_level));
    msg.Str(text);
    return msg;
}

void ForwardLibraryLog(uint32_t level, const char *line, void *) {
    ove::Writer msg = LibraryLogFrame(level, line);
    WriteFrame(msg);
}

KestrinLog *EngineLog() { return &g_engine_log; }

uint64_t QpcNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
