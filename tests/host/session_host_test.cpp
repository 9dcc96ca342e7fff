// The session messages through the real orvane-engine binary, against the simulated console's
// session-request and ctrl servers on a loopback address of each test's own.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/engine_io.h"
#include "host/session_host.h"
#include "protocol/messages.h"
#include "protocol/pad_state.h"
#include "protocol/reader.h"
#include "protocol/session_start.h"
#include "protocol/writer.h"
#include "tests/host/engine_client.h"
#include "tests/simconsole/sim_session.h"
#include "tests/support/engine_process.h"

using simconsole::SimConsoleConfig;
using simconsole::SimCtrlConfig;
using simconsole::SimCtrlMessage;
using simconsole::SimSessionAnswer;
using simconsole::SimSessionServer;
using testsupport::Frame;
using namespace sessionhost;
using State = ove::SessionState;

TEST(SessionButtons, RemapFollowsTheLibraryOrder) {
    struct Case {
        uint32_t client;
        uint32_t library;
    };
    const Case cases[] = {
        {ove::kPadDpadUp, 1u << 6},    {ove::kPadDpadDown, 1u << 7},  {ove::kPadDpadLeft, 1u << 4},
        {ove::kPadDpadRight, 1u << 5}, {ove::kPadCross, 1u << 0},     {ove::kPadCircle, 1u << 1},
        {ove::kPadSquare, 1u << 2},    {ove::kPadTriangle, 1u << 3},  {ove::kPadL1, 1u << 8},
        {ove::kPadR3, 1u << 11},       {ove::kPadCreate, 1u << 13},   {ove::kPadOptions, 1u << 12},
        {ove::kPadTouchpad, 1u << 14}, {ove::kPadPs, 1u << 15},       {0xffff0000u, 0},
        {0xffffu, 0xffffu},            {0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(RemapButtons(c.client), c.library) << std::hex << c.client;
}

// The event translations, in this process: the events are handed to the engine's callback as the
// library would, and the messages are read from the pipe the engine writes to. Some of these
// events (the nickname of a PSN registration) cannot come from a LAN session at all.
TEST(SessionEvents, TranslatedForTheClient) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SetMessageOutput(fds[1]);
    auto read_frame = [&]() {
        Frame f;
        uint8_t head[6];
        EXPECT_EQ(read(fds[0], head, 6), 6);
        uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
        f.type = static_cast<uint16_t>(head[4] | (head[5] << 8));
        f.payload.resize(length - 2);
        size_t got = 0;
        while (got < f.payload.size()) {
            ssize_t n = read(fds[0], f.payload.data() + got, f.payload.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return f;
    };

    auto event = [](uint32_t type) {
        KestrinEvent e;
        memset(&e, 0, sizeof(e));
        e.type = type;
        return e;
    };
    auto intensity = [&](uint32_t type, uint32_t value) {
        KestrinEvent e = event(type);
        e.intensity = value;
        return e;
    };
    auto quit = [&](uint32_t reason, const char *text) {
        KestrinEvent e = event(KESTRIN_EVENT_QUIT);
        e.quit.reason = reason;
        e.quit.reason_str = text;
        return e;
    };
    auto status = [](ove::SessionState state, bool error, const std::string &text) {
        std::vector<uint8_t> p = {ove::WireValue(state), static_cast<uint8_t>(error)};
        for (int i = 0; i < 4; i++) p.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
        p.insert(p.end(), text.begin(), text.end());
        return p;
    };
    using Strength = ove::FeedbackIntensity;
    auto intensities = [](Strength haptic, Strength trigger) {
        return std::vector<uint8_t>{ove::WireValue(haptic), ove::WireValue(trigger)};
    };
    KestrinEvent pin = event(KESTRIN_EVENT_LOGIN_PIN_REQUEST);
    pin.login_pin_request.pin_incorrect = true;
    KestrinEvent nickname = event(KESTRIN_EVENT_NICKNAME_RECEIVED);
    memcpy(nickname.server_nickname, "PS4-123", 7);
    KestrinEvent full_nickname = event(KESTRIN_EVENT_NICKNAME_RECEIVED);
    memset(full_nickname.server_nickname, 'n', sizeof(full_nickname.server_nickname));  // no terminator
    KestrinEvent rumble = event(KESTRIN_EVENT_RUMBLE);
    rumble.rumble = {0x99, 0x20, 0xf0};
    KestrinEvent trigger = event(KESTRIN_EVENT_TRIGGER_EFFECTS);
    trigger.trigger_effects.type_left = 0x21;
    trigger.trigger_effects.type_right = 0x26;
    for (uint8_t i = 0; i < 10; i++) {
        trigger.trigger_effects.left[i] = i;
        trigger.trigger_effects.right[i] = static_cast<uint8_t>(0xa0 + i);
    }
    std::vector<uint8_t> trigger_payload = {0x21, 0x26, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (uint8_t i = 0; i < 10; i++) trigger_payload.push_back(static_cast<uint8_t>(0xa0 + i));

    struct Case {
        const char *name;
        KestrinEvent event;
        ove::Msg msg;  // Msg::Pong: no message expected
        std::vector<uint8_t> payload;
    };
    const std::string stream_gone = "Remote has disconnected from Stream Connection";
    const Case cases[] = {
        {"connected", event(KESTRIN_EVENT_CONNECTED), ove::Msg::SessionStatus,
         status(State::Connected, false, "")},
        {"PIN asked again", pin, ove::Msg::LoginPinRequest, {1}},
        {"nickname", nickname, ove::Msg::ConsoleNickname, {7, 0, 0, 0, 'P', 'S', '4', '-', '1', '2', '3'}},
        {"nickname of 32 bytes", full_nickname, ove::Msg::ConsoleNickname,
         [] {
             std::vector<uint8_t> p = {32, 0, 0, 0};
             p.insert(p.end(), 32, 'n');
             return p;
         }()},
        {"rumble", rumble, ove::Msg::Rumble, {0x20, 0xf0}},
        {"trigger effects", trigger, ove::Msg::TriggerEffects, trigger_payload},
        // The library counts off, then strong to weak; the client off, then weak to strong.
        {"haptic strong", intensity(KESTRIN_EVENT_HAPTIC_INTENSITY, KESTRIN_INTENSITY_STRONG),
         ove::Msg::FeedbackIntensities, intensities(Strength::Strong, Strength::Strong)},
        {"haptic weak", intensity(KESTRIN_EVENT_HAPTIC_INTENSITY, KESTRIN_INTENSITY_WEAK),
         ove::Msg::FeedbackIntensities, intensities(Strength::Weak, Strength::Strong)},
        {"trigger off", intensity(KESTRIN_EVENT_TRIGGER_INTENSITY, KESTRIN_INTENSITY_OFF),
         ove::Msg::FeedbackIntensities, intensities(Strength::Weak, Strength::Off)},
        {"trigger medium", intensity(KESTRIN_EVENT_TRIGGER_INTENSITY, KESTRIN_INTENSITY_MEDIUM),
         ove::Msg::FeedbackIntensities, intensities(Strength::Weak, Strength::Medium)},
        {"haptic unknown value", intensity(KESTRIN_EVENT_HAPTIC_INTENSITY, 9), ove::Msg::FeedbackIntensities,
         intensities(Strength::Strong, Strength::Medium)},
        {"quit stopped", quit(KESTRIN_QUIT_REASON_STOPPED, nullptr), ove::Msg::SessionStatus,
         status(State::Ended, false, "Stopped")},
        {"quit with text", quit(KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED, "bye"),
         ove::Msg::SessionStatus, status(State::Ended, true, stream_gone + ": bye")},
        {"quit with empty text", quit(KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED, ""),
         ove::Msg::SessionStatus, status(State::Ended, true, stream_gone)},
        {"quit server shut down", quit(KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN, "Server shutting down"),
         ove::Msg::SessionStatus,
         status(State::Ended, false, stream_gone + " the because Server shut down: Server shutting down")},
        {"quit without reason", quit(KESTRIN_QUIT_REASON_NONE, nullptr), ove::Msg::SessionStatus,
         status(State::Ended, true, "Unknown")},
        {"LED colour", event(KESTRIN_EVENT_LED_COLOR), ove::Msg::Pong, {}},
        {"motion reset", event(KESTRIN_EVENT_MOTION_RESET), ove::Msg::Pong, {}},
    };

    auto *ctx = new SessionContext();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KestrinEvent e = c.event;
        OnSessionEvent(&e, ctx);
        if (c.msg == ove::Msg::Pong) continue;
        Frame f = read_frame();
        EXPECT_EQ(f.msg(), c.msg) << "type " << f.type;
        EXPECT_EQ(f.payload, c.payload);
        if (c.msg == ove::Msg::SessionStatus) {
            EXPECT_EQ(ctx->connected.load(), c.payload[0] == ove::WireValue(State::Connected));
        }
    }

    // An FEC failure while a key frame is awaited already counts, without asking again.
    KestrinEvent fec = event(KESTRIN_EVENT_FEC_FAILURE);
    fec.fec_failure.waiting_for_idr = true;
    OnSessionEvent(&fec, ctx);
    EXPECT_EQ(ctx->fec_failures.load(), 1u);
    EXPECT_EQ(ctx->keyframe_requests.load(), 1u);

    // Nothing else was written.
    uint8_t probe;
    int flags = fcntl(fds[0], F_GETFL);
    fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    EXPECT_EQ(read(fds[0], &probe, 1), -1);
    delete ctx;
    close(fds[0]);
}

// Requests the engine refuses before any library work: incomplete, an address
// that does not resolve. None leaves a session behind: a stop is answered by SessionStopped alone.
TEST(SessionStart, RefusedRequests) {
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        Status expected;
    };
    auto payload_of = [](const ove::SessionStartRequest &request) {
        ove::Writer w = StartMessage(request);
        return std::vector<uint8_t>(w.data() + ove::kFrameHeaderSize, w.data() + w.size());
    };
    std::vector<uint8_t> complete = payload_of(Request("127.0.0.1"));
    std::vector<uint8_t> one_short(complete.begin(), complete.end() - 1);
    ove::SessionStartRequest unresolvable = Request("no-such-console.invalid");

    const Case cases[] = {
        {"empty", {}, {State::Ended, true, "bad session request"}},
        {"console duid one byte short", one_short, {State::Ended, true, "bad session request"}},
        {"unresolvable host", payload_of(unresolvable),
         {State::Ended, true, "session init failed: Failed to parse host address"}},
    };
    Client client;
    ASSERT_TRUE(client.Start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ove::Writer msg(ove::Msg::SessionStart);
        msg.Bytes(c.payload.data(), c.payload.size());
        ASSERT_TRUE(client.Send(msg));
        EXPECT_EQ(client.NextStatus(), c.expected);
        ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
        std::optional<Frame> f = client.Next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->msg(), ove::Msg::SessionStopped);
    }
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// Session messages without a session change nothing and are not answered; only the stop is.
TEST(SessionStart, MessagesWithoutASession) {
    Client client;
    ASSERT_TRUE(client.Start());
    ove::Writer pad(ove::Msg::PadState);
    ove::WritePadState(pad, ove::PadState{});
    ASSERT_TRUE(client.Send(pad));
    ove::Writer pin(ove::Msg::LoginPin);
    pin.Str("1234");
    ASSERT_TRUE(client.Send(pin));
    ASSERT_TRUE(client.Send(ove::Msg::LoginPin));  // unreadable PIN
    ASSERT_TRUE(client.Send(ove::Msg::KeyframeRequest));
    ExpectNothingBeforePong(client);

    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    for (int i = 0; i < 2; i++) {
        std::optional<Frame> f = client.Next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->msg(), ove::Msg::SessionStopped);
    }
    ExpectNothingBeforePong(client);
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// The whole PIN dialogue through the client's messages: the console asks, the client answers a
// wrong PIN, the console asks again, the client answers the right one; the stop then ends the
// session with "Stopped" before SessionStopped.
TEST(SessionStart, PinDialogueThenStop) {
    const std::string address = ClaimAddress(150);
    SimConsoleConfig config = ConsoleConfig(address);
    config.ctrl.messages_after_header = {SimCtrlMessage{0x04, {}}};
    SimSessionServer console(config);
    ASSERT_TRUE(console.Start());

    Client client;
    ASSERT_TRUE(client.Start());
    ove::Writer start = StartMessage(Request(address));
    ASSERT_TRUE(client.Send(start));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));

    std::optional<Frame> ask = client.Next();
    ASSERT_TRUE(ask);
    ASSERT_EQ(ask->msg(), ove::Msg::LoginPinRequest);
    EXPECT_EQ(ask->payload, std::vector<uint8_t>{0});
    ove::Writer wrong(ove::Msg::LoginPin);
    wrong.Str("0000");
    ASSERT_TRUE(client.Send(wrong));

    simconsole::SimCtrlServer &ctrl = console.Ctrl();
    SimCtrlMessage pin;
    ASSERT_TRUE(ctrl.WaitForMessage(0x8004, 1, kWaitMs, &pin));
    EXPECT_EQ(std::string(pin.payload.begin(), pin.payload.end()), "0000");
    ASSERT_TRUE(ctrl.Send(0x05, {1}));  // incorrect

    ask = client.Next();
    ASSERT_TRUE(ask);
    ASSERT_EQ(ask->msg(), ove::Msg::LoginPinRequest);
    EXPECT_EQ(ask->payload, std::vector<uint8_t>{1});
    ove::Writer right(ove::Msg::LoginPin);
    right.Str("1234");
    ASSERT_TRUE(client.Send(right));
    ASSERT_TRUE(ctrl.WaitForMessage(0x8004, 2, kWaitMs, &pin));
    EXPECT_EQ(std::string(pin.payload.begin(), pin.payload.end()), "1234");
    ASSERT_TRUE(ctrl.Send(0x05, {0}));
    // A further request holds the session in the PIN wait, which has no time limit, so that the
    // stop below meets a running session on a loaded machine too.
    ASSERT_TRUE(ctrl.Send(0x04, {}));
    ask = client.Next();
    ASSERT_TRUE(ask);
    ASSERT_EQ(ask->msg(), ove::Msg::LoginPinRequest);

    StopAndExpectStopped(client);
    ASSERT_EQ(console.Requests().size(), 1u);
    EXPECT_EQ(console.Requests()[0].path, "/sie/ps5/rp/sess/init");
    EXPECT_EQ(console.Errors(), std::vector<std::string>{});
    EXPECT_TRUE(client.WaitForLog("Connecting to " + address + " (PS5, 720p, 10000 kbps, H.264)"));

    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// A console that refuses ends the session with the quit reason's text and the error flag; the
// context stays until the client stops it.
TEST(SessionStart, ConsoleRefuses) {
    struct Case {
        const char *name;
        bool console_running;
        std::vector<SimSessionAnswer> answers;
        SimCtrlConfig::Answer ctrl_answer;
        std::string text;
    };
    auto reason = [](uint32_t code) {
        SimSessionAnswer answer;
        answer.kind = SimSessionAnswer::Kind::kApplicationReason;
        answer.reason = code;
        return std::vector<SimSessionAnswer>{answer};
    };
    using A = SimCtrlConfig::Answer;
    const Case cases[] = {
        {"nobody listening", false, {}, A::kOk, "Connection Refused in Session Request"},
        {"in use", true, reason(0x80108b10), A::kOk, "Remote Play on Console is already in use"},
        {"crashed", true, reason(0x80108b15), A::kOk, "Remote Play on Console has crashed"},
        {"ctrl forbidden", true, {}, A::kForbidden, "Ctrl failed to connect"},
    };
    const std::string address = ClaimAddress(151);
    Client client;
    ASSERT_TRUE(client.Start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConsoleConfig config = ConsoleConfig(address);
        config.session_answers = c.answers;
        config.ctrl.answer = c.ctrl_answer;
        SimSessionServer console(config);
        if (c.console_running) {
            ASSERT_TRUE(console.Start());
        }
        ove::Writer start = StartMessage(Request(address, false));
        ASSERT_TRUE(client.Send(start));
        EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
        EXPECT_EQ(client.NextStatus(), (Status{State::Ended, true, c.text}));
        // The ended session is still held: the stop frees it without a second Ended status.
        ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
        std::optional<Frame> f = client.Next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->msg(), ove::Msg::SessionStopped);
    }
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// The preset follows the requested height, a bitrate replaces the preset's, and an unknown codec
// streams as H.264. Each start replaces the one before.
TEST(SessionStart, VideoProfileFromTheRequest) {
    struct Case {
        uint32_t height;
        uint32_t bitrate;
        ove::VideoCodec codec;
        bool ps5;
        const char *expected;  // after "Connecting to <address> "
    };
    using Codec = ove::VideoCodec;
    const Case cases[] = {
        {360, 0, Codec::H264, true, "(PS5, 360p, 2000 kbps, H.264)"},
        {361, 0, Codec::H265, true, "(PS5, 361p, 6000 kbps, HEVC)"},
        {720, 0, Codec::H265Hdr, false, "(PS4, 720p, 10000 kbps, HEVC HDR10)"},
        {721, 0, static_cast<Codec>(7), true, "(PS5, 721p, 15000 kbps, H.264)"},  // unknown: H.264
        {1080, 25000, Codec::H265, true, "(PS5, 1080p, 25000 kbps, HEVC)"},
    };
    const std::string address = ClaimAddress(152);  // nothing listens: each session is refused
    Client client;
    ASSERT_TRUE(client.Start());
    for (const Case &c : cases) {
        ove::SessionStartRequest request = Request(address, c.ps5);
        request.height = c.height;
        request.bitrate_kbps = c.bitrate;
        request.codec = c.codec;
        ove::Writer start = StartMessage(request);
        ASSERT_TRUE(client.Send(start));
        EXPECT_TRUE(client.WaitForLog("Connecting to " + address + " " + c.expected)) << c.expected;
        EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
        EXPECT_EQ(client.NextStatus(), (Status{State::Ended, true, "Connection Refused in Session Request"}));
    }
    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    std::optional<Frame> f = client.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg(), ove::Msg::SessionStopped);
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// A second start while the first session runs: the first ends ("Stopped") before the second's
// first status, without SessionStopped; the second then runs on its own.
TEST(SessionStart, SecondStartReplacesTheFirst) {
    const std::string address = ClaimAddress(153);
    SimConsoleConfig config = ConsoleConfig(address);
    config.ctrl.prohibit = true;  // the console says at once that the picture may not be shown
    config.ctrl.messages_after_header = {SimCtrlMessage{0x04, {}}};  // and holds the session in the PIN wait
    SimSessionServer console(config);
    ASSERT_TRUE(console.Start());

    // The picture state and the PIN request of one session.
    auto expect_held = [](Client &c) {
        std::optional<Frame> picture = c.Next();
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->msg(), ove::Msg::PictureStopped);
        EXPECT_EQ(picture->payload, std::vector<uint8_t>{1});
        std::optional<Frame> ask = c.Next();
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->msg(), ove::Msg::LoginPinRequest);
    };
    Client client;
    ASSERT_TRUE(client.Start());
    ove::Writer first = StartMessage(Request(address));
    ASSERT_TRUE(client.Send(first));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
    expect_held(client);

    ove::Writer second = StartMessage(Request(address, false));
    ASSERT_TRUE(client.Send(second));
    EXPECT_EQ(client.NextStatus(), (Status{State::Ended, false, "Stopped"}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
    expect_held(client);
    ASSERT_TRUE(console.WaitForRequests(2, kWaitMs));
    EXPECT_EQ(console.Requests()[1].path, "/sie/ps4/rp/sess/init");

    StopAndExpectStopped(client);
    EXPECT_EQ(console.Errors(), std::vector<std::string>{});
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// The ways the engine ends while a session runs. End of input stops the session in order (no
// SessionStopped) and exits 0, with nothing leaked (the sanitizers' leak check fails the exit
// otherwise). A broken frame length exits 3 at once and a vanished client exits 0: in neither case
// may the session's memory be freed under its running threads.
TEST(SessionExit, EndsWhileASessionRuns) {
    enum class How { kEndOfInput, kBrokenLength, kClientGone };
    struct Case {
        const char *name;
        How how;
        int code;
    };
    const Case cases[] = {
        {"end of input", How::kEndOfInput, 0},
        {"broken frame length", How::kBrokenLength, 3},
        {"client gone", How::kClientGone, 0},
    };
    const std::string address = ClaimAddress(154);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConsoleConfig config = ConsoleConfig(address);
        config.ctrl.messages_after_header = {SimCtrlMessage{0x04, {}}};  // held in the PIN wait
        SimSessionServer console(config);
        ASSERT_TRUE(console.Start());
        Client client;
        ASSERT_TRUE(client.Start());
        ove::Writer start = StartMessage(Request(address));
        ASSERT_TRUE(client.Send(start));
        EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
        std::optional<Frame> ask = client.Next();
        ASSERT_TRUE(ask);
        ASSERT_EQ(ask->msg(), ove::Msg::LoginPinRequest);

        switch (c.how) {
            case How::kEndOfInput: {
                client.engine().CloseStdin();
                EXPECT_EQ(client.NextStatus(), (Status{State::Ended, false, "Stopped"}));
                // Nothing after the end: no SessionStopped.
                std::optional<Frame> f;
                while ((f = client.Next())) ADD_FAILURE() << "unexpected message " << f->type;
                break;
            }
            case How::kBrokenLength: {
                const uint8_t broken[6] = {1, 0, 0, 0, 1, 0};
                ASSERT_TRUE(client.engine().SendRaw(broken, sizeof(broken)));
                break;
            }
            case How::kClientGone: {
                ove::Writer pin(ove::Msg::LoginPin);
                pin.Str("0000");
                ASSERT_TRUE(client.Send(pin));
                ASSERT_TRUE(console.Ctrl().WaitForMessage(0x8004, 1, kWaitMs));
                client.engine().CloseStdout();
                // The console finds the PIN wrong and asks again: the library thread's message
                // finds no reader.
                ASSERT_TRUE(console.Ctrl().Send(0x05, {1}));
                break;
            }
        }
        ExpectExit(client, c.code);
    }
}
