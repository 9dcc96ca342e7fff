// ctest: TIMEOUT 300
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kestrin/session.h"
#include "tests/kestrin/session_harness.h"
#include "tests/simconsole/sim_senkusha.h"
#include "tests/simconsole/sim_session.h"
#include "tests/simconsole/sim_stream.h"

namespace {

using sessiontest::ConsoleConfig;
using sessiontest::RecordedEvent;
using sessiontest::SessionHarness;
using sessiontest::SessionIdMessage;
using simconsole::SimConsoleConfig;
using simconsole::SimCtrlConfig;
using simconsole::SimCtrlMessage;
using simconsole::SimSessionAnswer;
using simconsole::SimSessionServer;

constexpr int kWaitMs = sessiontest::kWaitMs;
// Twenty-four characters is a length the session accepts; InvalidIdFallsBackToAGeneratedOne drops
// one character from this to reach the "too short" path.
const std::string kSessionId = "abcdefghijklmnopqrstuvwx";  // 24 letters and digits

// Each quit-reason value maps to a fixed text, and both 0 and 14, the first value past the last
// named reason, give "Unknown".
TEST(SessionTexts, QuitReasons) {
    struct Case {
        uint32_t reason;
        const char *text;
    };
    const Case cases[] = {
        {0, "Unknown"},
        {1, "Stopped"},
        {2, "Unknown Session Request Error"},
        {3, "Connection Refused in Session Request"},
        {4, "Remote Play on Console is already in use"},
        {5, "Remote Play on Console has crashed"},
        {6, "RP-Version mismatch"},
        {7, "Unknown Ctrl Error"},
        {8, "Ctrl failed to connect"},
        {9, "Connection Refused in Ctrl"},
        {10, "Unknown Error in Stream Connection"},
        {11, "Remote has disconnected from Stream Connection"},
        {12, "Remote has disconnected from Stream Connection the because Server shut down"},
        {13, "The Console Registration using PSN has failed"},
        {14, "Unknown"},
    };
    // The streamed reason value is printed with any failure, so the failing row of the table can
    // be told apart.
    for (const Case &c : cases)
        EXPECT_STREQ(kestrin_quit_reason_string(static_cast<KestrinQuitReason>(c.reason)), c.text) << c.reason;
}

TEST(SessionTexts, RpVersionsApplicationReasonsAndCodecs) {
    // Targets below the PS5 range are shown as major.minor, so 800 gives "8.0" and 1000 gives
    // "10.0".
    EXPECT_STREQ(kestrin_rp_version_string(800), "8.0");
    EXPECT_STREQ(kestrin_rp_version_string(900), "9.0");
    EXPECT_STREQ(kestrin_rp_version_string(1000), "10.0");
    // 1000100 is the PS5 target that prints as "1.0", while 1000000 has no text, just as 0 has
    // none.
    EXPECT_STREQ(kestrin_rp_version_string(1000100), "1.0");
    EXPECT_EQ(kestrin_rp_version_string(1000000), nullptr);
    EXPECT_EQ(kestrin_rp_version_string(0), nullptr);

    struct Case {
        const char *text;
        bool ps5;
        uint32_t target;
    };
    // Parsing depends on the ps5 flag: for PS5, "1.0" gives 1000100 and both "2.0" and "10.0" give
    // 1000000; for PS4 only "8.0", "9.0" and "10.0" are known, and "7.0" or "1.0" give 0.
    const Case parse_cases[] = {
        {"1.0", true, 1000100}, {"2.0", true, 1000000}, {"10.0", true, 1000000}, {"8.0", false, 800},
        {"9.0", false, 900},    {"10.0", false, 1000},  {"7.0", false, 0},       {"1.0", false, 0},
    };
    for (const Case &c : parse_cases)
        EXPECT_EQ(kestrin_rp_version_parse(c.text, c.ps5), c.target) << c.text << " ps5=" << c.ps5;

    // Five known application reason codes have their own text; any other code, such as 0x80108bff,
    // gives "unknown".
    EXPECT_STREQ(kestrin_rp_application_reason_string(0x80108b02), "Invalid PSN ID");
    EXPECT_STREQ(kestrin_rp_application_reason_string(0x80108b09), "Regist failed, probably invalid PIN");
    EXPECT_STREQ(kestrin_rp_application_reason_string(0x80108b10), "Remote is already in use");
    EXPECT_STREQ(kestrin_rp_application_reason_string(0x80108b11), "RP-Version mismatch");
    EXPECT_STREQ(kestrin_rp_application_reason_string(0x80108b15), "Remote Play on Console crashed");
    EXPECT_STREQ(kestrin_rp_application_reason_string(0x80108bff), "unknown");

    // Codec indices 0 to 2 are named and 3 already falls outside the list.
    EXPECT_STREQ(kestrin_codec_name(0), "H264");
    EXPECT_STREQ(kestrin_codec_name(1), "H265");
    EXPECT_STREQ(kestrin_codec_name(2), "H265/HDR");
    EXPECT_STREQ(kestrin_codec_name(3), "unknown");
}

TEST(SessionTexts, VideoProfilePresets) {
    struct Case {
        uint32_t preset, fps;
        KestrinConnectVideoProfile expected;
    };
    // Preset 4 asked for at 50 fps keeps its size and bitrate but gets max_fps 0, so only 30 and
    // 60 are taken; unknown presets 0 and 5 zero the size and bitrate yet still keep a valid fps.
    const Case cases[] = {
        {1, 30, {640, 360, 30, 2000, 0}},      {2, 60, {960, 540, 60, 6000, 0}},
        {3, 60, {1280, 720, 60, 10000, 0}},    {4, 60, {1920, 1080, 60, 15000, 0}},
        {4, 50, {1920, 1080, 0, 15000, 0}},    {0, 60, {0, 0, 60, 0, 0}},
        {5, 30, {0, 0, 30, 0, 0}},
    };
    for (const Case &c : cases) {
        // Every field starts non-zero, with codec 2, so each expectation proves the preset call
        // wrote that field and did not leave it alone.
        KestrinConnectVideoProfile profile = {1, 2, 3, 4, 2};
        kestrin_connect_video_profile_preset(&profile, c.preset, c.fps);
        EXPECT_EQ(profile.width, c.expected.width) << c.preset;
        EXPECT_EQ(profile.height, c.expected.height) << c.preset;
        EXPECT_EQ(profile.max_fps, c.expected.max_fps) << c.preset << "@" << c.fps;
        EXPECT_EQ(profile.bitrate, c.expected.bitrate) << c.preset;
        // Codec is reset to 0 for every preset, whatever the profile held before.
        EXPECT_EQ(profile.codec, 0u) << c.preset;
    }
}

TEST(SessionLifecycle, InitFillsTheRecord) {
    SessionHarness harness;
    KestrinConnectInfo info = SessionHarness::Info(true);
    // Both the video flag and bit 1 are set; the expected value 3 shows the combined bits are
    // stored unchanged.
    info.audio_video_disabled = KESTRIN_AUDIO_VIDEO_DISABLED_VIDEO | 1;
    info.enable_keyboard = true;
    // Info(true) builds PS5 connect info, and the record must then carry the PS5 target 1000100.
    ASSERT_EQ(harness.Init(info), KESTRIN_ERR_SUCCESS);
    KestrinSession *s = harness.session();
    EXPECT_EQ(s->target, 1000100u);
    EXPECT_TRUE(s->dontfrag);
    EXPECT_TRUE(s->enable_keyboard);
    EXPECT_EQ(s->audio_video_disabled, 3u);
    // Video off: preset 1 without a frame rate, whatever was asked for.
    EXPECT_EQ(s->video_profile.width, 640u);
    EXPECT_EQ(s->video_profile.height, 360u);
    EXPECT_EQ(s->video_profile.max_fps, 0u);
    EXPECT_EQ(s->video_profile.bitrate, 2000u);
    // Only the first 10 bytes and the last 6 bytes of the device id are fixed; bytes 10 to 25 are
    // not checked here.
    static const uint8_t prefix[10] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
    static const uint8_t zeros[6] = {};
    EXPECT_EQ(memcmp(s->device_id, prefix, 10), 0);
    EXPECT_EQ(memcmp(s->device_id + 26, zeros, 6), 0);
    // The controller state starts from its idle values: touch id -1 in the first slot and orient_w
    // of 1.
    EXPECT_EQ(s->controller_state.touches[0].id, -1);
    EXPECT_EQ(s->controller_state.orient_w, 1.0f);
    // The harness registers itself as the event callback's user pointer, which is how it records
    // events.
    EXPECT_EQ(s->event_cb_user, &harness);

    // A PS4 info on a separate harness gets target 1000, the "10.0" target, and a 1280-wide
    // profile.
    KestrinConnectInfo ps4 = SessionHarness::Info(false);
    SessionHarness harness4;
    ASSERT_EQ(harness4.Init(ps4), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(harness4.session()->target, 1000u);
    EXPECT_EQ(harness4.session()->video_profile.width, 1280u);
}

TEST(SessionLifecycle, UnresolvableHostFailsAndFiniStaysSafe) {
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    KestrinConnectInfo info = SessionHarness::Info(false);
    // The .invalid top-level domain is reserved and never resolves, so init stops at address
    // parsing.
    info.host = "no-such-console.invalid";
    KestrinSession session;
    EXPECT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_PARSE_ADDR);
    // The caller's fini after a failed init must find nothing to release (no double free).
    kestrin_session_fini(&session);
    // A second fini on the same record, and a fini on nullptr, must both return without harm.
    kestrin_session_fini(&session);
    kestrin_session_fini(nullptr);

    // A null host is treated like an unresolvable one and yields the same error.
    info.host = nullptr;
    EXPECT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_PARSE_ADDR);
    kestrin_session_fini(&session);
}

TEST(SessionLifecycle, SecondPinReplacesOneStillWaiting) {
    SessionHarness harness;
    ASSERT_EQ(harness.Init(SessionHarness::Info(false)), KESTRIN_ERR_SUCCESS);
    KestrinSession *s = harness.session();
    // The first PIN is stored but not yet used because no session is running; the second call must
    // overwrite it.
    ASSERT_EQ(kestrin_session_set_login_pin(s, reinterpret_cast<const uint8_t *>("1111"), 4), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_session_set_login_pin(s, reinterpret_cast<const uint8_t *>("22"), 2), KESTRIN_ERR_SUCCESS);
    EXPECT_TRUE(s->login_pin_entered);
    // The size follows the latest PIN, 2 bytes, not the longer one before it.
    ASSERT_EQ(s->login_pin_size, 2u);
    EXPECT_EQ(memcmp(s->login_pin, "22", 2), 0);
}

// The whole LAN dialogue: session request, ctrl request, the PIN entered wrongly then rightly,
// the session id with the feature announcement, a heartbeat, and a stop.
class SessionDialogue : public testing::TestWithParam<bool> {};

// Runs once per target through the parameter: false for PS4 and true for PS5.
TEST_P(SessionDialogue, PinSessionIdHeartbeatAndStop) {
    bool ps5 = GetParam();
    SimConsoleConfig config = ConsoleConfig();
    SimSessionServer console(config);
    ASSERT_TRUE(console.Start());
    SessionHarness harness;
    KestrinConnectInfo info = SessionHarness::Info(ps5);
    info.enable_keyboard = true;
    info.enable_dualsense = true;
    ASSERT_EQ(harness.Init(info), KESTRIN_ERR_SUCCESS);
    // The harness answers each PIN request event with the next queued PIN, so the first try is
    // wrong and the second is right.
    harness.QueuePins({"0000", "1234"});
    harness.Start();

    simconsole::SimCtrlServer &ctrl = console.Ctrl();
    ASSERT_TRUE(ctrl.WaitConnected(kWaitMs));
    // Type 0x04 from the console asks for the PIN, and the client's reply of type 0x8004 carries
    // the PIN text as its payload.
    ASSERT_TRUE(ctrl.Send(0x04, {}));
    SimCtrlMessage pin;
    ASSERT_TRUE(ctrl.WaitForMessage(0x8004, 1, kWaitMs, &pin));
    EXPECT_EQ(std::string(pin.payload.begin(), pin.payload.end()), "0000");
    ASSERT_TRUE(ctrl.Send(0x05, {1}));  // PIN incorrect
    // The count of 2 waits for the second PIN reply, the one sent after the console reported the
    // first as incorrect.
    ASSERT_TRUE(ctrl.WaitForMessage(0x8004, 2, kWaitMs, &pin));
    EXPECT_EQ(std::string(pin.payload.begin(), pin.payload.end()), "1234");
    ASSERT_TRUE(ctrl.Send(0x05, {0}));  // success

    SimCtrlMessage id = SessionIdMessage(kSessionId);
    ASSERT_TRUE(ctrl.Send(id.type, id.payload));
    // The client answers an accepted session id with one 0x910 message, which also shows the id
    // was processed.
    ASSERT_TRUE(ctrl.WaitForMessage(0x910, 1, kWaitMs));
    ASSERT_TRUE(harness.WaitForLog("Ctrl received valid Session Id"));
    EXPECT_STREQ(harness.session()->session_id, kSessionId.c_str());

    ASSERT_TRUE(ctrl.Send(0xfe, {}));
    SimCtrlMessage heartbeat;
    // The client answers the console's 0xfe with an empty 0x1fe message.
    ASSERT_TRUE(ctrl.WaitForMessage(0x1fe, 1, kWaitMs, &heartbeat));
    EXPECT_TRUE(heartbeat.payload.empty());

    // The PIN replies and the features, in the order the client sends them.
    const std::vector<uint16_t> expected_types = {0x8004, 0x8004, 0x13, 0x11, 0x0d, 0x20, 0x36, 0x36, 0x910, 0x1fe};
    // The whole ordered list is compared, so any extra, missing or reordered ctrl message fails
    // the test.
    EXPECT_EQ(ctrl.MessageTypes(), expected_types);
    std::vector<SimCtrlMessage> messages = ctrl.Messages();
    // Index 6 is the first of the two 0x36 messages in the list above.
    EXPECT_EQ(messages[6].payload, (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x59}));  // mute
    // Index 4 is the 0x0d message, whose payload must be 16 bytes long.
    EXPECT_EQ(messages[4].payload.size(), 16u);
    // The first message is encrypted with the counter after the encrypted header values.
    EXPECT_EQ(ctrl.FirstClientCounter(), ps5 ? 5u : 4u);
    // The streaming type the console saw in the ctrl request is 1 for PS5 and 0 for PS4.
    EXPECT_EQ(ctrl.StreamingType(), ps5 ? 1u : 0u);

    harness.Stop();
    RecordedEvent quit = harness.WaitQuit();
    // A stop from the harness ends the session with reason 1, whose text is "Stopped".
    EXPECT_EQ(quit.quit_reason, 1u);
    EXPECT_EQ(quit.text, "Stopped");

    std::vector<RecordedEvent> events = harness.Events();
    // Exactly three events: two PIN requests of type 1, the second flagged incorrect after the
    // console's {1} answer, then the quit of type 9.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, 1u);
    EXPECT_FALSE(events[0].pin_incorrect);
    EXPECT_EQ(events[1].type, 1u);
    EXPECT_TRUE(events[1].pin_incorrect);
    EXPECT_EQ(events[2].type, 9u);

    // One session request only, so there were no version retries; its path depends on the target.
    ASSERT_EQ(console.Requests().size(), 1u);
    EXPECT_EQ(console.Requests()[0].path, ps5 ? "/sie/ps5/rp/sess/init" : "/sie/ps4/rp/sess/init");
    EXPECT_TRUE(ctrl.WaitClosed(kWaitMs));  // the ctrl channel was stopped and closed
    // The simulated console records nothing wrong with any request it received.
    EXPECT_EQ(console.Errors(), std::vector<std::string>{});
}

// The name generator gives the two instances readable names, PS4 and PS5, instead of indices.
INSTANTIATE_TEST_SUITE_P(Targets, SessionDialogue, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "PS5" : "PS4"; });

// A session id that breaks the rules falls back to a generated one; features go out either way.
TEST(SessionId, InvalidIdFallsBackToAGeneratedOne) {
    SimConsoleConfig config = ConsoleConfig();
    // The console sends this message right after the ctrl header, unasked; at 23 characters it is
    // one short of kSessionId.
    config.ctrl.messages_after_header = {SessionIdMessage("abcdefghijklmnopqrstuvw")};  // 23 characters
    SimSessionServer console(config);
    ASSERT_TRUE(console.Start());
    SessionHarness harness;
    ASSERT_EQ(harness.Init(SessionHarness::Info(false)), KESTRIN_ERR_SUCCESS);
    harness.Start();
    // The client still sends its 0x910 message after rejecting the id and making a fallback.
    ASSERT_TRUE(console.Ctrl().WaitForMessage(0x910, 1, kWaitMs));
    ASSERT_TRUE(harness.WaitForLog("Ctrl set fallback session Id"));
    EXPECT_TRUE(harness.LogContains("Received Session Id is too short"));

    // Seconds of the library clock, then the base64 text of 48 random bytes.
    std::string id = harness.session()->session_id;
    // 48 bytes in base64 take exactly 64 characters (48 / 3 * 4), so anything longer leaves at
    // least one digit of seconds in front.
    ASSERT_GT(id.size(), 64u) << id;
    std::string seconds = id.substr(0, id.size() - 64);
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << id;
    // The whole id, seconds included, must stay within digits and the base64 alphabet.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/"),
              std::string::npos)
        << id;
    EXPECT_EQ(console.Errors(), std::vector<std::string>{});
}

// Without any session id from the console the session thread makes one after its wait.
TEST(SessionId, NoIdWithinTheWaitFallsBack) {
    // The default console config sends no session id after the ctrl header, so the session has to
    // make one itself.
    SimSessionServer console(ConsoleConfig());
    ASSERT_TRUE(console.Start());
    SessionHarness harness;
    ASSERT_EQ(harness.Init(SessionHarness::Info(true)), KESTRIN_ERR_SUCCESS);
    harness.Start();
    // 30 seconds, longer than kWaitMs, because the session waits for an id before it gives up and
    // makes its own.
    ASSERT_TRUE(harness.WaitForLog("Ctrl did not receive session id", 30000));
    ASSERT_TRUE(console.Ctrl().WaitForMessage(0x910, 1, kWaitMs));
    EXPECT_TRUE(harness.LogContains("Ctrl set fallback session Id"));
    // The fallback id has the same shape as in the test above: more than the 64 base64 characters.
    EXPECT_GT(strlen(harness.session()->session_id), 64u);
    harness.Stop();
    EXPECT_EQ(harness.WaitQuit().quit_reason, 1u);
}

// What a console can make of a session: each cause with its reason and text.
TEST(SessionQuitReasons, CausedByTheConsole) {
    struct Case {
        const char *name;
        std::vector<SimSessionAnswer> answers;
        SimCtrlConfig::Answer ctrl_answer;
        std::vector<uint8_t> raw_ctrl;  // written once the ctrl channel is up
        // When false, the console is never started, so nothing listens for the session request.
        bool console_running;
        uint32_t reason;
    };
    // Builds an answer that carries an application reason code and, when not empty, an RP-Version
    // header.
    auto reason_answer = [](uint32_t reason, const char *version) {
        SimSessionAnswer answer;
        answer.kind = SimSessionAnswer::Kind::kApplicationReason;
        answer.reason = reason;
        answer.rp_version = version;
        return answer;
    };
    // Builds an answer whose bytes are sent exactly as given, to test how broken HTTP replies are
    // parsed.
    auto raw_answer = [](const std::string &raw) {
        SimSessionAnswer answer;
        answer.kind = SimSessionAnswer::Kind::kRaw;
        answer.raw = raw;
        return answer;
    };
    using A = SimCtrlConfig::Answer;
    // Reason 2 covers every faulty session answer, 3 means no console listened, 4 to 6 come from
    // named application reasons, 7 from bad ctrl messages, 8 from a failed ctrl answer and 9 from
    // a refused ctrl connection; the first size field is 0x1f9, that is 505 bytes, and "7.0"
    // parses to 0 for PS4, leaving no version to retry with.
    const Case cases[] = {
        {"unknown application reason", {reason_answer(0x80108bff, "")}, A::kOk, {}, true, 2},
        {"other application reason", {reason_answer(0x1234, "")}, A::kOk, {}, true, 2},
        {"bad status line", {raw_answer("HTTP/1.0 200 OK\r\nRP-Nonce: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n")}, A::kOk, {},
         true, 2},
        {"missing nonce", {raw_answer("HTTP/1.1 200 OK\r\nRP-Version: 10.0\r\n\r\n")}, A::kOk, {}, true, 2},
        {"short nonce", {raw_answer("HTTP/1.1 200 OK\r\nRP-Nonce: AAAA\r\n\r\n")}, A::kOk, {}, true, 2},
        {"over-long nonce", {raw_answer("HTTP/1.1 200 OK\r\nRP-Nonce: " + std::string(200, 'A') + "\r\n\r\n")},
         A::kOk, {}, true, 2},
        {"truncated answer", {raw_answer("HTTP/1.1 200 OK\r\nRP-Nonce: AAAA")}, A::kOk, {}, true, 2},
        {"garbage answer", {raw_answer(std::string("\x00\xff\r\n\r\n", 6))}, A::kOk, {}, true, 2},
        {"refused", {}, A::kOk, {}, false, 3},
        {"in use", {reason_answer(0x80108b10, "")}, A::kOk, {}, true, 4},
        {"crashed", {reason_answer(0x80108b15, "")}, A::kOk, {}, true, 5},
        {"version mismatch without a version", {reason_answer(0x80108b11, "")}, A::kOk, {}, true, 6},
        {"unknown console version", {reason_answer(0x80108b11, "7.0")}, A::kOk, {}, true, 6},
        {"over-long ctrl message", {}, A::kOk, {0x00, 0x00, 0x01, 0xf9, 0x00, 0xfe, 0x00, 0x00}, true, 7},
        {"huge ctrl size field", {}, A::kOk, {0xff, 0xff, 0xff, 0xfc, 0x00, 0xfe, 0x00, 0x00}, true, 7},
        {"ctrl answer forbidden", {}, A::kForbidden, {}, true, 8},
        {"ctrl answer truncated", {}, A::kTruncated, {}, true, 8},
        {"ctrl refused", {}, A::kRefuse, {}, true, 9},
    };
    for (const Case &c : cases) {
        // Each failure is reported with the case name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        SimConsoleConfig config = ConsoleConfig();
        config.session_answers = c.answers;
        config.ctrl.answer = c.ctrl_answer;
        SimSessionServer console(config);
        if (c.console_running) {
            ASSERT_TRUE(console.Start());
        }
        SessionHarness harness;
        ASSERT_EQ(harness.Init(SessionHarness::Info(false)), KESTRIN_ERR_SUCCESS);
        harness.Start();
        // Raw bytes are written only once the ctrl connection exists, so they reach the client's
        // ctrl reader.
        if (!c.raw_ctrl.empty()) {
            ASSERT_TRUE(console.Ctrl().WaitConnected(kWaitMs));
            ASSERT_TRUE(console.Ctrl().SendRaw(c.raw_ctrl));
        }
        RecordedEvent quit = harness.WaitQuit();
        EXPECT_EQ(quit.quit_reason, c.reason);
        // The event's text must be the same one the library gives for that reason value.
        EXPECT_EQ(quit.text, kestrin_quit_reason_string(static_cast<KestrinQuitReason>(c.reason)));
        // A failure must produce the quit event alone, with no PIN request or connected event
        // before it.
        EXPECT_EQ(harness.EventTypes(), std::vector<uint32_t>{KESTRIN_EVENT_QUIT});
    }
}

// The console names its RP-Version; the session asks again with it, at most three times.
TEST(SessionRpVersion, RetriesWithTheConsolesVersion) {
    auto mismatch = [](const char *version) {
        SimSessionAnswer answer;
        answer.kind = SimSessionAnswer::Kind::kApplicationReason;
        answer.reason = 0x80108b11;
        answer.rp_version = version;
        return answer;
    };
    struct Case {
        const char *name;
        bool ps5;
        std::vector<SimSessionAnswer> answers;
        std::vector<std::string> expected_paths;
        std::vector<std::string> expected_versions;
        bool connects;
        uint32_t reason;  // when it does not connect
    };
    // The first request uses the target's init path; each retry goes to /sce/rp/session with the
    // version the console named; a PS5 told "5.0" retries at "9.0"; three mismatches end with
    // reason 6 after three requests, and with two scripted mismatches the test expects the third
    // request to connect.
    const Case cases[] = {
        {"PS4 moves to 9.0", false, {mismatch("9.0")}, {"/sie/ps4/rp/sess/init", "/sce/rp/session"},
         {"10.0", "9.0"}, true, 0},
        {"PS5 answering 5.0 is tried at 9.0", true, {mismatch("5.0")}, {"/sie/ps5/rp/sess/init", "/sce/rp/session"},
         {"1.0", "9.0"}, true, 0},
        {"PS4 third mismatch", false, {mismatch("9.0"), mismatch("8.0"), mismatch("10.0")},
         {"/sie/ps4/rp/sess/init", "/sce/rp/session", "/sce/rp/session"}, {"10.0", "9.0", "8.0"}, false, 6},
        {"PS4 third request succeeds", false, {mismatch("9.0"), mismatch("8.0")},
         {"/sie/ps4/rp/sess/init", "/sce/rp/session", "/sce/rp/session"}, {"10.0", "9.0", "8.0"}, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConsoleConfig config = ConsoleConfig();
        config.session_answers = c.answers;
        // Each connecting case gets a valid id, so the client sends 0x910 and the test can stop it
        // at a known point.
        config.ctrl.messages_after_header = {SessionIdMessage(kSessionId)};
        SimSessionServer console(config);
        ASSERT_TRUE(console.Start());
        SessionHarness harness;
        ASSERT_EQ(harness.Init(SessionHarness::Info(c.ps5)), KESTRIN_ERR_SUCCESS);
        harness.Start();
        // Only a connecting case needs a stop; a failing one quits on its own with the expected
        // reason.
        if (c.connects) {
            // The ctrl request then follows the new target (the console checks path and headers).
            ASSERT_TRUE(console.Ctrl().WaitForMessage(0x910, 1, kWaitMs));
            harness.Stop();
        }
        RecordedEvent quit = harness.WaitQuit();
        EXPECT_EQ(quit.quit_reason, c.connects ? 1u : c.reason);
        std::vector<simconsole::SimSessionRequest> requests = console.Requests();
        // The number of requests the console saw shows how many retries were made.
        ASSERT_EQ(requests.size(), c.expected_paths.size());
        for (size_t i = 0; i < requests.size(); i++) {
            EXPECT_EQ(requests[i].path, c.expected_paths[i]) << i;
            EXPECT_EQ(requests[i].rp_version, c.expected_versions[i]) << i;
        }
        EXPECT_EQ(console.Errors(), std::vector<std::string>{});
    }
}

// A stop in any phase ends the session at once with "Stopped" and the thread joins.
TEST(SessionStop, EndsEveryPhaseAtOnce) {
    enum class Phase { kBeforeStart, kSessionAnswer, kCtrlAnswer, kCtrlWait, kPinEntry, kNetworkTest, kStreaming };
    struct Case {
        const char *name;
        Phase phase;
    };
    // Each phase is a point at which the session is blocked on something the console leaves
    // unanswered until the stop.
    const Case cases[] = {
        {"before start", Phase::kBeforeStart},        {"waiting for the session answer", Phase::kSessionAnswer},
        {"waiting for the ctrl answer", Phase::kCtrlAnswer}, {"waiting for the session id", Phase::kCtrlWait},
        {"waiting for the PIN", Phase::kPinEntry},     {"streaming", Phase::kStreaming},
        // Nothing answers on the network-test port: its waits add up to half a minute.
        {"in the network test", Phase::kNetworkTest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConsoleConfig config = ConsoleConfig();
        // A silent session answer leaves the session waiting on the HTTP reply.
        if (c.phase == Phase::kSessionAnswer) {
            SimSessionAnswer silent;
            silent.kind = SimSessionAnswer::Kind::kSilent;
            config.session_answers = {silent};
        }
        if (c.phase == Phase::kCtrlAnswer)
            config.ctrl.answer = SimCtrlConfig::Answer::kSilent;
        // The console asks for a PIN at once, and with no PIN queued the session stays waiting for
        // one.
        if (c.phase == Phase::kPinEntry)
            config.ctrl.messages_after_header = {SimCtrlMessage{0x04, {}}};
        // The stream side reads the LaunchSpec with the session's keys: the nonce is fixed.
        const uint8_t nonce[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        // The test-port and stream servers are built for every case but started only in the
        // streaming phase.
        simconsole::SimSenkushaConfig senkusha_config;
        senkusha_config.address = config.address;
        simconsole::SimSenkushaServer senkusha(senkusha_config);
        simconsole::SimStreamConfig stream_config;
        stream_config.address = config.address;
        memcpy(stream_config.nonce, nonce, sizeof(nonce));
        memcpy(stream_config.rp_key, config.rp_key, sizeof(config.rp_key));
        simconsole::SimStreamServer stream(stream_config);
        // A socket that takes the network test's datagrams and never answers (a closed port would
        // refuse them at once, which ends the test by itself).
        simconsole::UdpSocket silent_network_test;
        if (c.phase == Phase::kNetworkTest) {
            config.ctrl.messages_after_header = {SessionIdMessage(kSessionId)};
            // Port 9297 receives the network test's datagrams on the console's address and never
            // replies.
            ASSERT_TRUE(silent_network_test.Bind(simconsole::SimAddr::Ipv4(config.address, 9297)));
        }
        if (c.phase == Phase::kStreaming) {
            config.ctrl.messages_after_header = {SessionIdMessage(kSessionId)};
            SimSessionAnswer answer;
            // The session answer carries the fixed nonce in base64, the same bytes given to the
            // stream server.
            answer.nonce_b64 = simconsole::SimBase64Encode(nonce, sizeof(nonce));
            config.session_answers = {answer};
            ASSERT_TRUE(senkusha.Start());
            ASSERT_TRUE(stream.Start());
        }
        // The console is built only after every per-phase change to config, so it sees all of
        // them.
        SimSessionServer console(config);
        ASSERT_TRUE(console.Start());
        SessionHarness harness;
        ASSERT_EQ(harness.Init(SessionHarness::Info(true)), KESTRIN_ERR_SUCCESS);

        // A stop before start must still give one "Stopped" quit, and the console must see no
        // request.
        if (c.phase == Phase::kBeforeStart)
            harness.Stop();
        harness.Start();
        // Each wait makes sure the session has reached its phase before the stop is timed.
        switch (c.phase) {
        case Phase::kBeforeStart: break;
        case Phase::kSessionAnswer: ASSERT_TRUE(console.WaitForRequests(1, kWaitMs)); break;
        case Phase::kCtrlAnswer: ASSERT_TRUE(harness.WaitForLog("Sending ctrl request")); break;
        case Phase::kCtrlWait:
            ASSERT_TRUE(console.Ctrl().WaitConnected(kWaitMs));
            ASSERT_TRUE(harness.WaitForLog("Ctrl received ctrl request http response"));
            break;
        case Phase::kPinEntry: ASSERT_TRUE(harness.WaitForEvent(KESTRIN_EVENT_LOGIN_PIN_REQUEST, 1)); break;
        case Phase::kNetworkTest: ASSERT_TRUE(harness.WaitForLog("Starting Senkusha")); break;
        case Phase::kStreaming: ASSERT_TRUE(harness.WaitForEvent(KESTRIN_EVENT_CONNECTED, 1)); break;
        }
        // Timing starts at the stop, so only the time the session takes to wind down is measured.
        auto stop_time = std::chrono::steady_clock::now();
        harness.Stop();
        RecordedEvent quit = harness.WaitQuit();
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_time);
        EXPECT_EQ(quit.quit_reason, 1u);
        EXPECT_EQ(quit.text, "Stopped");
        // Well below every time-out of the phases (5 s and 10 s): the stop cut the wait short.
        EXPECT_LT(elapsed.count(), 4000);
        if (c.phase == Phase::kBeforeStart) {
            EXPECT_TRUE(console.Requests().empty());
        }
        std::vector<uint32_t> types = harness.EventTypes();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), static_cast<uint32_t>(KESTRIN_EVENT_QUIT));
        // Exactly one quit event, and it comes last: the stop must not report twice or leave
        // events after it.
        EXPECT_EQ(std::count(types.begin(), types.end(), KESTRIN_EVENT_QUIT), 1);
    }
}

}  // namespace
