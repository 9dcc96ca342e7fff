// Helpers of the session tests: the engine as the client sees it, the simulated console's keys
// and a loopback address of each test's own in 127.0.0.150-199.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/reader.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"
#include "tests/host/lan_console.h"
#include "tests/support/engine_process.h"

namespace sessionhost {

using testsupport::EngineProcess;
using testsupport::Frame;

constexpr int kWaitMs = 30000;  // generous: ASan on a loaded CI machine

// Claims 127.0.0.N for the life of the test process, N in 150..199: the preferred one when it is
// free, else the next free one. The claim is a listening socket on the harness's claim port, so
// tests in other processes (ours and the harness's) never get the same address at the same time.
inline std::string ClaimAddress(unsigned preferred) {
    constexpr uint16_t kClaimPort = 47999;
    for (unsigned i = 0; i < 50; i++) {
        unsigned n = 150 + (preferred - 150 + i) % 50;
        std::string address = "127.0.0." + std::to_string(n);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kClaimPort);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(fd, 1) == 0) return address;
        close(fd);
    }
    ADD_FAILURE() << "no free loopback address in 127.0.0.150-199";
    return "127.0.0.1";
}

struct Status {
    ove::SessionState state = ove::SessionState::Idle;
    bool error = false;
    std::string text;

    bool operator==(const Status &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Status &s) {
    return os << "(" << unsigned(ove::WireValue(s.state)) << ", " << s.error << ", \"" << s.text << "\")";
}

// The engine as the client sees it: every frame but the log lines in order, the log lines aside.
class Client {
public:
    // The engine's standard error goes to a file of ours: a sanitizer report from a thread that
    // races the process's exit may not change the exit status, but it is still written there.
    bool Start(const std::vector<std::string> &args = {}, const std::string &engine_path = "") {
        char path[] = "/tmp/orvane-engine-stderr-XXXXXX";
        stderr_fd_ = mkstemp(path);
        if (stderr_fd_ < 0) return false;
        unlink(path);
        fflush(stderr);
        int saved = dup(STDERR_FILENO);
        dup2(stderr_fd_, STDERR_FILENO);
        bool ok = engine_.Start(args, engine_path);
        dup2(saved, STDERR_FILENO);
        close(saved);
        return ok;
    }

    std::string EngineStderr() const {
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; stderr_fd_ >= 0 && (n = pread(stderr_fd_, buf, sizeof(buf), at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

    EngineProcess &engine() { return engine_; }

    bool Send(ove::Writer &msg) { return engine_.Send(msg); }
    bool Send(ove::Msg type) {
        ove::Writer msg(type);
        return engine_.Send(msg);
    }

    // The next frame that is not a log line.
    std::optional<Frame> Next(std::chrono::milliseconds timeout = testsupport::kDefaultTimeout) {
        if (!queued_.empty()) {
            Frame f = std::move(queued_.front());
            queued_.pop_front();
            return f;
        }
        while (std::optional<Frame> f = ReadFrame(timeout))
            if (f->msg() != ove::Msg::Log) return f;
        return std::nullopt;
    }

    // Reads until a log line containing needle arrives; other frames stay queued for Next.
    bool WaitForLog(const std::string &needle) {
        for (const std::string &line : logs_)
            if (line.find(needle) != std::string::npos) return true;
        while (std::optional<Frame> f = ReadFrame(testsupport::kDefaultTimeout)) {
            if (f->msg() != ove::Msg::Log)
                queued_.push_back(std::move(*f));
            else if (logs_.back().find(needle) != std::string::npos)
                return true;
        }
        return false;
    }

    std::optional<Status> NextStatus() {
        std::optional<Frame> f = Next();
        if (!f) return std::nullopt;
        EXPECT_EQ(f->msg(), ove::Msg::SessionStatus) << "type " << f->type;
        if (f->msg() != ove::Msg::SessionStatus) return std::nullopt;
        ove::Reader r = f->reader();
        Status s;
        s.state = static_cast<ove::SessionState>(r.U8());
        s.error = r.Bool();
        s.text = r.Str();
        EXPECT_TRUE(r.ok());
        return s;
    }

    const std::vector<std::string> &logs() const { return logs_; }

    ~Client() {
        if (testing::Test::HasFailure()) {
            for (const std::string &line : logs_) fprintf(stderr, "  engine log: %s\n", line.c_str());
            fprintf(stderr, "  engine stderr:\n%s\n", EngineStderr().c_str());
        }
        if (stderr_fd_ >= 0) close(stderr_fd_);
    }

private:
    // The next frame of any type; log lines are also kept aside.
    std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout) {
        std::optional<Frame> f = engine_.Read(timeout);
        if (f && f->msg() == ove::Msg::Log) {
            ove::Reader r = f->reader();
            r.U8();
            logs_.push_back(r.Str());
        }
        return f;
    }

    EngineProcess engine_;
    std::deque<Frame> queued_;
    std::vector<std::string> logs_;
    int stderr_fd_ = -1;
};

// The exit code, and no sanitizer report on the way out.
inline void ExpectExit(Client &client, int code) {
    auto status = client.engine().WaitExit();
    ASSERT_TRUE(status) << "engine did not exit";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, code);
    std::string err = client.EngineStderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(err.find("runtime error"), std::string::npos);
}

// Stops the session and checks the end the client sees: Ended with "Stopped", then SessionStopped.
inline void StopAndExpectStopped(Client &client) {
    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    EXPECT_EQ(client.NextStatus(), (Status{ove::SessionState::Ended, false, "Stopped"}));
    std::optional<Frame> stopped = client.Next();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->msg(), ove::Msg::SessionStopped);
    EXPECT_TRUE(stopped->payload.empty());
}

// A ping answered next proves that nothing else was sent before it.
inline void ExpectNothingBeforePong(Client &client) {
    ove::Writer ping(ove::Msg::Ping);
    ping.U64(77);
    ping.U32(0);
    ASSERT_TRUE(client.Send(ping));
    std::optional<Frame> f = client.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg(), ove::Msg::Pong) << "type " << f->type;
}

}  // namespace sessionhost
