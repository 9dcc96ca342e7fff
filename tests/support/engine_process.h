// Runs the real orvane-engine binary as a child on two pipes and exchanges framed messages with it.
//
//   testsupport::EngineProcess engine;
//   ASSERT_TRUE(engine.Start());
//   ove::Writer hello(ove::Msg::Hello);
//   hello.U32(1);
//   ASSERT_TRUE(engine.Send(hello));
//   auto reply = engine.ReadMessage(ove::Msg::HelloReply);   // skips Msg::Log lines and the like
//   ASSERT_TRUE(reply);
//   ove::Reader r = reply->reader();
//   engine.CloseStdin();
//   EXPECT_EQ(engine.WaitExit()->code, 0);
//
// The destructor kills and reaps an engine that is still running. Sending to an engine that has
// exited fails (returns false) instead of raising SIGPIPE in the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "protocol/reader.h"
#include "protocol/writer.h"

namespace testsupport {

using namespace std::chrono_literals;

// Generous: the tests run under the sanitizers on a loaded machine.
constexpr std::chrono::milliseconds kDefaultTimeout = 30s;

struct Frame {
    uint16_t type = 0;
    std::vector<uint8_t> payload;

    ove::Msg msg() const { return static_cast<ove::Msg>(type); }
    // Valid while this frame lives.
    ove::Reader reader() const { return ove::Reader(payload.data(), payload.size()); }
};

struct ExitStatus {
    bool exited = false;  // ended through exit/return (code is valid)
    int code = -1;
    int signal = 0;       // the signal that ended it, when !exited
};

class EngineProcess {
public:
    EngineProcess() = default;
    ~EngineProcess();
    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    // Starts ORVANE_ENGINE_PATH (or `path`) with the given arguments; stdin and stdout are pipes
    // to this process, stderr is inherited.
    bool Start(const std::vector<std::string> &args = {}, const std::string &path = "");

    // Finishes the frame (writes its length) and sends it whole.
    bool Send(ove::Writer &msg);
    bool SendRaw(const void *data, size_t size);

    // The next frame the engine wrote; nullopt on time-out, end of output or a malformed frame.
    std::optional<Frame> Read(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The next frame of the given type; frames of other types before it are dropped (kept in
    // skipped() for inspection).
    std::optional<Frame> ReadMessage(ove::Msg type, std::chrono::milliseconds timeout = kDefaultTimeout);
    const std::vector<Frame> &skipped() const { return skipped_; }

    // Ends the engine's input (it then stops in order and exits 0).
    void CloseStdin();
    // Closes our read side of the engine's output: its next write fails.
    void CloseStdout();

    // Waits for the engine to end; nullopt on time-out.
    std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout = kDefaultTimeout);

    pid_t pid() const { return pid_; }
    // Our read side of the engine's output, for tests that look at the pipe itself.
    int output_fd() const { return stdout_fd_; }

private:
    bool FillBuffer(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::vector<uint8_t> buffer_;
    std::vector<Frame> skipped_;
    std::optional<ExitStatus> exit_;
};

}  // namespace testsupport
