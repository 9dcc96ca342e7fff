// The feedback sender and the congestion control over a real Takion connection to the simulated
// console, which reads and decrypts what arrives with its own code.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/congestion_control.h"
#include "kestrin/feedback.h"
#include "kestrin/gkcrypt.h"
#include "kestrin/takion.h"
#include "tests/simconsole/sim_takion.h"

using namespace simconsole;

namespace {

constexpr int kWaitMs = 20000;
// How long each wait on the console view or on the connection may last before the test fails.
const uint8_t kHandshakeKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kEcdhSecret[32] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93, 0x23, 0x84, 0x62,
                                 0x64, 0x33, 0x83, 0x27, 0x95, 0x02, 0x88, 0x41, 0x97, 0x16, 0x93,
                                 0x99, 0x37, 0x51, 0x05, 0x82, 0x09, 0x74, 0x94, 0x45, 0x92};

// What the console received of the client's feedback and congestion packets, decrypted.
struct ConsoleView {
    // One received packet. type is the low four bits of the first byte. seq and payload are filled
    // only for the types Handle knows and stay zero or empty for any other type.
    struct Packet {
        uint8_t type;
        uint16_t seq;
        std::vector<uint8_t> payload;
    };
    // Guards packets. cond is signalled after each append so that a Wait predicate is checked
    // again.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Packet> packets;
    // Console-side cipher built from the same key and secret as the client's local one. The
    // keystream offset used in Handle must match the one at which the client encrypted.
    SimGKCrypt crypt{2, kHandshakeKey, kEcdhSecret};

    // For types 1 and 6, reads the big-endian sequence at byte 1 and the big-endian key position
    // at byte 4, then decrypts everything from byte 12 on. Type 5 must be exactly 15 bytes and
    // keeps bytes 1 to 6. A failed size assertion leaves the method before the packet is stored.
    void Handle(const std::vector<uint8_t> &p) {
        std::lock_guard<std::mutex> lock(mutex);
        uint8_t type = p[0] & 0x0f;
        Packet out{type, 0, {}};
        if (type == 1 || type == 6) {
            ASSERT_GE(p.size(), 12u);
            out.seq = ReadBe16(p.data() + 1);
            out.payload.assign(p.begin() + 12, p.end());
            // Feedback payloads are encrypted 16 bytes past the packet's key position.
            crypt.Xor((uint64_t)ReadBe32(p.data() + 4) + 16, out.payload.data(), out.payload.size());
        } else if (type == 5) {
            ASSERT_EQ(p.size(), 15u);
            out.payload.assign(p.begin() + 1, p.begin() + 7);
        }
        packets.push_back(std::move(out));
        cond.notify_all();
    }
    // Copies the matching packets under the lock, so callers can use the result while more packets
    // arrive. It must not be called from a Wait predicate, which already holds the mutex.
    std::vector<Packet> OfType(uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Packet> r;
        for (const Packet &p : packets)
            if (p.type == type)
                r.push_back(p);
        return r;
    }
    // Blocks until pred holds or kWaitMs pass, and returns false on timeout. pred runs with mutex
    // held, so it may read packets directly or call CountLocked.
    bool Wait(const std::function<bool()> &pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), pred);
    }
    // Counts without locking, so it is only for use while mutex is held, as in a Wait predicate.
    size_t CountLocked(uint8_t type) {
        size_t n = 0;
        for (const Packet &p : packets)
            n += p.type == type;
        return n;
    }
};

// Sets up one console and one client connection for a test. The constructor returns only after the
// CONNECTED event, with the client's local cipher attached. The destructor tears both down.
struct Connected {
    KestrinLog log{};
    ConsoleView view;
    std::unique_ptr<TakionServer> console;
    KestrinTakion takion{};
    KestrinGKCrypt local{};
    std::mutex mutex;
    std::condition_variable cond;
    bool connected = false;

    // Connection callback. It ignores every event except CONNECTED, which it records under the
    // lock and signals to the wait in the constructor.
    static void Cb(KestrinTakionEvent *event, void *user) {
        auto *self = static_cast<Connected *>(user);
        if (event->type != KESTRIN_TAKION_EVENT_TYPE_CONNECTED)
            return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->connected = true;
        self->cond.notify_all();
    }

    Connected(const std::string &ip, uint8_t version) {
        // Only errors and warnings are logged.
        kestrin_log_init(&log, KESTRIN_LOG_ERROR | KESTRIN_LOG_WARNING, nullptr, nullptr);
        TakionServerConfig config;
        config.bind = SimAddr::Ipv4(ip, 9296);
        config.version = version;
        console = std::make_unique<TakionServer>(config);
        EXPECT_TRUE(console->Start());
        // The handler is installed before the client connects, so every packet the console does
        // not handle itself after the connection reaches view.
        console->SetOtherPacketHandler([this](const std::vector<uint8_t> &p) { view.Handle(p); });
        SimAddr addr = console->Addr();
        KestrinTakionConnectInfo info{};
        info.log = &log;
        info.sa = const_cast<sockaddr *>(addr.Sa());
        info.sa_len = addr.len;
        info.cb = &Connected::Cb;
        info.cb_user = this;
        info.protocol_version = version;
        info.close_socket = 1;
        EXPECT_EQ(kestrin_takion_connect(&takion, &info, KESTRIN_INVALID_SOCKET), KESTRIN_ERR_SUCCESS);
        std::unique_lock<std::mutex> lock(mutex);
        // connected is set and read under mutex, so the predicate cannot miss the callback's
        // notify.
        EXPECT_TRUE(cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return connected; }));
        lock.unlock();
        // Both ends get their cipher only once the connection is up. The client's cipher is
        // attached last, after the console is ready to decrypt.
        EXPECT_EQ(kestrin_gkcrypt_init(&local, &log, 0, KESTRIN_GKCRYPT_INDEX_LOCAL, kHandshakeKey, kEcdhSecret),
                  KESTRIN_ERR_SUCCESS);
        console->SetCrypt(kHandshakeKey, kEcdhSecret);
        kestrin_takion_set_gkcrypt_local(&takion, &local);
    }
    // Closes the connection before stopping the console. The local cipher is finished last because
    // takion refers to it until it is closed.
    ~Connected() {
        kestrin_takion_close(&takion);
        console->Stop();
        kestrin_gkcrypt_fini(&local);
    }
};

// Owns a feedback sender on an established connection. Each test declares it after Connected, so
// it is finished before the connection closes.
struct Sender {
    KestrinFeedbackSender sender{};
    explicit Sender(KestrinTakion *takion) {
        EXPECT_EQ(kestrin_feedback_sender_init(&sender, takion), KESTRIN_ERR_SUCCESS);
    }
    ~Sender() { kestrin_feedback_sender_fini(&sender); }
};

// Controller state in the idle form the library sets. Tests use it as the base and change it field
// by field.
KestrinControllerState Idle() {
    KestrinControllerState s;
    kestrin_controller_state_set_idle(&s);
    return s;
}

TEST(FeedbackSender, IdleStatePacketsKeepComingWithRisingSequence) {
    // A distinct loopback address per test lets each console bind port 9296 on its own. The second
    // argument is the protocol version, 12 here, which matches the V12-sized state payloads
    // checked below.
    Connected c("127.0.0.200", 12);
    Sender s(&c.takion);
    // Type 6 carries the whole controller state. At least four of them show that it keeps being
    // sent with no input at all.
    ASSERT_TRUE(c.view.Wait([&] { return c.view.CountLocked(6) >= 4; }));
    auto states = c.view.OfType(6);
    for (size_t i = 0; i < states.size(); i++) {
        // State sequence numbers start at zero and rise by one per packet.
        EXPECT_EQ(states[i].seq, i);
        ASSERT_EQ(states[i].payload.size(), (size_t)KESTRIN_FEEDBACK_STATE_V12_SIZE);
        // Idle state as it must appear on the wire: all zero except accel_y and orient_w at 1,
        // formatted by the library's own V12 formatter.
        KestrinFeedbackState rest{};
        rest.accel_y = 1.0f;
        rest.orient_w = 1.0f;
        uint8_t expected[KESTRIN_FEEDBACK_STATE_V12_SIZE];
        kestrin_feedback_state_format_v12(expected, &rest);
        EXPECT_EQ(states[i].payload, std::vector<uint8_t>(expected, expected + sizeof(expected)));
    }
    EXPECT_TRUE(c.view.OfType(1).empty()) << "no history without a change";
}

TEST(FeedbackSender, ButtonChangesArriveAsHistoryInOrder) {
    Connected c("127.0.0.201", 9);
    Sender s(&c.takion);
    KestrinControllerState state = Idle();
    // Press then release of 0x400, then L2 at 0x80 together with button 0x1: three changes, each
    // expected to produce one history packet.
    state.buttons = 0x400;
    ASSERT_EQ(kestrin_feedback_sender_set_controller_state(&s.sender, &state), KESTRIN_ERR_SUCCESS);
    state.buttons = 0;
    ASSERT_EQ(kestrin_feedback_sender_set_controller_state(&s.sender, &state), KESTRIN_ERR_SUCCESS);
    state.l2_state = 0x80;
    state.buttons = 0x1;
    ASSERT_EQ(kestrin_feedback_sender_set_controller_state(&s.sender, &state), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_feedback_sender_set_controller_state(&s.sender, &state), KESTRIN_ERR_SUCCESS);  // no change

    ASSERT_TRUE(c.view.Wait([&] { return c.view.CountLocked(1) >= 3; }));
    auto history = c.view.OfType(1);
    // Exactly three history packets are expected, so the repeated identical state must add no
    // event.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].payload, (std::vector<uint8_t>{0x80, 0xaf}));
    // Each packet lists the events so far with the newest first, so here the release code comes
    // before the press code.
    EXPECT_EQ(history[1].payload, (std::vector<uint8_t>{0x80, 0x8f, 0x80, 0xaf}));
    // newest first: L2 after the button, then the repeated older events
    EXPECT_EQ(history[2].payload,
              (std::vector<uint8_t>{0x80, 0x86, 0x80, 0x80, 0x88, 0xff, 0x80, 0x8f, 0x80, 0xaf}));
    // History packets have their own sequence, which also starts at zero.
    for (size_t i = 0; i < history.size(); i++)
        EXPECT_EQ(history[i].seq, i);
}

TEST(FeedbackSender, StickChangeSendsStateAtOnce) {
    Connected c("127.0.0.202", 9);
    Sender s(&c.takion);
    // Waiting for a first state packet means the changed values can only arrive in a later state
    // packet.
    ASSERT_TRUE(c.view.Wait([&] { return c.view.CountLocked(6) >= 1; }));
    KestrinControllerState state = Idle();
    state.left_x = 0x1234;
    state.right_y = -5;
    ASSERT_EQ(kestrin_feedback_sender_set_controller_state(&s.sender, &state), KESTRIN_ERR_SUCCESS);
    // The predicate reads packets directly because Wait holds the mutex. It looks for a V9-sized
    // state with left_x 0x1234 stored big-endian at bytes 17 and 18.
    ASSERT_TRUE(c.view.Wait([&] {
        for (const auto &p : c.view.packets)
            if (p.type == 6 && p.payload.size() == KESTRIN_FEEDBACK_STATE_V9_SIZE && p.payload[17] == 0x12 &&
                p.payload[18] == 0x34)
                return true;
        return false;
    }));
    auto states = c.view.OfType(6);
    const auto &last = states.back().payload;
    // right_y -5 is 0xfffb as a 16-bit two's complement value, also big-endian, at bytes 23 and 24
    // of a state sent after the change.
    EXPECT_EQ(last[23], 0xff);
    EXPECT_EQ(last[24], 0xfb);
}

TEST(CongestionControl, ReportsStatisticsCappedAtTheMaximum) {
    Connected c("127.0.0.203", 12);
    KestrinPacketStats stats;
    ASSERT_EQ(kestrin_packet_stats_init(&stats), KESTRIN_ERR_SUCCESS);
    // One generation of 90 received and 10 lost is a 10% loss, above the 0.05 maximum passed to
    // start.
    kestrin_packet_stats_push_generation(&stats, 90, 10);
    KestrinCongestionControl control{};
    ASSERT_EQ(kestrin_congestion_control_start(&control, &c.takion, &stats, 0.05), KESTRIN_ERR_SUCCESS);
    // Type 5 packets are the congestion reports. Two are needed to see that each report reads the
    // statistics afresh.
    ASSERT_TRUE(c.view.Wait([&] { return c.view.CountLocked(5) >= 2; }));
    ASSERT_EQ(kestrin_congestion_control_stop(&control), KESTRIN_ERR_SUCCESS);
    auto reports = c.view.OfType(5);
    // 90/10 is reported as 95/5: the loss is capped at 5% of the 100 packets, as in the matching
    // MeasureTable case.
    EXPECT_EQ(reports[0].payload, (std::vector<uint8_t>{0, 0, 0, 95, 0, 5}));
    EXPECT_EQ(reports[1].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0})) << "read with reset";
    // The last measure saw no packets, so the stored loss is back at zero.
    EXPECT_DOUBLE_EQ(control.packet_loss, 0.0);
    kestrin_packet_stats_fini(&stats);
}

// Calls measure directly on a control that was never started, with only stats and packet_loss_max
// filled in.
TEST(CongestionControl, MeasureTable) {
    struct Case {
        uint64_t received, lost;
        double max;
        uint16_t want_received, want_lost;
        double want_loss;
    } cases[] = {
        {95, 5, 0.05, 95, 5, 0.05},
        {90, 10, 0.05, 95, 5, 0.10},
        {0, 0, 0.05, 0, 0, 0.0},
        {70000, 0, 0.05, (uint16_t)70000, 0, 0.0},  // cut to 16 bits on the wire
        {50, 50, 1.0, 50, 50, 0.5},
    };
    // Traces: 90/10 at max 0.05 has a loss of 0.10, so lost is capped to 5 and received raised to
    // 95, while packet_loss keeps the uncapped 0.10. 0/0 gives a loss of 0. 70000 wraps to 4464 in
    // 16 bits. 50/50 under a max of 1.0 is reported unchanged.
    for (const Case &c : cases) {
        KestrinPacketStats stats;
        ASSERT_EQ(kestrin_packet_stats_init(&stats), KESTRIN_ERR_SUCCESS);
        kestrin_packet_stats_push_generation(&stats, c.received, c.lost);
        KestrinCongestionControl control{};
        // The two fields that start would otherwise set are filled directly.
        control.stats = &stats;
        control.packet_loss_max = c.max;
        uint16_t received = 0, lost = 0;
        kestrin_congestion_control_measure(&control, &received, &lost);
        EXPECT_EQ(received, c.want_received) << c.received << "/" << c.lost;
        EXPECT_EQ(lost, c.want_lost) << c.received << "/" << c.lost;
        EXPECT_DOUBLE_EQ(control.packet_loss, c.want_loss);
        kestrin_packet_stats_fini(&stats);
    }
}

}  // namespace
