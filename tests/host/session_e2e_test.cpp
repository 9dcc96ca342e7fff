// Whole LAN sessions through the real orvane-engine binary against the simulated console: session
// request, ctrl, network test and the stream, on a loopback address of each test's own.
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/pad_state.h"
#include "protocol/reader.h"
#include "protocol/writer.h"
#include "tests/host/engine_client.h"
#include "tests/simconsole/sim_senkusha.h"
#include "tests/simconsole/sim_session.h"
#include "tests/simconsole/sim_stream.h"
#include "tests/simconsole/sim_takion.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/video_fixtures.h"

using namespace sessionhost;
using testsupport::Frame;

namespace {

// Reads frames until one of the type arrives; what came before it is kept in order.
class Reader {
public:
    explicit Reader(Client &client) : client_(client) {}

    std::optional<Frame> WaitFor(ove::Msg type) {
        while (std::optional<Frame> f = client_.Next()) {
            seen_.push_back(f->type);
            if (f->msg() == type) return f;
            if (f->msg() == ove::Msg::SessionStatus) {
                ADD_FAILURE() << "unexpected status " << ParseStatus(*f) << " while waiting for " << int(type);
                return std::nullopt;
            }
        }
        ADD_FAILURE() << "no message " << int(type);
        return std::nullopt;
    }

    std::optional<Status> WaitForStatus() {
        while (std::optional<Frame> f = client_.Next()) {
            seen_.push_back(f->type);
            if (f->msg() == ove::Msg::SessionStatus) return ParseStatus(*f);
        }
        ADD_FAILURE() << "no status";
        return std::nullopt;
    }

    static Status ParseStatus(const Frame &f) {
        ove::Reader r = f.reader();
        Status s;
        s.state = r.U8();
        s.error = r.Bool();
        s.text = r.Str();
        return s;
    }

    const std::vector<uint16_t> &seen() const { return seen_; }

private:
    Client &client_;
    std::vector<uint16_t> seen_;
};

// Starts the engine's session against the console and waits for it to stream.
void Connect(Client &client, Console &console, const std::string &address, bool ps5 = true) {
    ASSERT_TRUE(console.Start());
    ASSERT_TRUE(client.Start());
    ove::Writer start = StartMessage(Request(address, ps5));
    ASSERT_TRUE(client.Send(start));
    Reader reader(client);
    EXPECT_EQ(reader.WaitForStatus(), (Status{1, false, ""}));
    EXPECT_EQ(reader.WaitForStatus(), (Status{2, false, ""}));
}

// Opus frames of 10 ms, 48 kHz stereo, each small enough for the console's one-unit packets.
std::vector<std::vector<uint8_t>> OpusFrames(size_t count) {
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int16_t> pcm(480 * 2);
    for (size_t n = 0; n < count; n++) {
        for (size_t i = 0; i < 480; i++) {
            auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(n * 480 + i) / 48000));
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        std::vector<uint8_t> out(255);
        int size = opus_encode(enc, pcm.data(), 480, out.data(), static_cast<opus_int32>(out.size()));
        EXPECT_GT(size, 0);
        out.resize(static_cast<size_t>(size > 0 ? size : 0));
        frames.push_back(out);
    }
    opus_encoder_destroy(enc);
    return frames;
}

// The client's feedback packets as the console reads them: type 1 history and type 6 state, their
// bodies (from byte 12) decrypted with the client's key stream at key position + 16.
class FeedbackTap {
public:
    explicit FeedbackTap(Console &console) : console_(console) {
        console_.stream.Takion().SetOtherPacketHandler([this](const std::vector<uint8_t> &packet) { Take(packet); });
    }
    ~FeedbackTap() { console_.stream.Takion().SetOtherPacketHandler(nullptr); }

    // Waits until a body of the packet type satisfies pred; gives that body.
    std::optional<std::vector<uint8_t>> WaitFor(uint8_t type,
                                                const std::function<bool(const std::vector<uint8_t> &)> &pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::vector<uint8_t>> found;
        cond_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            for (const auto &[t, body] : bodies_)
                if (t == type && pred(body)) {
                    found = body;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<std::vector<uint8_t>> Bodies(uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto &[t, body] : bodies_)
            if (t == type) out.push_back(body);
        return out;
    }

private:
    void Take(const std::vector<uint8_t> &packet) {
        if (packet.size() <= 12 || (packet[0] != 1 && packet[0] != 6)) return;
        simconsole::SimBig big = console_.stream.Big();
        std::vector<uint8_t> secret = console_.stream.Secret();
        if (big.handshake_key.size() != 16 || secret.size() != 32) return;
        simconsole::SimGKCrypt crypt(2, big.handshake_key.data(), secret.data());
        std::vector<uint8_t> body(packet.begin() + 12, packet.end());
        crypt.Xor(simconsole::ReadBe32(packet.data() + 4) + 16ull, body.data(), body.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.emplace_back(packet[0], std::move(body));
        }
        cond_.notify_all();
    }

    Console &console_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> bodies_;
};

void SendPad(Client &client, const ove::PadState &pad) {
    ove::Writer msg(ove::Msg::PadState);
    ove::WritePadState(msg, pad);
    ASSERT_TRUE(client.Send(msg));
}

}  // namespace

// A PS5 session from start to stop: connected, the audio format before the first PCM, haptics as
// the console sent them, rumble, trigger effects and intensities translated, statistics once
// connected, and the stop ending it with "Stopped" before SessionStopped.
TEST(SessionStream, CarriesAudioHapticsAndFeedback) {
    const std::string address = ClaimAddress(160);
    Console console(address);
    Client client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, console, address));
    Reader reader(client);

    console.stream.SendData({0x99, 0x20, 0xf0}, 7);
    std::optional<Frame> rumble = reader.WaitFor(ove::Msg::Rumble);
    ASSERT_TRUE(rumble);
    EXPECT_EQ(rumble->payload, (std::vector<uint8_t>{0x20, 0xf0}));

    std::vector<uint8_t> trigger = {0, 0x21, 0x26, 0, 0};
    for (uint8_t i = 0; i < 10; i++) trigger.push_back(i);
    for (uint8_t i = 0; i < 10; i++) trigger.push_back(static_cast<uint8_t>(0xa0 + i));
    console.stream.SendData(trigger, 11);
    std::optional<Frame> effects = reader.WaitFor(ove::Msg::TriggerEffects);
    ASSERT_TRUE(effects);
    std::vector<uint8_t> expected_effects = {0x21, 0x26};
    expected_effects.insert(expected_effects.end(), trigger.begin() + 5, trigger.end());
    EXPECT_EQ(effects->payload, expected_effects);

    // Pad info, short form: the console sets haptics to weak (3) and triggers to medium (2).
    std::vector<uint8_t> pad_info(0x11, 0);
    pad_info[12] = 3;
    pad_info[13] = 2;
    console.stream.SendData(pad_info, 9);
    std::optional<Frame> intensities = reader.WaitFor(ove::Msg::FeedbackIntensities);
    ASSERT_TRUE(intensities);
    EXPECT_EQ(intensities->payload, (std::vector<uint8_t>{1, 3}));
    intensities = reader.WaitFor(ove::Msg::FeedbackIntensities);
    ASSERT_TRUE(intensities);
    EXPECT_EQ(intensities->payload, (std::vector<uint8_t>{1, 2}));

    const std::vector<uint8_t> haptic_frame = {0x05, 0x7f, 0x80, 0xff, 0x00, 0x42};
    console.stream.SendAudio(1, haptic_frame, true);
    std::optional<Frame> haptics = reader.WaitFor(ove::Msg::Haptics);
    ASSERT_TRUE(haptics);
    EXPECT_EQ(haptics->payload, haptic_frame);

    std::vector<std::vector<uint8_t>> opus = OpusFrames(5);
    for (uint16_t i = 0; i < opus.size(); i++) console.stream.SendAudio(static_cast<uint16_t>(i + 1), opus[i], false);
    for (int n = 0; n < 3; n++) {
        std::optional<Frame> pcm = reader.WaitFor(ove::Msg::AudioSamples);
        ASSERT_TRUE(pcm);
        EXPECT_EQ(pcm->payload.size(), 480u * 2 * 2);  // frames x channels x 2 bytes
    }

    std::optional<Frame> stats = reader.WaitFor(ove::Msg::Stats);
    ASSERT_TRUE(stats);
    ove::Reader r = stats->reader();
    r.U64();  // received
    r.U64();  // lost
    EXPECT_GT(r.U32(), 0u);  // the network test's round trip
    EXPECT_EQ(r.U64(), 0u);  // FEC failures
    EXPECT_EQ(r.U64(), 0u);  // key-frame requests
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);

    ASSERT_TRUE(client.Send(ove::Msg::KeyframeRequest));
    ASSERT_TRUE(console.stream.WaitForMessage(25, 1, kWaitMs));  // the console got the IDR request
    stats = reader.WaitFor(ove::Msg::Stats);
    ASSERT_TRUE(stats);
    r = stats->reader();
    r.U64();
    r.U64();
    r.U32();
    r.U64();
    EXPECT_EQ(r.U64(), 1u);

    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    EXPECT_EQ(reader.WaitForStatus(), (Status{3, false, "Stopped"}));
    ASSERT_TRUE(reader.WaitFor(ove::Msg::SessionStopped));
    EXPECT_EQ(console.stream.Errors(), std::vector<std::string>{});
    EXPECT_EQ(console.session.Errors(), std::vector<std::string>{});

    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// The audio format arrives with the stream info's values before the session is connected, so
// before any samples can.
TEST(SessionStream, AudioFormatBeforeSamples) {
    const std::string address = ClaimAddress(161);
    Console console(address);
    ASSERT_TRUE(console.Start());
    Client client;
    ASSERT_TRUE(client.Start());
    ove::Writer start = StartMessage(Request(address));
    ASSERT_TRUE(client.Send(start));
    Reader reader(client);
    EXPECT_EQ(reader.WaitForStatus(), (Status{1, false, ""}));
    std::optional<Frame> format = reader.WaitFor(ove::Msg::AudioFormat);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->payload, (std::vector<uint8_t>{2, 0, 0, 0, 0x80, 0xbb, 0, 0}));  // 2 channels, 48000 Hz
    EXPECT_EQ(reader.WaitForStatus(), (Status{2, false, ""}));
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// Pad states reach the console in the feedback history with the library's button codes: client
// bit 0 is the library's 0x40 (analog code 0x80), client bit 12 the library's 0x2000 (digital
// 0x8D, 0xAD pressed), and L2 travels as its trigger value. The end of input then stops the
// stream in order and exits 0 with nothing leaked.
TEST(SessionStream, PadStatesArriveRemapped) {
    const std::string address = ClaimAddress(162);
    Console console(address);
    FeedbackTap tap(console);
    Client client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, console, address));

    ove::PadState pad;
    pad.buttons = (1u << 0) | (1u << 12);
    pad.l2 = 200;
    SendPad(client, pad);

    auto contains = [](const std::vector<uint8_t> &body, const std::vector<uint8_t> &event) {
        return std::search(body.begin(), body.end(), event.begin(), event.end()) != body.end();
    };
    const std::vector<std::vector<uint8_t>> wanted = {{0x80, 0x80, 0xff}, {0x80, 0xad}, {0x80, 0x86, 200}};
    EXPECT_TRUE(tap.WaitFor(1, [&](const std::vector<uint8_t> &body) {
        for (const std::vector<uint8_t> &event : wanted)
            if (!contains(body, event)) return false;
        return true;
    })) << "no feedback history with the remapped buttons";

    client.engine().CloseStdin();
    Reader reader(client);
    EXPECT_EQ(reader.WaitForStatus(), (Status{3, false, "Stopped"}));
    ExpectExit(client, 0);
}

// Motion samples turn the orientation; a pad state without a new sample still carries the last
// orientation and motion values rather than a controller at rest.
TEST(SessionStream, PadWithoutMotionKeepsTheOrientation) {
    const std::string address = ClaimAddress(165);
    Console console(address);
    FeedbackTap tap(console);
    Client client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, console, address));
    // The state body: 0xA0, gyro and accel (1-12), orientation (13-16), sticks big-endian (17-24).
    auto left_x = [](const std::vector<uint8_t> &body) {
        return body.size() >= 25 ? static_cast<int16_t>(body[17] << 8 | body[18]) : int16_t{-1};
    };
    auto motion = [](const std::vector<uint8_t> &body) {
        return std::vector<uint8_t>(body.begin() + 1, body.begin() + 17);
    };
    std::optional<std::vector<uint8_t>> rest = tap.WaitFor(6, [&](const std::vector<uint8_t> &b) { return left_x(b) == 0; });
    ASSERT_TRUE(rest);

    ove::PadState pad;
    pad.has_motion = true;
    pad.gyro_z = 3.0f;  // rad/s
    // Microsecond stamps that cross a 32-bit wrap on the way.
    uint64_t t = (uint64_t{1} << 32) - 25000;
    for (int i = 0; i < 10; i++, t += 5000) {
        pad.sensor_time_us = t;
        pad.left_x = static_cast<int16_t>(i == 9 ? 500 : 10 + i);
        SendPad(client, pad);
    }
    std::optional<std::vector<uint8_t>> moved = tap.WaitFor(6, [&](const std::vector<uint8_t> &b) { return left_x(b) == 500; });
    ASSERT_TRUE(moved);
    EXPECT_NE(motion(*moved), motion(*rest));

    ove::PadState still;
    still.gyro_x = 100.0f;  // not a sample: ignored without has_motion
    still.left_x = 1000;
    SendPad(client, still);
    std::optional<std::vector<uint8_t>> kept = tap.WaitFor(6, [&](const std::vector<uint8_t> &b) { return left_x(b) == 1000; });
    ASSERT_TRUE(kept);
    EXPECT_EQ(motion(*kept), motion(*moved));

    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// The console ends the stream: the quit reason's text with the console's reason appended, error 0
// only for a server shutdown; the ended session is freed by the client's stop alone.
TEST(SessionStream, ConsoleDisconnects) {
    struct Case {
        std::string reason;
        Status expected;
    };
    const std::string gone = "Remote has disconnected from Stream Connection";
    const Case cases[] = {
        {"Console is going to rest mode", {3, true, gone + ": Console is going to rest mode"}},
        {"Server shutting down", {3, false, gone + " the because Server shut down: Server shutting down"}},
    };
    const std::string address = ClaimAddress(163);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        Console console(address);
        Client client;
        ASSERT_NO_FATAL_FAILURE(Connect(client, console, address));
        console.stream.SendDisconnect(c.reason);
        Reader reader(client);
        EXPECT_EQ(reader.WaitForStatus(), c.expected);
        ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
        ASSERT_TRUE(reader.WaitFor(ove::Msg::SessionStopped));
        client.engine().CloseStdin();
        ExpectExit(client, 0);
    }
}

// The console vanishes mid-stream (its process and sockets are gone): the session ends on its
// own with the quit reason and a text, and the engine carries on for the next command.
TEST(SessionStream, ConsoleVanishes) {
    const std::string address = ClaimAddress(167);
    auto console = std::make_unique<Console>(address);
    Client client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, *console, address));
    console.reset();
    Reader reader(client);
    EXPECT_EQ(reader.WaitForStatus(),
              (Status{3, true, "Remote has disconnected from Stream Connection: Connection to the console was lost"}));
    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    ASSERT_TRUE(reader.WaitFor(ove::Msg::SessionStopped));
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// Video through the whole engine with a tenth of every frame's units lost and repaired by FEC: the
// profile's codec header first (no frames lost, not recovered), then every frame byte for byte as
// the console coded it, in order; the statistics count the lost packets.
TEST(SessionStream, VideoWithLossRepairedByFec) {
    const std::string address = ClaimAddress(166);
    video_fixtures::StreamParams params;
    params.width = 320;
    params.height = 180;
    params.frames = 120;
    video_fixtures::EncodedStream coded = video_fixtures::MakeH264Stream(params);
    ASSERT_EQ(coded.frames.size(), 120u);

    Console console(address, true, coded.header);
    Client client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, console, address));
    simconsole::SimBig big = console.stream.Big();
    std::vector<uint8_t> secret = console.stream.Secret();
    ASSERT_EQ(big.handshake_key.size(), 16u);
    ASSERT_EQ(secret.size(), 32u);
    simconsole::SimVideoConfig video;
    video.version = 12;
    video.payload_per_unit = 300;
    // Room for a tenth lost plus the units a starved receive path on a loaded machine gives up
    // late (a frame past its FEC is a failure that waits for an IDR this script never sends).
    video.fec_percent = 40;
    simconsole::TakionServer *takion = &console.stream.Takion();
    simconsole::SimVideoSender sender(video, big.handshake_key.data(), secret.data(),
                                      [takion](const std::vector<uint8_t> &d) { takion->SendRaw(d); });

    // The console sends at 60 frames a second while this thread reads, as the client does.
    // After the script the console keeps repeating lossy frames until a statistics message has
    // seen loss: the congestion control reads and resets the same counts five times as often.
    std::atomic<size_t> units_dropped{0};  // written by the console thread, read here while it runs
    std::atomic<bool> loss_seen{false};
    std::thread console_thread([&] {
        for (size_t i = 0; i < coded.frames.size() + 600 && !loss_seen; i++) {
            const std::vector<uint8_t> &data = coded.frames[std::min(i, coded.frames.size() - 1)].data;
            simconsole::SimVideoUnits cut = sender.Cut(data);
            uint32_t total = cut.k + cut.m;
            uint32_t drop_count = std::min<uint32_t>(cut.m - 1, (total + 9) / 10);
            std::set<uint32_t> drop;
            for (uint32_t n = 0; n < drop_count; n++) drop.insert((static_cast<uint32_t>(i) * 7 + n * 3) % total);
            if (i < coded.frames.size()) units_dropped += drop.size();
            sender.SendFrame(static_cast<uint16_t>(i + 1), data, drop);
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
        }
    });

    Reader reader(client);
    std::vector<std::vector<uint8_t>> got;
    uint64_t last_time = 0;
    uint64_t lost_reported = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < coded.frames.size() + 1 && std::chrono::steady_clock::now() < deadline) {
        std::optional<Frame> f = client.Next();
        if (!f) break;
        if (f->msg() == ove::Msg::Stats) {
            ove::Reader r = f->reader();
            r.U64();
            lost_reported += r.U64();
            continue;
        }
        if (f->msg() != ove::Msg::VideoFrame) {
            ASSERT_NE(f->msg(), ove::Msg::SessionStatus) << Reader::ParseStatus(*f);
            continue;
        }
        ove::Reader r = f->reader();
        uint64_t time = r.U64();
        uint32_t frames_lost = r.U32();
        bool recovered = r.Bool();
        ASSERT_TRUE(r.ok());
        EXPECT_GE(time, last_time);
        last_time = time;
        EXPECT_EQ(frames_lost, 0u) << "frame " << got.size();
        EXPECT_FALSE(recovered);
        got.emplace_back(r.rest(), r.rest() + r.remaining());
    }
    if (got.size() < coded.frames.size() + 1) {
        loss_seen = true;
        console_thread.join();
    }
    ASSERT_EQ(got.size(), coded.frames.size() + 1);
    EXPECT_EQ(got[0], coded.header) << "the codec header comes first";
    for (size_t i = 0; i < coded.frames.size(); i++) EXPECT_EQ(got[i + 1], coded.frames[i].data) << "frame " << i;
    EXPECT_GT(units_dropped.load(), coded.frames.size() - 1);

    // A statistics message saw some of the loss.
    while (lost_reported == 0 && std::chrono::steady_clock::now() < deadline) {
        std::optional<Frame> stats = reader.WaitFor(ove::Msg::Stats);
        if (!stats) break;
        ove::Reader r = stats->reader();
        r.U64();
        lost_reported += r.U64();
    }
    loss_seen = true;
    console_thread.join();
    EXPECT_GT(lost_reported, 0u);

    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    EXPECT_EQ(reader.WaitForStatus(), (Status{3, false, "Stopped"}));
    ASSERT_TRUE(reader.WaitFor(ove::Msg::SessionStopped));
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}
