// ctest: TIMEOUT 300
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/http.h"
#include "kestrin/rudp.h"
#include "tests/simconsole/sim_rudp.h"
#include "tests/support/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using simconsole::SimRudpConfig;
using simconsole::SimRudpDatagram;
using simconsole::SimRudpServer;

// Counts the datagrams whose first message has the given type; a datagram with no messages is
// never counted, and later messages in a datagram are not looked at.
size_t CountType(const std::vector<SimRudpDatagram> &datagrams, uint16_t type) {
    size_t n = 0;
    for (const auto &d : datagrams)
        n += !d.messages.empty() && d.messages[0].type == type;
    return n;
}

// Reads the number of kept packets under the send buffer's own mutex, so the count is taken
// consistently with other code that changes the buffer while resends run.
size_t Kept(KestrinRudp *rudp) {
    kestrin_mutex_lock(&rudp->send_buffer.mutex);
    size_t n = rudp->send_buffer.packets_count;
    kestrin_mutex_unlock(&rudp->send_buffer.mutex);
    return n;
}

// An RUDP connection from a UDP socket on the test's loopback address to the simulated console.
struct RudpPeer {
    // Collects the client's log lines so tests can search or count them, or wait for one to
    // appear.
    LogCapture log;
    SimRudpServer server;
    // Owned by the peer: created in the constructor and finished in the destructor.
    KestrinRudp *rudp = nullptr;

    // The console is started before its address is read. The client socket is bound to port 0 on
    // the loopback address so the system picks a free port, then connected so it only talks to the
    // console. Only then is it handed to the RUDP layer.
    explicit RudpPeer(SimRudpConfig config) : server(WithAddress(std::move(config))) {
        EXPECT_TRUE(server.Start());
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = testsupport::TestLoopbackSockaddr(0);
        EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
        simconsole::SimAddr console = server.Addr();
        EXPECT_EQ(connect(sock, console.Sa(), console.len), 0);
        rudp = kestrin_rudp_init(sock, &log.log);
        EXPECT_NE(rudp, nullptr);
    }
    // Finishes the RUDP handle, stops the console, and then turns every error the console recorded
    // while checking datagrams into a test failure.
    ~RudpPeer() {
        EXPECT_EQ(kestrin_rudp_fini(rudp), KESTRIN_ERR_SUCCESS);
        server.Stop();
        for (const auto &error : server.Errors())
            ADD_FAILURE() << "console: " << error;
    }
    // Puts the console on the same loopback address the client socket binds to.
    static SimRudpConfig WithAddress(SimRudpConfig config) {
        config.address = testsupport::TestLoopbackAddress();
        return config;
    }

    // Runs a send/receive exchange with 3 tries. An answer of the right type but with fewer than
    // min_data_size data bytes counts as a failed try; the refusals test logs this once per try.
    KestrinErrorCode Exchange(KestrinRudpMessage *message, uint16_t send_type, uint16_t expected_type,
                              size_t min_data_size, const std::vector<uint8_t> &data = {}, uint16_t remote = 0) {
        return kestrin_rudp_send_recv(rudp, message, data.data(), data.size(), remote, send_type, expected_type,
                                      min_data_size, 3);
    }

    // Receives the console's acks until nothing is kept or the time is up.
    bool AckUntilEmpty(int timeout_ms) {
        // Each round waits at most 100 ms, so the deadline is checked at least that often even
        // when nothing arrives.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Kept(rudp) > 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Waits on the socket and the stop pipe; a timeout or a stop only starts the next
            // round.
            if (kestrin_rudp_select(rudp, &rudp->stop_pipe, 100) != KESTRIN_ERR_SUCCESS)
                continue;
            KestrinRudpMessage message;
            if (kestrin_rudp_recv(rudp, KESTRIN_RUDP_RECV_BUFFER_SIZE, &message) != KESTRIN_ERR_SUCCESS)
                continue;
            // Only an ack with at least 4 data bytes is used. Bytes 2 and 3 form the acked
            // counter, high byte first, so data {x, x, 0x12, 0x34} acks 0x1234.
            if (message.type == KESTRIN_RUDP_PACKET_TYPE_ACK && message.data_size >= 4)
                kestrin_rudp_ack_packet(rudp, static_cast<uint16_t>(message.data[2] << 8 | message.data[3]));
            // Every received message is freed, whether or not it was an ack.
            kestrin_rudp_message_free(&message);
        }
        return true;
    }
};

// The session as the session thread runs it: Init, Cookie, the session request and its HTTP answer
// header, then Ack and Finish. The console checks the layout and the counters of every datagram;
// its Init Response comes after an unrelated message in the same datagram.
TEST(Rudp, SessionFlowAgainstConsole) {
    SimRudpConfig config;
    config.prefix_init_response = true;
    // Five bytes of body follow the blank line, so the header size must stop before "extra".
    config.http_answer = "HTTP/1.1 200 OK\r\nRP-Nonce: abc\r\n\r\nextra";
    RudpPeer peer(config);

    KestrinRudpMessage init;
    // The 8 is the minimum data size: the Init Response's data holds 8 bytes before the cookie.
    ASSERT_EQ(peer.Exchange(&init, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST, KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8),
              KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(init.type, KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE);
    EXPECT_EQ(init.size >> 12, 0x4);  // the console's flags are kept
    // The datagram carried two messages, but the exchange hands back only the matching one, with
    // no chained successor.
    EXPECT_EQ(init.next, nullptr);
    // The cookie is whatever follows the first 8 data bytes. It is sent back unchanged as the
    // Cookie Request payload.
    std::vector<uint8_t> cookie(init.data + 8, init.data + init.data_size);
    EXPECT_EQ(cookie, peer.server.Cookie());
    kestrin_rudp_message_free(&init);

    KestrinRudpMessage cookie_response;
    ASSERT_EQ(peer.Exchange(&cookie_response, KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST,
                            KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE, 2, cookie),
              KESTRIN_ERR_SUCCESS);
    uint16_t remote = cookie_response.remote_counter;
    EXPECT_EQ(remote, 0x1236);  // the console's second counter, plus one
    kestrin_rudp_message_free(&cookie_response);

    const std::string request = "GET /sie/ps4/rp/sess/init HTTP/1.1\r\n\r\n";
    char buf[256];
    // Both sizes start at 99 so the test shows that the call overwrites them.
    size_t header_size = 99, received_size = 99;
    // Sends the request as a session message with the current remote counter and advances that
    // counter by one, from 0x1236 to 0x1237.
    ASSERT_EQ(kestrin_rudp_recv_http_header(peer.rudp, &peer.log.log, &remote,
                                            reinterpret_cast<const uint8_t *>(request.data()), request.size(), buf,
                                            sizeof(buf), &header_size, &received_size),
              KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(std::string(buf, received_size), config.http_answer);
    // The header ends after the blank line: 17 bytes of status line, 15 of RP-Nonce and 2 of CRLF
    // give 34, which is the 39-byte answer minus 5.
    EXPECT_EQ(header_size, config.http_answer.size() - 5);
    EXPECT_EQ(remote, 0x1237);
    KestrinHttpResponse response{};
    // Only the header bytes are parsed; the trailing body is left out.
    ASSERT_EQ(kestrin_http_response_parse(&response, buf, header_size), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(response.code, 200u);
    kestrin_http_response_fini(&response);

    KestrinRudpMessage finish;
    // An Ack carrying the remote counter, answered by Finish; a Finish with no data is enough.
    ASSERT_EQ(peer.Exchange(&finish, KESTRIN_RUDP_PACKET_TYPE_ACK, KESTRIN_RUDP_PACKET_TYPE_FINISH, 0, {}, remote),
              KESTRIN_ERR_SUCCESS);
    kestrin_rudp_message_free(&finish);

    auto datagrams = peer.server.Datagrams();
    // One datagram for each client step: init, cookie, session request and ack.
    ASSERT_EQ(datagrams.size(), 4u);
    // Each datagram's size differs from the empty Init Request by exactly the payload it carries.
    EXPECT_EQ(datagrams[0].bytes.size(), 22u);
    EXPECT_EQ(datagrams[1].bytes.size(), 22u + cookie.size());
    EXPECT_EQ(datagrams[2].bytes.size(), 22u + request.size());
    EXPECT_EQ(datagrams[3].bytes.size(), 14u);
    // In the session datagram the request text is the second message's data after its first two
    // bytes.
    EXPECT_EQ(std::string(datagrams[2].messages[1].data.begin() + 2, datagrams[2].messages[1].data.end()), request);
}

// Answers that are not the expected one cost a try each, and the exchange resends; the console's
// answer type and the exchange's outcome after 3 tries.
TEST(Rudp, ExchangeRetriesUntilTheExpectedAnswer) {
    struct Case {
        const char *name;
        uint16_t ctrl_answer_type;
        bool answer;
        KestrinErrorCode expected;
        // Checked against the console's record, so a value of 3 shows that a try was spent on each
        // resend.
        size_t sent;  // session messages the console received
        const char *log;
    };
    const Case cases[] = {
        {"subtype 0x02", 0x0230, true, KESTRIN_ERR_SUCCESS, 1, nullptr},
        {"subtype 0x36", 0x3630, true, KESTRIN_ERR_SUCCESS, 1, nullptr},
        {"subtype 0x03", 0x0330, true, KESTRIN_ERR_INVALID_RESPONSE, 3, "Expected CTRL MESSAGE with subtype 0x2 or 0x36."},
        {"silent console", 0x0230, false, KESTRIN_ERR_INVALID_RESPONSE, 3,
         "Could not receive correct RUDP message after 3 tries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimRudpConfig config;
        config.ctrl_answer_type = c.ctrl_answer_type;
        config.answer = c.answer;
        // No handshake runs before this exchange, so the console is configured not to check the
        // arbitrary remote counter 0x1234.
        config.check_remote = false;
        RudpPeer peer(config);
        KestrinRudpMessage message;
        EXPECT_EQ(peer.Exchange(&message, KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE,
                                KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE, 2, {'h', 'i'}, 0x1234),
                  c.expected);
        // The message is only filled on success, so only then is it freed.
        if (c.expected == KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(message.type, c.ctrl_answer_type);
            kestrin_rudp_message_free(&message);
        }
        // The last try may still be on its way to the console's thread when the exchange gives up.
        EXPECT_TRUE(peer.server.WaitFor(
            [&](const auto &d) { return CountType(d, KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE) >= c.sent; }, 20000));
        // After the wait, the exact count shows that no extra send followed the last try.
        EXPECT_EQ(CountType(peer.server.Datagrams(), KESTRIN_RUDP_PACKET_TYPE_SESSION_MESSAGE), c.sent);
        if (c.log) {
            EXPECT_TRUE(peer.log.Contains(c.log));
        }
    }
}

TEST(Rudp, ExchangeRefusesShortAnswersAndBadArguments) {
    SimRudpConfig config;
    // Each of the 3 tries gets a Cookie Response with too little data, so each is refused and
    // logged once.
    config.short_cookie_response = true;
    RudpPeer peer(config);
    KestrinRudpMessage message;
    EXPECT_EQ(peer.Exchange(&message, KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST, KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE,
                            2, peer.server.Cookie()),
              KESTRIN_ERR_INVALID_RESPONSE);
    EXPECT_EQ(peer.log.Count("Received message with too small of data size"), 3u);

    struct Case {
        uint16_t send_type;
        uint16_t expected_type;
        uint64_t tries;
        KestrinErrorCode expected;
    };
    // Zero tries fails before anything is sent. A Ctrl Message is not an allowed send type and an
    // Ack is not an allowed expected type; both are refused as invalid data.
    const Case cases[] = {
        {KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST, KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 0, KESTRIN_ERR_INVALID_RESPONSE},
        {KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE, KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 3, KESTRIN_ERR_INVALID_DATA},
        {KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST, KESTRIN_RUDP_PACKET_TYPE_ACK, 3, KESTRIN_ERR_INVALID_DATA},
    };
    // The datagram count before the refused calls; it must not grow.
    size_t before = peer.server.Datagrams().size();
    for (const Case &c : cases) {
        // None of these calls succeeds, so the message is never filled and is not freed.
        EXPECT_EQ(kestrin_rudp_send_recv(peer.rudp, &message, nullptr, 0, 0, c.send_type, c.expected_type, 0, c.tries),
                  c.expected);
    }
    EXPECT_TRUE(peer.log.Contains("Selected RudpPacketType 0x0230 to send that is not supported"));
    EXPECT_TRUE(peer.log.Contains("Selected RudpPacketType 0x2430 to receive that is not supported"));
    // Nothing goes out for a refused call; give a stray datagram time to arrive before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.server.Datagrams().size(), before);

    // A payload longer than the 12-bit length field can say is refused rather than cut.
    std::vector<uint8_t> big(KESTRIN_RUDP_MAX_MESSAGE_SIZE);
    EXPECT_EQ(kestrin_rudp_send_ctrl_message(peer.rudp, big.data(), big.size()), KESTRIN_ERR_INVALID_DATA);
}

// The first Init Request is lost on its way: the exchange resends after its 1000 ms wait, with a
// new counter, and succeeds.
TEST(Rudp, ExchangeResendsAfterLoss) {
    SimRudpConfig config;
    // The seed makes the loss pattern repeatable. Drop 1.0 drops every datagram that the filter
    // below selects.
    config.impair.seed = 7;
    config.impair.drop = 1.0;
    auto inits = std::make_shared<int>(0);
    // Selects datagrams whose type high byte (byte 6) is 0x80. The counter is shared through the
    // pointer, and because of short-circuiting it only grows on such datagrams, so only the first
    // Init Request is selected.
    config.impair.applies = [inits](const std::vector<uint8_t> &d) {
        return d.size() >= 8 && d[6] == 0x80 && (*inits)++ == 0;
    };
    RudpPeer peer(config);
    KestrinRudpMessage message;
    ASSERT_EQ(peer.Exchange(&message, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST, KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8),
              KESTRIN_ERR_SUCCESS);
    kestrin_rudp_message_free(&message);
    auto datagrams = peer.server.Datagrams();
    // The dropped datagram is still recorded, next to the resend that got through.
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_TRUE(datagrams[0].dropped);
    EXPECT_FALSE(datagrams[1].dropped);
    EXPECT_EQ(peer.server.Impaired().dropped, 1u);
}

// Ctrl messages stay kept until the console's ack for them arrives; with a seeded loss of ctrl
// datagrams the send buffer resends until each has reached the console once.
TEST(Rudp, CtrlMessagesAreResentUntilAcknowledged) {
    SimRudpConfig config;
    // With a fixed seed, 40% of the datagrams whose type high byte is 0x02 are dropped.
    config.impair.seed = 3;
    config.impair.drop = 0.4;
    config.impair.applies = [](const std::vector<uint8_t> &d) { return d.size() >= 8 && d[6] == 0x02; };
    RudpPeer peer(config);
    // The handshake shows the console where the client's ctrl messages start.
    KestrinRudpMessage init;
    ASSERT_EQ(peer.Exchange(&init, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST, KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8),
              KESTRIN_ERR_SUCCESS);
    kestrin_rudp_message_free(&init);

    std::vector<std::string> payloads;
    // Distinct payloads let each arrival be matched to the message it came from.
    for (int i = 0; i < 6; i++) {
        payloads.push_back("ctrl " + std::to_string(i));
        ASSERT_EQ(kestrin_rudp_send_ctrl_message(peer.rudp, reinterpret_cast<const uint8_t *>(payloads.back().data()),
                                                 payloads.back().size()),
                  KESTRIN_ERR_SUCCESS);
    }
    // The switch-to-stream message is also a ctrl message with 26 data bytes. It is kept until
    // acked, like the six above.
    ASSERT_EQ(kestrin_rudp_send_switch_to_stream(peer.rudp), KESTRIN_ERR_SUCCESS);
    // Acks arriving from the console empty the send buffer; resends fill the gaps left by dropped
    // datagrams.
    EXPECT_TRUE(peer.AckUntilEmpty(60000));
    EXPECT_GT(peer.server.Impaired().dropped, 0u);
    EXPECT_TRUE(peer.log.Contains("and type Ctrl Message, tries: 0"));

    std::vector<std::string> arrived;
    std::vector<uint8_t> switch_data;
    // Only ctrl datagrams that got through are counted. The 26-byte one is the switch, and
    // repeated payloads from resends are counted once.
    for (const auto &d : peer.server.Datagrams()) {
        if (d.dropped)
            continue;
        const auto &data = d.messages.at(0).data;
        if (d.messages[0].type != KESTRIN_RUDP_PACKET_TYPE_CTRL_MESSAGE)
            continue;
        std::string payload(data.begin() + 2, data.end());
        if (data.size() == 26)
            switch_data = data;
        else if (std::find(arrived.begin(), arrived.end(), payload) == arrived.end())
            arrived.push_back(payload);
    }
    // Arrivals can come in any order after resends. The sent payloads "ctrl 0" to "ctrl 5" are
    // already in sorted order.
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, payloads);
    ASSERT_EQ(switch_data.size(), 26u);
    // The eight data bytes after the first two must match these exactly.
    const uint8_t magic[] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00};
    EXPECT_EQ(memcmp(switch_data.data() + 2, magic, sizeof(magic)), 0);
}

// Without an ack a kept message goes out 25 more times, unchanged, and is then given up.
TEST(Rudp, SendBufferGivesUpAfterTheResendLimit) {
    SimRudpConfig config;
    // The console never acks ctrl messages, so the kept message is resent until the limit.
    config.ack_ctrl = false;
    RudpPeer peer(config);
    const uint8_t payload[] = {1, 2, 3};
    ASSERT_EQ(kestrin_rudp_send_ctrl_message(peer.rudp, payload, sizeof(payload)), KESTRIN_ERR_SUCCESS);
    ASSERT_TRUE(peer.log.WaitFor("Hit max retries of 25 tries giving up on packet with seqnum", 60000));
    // The given-up packet has left the send buffer.
    EXPECT_EQ(Kept(peer.rudp), 0u);
    // The first send and 25 resends reach the console's thread, maybe after the client gave up.
    ASSERT_TRUE(peer.server.WaitFor([](const auto &d) { return d.size() >= 26; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a further resend would show by now
    auto datagrams = peer.server.Datagrams();
    ASSERT_EQ(datagrams.size(), 26u);
    // Every resend has the same bytes as the first send, counter included.
    for (const auto &d : datagrams)
        EXPECT_EQ(d.bytes, datagrams[0].bytes);
    EXPECT_EQ(peer.log.Count("rudp Send Buffer re-sending packet"), 25u);
}

TEST(Rudp, SendBufferKeepsByCounter) {
    SimRudpConfig config;
    RudpPeer peer(config);
    KestrinRudpSendBuffer *buffer = &peer.rudp->send_buffer;
    // Each push gets a fresh zeroed 10-byte datagram.
    auto datagram = [] {
        auto *buf = static_cast<uint8_t *>(malloc(10));
        memset(buf, 0, 10);
        return buf;
    };
    // Serial order across the wrap: an ack of 2 covers 0xFFFF, 0 and 2 but not 3.
    for (uint16_t counter : {0xFFFF, 0x0000, 0x0002, 0x0003})
        ASSERT_EQ(kestrin_rudp_send_buffer_push(buffer, counter, datagram(), 10), KESTRIN_ERR_SUCCESS);
    // Counter 3 is already kept, so a second push with it is refused.
    EXPECT_EQ(kestrin_rudp_send_buffer_push(buffer, 0x0003, datagram(), 10), KESTRIN_ERR_INVALID_DATA);
    // By serial order 0xFFFF, 0 and 2 all come no later than 2, so only counter 3 stays kept.
    kestrin_rudp_ack_packet(peer.rudp, 2);
    EXPECT_EQ(Kept(peer.rudp), 1u);
    // Fills the buffer to KESTRIN_RUDP_SEND_BUFFER_SIZE with new counters from 100 upward, so the
    // next push overflows.
    for (uint16_t counter = 100; Kept(peer.rudp) < KESTRIN_RUDP_SEND_BUFFER_SIZE; counter++)
        ASSERT_EQ(kestrin_rudp_send_buffer_push(buffer, counter, datagram(), 10), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_rudp_send_buffer_push(buffer, 999, datagram(), 10), KESTRIN_ERR_OVERFLOW);
    EXPECT_TRUE(peer.log.Contains("Rudp Send Buffer overflow"));
    EXPECT_TRUE(peer.log.Contains("Tried to push duplicate seqnum into Rudp Send Buffer"));
}

TEST(Rudp, HttpHeaderAnswers) {
    struct Case {
        const char *answer;
        size_t capacity;
        KestrinErrorCode expected;
        size_t received_size;
        size_t header_size;
    };
    // Bytes received and header length for each answer. "HTTP/1.1 200 OK\r\nA: b\r\n" is 17 + 6 =
    // 23 bytes with no blank line, so the header size stays 0. A capacity of 10 cuts the answer
    // before its blank line. In the last case, 15 + 2 + 4 = 21, and only the CRLF CRLF ends the
    // header.
    const Case cases[] = {
        {"", 64, KESTRIN_ERR_DISCONNECTED, 0, 0},                          // only the counter
        {"HTTP/1.1 200 OK\r\nA: b\r\n", 64, KESTRIN_ERR_SUCCESS, 23, 0},  // no blank line
        {"HTTP/1.1 200 OK\r\n\r\n", 10, KESTRIN_ERR_SUCCESS, 10, 0},       // cut to the capacity
        {"HTTP/1.1 200 OK\n\n\r\n\r\n", 64, KESTRIN_ERR_SUCCESS, 21, 21},  // LF LF is no end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        SimRudpConfig config;
        config.http_answer = c.answer;
        config.check_remote = false;
        RudpPeer peer(config);
        uint16_t remote = 0x1234;
        std::vector<char> buf(c.capacity);
        size_t header_size = 0, received_size = 0;
        const uint8_t request[] = {'x'};
        EXPECT_EQ(kestrin_rudp_recv_http_header(peer.rudp, &peer.log.log, &remote, request, sizeof(request),
                                                buf.data(), buf.size(), &header_size, &received_size),
                  c.expected);
        EXPECT_EQ(received_size, c.received_size);
        EXPECT_EQ(header_size, c.header_size);
        // The remote counter advances even when the answer carried only the counter.
        EXPECT_EQ(remote, 0x1235);
    }

    // Without any answer the call fails. A null request of length 0 is accepted, and the remote
    // counter is left unchanged.
    SimRudpConfig silent;
    silent.answer = false;
    silent.check_remote = false;
    RudpPeer peer(silent);
    uint16_t remote = 0x1234;
    char buf[16];
    size_t header_size = 0, received_size = 0;
    EXPECT_EQ(kestrin_rudp_recv_http_header(peer.rudp, &peer.log.log, &remote, nullptr, 0, buf, sizeof(buf),
                                            &header_size, &received_size),
              KESTRIN_ERR_INVALID_RESPONSE);
    EXPECT_TRUE(peer.log.Contains("Didn't receive http session message response"));
    EXPECT_EQ(remote, 0x1234);
}

// Builds one message. The first word holds flags in its top 4 bits and the total length in its low
// 12 bits, counting the 8-byte header. Four fixed bytes follow, then the type, high byte first,
// then the data.
std::vector<uint8_t> Message(uint16_t word, uint16_t type, std::vector<uint8_t> data) {
    const uint8_t head[] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word), 0x24, 0x4F, 0x24, 0x4F,
                            static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    std::vector<uint8_t> out(sizeof(head) + data.size());
    std::copy(std::begin(head), std::end(head), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + sizeof(head));
    return out;
}

// Appends b to a copy of a, to put two messages in one datagram.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Rudp, ParseDatagrams) {
    struct Expected {
        uint16_t type;
        uint16_t size;
        size_t data_size;
        uint16_t remote_counter;
        // Bytes left in the datagram after this message.
        uint16_t remain_size;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> datagram;
        KestrinErrorCode expected;
        std::vector<Expected> chain;
    };
    // The remote counter is the first two data bytes plus one, so {0x00, 0x05} gives 6 and {0xFF,
    // 0xFF} wraps to 0; a single data byte gives 0. A length of 8 with 9 bytes leaves 1 byte
    // remaining. A length of 0x20 in 11 bytes gives only the 3 data bytes present. In the chain,
    // 12 bytes remain after the first message.
    const Case cases[] = {
        {"8 bytes", Message(0xC008, 0xD000, {}), KESTRIN_ERR_NETWORK, {}},
        {"length 8 in 9 bytes", Message(0xC008, 0xD000, {0x77}), KESTRIN_ERR_SUCCESS, {{0xD000, 0xC008, 0, 0, 1}}},
        {"one data byte", Message(0x4009, 0xA030, {0x77}), KESTRIN_ERR_SUCCESS, {{0xA030, 0x4009, 1, 0, 0}}},
        {"counter wraps", Message(0x000A, 0x0230, {0xFF, 0xFF}), KESTRIN_ERR_SUCCESS, {{0x0230, 0x000A, 2, 0, 0}}},
        {"chain",
         Concat(Message(0x000A, 0x242E, {0x00, 0x05}), Message(0x000C, 0xD000, {0x12, 0x34, 9, 9})),
         KESTRIN_ERR_SUCCESS,
         {{0x242E, 0x000A, 2, 6, 12}, {0xD000, 0x000C, 4, 0x1235, 0}}},
        {"length past the end", Message(0x0020, 0x0230, {0x00, 0x01, 0x02}), KESTRIN_ERR_SUCCESS,
         {{0x0230, 0x0020, 3, 2, 0}}},
        // A length below the header would start the next message where this one started.
        {"length 0", Concat(Message(0x0000, 0x0230, {}), Message(0x000A, 0x0230, {0, 1})), KESTRIN_ERR_SUCCESS,
         {{0x0230, 0x0000, 0, 0, 0}}},
    };
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KestrinRudpMessage message;
        ASSERT_EQ(kestrin_rudp_parse(&log.log, c.datagram.data(), c.datagram.size(), &message), c.expected);
        // A refused datagram leaves no message to walk or free.
        if (c.expected != KESTRIN_ERR_SUCCESS)
            continue;
        const KestrinRudpMessage *m = &message;
        for (const Expected &e : c.chain) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->type, e.type);
            EXPECT_EQ(m->subtype, e.type >> 8);
            EXPECT_EQ(m->size, e.size);
            EXPECT_EQ(m->data_size, e.data_size);
            EXPECT_EQ(m->remote_counter, e.remote_counter);
            EXPECT_EQ(m->remain_size, e.remain_size);
            m = m->next;
        }
        // The chain must end right after the expected messages.
        EXPECT_EQ(m, nullptr);
        kestrin_rudp_message_free(&message);
    }
    // Logged by the bare 8-byte case, which is refused.
    EXPECT_TRUE(log.Contains("Rudp recv returned less than the required 8 byte RUDP header"));
}

// A short datagram from the console is refused by the receive; a stop ends a waiting exchange.
TEST(Rudp, ShortDatagramAndStop) {
    SimRudpConfig config;
    // With no answers configured, the only datagram the client receives is the hand-made one
    // below.
    config.answer = false;
    RudpPeer peer(config);

    const uint8_t payload[] = {1};
    // A ctrl message goes out first, and the test waits until the console has recorded it before
    // sending to the client.
    ASSERT_EQ(kestrin_rudp_send_ctrl_message(peer.rudp, payload, sizeof(payload)), KESTRIN_ERR_SUCCESS);
    ASSERT_TRUE(peer.server.WaitFor([](const auto &d) { return !d.empty(); }, 10000));
    // A bare 8-byte message, which parsing refuses.
    ASSERT_TRUE(peer.server.SendToClient(Message(0xC008, 0xD000, {})));
    ASSERT_EQ(kestrin_rudp_select(peer.rudp, &peer.rudp->stop_pipe, 10000), KESTRIN_ERR_SUCCESS);
    KestrinRudpMessage message;
    EXPECT_EQ(kestrin_rudp_recv(peer.rudp, KESTRIN_RUDP_RECV_BUFFER_SIZE, &message), KESTRIN_ERR_NETWORK);
    // Acks up to the client's current counter, which covers the kept ctrl message, so it leaves
    // the send buffer.
    kestrin_rudp_ack_packet(peer.rudp, static_cast<uint16_t>(peer.rudp->counter));

    // Written by the exchange thread and read after the join.
    std::atomic<KestrinErrorCode> result{KESTRIN_ERR_UNKNOWN};
    std::thread exchange([&] {
        KestrinRudpMessage answer;
        result = kestrin_rudp_send_recv(peer.rudp, &answer, nullptr, 0, 0, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST,
                                        KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8, 3);
    });
    // Stopping only after the first Init Request arrives makes the stop land during the first
    // wait.
    ASSERT_TRUE(peer.server.WaitFor(
        [](const auto &d) { return CountType(d, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST) == 1; }, 10000));
    kestrin_stop_pipe_stop(&peer.rudp->stop_pipe);
    exchange.join();
    // Three tries of 1000 ms would end with KESTRIN_ERR_INVALID_RESPONSE; the stop ends the first
    // wait.
    EXPECT_EQ(result.load(), KESTRIN_ERR_CANCELED);
    // No second try was sent before the stop ended the exchange.
    EXPECT_EQ(CountType(peer.server.Datagrams(), KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST), 1u);
}

}  // namespace
