// Result texts, the log's level mask and line formatting, the hex dump and the sniffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/error.h"
#include "kestrin/log.h"

namespace {

using Lines = std::vector<std::pair<uint32_t, std::string>>;

// Test log callback: user is a Lines vector, and each delivered line is stored with its level in
// arrival order.
void Collect(uint32_t level, const char *line, void *user) { static_cast<Lines *>(user)->emplace_back(level, line); }

// Runs fn with the process's standard output captured and returns what was printed.
template <typename Fn>
std::string CaptureStdout(Fn fn) {
    // Flush first so text already buffered by stdio goes to the real output and is not captured.
    fflush(stdout);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int saved = dup(STDOUT_FILENO);
    // Standard output now points at the pipe's write end; saved keeps the original descriptor for
    // restoring it.
    dup2(fds[1], STDOUT_FILENO);
    fn();
    // Flush again so everything fn printed through stdio reaches the pipe before output is
    // switched back.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The write end must be closed before reading, or read would never see end of file and the
    // loop would block.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

}  // namespace

// Several codes, and a value beyond every code, are expected to map to the generic text "Unknown".
TEST(ErrorString, EveryCode) {
    const struct {
        KestrinErrorCode code;
        const char *text;
    } cases[] = {
        {KESTRIN_ERR_SUCCESS, "Success"},
        {KESTRIN_ERR_UNKNOWN, "Unknown"},
        {KESTRIN_ERR_PARSE_ADDR, "Failed to parse host address"},
        {KESTRIN_ERR_THREAD, "Thread error"},
        {KESTRIN_ERR_MEMORY, "Memory error"},
        {KESTRIN_ERR_OVERFLOW, "Unknown"},
        {KESTRIN_ERR_NETWORK, "Network error"},
        {KESTRIN_ERR_CONNECTION_REFUSED, "Connection Refused"},
        {KESTRIN_ERR_HOST_DOWN, "Host is down"},
        {KESTRIN_ERR_HOST_UNREACH, "No route to host"},
        {KESTRIN_ERR_DISCONNECTED, "Disconnected"},
        {KESTRIN_ERR_INVALID_DATA, "Invalid data"},
        {KESTRIN_ERR_BUF_TOO_SMALL, "Buffer too small"},
        {KESTRIN_ERR_MUTEX_LOCKED, "Mutex is locked"},
        {KESTRIN_ERR_CANCELED, "Canceled"},
        {KESTRIN_ERR_TIMEOUT, "Timeout"},
        {KESTRIN_ERR_INVALID_RESPONSE, "Invalid Response"},
        {KESTRIN_ERR_INVALID_MAC, "Invalid MAC"},
        {KESTRIN_ERR_UNINITIALIZED, "Uninitialized"},
        {KESTRIN_ERR_FEC_FAILED, "FEC failed"},
        {KESTRIN_ERR_VERSION_MISMATCH, "Unknown"},
        {KESTRIN_ERR_HTTP_NONOK, "Unknown"},
        {static_cast<KestrinErrorCode>(0xffffffffu), "Unknown"},
    };
    for (const auto &c : cases) EXPECT_STREQ(kestrin_error_string(c.code), c.text) << c.code;
}

TEST(Log, MaskPassesOnlyItsLevels) {
    Lines lines;
    KestrinLog log;
    // The mask lets error, warning and info through; verbose and debug lines, including the hex
    // dump and the hex line, must not reach the callback.
    kestrin_log_init(&log, KESTRIN_LOG_ERROR | KESTRIN_LOG_WARNING | KESTRIN_LOG_INFO, Collect, &lines);
    KESTRIN_LOGE(&log, "e %d", 1);
    KESTRIN_LOGW(&log, "w %s", "x");
    KESTRIN_LOGI(&log, "i");
    KESTRIN_LOGV(&log, "v");
    KESTRIN_LOGD(&log, "d");
    const uint8_t bytes[4] = {1, 2, 3, 4};
    kestrin_log_hexdump(&log, KESTRIN_LOG_DEBUG, bytes, sizeof(bytes));
    kestrin_log_hex(&log, KESTRIN_LOG_VERBOSE, bytes, sizeof(bytes));
    const Lines expected = {{KESTRIN_LOG_ERROR, "e 1"}, {KESTRIN_LOG_WARNING, "w x"}, {KESTRIN_LOG_INFO, "i"}};
    EXPECT_EQ(lines, expected);

    // With every level enabled, kestrin_log_hex emits the bytes as one line of two lowercase hex
    // digits each, with no separators.
    kestrin_log_set_level(&log, KESTRIN_LOG_ALL);
    lines.clear();
    kestrin_log_hex(&log, KESTRIN_LOG_DEBUG, bytes, sizeof(bytes));
    EXPECT_EQ(lines, (Lines{{KESTRIN_LOG_DEBUG, "01020304"}}));
}

TEST(Log, LongLinesArriveWhole) {
    Lines lines;
    KestrinLog log;
    kestrin_log_init(&log, KESTRIN_LOG_ALL, Collect, &lines);
    // Lengths just under, at and far past 256; ending each text with 'z' shows that the tail of
    // the line is not cut off.
    for (size_t len : {size_t{255}, size_t{256}, size_t{5000}}) {
        std::string text(len - 1, 'a');
        text += 'z';
        lines.clear();
        KESTRIN_LOGI(&log, "%s", text.c_str());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second, text) << len;
    }
}

TEST(Log, LevelLetters) {
    // Single bits 1 to 16 map to letters; 3, which sets two bits, and 0 both give '?'.
    const std::pair<uint32_t, char> cases[] = {{1, 'E'}, {2, 'W'}, {4, 'I'}, {8, 'V'}, {16, 'D'}, {3, '?'}, {0, '?'}};
    for (auto [level, letter] : cases) EXPECT_EQ(kestrin_log_level_char(level), letter) << level;
}

TEST(Log, NullLogPrintsEveryLevelWithTheDefaultCallback) {
    // A null log falls back to the default callback, which prints to standard output and lets
    // debug through too; debug and error get colour escape codes around the prefix, info gets
    // none.
    std::string out = CaptureStdout([] {
        kestrin_log(nullptr, KESTRIN_LOG_DEBUG, "debug %d", 16);
        kestrin_log(nullptr, KESTRIN_LOG_INFO, "info");
        kestrin_log(nullptr, KESTRIN_LOG_ERROR, "error");
    });
    EXPECT_EQ(out,
              "\033[38;5;34m[D] \033[0mdebug 16\n"
              "[I] info\n"
              "\033[38;5;31m[E] \033[0merror\n");
}

TEST(Log, HexDumpOfTwentyBytes) {
    Lines lines;
    KestrinLog log;
    kestrin_log_init(&log, KESTRIN_LOG_ALL, Collect, &lines);
    uint8_t bytes[20];
    for (int i = 0; i < 20; i++) bytes[i] = static_cast<uint8_t>(0x1e + i);  // 0x1e..0x31 spans '.' and ' '
    kestrin_log_hexdump(&log, KESTRIN_LOG_VERBOSE, bytes, sizeof(bytes));
    ASSERT_EQ(lines.size(), 3u);
    // Header row: the offset label, sixteen hex column digits, then the column digits again over
    // the text part.
    EXPECT_EQ(lines[0].second, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
    EXPECT_EQ(lines[1].second,
              "     0 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d "
              "...!\"#$%&'()*+,-");
    // The row at offset 0x10 holds four bytes; each of the twelve absent bytes pads three spaces
    // in the hex part and one in the text part, so the columns stay aligned. 0x1e and 0x1f print
    // as '.', 0x20 as a space.
    EXPECT_EQ(lines[2].second, "    10 2e 2f 30 31 " + std::string(12 * 3, ' ') + "./01" + std::string(12, ' '));
    for (auto &l : lines) EXPECT_EQ(l.first, KESTRIN_LOG_VERBOSE);

    lines.clear();
    kestrin_log_hexdump(&log, KESTRIN_LOG_INFO, bytes, 0);
    EXPECT_EQ(lines.size(), 1u) << "an empty buffer logs only the header";
}

TEST(LogSniffer, KeepsItsMaskAndForwardsEverything) {
    Lines forwarded;
    KestrinLog forward;
    kestrin_log_init(&forward, KESTRIN_LOG_ALL, Collect, &forwarded);
    KestrinLogSniffer sniffer;
    // The sniffer's buffer collects only lines that match its WARNING mask, while every line is
    // still passed on to forward.
    ASSERT_EQ(kestrin_log_sniffer_init(&sniffer, KESTRIN_LOG_WARNING, &forward), KESTRIN_ERR_SUCCESS);
    EXPECT_STREQ(sniffer.buf, "");

    KESTRIN_LOGE(&sniffer.sniff_log, "bad");
    KESTRIN_LOGW(&sniffer.sniff_log, "careful %d", 1);
    KESTRIN_LOGW(&sniffer.sniff_log, "again");
    kestrin_log_sniffer_push(&sniffer, KESTRIN_LOG_WARNING, "");  // ignored
    // Stored lines get the "[W] " prefix and are joined by newlines, with none after the last; the
    // error line is not kept.
    EXPECT_STREQ(sniffer.buf, "[W] careful 1\n[W] again");
    EXPECT_EQ(sniffer.buf_len, strlen(sniffer.buf));
    const Lines expected = {
        {KESTRIN_LOG_ERROR, "bad"}, {KESTRIN_LOG_WARNING, "careful 1"}, {KESTRIN_LOG_WARNING, "again"}};
    // Forwarding ignores the sniffer's mask: the error arrives too, with its plain text and no
    // prefix.
    EXPECT_EQ(forwarded, expected);
    kestrin_log_sniffer_fini(&sniffer);
}
