// The engine's log lines as the client receives them, read back from the message output pipe.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host/engine_io.h"
#include "kestrin/log.h"
#include "protocol/messages.h"
#include "protocol/reader.h"

namespace {

// One Msg::Log frame as decoded here: the level byte the client receives, then the line's text.
struct LogLine {
    uint8_t level;
    std::string text;
};

class EngineOutputTest : public testing::Test {
protected:
    void SetUp() override {
        // Read end non-blocking: once the pipe is drained, read returns -1 instead of waiting,
        // which ends the read loop in Lines.
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        // Every line of these tests fits the pipe, so nothing blocks before it is read.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        SetMessageOutput(fds_[1]);
        // Error, warning and info are the only levels enabled, so verbose and debug lines never
        // reach ForwardLibraryLog.
        kestrin_log_init(EngineLog(), KESTRIN_LOG_ERROR | KESTRIN_LOG_WARNING | KESTRIN_LOG_INFO, ForwardLibraryLog,
                         nullptr);
    }
    void TearDown() override {
        // The output is detached before both ends are closed, so the engine keeps no descriptor
        // number that this test has released.
        SetMessageOutput(-1);
        close(fds_[0]);
        close(fds_[1]);
    }

    // Every Msg::Log frame written so far.
    std::vector<LogLine> Lines() {
        std::vector<uint8_t> bytes;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::vector<LogLine> lines;
        size_t pos = 0;
        // A frame is a 4-byte little-endian length that counts the 2-byte type plus the payload.
        // For example, a 10-byte payload gives length 12 and takes 16 bytes in all.
        while (bytes.size() - pos >= 6) {
            uint32_t len = bytes[pos] | (bytes[pos + 1] << 8) | (bytes[pos + 2] << 16) | (bytes[pos + 3] << 24);
            uint16_t type = static_cast<uint16_t>(bytes[pos + 4] | (bytes[pos + 5] << 8));
            EXPECT_EQ(type, static_cast<uint16_t>(ove::Msg::Log));
            // A partial frame stops decoding, and the check after the loop then reports it as cut.
            if (bytes.size() - pos < len + 4) break;
            ove::Reader r(bytes.data() + pos + 6, len - 2);
            LogLine line;
            line.level = r.U8();
            line.text = r.Str();
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(r.remaining(), 0u);
            lines.push_back(line);
            pos += len + 4;
        }
        EXPECT_EQ(pos, bytes.size()) << "a frame was cut";
        return lines;
    }

    int fds_[2] = {-1, -1};
};

}  // namespace

TEST_F(EngineOutputTest, LibraryLinesAreForwardedByLevel) {
    struct Case {
        uint32_t level;
        bool forwarded;
        uint8_t client_level;
    };
    const Case cases[] = {
        {KESTRIN_LOG_ERROR, true, 0},   {KESTRIN_LOG_WARNING, true, 1}, {KESTRIN_LOG_INFO, true, 2},
        {KESTRIN_LOG_VERBOSE, false, 0}, {KESTRIN_LOG_DEBUG, false, 0},
    };
    // Each case drains the pipe right after logging, so it sees only its own line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        kestrin_log(EngineLog(), c.level, "line %d", 42);
        auto lines = Lines();
        if (!c.forwarded) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.client_level);
        // Forwarded library lines gain the "[kestrin] " prefix, and the engine's own lines from
        // SendLog do not.
        EXPECT_EQ(lines[0].text, "[kestrin] line 42");
    }
    // A level the library never uses maps to 3 ("other").
    ForwardLibraryLog(3, "odd", nullptr);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
}

TEST_F(EngineOutputTest, SendLogKeepsTheLevelAndCutsLongLines) {
    SendLog(ove::LogLevel::Warning, "Client speaks protocol %u, this engine speaks %u", 2u, 1u);
    std::string long_text(2000, 'x');
    SendLog(ove::LogLevel::Info, "%s", long_text.c_str());
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, "Client speaks protocol 2, this engine speaks 1");
    EXPECT_EQ(lines[1].level, 2);
    // The 2000-character line arrives cut to its first 1023 characters.
    EXPECT_EQ(lines[1].text, std::string(1023, 'x'));
}
