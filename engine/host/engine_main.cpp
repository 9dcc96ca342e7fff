#include "host/engine_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/dispatcher.h"
#include "host/engine_io.h"
#include "host/service_handlers.h"
#include "host/session_host.h"
#include "kestrin/error.h"
#include "kestrin/lib.h"
#include "kestrin/log.h"
#include "protocol/messages.h"
#include "protocol/reader.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitLibraryInit = 1;
constexpr int kExitNoHandles = 2;
constexpr int kExitBrokenStream = 3;

constexpr size_t kReadBlock = 65536;

uint32_t LoadLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Moves standard output out of the C runtime's reach: messages go through a private duplicate,
// and anything a library prints lands in /dev/null instead of corrupting the message stream.
bool SecureStandardOutput() {
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) return false;
    // At 3 or above, so that a closed stdin cannot hand its number to the duplicate.
    int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out_fd < 0) return false;
    SetMessageOutput(out_fd);

    fflush(stdout);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    return true;
}

// Cuts messages off the input until it ends, then ends the process.
[[noreturn]] void ReadLoop() {
    std::vector<uint8_t> pending;
    std::vector<uint8_t> block(kReadBlock);
    while (true) {
        ssize_t n = read(STDIN_FILENO, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.insert(pending.end(), block.begin(), block.begin() + n);

        size_t pos = 0;
        while (pending.size() - pos >= ove::kFrameHeaderSize) {
            uint32_t length = LoadLe32(pending.data() + pos);
            // A broken stream cannot be resynchronised; nothing is stopped and nothing is sent.
            if (length < ove::kMinFrameLength || length > ove::kMaxFrameLength) EndProcess(kExitBrokenStream);
            if (pending.size() - pos < static_cast<size_t>(length) + 4) break;
            uint16_t type = static_cast<uint16_t>(pending[pos + 4] | (pending[pos + 5] << 8));
            ove::Reader payload(pending.data() + pos + ove::kFrameHeaderSize, length - 2);
            HandleMessage(type, payload);
            pos += static_cast<size_t>(length) + 4;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    StopAllAtEndOfInput();
    // Device-list threads that outlived their bounded wait end with the process.
    EndProcess(kExitOk);
}

}  // namespace

int RunEngine(int argc, char **argv, const EngineOptions &options) {
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("orvane-engine %s (protocol %u)\n", kEngineVersion, ove::kProtocolVersion);
        return kExitOk;
    }

    // A client that closes its end must end us through a failed write (exit 0), never a signal.
    signal(SIGPIPE, SIG_IGN);

    if (!SecureStandardOutput()) {
        fprintf(stderr,
                "orvane-engine is started by a client program and talks to it over stdin/stdout (see "
                "PROTOCOL.md).\n");
        return kExitNoHandles;
    }

    kestrin_log_init(EngineLog(), KESTRIN_LOG_ERROR | KESTRIN_LOG_WARNING | KESTRIN_LOG_INFO, ForwardLibraryLog,
                     nullptr);
    KestrinErrorCode err = kestrin_lib_init();
    if (err != KESTRIN_ERR_SUCCESS) {
        SendLog(ove::LogLevel::Error, "libkestrin init failed: %s", kestrin_error_string(err));
        return kExitLibraryInit;
    }

    SetDiscoveryTarget(options.discovery);
    kestrin_psn_web_config_set(options.psn_web);
    if (options.push) kestrin_push_config_set(options.push);
    if (options.stun_list_url) kestrin_stun_server_list_url_set(options.stun_list_url);
    if (options.stun_builtin) kestrin_stun_builtin_servers_set(options.stun_builtin);
    SetUpnpDiscoverySocket(options.upnp_discovery_socket);
    ReadLoop();
}
