/*
 * Tests the Takion send buffer against a real loopback UDP pair. The fixture binds a receiving
 * socket to a kernel-chosen loopback port and connects the takion socket to it, so every packet
 * the buffer resends arrives there as a datagram. Each test pushes 8-byte heap packets whose first
 * four bytes hold the sequence number. It then checks acknowledgement, refusal and the resend
 * schedule through the buffer's packet count, its log lines and the datagrams received.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/http.h"
#include "kestrin/sendbuffer.h"
#include "kestrin/takion.h"
#include "tests/support/log_capture.h"

namespace {

// A send buffer whose resends go over a connected UDP socket pair on loopback.
struct SendBufferFixture : ::testing::Test {
    // Captures the buffer's log output; takion.log is pointed at it in SetUp so tests can search
    // for specific messages.
    LogCapture log;
    KestrinTakion takion{};
    KestrinTakionSendBuffer buffer{};
    int peer = -1;

    void SetUp() override {
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back
        // into addr for the connect below.
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        getsockname(peer, reinterpret_cast<sockaddr *>(&addr), &len);
        takion.log = &log.log;
        takion.sock = socket(AF_INET, SOCK_DGRAM, 0);
        // After connect, datagrams sent on takion.sock go to peer without an address, so resends
        // can be read from peer.
        ASSERT_EQ(connect(takion.sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        // The capacity given here is the one OverflowAndDuplicateFreeThePacket fills before it
        // expects an overflow.
        ASSERT_EQ(kestrin_takion_send_buffer_init(&buffer, &takion, KESTRIN_TAKION_SEND_BUFFER_SIZE),
                  KESTRIN_ERR_SUCCESS);
    }
    void TearDown() override {
        // fini comes first, while takion.sock is still open.
        kestrin_takion_send_buffer_fini(&buffer);
        close(takion.sock);
        close(peer);
    }
    // The sequence number is copied in host byte order, and the resend test reads it back the same
    // way; the caller's malloc'd buffer is handed to push.
    static uint8_t *Packet(uint32_t seq_num) {
        auto *buf = static_cast<uint8_t *>(malloc(8));
        memcpy(buf, &seq_num, sizeof(seq_num));
        memset(buf + 4, 0xab, 4);
        return buf;
    }
    // packets_count is read under the buffer's own mutex because resends change it while the test
    // runs.
    size_t Kept() {
        kestrin_mutex_lock(&buffer.mutex);
        size_t count = buffer.packets_count;
        kestrin_mutex_unlock(&buffer.mutex);
        return count;
    }
};

TEST_F(SendBufferFixture, AckRemovesEverythingAtOrBeforeInSerialOrder) {
    for (uint32_t s : {8u, 9u, 10u, 11u})
        ASSERT_EQ(kestrin_takion_send_buffer_push(&buffer, s, Packet(s), 8), KESTRIN_ERR_SUCCESS);
    uint32_t acked[KESTRIN_TAKION_SEND_BUFFER_SIZE];
    size_t acked_count = 0;
    EXPECT_EQ(kestrin_takion_send_buffer_ack(&buffer, 10, acked, &acked_count), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint32_t>(acked, acked + acked_count), (std::vector<uint32_t>{8, 9, 10}));
    EXPECT_EQ(Kept(), 1u);

    // Across the wrap: 2^32 - 2 lies before 2.
    ASSERT_EQ(kestrin_takion_send_buffer_push(&buffer, 0xfffffffe, Packet(0xfffffffe), 8), KESTRIN_ERR_SUCCESS);
    // 0xfffffffe + 4 wraps to 2, so 0xfffffffe lies before 2 and is acked, while 11 lies 9 after 2
    // and is kept.
    EXPECT_EQ(kestrin_takion_send_buffer_ack(&buffer, 2, acked, &acked_count), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint32_t>(acked, acked + acked_count), (std::vector<uint32_t>{0xfffffffe}));
    EXPECT_EQ(Kept(), 1u) << "11 is after 2 and stays";
}

TEST_F(SendBufferFixture, OverflowAndDuplicateFreeThePacket) {
    for (uint32_t s = 0; s < KESTRIN_TAKION_SEND_BUFFER_SIZE; s++)
        ASSERT_EQ(kestrin_takion_send_buffer_push(&buffer, 100 + s, Packet(s), 8), KESTRIN_ERR_SUCCESS);
    // ASan's leak check shows whether the refused packets were freed.
    EXPECT_EQ(kestrin_takion_send_buffer_push(&buffer, 200, Packet(200), 8), KESTRIN_ERR_OVERFLOW);
    EXPECT_TRUE(log.Contains("Takion Send Buffer overflow"));
    // Acking 100 frees one slot, so the refusal of 105 below comes from the duplicate check and
    // not from overflow.
    kestrin_takion_send_buffer_ack(&buffer, 100, nullptr, nullptr);
    EXPECT_EQ(kestrin_takion_send_buffer_push(&buffer, 105, Packet(105), 8), KESTRIN_ERR_INVALID_DATA);
    EXPECT_TRUE(log.Contains("Tried to push duplicate seqnum into Takion Send Buffer"));
}

TEST_F(SendBufferFixture, ResendsUnchangedTwentyFiveTimesThenGivesUp) {
    // Taken before the push so that every arrival time measured against it is a true lower bound.
    uint64_t pushed_ms = kestrin_time_now_monotonic_ms();
    ASSERT_EQ(kestrin_takion_send_buffer_push(&buffer, 0x1234, Packet(0x1234), 8), KESTRIN_ERR_SUCCESS);

    std::vector<uint64_t> arrivals;
    // The loop allows a 26th arrival so that an extra resend would show up; 3 s with nothing ends
    // it.
    while (arrivals.size() < 26) {
        pollfd pfd = {peer, POLLIN, 0};
        if (poll(&pfd, 1, 3000) <= 0)
            break;
        uint8_t buf[64];
        ssize_t r = recv(peer, buf, sizeof(buf), 0);
        ASSERT_EQ(r, 8);
        uint32_t seq_num;
        memcpy(&seq_num, buf, sizeof(seq_num));
        EXPECT_EQ(seq_num, 0x1234u);
        arrivals.push_back(kestrin_time_now_monotonic_ms());
    }
    // With 25 tries the buffer sends the packet 25 times in all and no more.
    EXPECT_EQ(arrivals.size(), (size_t)KESTRIN_TAKION_SEND_BUFFER_MAX_TRIES);
    // Each resend comes more than 200 ms after the send before it, so the n-th cannot arrive
    // before n * 200 ms (only lower bounds: upper ones would depend on the machine's load).
    ASSERT_FALSE(arrivals.empty());
    EXPECT_GT(arrivals.front() - pushed_ms, 200u);
    // For 25 arrivals the last must come more than 5000 ms after the push.
    EXPECT_GT(arrivals.back() - pushed_ms, 200u * arrivals.size());
    EXPECT_TRUE(log.Contains("Takion Send Buffer re-sending packet with seqnum 0x1234, tries: 24"));
    EXPECT_TRUE(log.Contains("Hit max retries of 25 tries... giving up on packet with seqnum 0x1234"));
    // After giving up, the buffer no longer holds the packet.
    EXPECT_EQ(Kept(), 0u);
}

}  // namespace
