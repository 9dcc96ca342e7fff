// ctest: TIMEOUT 300
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/ctrl.h"
#include "kestrin/session.h"
#include "tests/kestrin/session_harness.h"
#include "tests/simconsole/sim_senkusha.h"
#include "tests/simconsole/sim_session.h"

namespace {

using sessiontest::ConsoleConfig;
using sessiontest::RecordedEvent;
using sessiontest::SessionHarness;
using sessiontest::SessionIdMessage;
using simconsole::SimConsoleConfig;
using simconsole::SimCtrlMessage;
using simconsole::SimCtrlServer;
using simconsole::SimSessionServer;

constexpr int kWaitMs = sessiontest::kWaitMs;
const std::string kSessionId = "A1b2C3d4E5f6G7h8I9j0K1l2";

// Writes v big-endian, most significant byte first: Be32(0x01020304) gives {1, 2, 3, 4}, the byte
// order the length fields below are read in.
std::vector<uint8_t> Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// A keyboard message: a fixed header with the text length at length_offset, then the text.
std::vector<uint8_t> KeyboardPayload(size_t header_size, size_t length_offset, uint32_t claimed_length,
                                     const std::string &text) {
    // The header is all zeros apart from the four-byte length written next.
    std::vector<uint8_t> payload(header_size, 0);
    std::vector<uint8_t> length = Be32(claimed_length);
    // length_offset + 4 must not pass header_size. KeyboardPayload(32, 28, 5, "hello") puts
    // 0,0,0,5 at bytes 28 to 31 and gives 37 bytes; claimed_length need not match text.size(), so
    // tests can claim lengths the payload does not hold.
    std::copy(length.begin(), length.end(), payload.begin() + static_cast<long>(length_offset));
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// A session that got its session id and holds the ctrl channel open.
class CtrlSession {
public:
    // The console starts at construction, but the client session only starts in Begin, so a test
    // can build its own connect info in between; ps5 picks the info the argument-free Begin uses.
    explicit CtrlSession(SimConsoleConfig config = ConsoleConfig(), bool ps5 = true)
        : console_(Prepare(std::move(config))) {
        EXPECT_TRUE(console_.Start());
        KestrinConnectInfo info = SessionHarness::Info(ps5);
        info_ = info;
    }

    // ASSERT in a void helper returns only from the helper, so a failure here still lets the
    // calling test go on. The helper returns once the console has seen the client's first 0x910 on
    // ctrl.
    void Begin(const KestrinConnectInfo &info) {
        ASSERT_EQ(harness_.Init(info), KESTRIN_ERR_SUCCESS);
        harness_.Start();
        ASSERT_TRUE(console_.Ctrl().WaitForMessage(0x910, 1, kWaitMs));
    }
    void Begin() { Begin(info_); }

    // Every message the console sent before is handled once the heartbeat answer arrives.
    void Sync() {
        // WaitForMessage counts answers over the whole session, so the n-th Sync waits for the
        // n-th answer; waiting for answer 1 each time would be met at once by an earlier one.
        heartbeats_++;
        ASSERT_TRUE(ctrl().Send(0xfe, {}));
        ASSERT_TRUE(ctrl().WaitForMessage(0x1fe, heartbeats_, kWaitMs));
    }

    SimCtrlServer &ctrl() { return console_.Ctrl(); }
    SimSessionServer &console() { return console_; }
    SessionHarness &harness() { return harness_; }
    KestrinSession *session() { return harness_.session(); }

private:
    // The default session id message is added only when the list is empty, so a test that gives
    // its own messages (SessionIdRules, FramesAcrossSegments) replaces it entirely. It runs in the
    // initializer list because console_ is built from the prepared config.
    static SimConsoleConfig Prepare(SimConsoleConfig config) {
        if (config.ctrl.messages_after_header.empty())
            config.ctrl.messages_after_header = {SessionIdMessage(kSessionId)};
        return config;
    }

    // Declared before harness_, so the console is built first and destroyed last, after the client
    // session.
    SimSessionServer console_;
    SessionHarness harness_;
    KestrinConnectInfo info_;
    size_t heartbeats_ = 0;
};

TEST(CtrlChannel, DisplayStateIsReportedOncePerPeriod) {
    CtrlSession s;
    s.Begin();
    SimCtrlServer &ctrl = s.ctrl();
    ASSERT_TRUE(ctrl.Send(0x16, {0x02, 0x00}));  // not announced: nothing
    ASSERT_TRUE(ctrl.Send(0x01, {}));            // without its byte: nothing
    ASSERT_TRUE(ctrl.Send(0x16, {0x02}));        // one byte short: nothing
    // The heartbeat answer proves the three ignored messages were read before the list is checked.
    s.Sync();
    EXPECT_TRUE(s.harness().DisplayCalls().empty());

    ASSERT_TRUE(ctrl.Send(0x01, {0x01}));
    ASSERT_TRUE(ctrl.Send(0x16, {0x02, 0x00}));  // reported
    ASSERT_TRUE(ctrl.Send(0x16, {0x02, 0x00}));  // already reported
    ASSERT_TRUE(ctrl.Send(0x01, {0x00}));        // still reported: nothing
    ASSERT_TRUE(ctrl.Send(0x16, {0x01, 0xff}));  // clears the report
    ASSERT_TRUE(ctrl.Send(0x01, {0x00}));        // may be shown again
    s.Sync();
    // Two calls only: true from the first report and false from the clear; the repeated report and
    // both 0x01 {0x00} messages add none.
    EXPECT_EQ(s.harness().DisplayCalls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(s.console().Errors(), std::vector<std::string>{});
}

TEST(CtrlChannel, ProhibitInTheAnswerHidesThePicture) {
    SimConsoleConfig config = ConsoleConfig();
    config.ctrl.prohibit = true;
    CtrlSession s(config);
    s.Begin();
    // No ctrl message is sent; the flag in the console's configuration alone leads to a single
    // true display call.
    ASSERT_TRUE(s.harness().WaitForDisplayCalls(1));
    EXPECT_EQ(s.harness().DisplayCalls(), std::vector<bool>{true});
}

TEST(CtrlChannel, KeyboardEventsCheckTheTextLength) {
    CtrlSession s;
    s.Begin();
    SimCtrlServer &ctrl = s.ctrl();
    ASSERT_TRUE(ctrl.Send(0x21, KeyboardPayload(32, 28, 5, "hello")));
    ASSERT_TRUE(ctrl.Send(0x24, KeyboardPayload(40, 8, 11, "hello world")));
    ASSERT_TRUE(ctrl.Send(0x22, {}));
    ASSERT_TRUE(ctrl.Send(0x21, KeyboardPayload(32, 28, 0, "")));
    // Lengths the payload does not hold, and payloads shorter than their header, are dropped.
    ASSERT_TRUE(ctrl.Send(0x21, KeyboardPayload(32, 28, 100, "hello")));
    // The largest length the field can hold, with one byte of text, is dropped like the length 100
    // above.
    ASSERT_TRUE(ctrl.Send(0x24, KeyboardPayload(40, 8, 0xffffffff, "x")));
    ASSERT_TRUE(ctrl.Send(0x21, std::vector<uint8_t>(31, 0)));
    ASSERT_TRUE(ctrl.Send(0x24, std::vector<uint8_t>(39, 0)));
    // The claimed 3 wins over the six bytes present, so the event text is "abc".
    ASSERT_TRUE(ctrl.Send(0x21, KeyboardPayload(32, 28, 3, "abcdef")));  // a shorter text than the payload
    s.Sync();

    std::vector<RecordedEvent> events = s.harness().Events();
    // Five of the nine messages become events: the four well-formed ones and the one with surplus
    // text; the four malformed ones leave none.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].type, 5u);
    EXPECT_EQ(events[0].text, "hello");
    EXPECT_EQ(events[1].type, 6u);
    EXPECT_EQ(events[1].text, "hello world");
    EXPECT_EQ(events[2].type, 7u);
    EXPECT_EQ(events[3].type, 5u);
    // A zero length gives an event with has_text false rather than an empty text.
    EXPECT_FALSE(events[3].has_text);
    EXPECT_EQ(events[4].text, "abc");
    // Each payload shorter than its header is logged with the header size it lacks, 32 for 0x21
    // and 40 for 0x24.
    EXPECT_TRUE(s.harness().LogContains("while expected size is at least 32"));
    EXPECT_TRUE(s.harness().LogContains("while expected size is at least 40"));
}

TEST(CtrlChannel, ClientMessagesHaveTheirLayouts) {
    CtrlSession s;
    s.Begin();
    KestrinSession *session = s.session();
    ASSERT_EQ(kestrin_session_keyboard_set_text(session, "abc"), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_keyboard_set_text(session, ""), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_keyboard_accept(session), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_keyboard_reject(session), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_send_ctrl_message_0x50(session), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_go_home(session), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_connect_microphone(session), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_toggle_microphone(session, true), KESTRIN_ERR_SUCCESS);
    // A null text is refused with KESTRIN_ERR_INVALID_DATA.
    EXPECT_EQ(kestrin_session_keyboard_set_text(session, nullptr), KESTRIN_ERR_INVALID_DATA);

    SimCtrlServer &ctrl = s.ctrl();
    SimCtrlMessage msg;
    ASSERT_TRUE(ctrl.WaitForMessage(0x23, 1, kWaitMs, &msg));
    // For "abc": big-endian counter 1, text length 3, zeros up to 32 bytes, then the length 3
    // again and the three characters, 39 bytes in all.
    std::vector<uint8_t> expected = {0, 0, 0, 1, 0, 0, 0, 3};
    expected.resize(32, 0);
    expected.insert(expected.end(), {0, 0, 0, 3, 'a', 'b', 'c'});
    EXPECT_EQ(msg.payload, expected);
    ASSERT_TRUE(ctrl.WaitForMessage(0x23, 2, kWaitMs, &msg));
    // For "": the 32-byte header plus a four-byte zero length and no text, 36 bytes, of which only
    // the counter byte is non-zero.
    expected.assign(36, 0);
    expected[3] = 2;  // the counter goes on
    EXPECT_EQ(msg.payload, expected);
    ASSERT_TRUE(ctrl.WaitForMessage(0x25, 1, kWaitMs, &msg));
    // Accept sends 1 and reject 0, each as a four-byte big-endian value.
    EXPECT_EQ(msg.payload, (std::vector<uint8_t>{0, 0, 0, 1}));
    ASSERT_TRUE(ctrl.WaitForMessage(0x25, 2, kWaitMs, &msg));
    EXPECT_EQ(msg.payload, (std::vector<uint8_t>{0, 0, 0, 0}));
    ASSERT_TRUE(ctrl.WaitForMessage(0x50, 1, kWaitMs, &msg));
    EXPECT_TRUE(msg.payload.empty());
    ASSERT_TRUE(ctrl.WaitForMessage(0x14, 1, kWaitMs, &msg));
    // Go home: 16 bytes, all zero except byte 1.
    expected.assign(16, 0);
    expected[1] = 0xff;
    EXPECT_EQ(msg.payload, expected);
    ASSERT_TRUE(ctrl.WaitForMessage(0x30, 1, kWaitMs, &msg));
    EXPECT_EQ(msg.payload, (std::vector<uint8_t>{0, 0}));
    // The feature announcement sent the mute form twice; this is the third 0x36.
    ASSERT_TRUE(ctrl.WaitForMessage(0x36, 3, kWaitMs, &msg));
    // toggle_microphone(session, true) sends byte 2 as 0; the concurrent test counts the form with
    // byte 2 set to 1 as muted.
    EXPECT_EQ(msg.payload, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x59}));
    EXPECT_EQ(s.console().Errors(), std::vector<std::string>{});
}

// Two threads send at once while the ctrl thread answers heartbeats: the counters and the byte
// stream must stay in step, or the console decrypts garbage.
TEST(CtrlChannel, ConcurrentSendersAreSerialised) {
    CtrlSession s;
    s.Begin();
    constexpr int kPerThread = 400;
    auto sender = [&](bool unmute) {
        for (int i = 0; i < kPerThread; i++)
            EXPECT_EQ(kestrin_session_toggle_microphone(s.session(), unmute), KESTRIN_ERR_SUCCESS);
    };
    std::thread mute(sender, false);
    std::thread unmute(sender, true);
    // The console's heartbeats go out while both senders run, so the ctrl thread's answers are
    // written between their messages.
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(s.ctrl().Send(0xfe, {}));
    mute.join();
    unmute.join();
    ASSERT_TRUE(s.ctrl().WaitForMessage(0x1fe, 20, kWaitMs));
    // The two from the feature announcement plus 400 from each thread: 802 messages of type 0x36.
    ASSERT_TRUE(s.ctrl().WaitForMessage(0x36, 2 + 2 * kPerThread, kWaitMs));

    int muted = 0, unmuted = 0;
    for (const SimCtrlMessage &msg : s.ctrl().Messages()) {
        if (msg.type == 0x1fe) {
            // Heartbeat answers must come through empty; bytes from a misaligned stream would show
            // up here.
            EXPECT_TRUE(msg.payload.empty());
        } else if (msg.type == 0x36) {
            if (msg.payload == std::vector<uint8_t>{0x00, 0x01, 0x01, 0x59})
                muted++;
            else if (msg.payload == std::vector<uint8_t>{0x00, 0x01, 0x00, 0x59})
                unmuted++;
            else
                ADD_FAILURE() << "a microphone message decrypted to garbage";
        }
    }
    // 402 in the mute form: the two announcement messages plus the 400 from the mute thread.
    EXPECT_EQ(muted, 2 + kPerThread);
    EXPECT_EQ(unmuted, kPerThread);
    EXPECT_EQ(s.console().Errors(), std::vector<std::string>{});
}

// How messages arrive on the stream does not matter: together, split, or right after the answer.
TEST(CtrlChannel, FramesAcrossSegments) {
    SimConsoleConfig config = ConsoleConfig();
    config.ctrl.messages_after_header = {SessionIdMessage(kSessionId), SimCtrlMessage{0xfe, {}},
                                         SimCtrlMessage{0x01, {0x01}}};
    CtrlSession s(config);
    s.Begin();
    SimCtrlServer &ctrl = s.ctrl();
    // This answer is to the heartbeat sent right after the session id, so messages queued behind
    // the header are parsed.
    ASSERT_TRUE(ctrl.WaitForMessage(0x1fe, 1, kWaitMs));
    EXPECT_STREQ(s.session()->session_id, kSessionId.c_str());

    // Two messages in one write.
    std::vector<uint8_t> both = ctrl.BuildFrame(0x16, {0x02, 0x00});
    std::vector<uint8_t> second = ctrl.BuildFrame(0xfe, {});
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(ctrl.SendRaw(both));
    // The second answer follows the 0x16 in the same write, so the report is handled by then; the
    // 0x01 sent after the header has already announced it.
    ASSERT_TRUE(ctrl.WaitForMessage(0x1fe, 2, kWaitMs));
    EXPECT_EQ(s.harness().DisplayCalls(), std::vector<bool>{true});

    // One message in three pieces, the header itself split.
    std::vector<uint8_t> frame = ctrl.BuildFrame(0x21, KeyboardPayload(32, 28, 4, "text"));
    // Cuts at bytes 5 and 20; the open event carrying the whole text shows the three pieces were
    // joined.
    ASSERT_TRUE(ctrl.SendRaw(std::vector<uint8_t>(frame.begin(), frame.begin() + 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate segments, not synchronisation
    ASSERT_TRUE(ctrl.SendRaw(std::vector<uint8_t>(frame.begin() + 5, frame.begin() + 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ctrl.SendRaw(std::vector<uint8_t>(frame.begin() + 20, frame.end())));
    RecordedEvent open;
    ASSERT_TRUE(s.harness().WaitForEvent(KESTRIN_EVENT_KEYBOARD_OPEN, 1, &open));
    EXPECT_EQ(open.text, "text");
}

// RP-Server-Type decides whether the asked-for picture is lowered; its presence also decides
// the console's first counter.
TEST(CtrlChannel, ServerTypeDowngradesThePicture) {
    struct Case {
        const char *name;
        bool send_server_type;
        uint8_t server_type;
        bool auto_downgrade;
        uint32_t preset, fps, codec;
        KestrinConnectVideoProfile expected;
    };
    // Preset 4 at 60 fps asks for 1920x1080, 60 fps, bitrate 15000. Type 0 with auto downgrade
    // gives 1280x720 at bitrate 10000 and drops 50 fps to 30. Types 0 and 1 set codec 0 even
    // without auto downgrade. Type 2, or no server type at all, keeps the codec asked for.
    const Case cases[] = {
        {"type 0 lowers 1080p60", true, 0, true, 4, 60, 1, {1280, 720, 60, 10000, 0}},
        {"type 0 lowers 1080p50 to 30 fps", true, 0, true, 4, 50, 0, {1280, 720, 30, 10000, 0}},
        {"type 0 without auto downgrade", true, 0, false, 4, 60, 2, {1920, 1080, 60, 15000, 0}},
        {"type 1 keeps 1080p, takes H.264", true, 1, true, 4, 60, 1, {1920, 1080, 60, 15000, 0}},
        {"type 2 changes nothing", true, 2, true, 4, 60, 1, {1920, 1080, 60, 15000, 1}},
        {"no server type", false, 0, true, 4, 60, 2, {1920, 1080, 60, 15000, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConsoleConfig config = ConsoleConfig();
        config.ctrl.send_server_type = c.send_server_type;
        config.ctrl.server_type = c.server_type;
        CtrlSession s(config);
        KestrinConnectInfo info = SessionHarness::Info(true);
        kestrin_connect_video_profile_preset(&info.video_profile, c.preset, c.fps);
        info.video_profile.codec = c.codec;
        info.video_profile_auto_downgrade = c.auto_downgrade;
        s.Begin(info);
        // The profile is read only after the session has quit.
        s.harness().Stop();
        s.harness().WaitQuit();
        const KestrinConnectVideoProfile &p = s.session()->video_profile;
        EXPECT_EQ(p.width, c.expected.width);
        EXPECT_EQ(p.height, c.expected.height);
        EXPECT_EQ(p.max_fps, c.expected.max_fps);
        EXPECT_EQ(p.bitrate, c.expected.bitrate);
        EXPECT_EQ(p.codec, c.expected.codec);
        // The session id after the answer decrypts only with the right first counter.
        EXPECT_STREQ(s.session()->session_id, kSessionId.c_str());
        EXPECT_EQ(s.console().Errors(), std::vector<std::string>{});
    }
}

TEST(CtrlChannel, SessionIdRules) {
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        bool accepted;
    };
    // id('J', "ab") gives {'J', 'a', 'b'}: one leading byte, then the id itself.
    auto id = [](uint8_t first, const std::string &rest) {
        std::vector<uint8_t> payload(1 + rest.size(), first);
        std::copy(rest.begin(), rest.end(), payload.begin() + 1);
        return payload;
    };
    const Case cases[] = {
        {"24 characters", id('J', std::string(24, 'a')), true},
        {"78 characters", id('J', std::string(78, '7')), true},
        {"other first byte", id('K', std::string(30, 'Z')), true},
        {"23 characters", id('J', std::string(23, 'a')), false},
        {"79 characters", id('J', std::string(79, 'a')), false},
        {"invalid character", id('J', std::string(20, 'a') + "-bcd"), false},
        {"one byte", {0x4a}, false},
        {"empty", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConsoleConfig config = ConsoleConfig();
        // Replaces the default session id message, so the case payload is the first 0x33 the
        // console sends.
        config.ctrl.messages_after_header = {SimCtrlMessage{0x33, c.payload}};
        CtrlSession s(config);
        s.Begin();
        s.Sync();
        std::string got = s.session()->session_id;
        if (c.accepted) {
            // An accepted id is the payload without its first byte, whatever that byte is, as the
            // 'K' case shows.
            EXPECT_EQ(got, std::string(c.payload.begin() + 1, c.payload.end()));
        } else {
            EXPECT_TRUE(s.harness().LogContains("Ctrl set fallback session Id"));
            // A rejected id leaves a generated fallback longer than 64 characters instead of an
            // empty id.
            EXPECT_GT(got.size(), 64u);
        }
        // A second id changes nothing.
        SimCtrlMessage again = SessionIdMessage("Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9");
        ASSERT_TRUE(s.ctrl().Send(again.type, again.payload));
        s.Sync();
        EXPECT_EQ(std::string(s.session()->session_id), got);
        EXPECT_TRUE(s.harness().LogContains("Received another Session Id Message"));
    }
}

// The console asking for a PIN once the session id is out is a ctrl failure. The session sees it
// when the network test ends; the console's network test holds it there for its 5 s.
TEST(CtrlChannel, PinRequestAfterSessionIdFails) {
    CtrlSession s;
    simconsole::SimSenkushaConfig senkusha_config;
    // Started before Begin, so the session's network test has a server to reach once ctrl is up.
    senkusha_config.address = testsupport::TestLoopbackAddress();
    senkusha_config.answer_version = false;
    simconsole::SimSenkushaServer senkusha(senkusha_config);
    ASSERT_TRUE(senkusha.Start());
    s.Begin();
    ASSERT_TRUE(s.ctrl().Send(0x04, {}));
    RecordedEvent quit = s.harness().WaitQuit();
    // The quit event carries reason 7 with this fixed text.
    EXPECT_EQ(quit.quit_reason, 7u);
    EXPECT_EQ(quit.text, "Unknown Ctrl Error");
}

// A PS4 on target 900 gets neither optional header and the old path (the console checks both);
// its messages start at counter 3.
TEST(CtrlChannel, OldPs4Request) {
    SimConsoleConfig config = ConsoleConfig();
    simconsole::SimSessionAnswer mismatch;
    mismatch.kind = simconsole::SimSessionAnswer::Kind::kApplicationReason;
    mismatch.reason = 0x80108b11;
    mismatch.rp_version = "9.0";
    // The console's one configured answer is this application reason with version "9.0"; a PS4
    // session then ends on target 900.
    config.session_answers = {mismatch};
    CtrlSession s(config, false);
    s.Begin();
    EXPECT_EQ(s.ctrl().FirstClientCounter(), 3u);
    EXPECT_EQ(s.ctrl().StreamingType(), 0u);
    EXPECT_EQ(s.session()->target, 900u);
    EXPECT_EQ(s.console().Errors(), std::vector<std::string>{});
}

TEST(CtrlChannel, StreamingTypeFollowsTheCodec) {
    for (uint32_t codec : {0u, 1u, 2u}) {
        SCOPED_TRACE(codec);
        SimConsoleConfig config = ConsoleConfig();
        // Server type 2 leaves the codec alone, so the streaming type is the codec plus one: codec
        // 0 gives 1, codec 2 gives 3.
        config.ctrl.server_type = 2;
        CtrlSession s(config);
        KestrinConnectInfo info = SessionHarness::Info(true);
        info.video_profile.codec = codec;
        s.Begin(info);
        EXPECT_EQ(s.ctrl().StreamingType(), codec + 1);
    }
}

// Operations on a channel that is not (or no longer) connected fail instead of writing to a
// socket that is not there.
TEST(CtrlChannel, SendWithoutConnectionFails) {
    // Init without Start: the ctrl channel never connects and no console exists.
    SessionHarness harness;
    ASSERT_EQ(harness.Init(SessionHarness::Info(true)), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_session_go_home(harness.session()), KESTRIN_ERR_UNINITIALIZED);
    // A null payload with a non-zero length is refused as invalid data before any connection check
    // can matter.
    EXPECT_EQ(kestrin_ctrl_send_message(&harness.session()->ctrl, 0x14, nullptr, 3), KESTRIN_ERR_INVALID_DATA);
}

}  // namespace
