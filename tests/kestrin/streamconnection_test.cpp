// ctest: TIMEOUT 300
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/opus_sink.h"
#include "kestrin/random.h"
#include "kestrin/session.h"
#include "kestrin/streamconnection.h"
#include "tests/kestrin/session_harness.h"
#include "tests/simconsole/sim_senkusha.h"
#include "tests/simconsole/sim_session.h"
#include "tests/simconsole/sim_stream.h"

namespace {

using simconsole::PbField;
using simconsole::PbFind;
using simconsole::PbParse;
using simconsole::PbWriter;
using simconsole::SimBig;
using simconsole::SimStreamConfig;
using simconsole::SimStreamMessage;
using simconsole::SimStreamServer;
using simconsole::SimVideoProfile;

// Upper bound for every wait in these tests; each wait returns as soon as its condition holds, so
// the bound only costs time when something never arrives.
constexpr int kWaitMs = 20000;  // generous: ASan on a loaded CI machine
// StreamRun treats any target of 1000000 or more as PS5, so this value selects the PS4 side of
// every target-dependent branch.
constexpr uint32_t kPs4Target = 1000;
// At or above 1000000, so StreamRun sets info.ps5 and ConsoleConfig picks stream version 12.
constexpr uint32_t kPs5Target = 1000100;
// Copied into the session record and checked again as the session id the console reads out of big.
const char kSessionId[] = "Q7w8E9r0T1y2U3i4O5p6A7s8D9f0G1h2";

// Handed to both the client's rpcrypt set-up and the simulated console's config, so both sides
// start from the same nonce.
const uint8_t kNonce[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                            0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// Used with kNonce on both sides; a mismatch here would make the console and client derive
// different keys.
const uint8_t kRpKey[16] = {0x5a, 0x01, 0x7c, 0x22, 0x93, 0x4e, 0xb5, 0x06,
                            0xd7, 0x68, 0xf9, 0x3a, 0x1b, 0x8c, 0x2d, 0xee};

// One event as the callback saw it, copied by value so tests can read its fields after the
// callback has returned; type is kept beside it so counting needs no look into the event.
struct Recorded {
    uint32_t type = 0;
    KestrinEvent event{};
};

// A session record as the session thread has it when the stream starts (address, keys, network
// test results), and the stream connection run on a thread of the test.
class StreamRun {
public:
    // Builds the session record field by field: log, connect info and session init first, then
    // target, address, keys, MTUs, RTT and the callbacks that feed the recorded lines, events and
    // frames. The stream connection only starts in Start, so every field must be set before that.
    StreamRun(const std::string &address, uint32_t target, uint32_t mtu = 1454) : address_(address) {
        // Every level goes to LogCb, because the tests wait for and match individual log lines.
        kestrin_log_init(&log_, KESTRIN_LOG_ALL, &StreamRun::LogCb, this);
        KestrinConnectInfo info;
        memset(&info, 0, sizeof(info));
        // The same threshold as kestrin_target_is_ps5 is used elsewhere; 1000 gives false, 1000100
        // gives true.
        info.ps5 = target >= 1000000;
        info.host = address.c_str();
        // ConnectsWithAgreedKeys expects this 720p preset to appear in the LaunchSpec as width
        // 1280, height 720, maxFps 60 and bwKbpsSent 10000.
        kestrin_connect_video_profile_preset(&info.video_profile, KESTRIN_VIDEO_RESOLUTION_PRESET_720p, 60);
        info.packet_loss_max = 0.05;
        EXPECT_EQ(kestrin_session_init(&session_, &info, &log_), KESTRIN_ERR_SUCCESS);
        // Set after kestrin_session_init, so the explicit target wins over whatever init stored.
        session_.target = target;
        // Only IPv4 is built here; inet_pton fills sin_addr from the dotted text, and each test
        // case uses its own 127.0.0.x so its console binds on an address of its own.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        memcpy(&session_.connect_addr, &sa, sizeof(sa));
        session_.connect_addr_len = sizeof(sa);
        // Same target, nonce and key as ConsoleConfig hands the console, so both sides derive
        // matching auth keys.
        EXPECT_EQ(kestrin_rpcrypt_init_auth(&session_.rpcrypt, target, kNonce, kRpKey), KESTRIN_ERR_SUCCESS);
        // Fresh bytes per run; ConnectsWithAgreedKeys checks the console read exactly these 16
        // bytes back out of big.
        EXPECT_EQ(kestrin_random_bytes(session_.handshake_key, sizeof(session_.handshake_key)), KESTRIN_ERR_SUCCESS);
        // Paired with kestrin_ecdh_fini in the destructor; the shared secret ends up in
        // stream_connection.ecdh_secret and is compared with the console's.
        EXPECT_EQ(kestrin_ecdh_init(&session_.ecdh), KESTRIN_ERR_SUCCESS);
        // snprintf bounds the copy by the field size and always NUL-terminates.
        snprintf(session_.session_id, sizeof(session_.session_id), "%s", kSessionId);
        // mtu_in is what the LaunchSpec reports: even with mtu_out 576, ConnectsWithAgreedKeys
        // expects "mtu":1454 in it.
        session_.mtu_in = 1454;
        // mtu_out decides how big is cut into pieces; 576 gives at least three pieces.
        session_.mtu_out = mtu;
        // Microseconds; the LaunchSpec shows it as "rtt":2, so 2500 us comes out as 2.
        session_.rtt_us = 2500;
        // Events come back through EventCb with this object as user pointer; the object must
        // outlive the run, which the destructor ensures by joining first.
        session_.event_cb = &StreamRun::EventCb;
        session_.event_cb_user = this;
        // Both sinks route to Frame with this object as user data; the audio test replaces
        // audio_sink with an Opus decoder sink.
        session_.audio_sink = KestrinAudioSink{this, nullptr, &StreamRun::AudioCb};
        session_.haptics_sink = KestrinAudioSink{this, nullptr, &StreamRun::HapticsCb};
    }

    // Stops and joins a run still going before anything is freed: the run thread uses session_, so
    // finishing ecdh or the session first would pull state out from under it.
    ~StreamRun() {
        if (thread_.joinable()) {
            kestrin_stream_connection_stop(&session_.stream_connection);
            thread_.join();
        }
        kestrin_ecdh_fini(&session_.ecdh);
        kestrin_session_fini(&session_);
        // The captured log is printed only for a failed test, keeping passing runs quiet.
        if (testing::Test::HasFailure()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string &line : lines_)
                fprintf(stderr, "  log: %s\n", line.c_str());
        }
    }

    // The console's side of the same set-up: version 12 for PS5 and 9 for PS4, which is what
    // big.client_version is checked against.
    SimStreamConfig ConsoleConfig() const {
        SimStreamConfig config;
        config.address = address_;
        config.version = kestrin_target_is_ps5(session_.target) ? 12 : 9;
        config.target = session_.target;
        memcpy(config.nonce, kNonce, 16);
        memcpy(config.rp_key, kRpKey, 16);
        return config;
    }

    // The run blocks until it ends; its result and the done flag are published under the mutex and
    // every waiter is woken, so Finish can wait on the shared condition.
    void Start() {
        thread_ = std::thread([this] {
            // KESTRIN_INVALID_SOCKET is passed as the run's socket argument in every test here.
            KestrinErrorCode err = kestrin_stream_connection_run(&session_.stream_connection, KESTRIN_INVALID_SOCKET);
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = err;
            done_ = true;
            cond_.notify_all();
        });
    }

    // Can be called from the test thread while the run is going; the run then ends with
    // KESTRIN_ERR_CANCELED, as the tests expect.
    void Stop() { kestrin_stream_connection_stop(&session_.stream_connection); }

    // Waits for the run to end and gives its result.
    KestrinErrorCode Finish(int timeout_ms = kWaitMs) {
        {
            // On a timeout the failure is recorded, and the thread is still joined below.
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; }))
                ADD_FAILURE() << "the run did not end";
        }
        if (thread_.joinable())
            thread_.join();
        // Stays KESTRIN_ERR_UNKNOWN unless the run thread wrote its result.
        return result_;
    }

    // Counts recorded events of the given type and waits until there are at least n; with a
    // timeout of 0 it is a single check, which RunFailures uses to confirm CONNECTED never came.
    bool WaitForEvent(uint32_t type, size_t n = 1, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                     [&](const Recorded &r) { return r.type == type; })) >= n;
        });
    }
    // Returns a copy taken under the lock, so callers can iterate while callbacks keep appending.
    std::vector<Recorded> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Built from a snapshot, so the order is the order the callbacks ran in.
    std::vector<uint32_t> EventTypes() {
        std::vector<uint32_t> types;
        for (const Recorded &r : Events())
            types.push_back(r.type);
        return types;
    }
    // haptics picks the haptics list, otherwise audio; each entry is one sink callback.
    bool WaitForFrames(bool haptics, size_t n, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return (haptics ? haptics_ : audio_).size() >= n; });
    }
    // A copy, for the same reason as Events.
    std::vector<std::vector<uint8_t>> Frames(bool haptics) {
        std::lock_guard<std::mutex> lock(mutex_);
        return haptics ? haptics_ : audio_;
    }
    // Substring match against every captured line, rechecked on every notify of the shared
    // condition.
    bool WaitForLog(const std::string &needle, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string &line) { return line.find(needle) != std::string::npos; });
        });
    }
    // wait_for with a zero timeout evaluates the predicate once and returns its value, so this is
    // an immediate check.
    bool LogContains(const std::string &needle) { return WaitForLog(needle, 0); }
    // regex_match must match the whole line, not part of it; StreamInfoProfiles relies on that to
    // count only the profile lines.
    size_t LogCount(const std::regex &pattern) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                 [&](const std::string &line) { return std::regex_match(line, pattern); }));
    }

    // Points into this object; valid only while the StreamRun lives.
    KestrinSession *session() { return &session_; }
    KestrinStreamConnection *sc() { return &session_.stream_connection; }

private:
    // Appends under the lock and notifies after releasing it; all waiters share one condition and
    // each rechecks its own predicate, so every callback must notify all.
    static void LogCb(uint32_t, const char *line, void *user) {
        auto *self = static_cast<StreamRun *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lines_.emplace_back(line);
        }
        self->cond_.notify_all();
    }
    // The event is copied whole, including its union payload, before the callback returns.
    static void EventCb(KestrinEvent *event, void *user) {
        auto *self = static_cast<StreamRun *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(Recorded{event->type, *event});
        }
        self->cond_.notify_all();
    }
    // Copies size bytes starting at buf into a new vector for either the audio or the haptics
    // list.
    static void Frame(void *user, bool haptics, const uint8_t *buf, size_t size) {
        auto *self = static_cast<StreamRun *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            (haptics ? self->haptics_ : self->audio_).emplace_back(buf, buf + size);
        }
        self->cond_.notify_all();
    }
    static void AudioCb(const uint8_t *buf, size_t size, void *user) { Frame(user, false, buf, size); }
    static void HapticsCb(const uint8_t *buf, size_t size, void *user) { Frame(user, true, buf, size); }

    // Kept for ConsoleConfig, so the console binds where the session connects.
    std::string address_;
    KestrinLog log_;
    // Owns the stream connection that sc() points into and that the run thread drives.
    KestrinSession session_;
    std::thread thread_;
    // Guards done_, result_, lines_, events_, audio_ and haptics_; cond_ is notified on any change
    // to them.
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    KestrinErrorCode result_ = KESTRIN_ERR_UNKNOWN;
    std::vector<std::string> lines_;
    std::vector<Recorded> events_;
    std::vector<std::vector<uint8_t>> audio_;
    std::vector<std::vector<uint8_t>> haptics_;
};

// Gives the first message of the type, or nullptr; the pointer lives only as long as the vector
// passed in.
const SimStreamMessage *FindMessage(const std::vector<SimStreamMessage> &messages, uint32_t type) {
    for (const SimStreamMessage &message : messages)
        if (message.type == type)
            return &message;
    return nullptr;
}

// Field `payload` of a message, parsed.
std::vector<PbField> Payload(const SimStreamMessage &message, uint32_t payload) {
    // Parses the message, finds field payload and parses its bytes as a nested message. A missing
    // field or a parse failure is recorded as a test failure and gives an empty or partial list
    // instead of stopping the test.
    std::vector<PbField> fields, sub;
    EXPECT_TRUE(PbParse(message.data, &fields));
    const PbField *field = PbFind(fields, payload);
    EXPECT_NE(field, nullptr) << "no field " << payload;
    if (field) {
        EXPECT_TRUE(PbParse(field->bytes, &sub));
    }
    return sub;
}

// Deterministic test bytes: byte i is seed*31+i cut to 8 bits, e.g. seed 2 gives 62, 63, 64, and
// seed 99 at i = 200 gives 3269 mod 256 = 197.
std::vector<uint8_t> Unit(uint8_t seed, size_t size) {
    std::vector<uint8_t> unit(size);
    for (size_t i = 0; i < size; i++)
        unit[i] = static_cast<uint8_t>(seed * 31 + i);
    return unit;
}

// ---------------------------------------------------------------------------------------------

TEST(LaunchSpec, PiecesFollowTargetAndCodec) {
    // Bytes 0 to 15; key_b64 is the text the LaunchSpec must carry for this key.
    uint8_t handshake_key[16];
    for (int i = 0; i < 16; i++)
        handshake_key[i] = static_cast<uint8_t>(i);
    const std::string key_b64 = "AAECAwQFBgcICQoLDA0ODw==";
    struct Case {
        uint32_t target;
        uint32_t codec;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Codec 2 on PS5 gives hevc with HDR, codec 0 avc with SDR, codec 1 hevc with SDR; PS4 carries
    // none of adaptiveStreamMode, videoCodec or dynamicRange whatever the codec.
    const Case cases[] = {
        {kPs5Target,
         2,
         {"\"width\":1920,\"height\":1080},\"maxFps\":60,", "\"bwKbpsSent\":30000,", "\"mtu\":1400,\"rtt\":12,",
          "\"audioEncoderProfile\":\"audio1\",\"adaptiveStreamMode\": \"resize\"},",
          "\"languagesUsed\":[\"en\",\"jp\"]},\"videoCodec\":\"hevc\",\"dynamicRange\":\"HDR\",\"handshakeKey\":\"" +
              key_b64 + "\"}"},
         {}},
        {kPs5Target, 0, {"\"videoCodec\":\"avc\",\"dynamicRange\":\"SDR\","}, {"hevc"}},
        {kPs5Target, 1, {"\"videoCodec\":\"hevc\",\"dynamicRange\":\"SDR\","}, {}},
        {kPs4Target,
         2,
         {"\"audioEncoderProfile\":\"audio1\"},", "\"languagesUsed\":[\"en\",\"jp\"]},\"handshakeKey\":\"" + key_b64 + "\"}"},
         {"adaptiveStreamMode", "videoCodec", "dynamicRange"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.target) + " codec " + std::to_string(c.codec));
        char buf[KESTRIN_LAUNCHSPEC_SIZE];
        size_t len = 0;
        // Arguments in order: target, width, height, fps, codec, bandwidth, mtu, rtt and key,
        // which is how 1920, 1080, 60, 30000, 1400 and 12 show up in the pieces above.
        ASSERT_EQ(kestrin_launchspec_format(buf, &len, c.target, 1920, 1080, 60, c.codec, 30000, 1400, 12, handshake_key),
                  KESTRIN_ERR_SUCCESS);
        std::string text(buf, len);
        // len must equal strlen, so the buffer is NUL-terminated and len does not count the
        // terminator.
        EXPECT_EQ(text.size(), strlen(buf));
        // rfind at position 0 returning 0 is a starts-with test; the session id here is the same
        // for every case and does not follow the arguments.
        EXPECT_EQ(text.rfind("{\"sessionId\":\"sessionId4321\",", 0), 0u);
        for (const std::string &piece : c.present)
            EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
        for (const std::string &piece : c.absent)
            EXPECT_EQ(text.find(piece), std::string::npos) << piece;
    }
}

// The first piece holds MTU-76 bytes and each later one MTU-75: at MTU 1454, 1500 bytes become
// 1378 + 122; at 576, 1001 bytes become 500 + 501 and 1002 add a piece of 1.
TEST(BigPieces, FirstHoldsMtuMinus76LaterMtuMinus75) {
    struct Case {
        size_t total;
        uint32_t mtu;
        std::vector<size_t> pieces;
    };
    // An empty body still gives one piece of 0 bytes, while MTU 76 leaves the first piece no room
    // and gives no pieces at all.
    const Case cases[] = {
        {1500, 1454, {1378, 122}}, {1378, 1454, {1378}},     {1379, 1454, {1378, 1}},
        {1001, 576, {500, 501}},   {1002, 576, {500, 501, 1}}, {20, 576, {20}},
        {0, 576, {0}},             {10, 76, {}},
    };
    for (const Case &c : cases) {
        // Room for 16 pieces; the count returned says how many were written.
        size_t pieces[16];
        size_t count = kestrin_stream_connection_big_pieces(c.total, c.mtu, pieces, 16);
        EXPECT_EQ(std::vector<size_t>(pieces, pieces + count), c.pieces) << c.total << " at " << c.mtu;
    }
}

// The silence check reads the receiving thread's clock of the last datagram, then its own: a
// datagram that lands between the two reads must not count as silence (nor wrap to an age of
// centuries, which ended live streams on a busy machine as "The console stopped answering").
TEST(StreamConnection, SilenceIsTheTimeSinceTheLastDatagramNeverADatagramAfterTheClock) {
    struct Case {
        uint64_t last, now;
        bool silent;
    };
    // With a 15000 ms limit, 16000-1000 = 15000 is silent and 15999-1000 = 14999 is not; a last
    // time after now, by 1 or by 15000, is never silent.
    const Case cases[] = {
        {1000, 1000, false}, {1000, 15999, false}, {1000, 16000, true}, {1000, 90000, true},
        {1001, 1000, false}, {16000, 1000, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kestrin_stream_connection_silent(c.last, c.now, 15000), c.silent) << c.last << " " << c.now;
}

// The whole set-up against the console, for both stream versions (and once with a small MTU, so
// that big goes out in several pieces): both sides derive the same keys, and traffic MAC'd and
// encrypted by either side is taken by the other.
TEST(StreamConnection, ConnectsWithAgreedKeys) {
    // Two PS5 cases differ only in mtu_out, so the 576 one exercises a big split into several
    // pieces.
    struct Case {
        const char *address;
        uint32_t target;
        uint32_t mtu_out;
    };
    const Case cases[] = {
        {"127.0.0.110", kPs4Target, 1454},
        {"127.0.0.111", kPs5Target, 1454},
        {"127.0.0.112", kPs5Target, 576},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        StreamRun run(c.address, c.target, c.mtu_out);
        SimStreamServer console(run.ConsoleConfig());
        ASSERT_TRUE(console.Start());
        run.Start();
        // CONNECTED means big, BANG and stream info have all gone through, so the key and big
        // checks below have data.
        ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_CONNECTED));
        bool ps5 = c.target == kPs5Target;

        // Keys: the same secret on both sides.
        std::vector<uint8_t> secret = console.Secret();
        // The console's ECDH secret must be 32 bytes and equal the client's, byte for byte.
        ASSERT_EQ(secret.size(), 32u);
        ASSERT_NE(run.sc()->ecdh_secret, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(run.sc()->ecdh_secret, run.sc()->ecdh_secret + 32), secret);

        // Big as the console read it.
        SimBig big = console.Big();
        EXPECT_EQ(big.client_version, ps5 ? 12u : 9u);
        EXPECT_EQ(big.session_id, kSessionId);
        // Four zero bytes are what the console reads as the encrypted key.
        EXPECT_EQ(big.encrypted_key, std::vector<uint8_t>(4, 0));
        // The encrypted size is one byte more than the LaunchSpec text the console read back.
        EXPECT_EQ(big.launchspec_encrypted_size, big.launchspec.size() + 1);
        EXPECT_EQ(big.handshake_key, std::vector<uint8_t>(run.session()->handshake_key, run.session()->handshake_key + 16));
        EXPECT_NE(big.launchspec.find("\"width\":1280,\"height\":720},\"maxFps\":60,"), std::string::npos);
        EXPECT_NE(big.launchspec.find("\"bwKbpsSent\":10000,"), std::string::npos);
        // mtu 1454 comes from mtu_in even in the 576 case, and rtt 2 from the 2500 us in the
        // session record.
        EXPECT_NE(big.launchspec.find("\"mtu\":1454,\"rtt\":2,"), std::string::npos);
        EXPECT_EQ(big.launchspec.find("adaptiveStreamMode") != std::string::npos, ps5);
        // The pieces are recomputed from their total, so the split must follow the same
        // first-MTU-76-then-MTU-75 rule the unit test checks.
        size_t total = 0;
        for (size_t piece : big.piece_sizes)
            total += piece;
        size_t expected_pieces[16];
        size_t expected_count = kestrin_stream_connection_big_pieces(total, c.mtu_out, expected_pieces, 16);
        EXPECT_EQ(big.piece_sizes, std::vector<size_t>(expected_pieces, expected_pieces + expected_count));
        // Only the last piece carries flag 1; every earlier piece must carry 0.
        ASSERT_FALSE(big.piece_flags.empty());
        EXPECT_EQ(big.piece_flags.back(), 1u);
        for (size_t i = 0; i + 1 < big.piece_flags.size(); i++)
            EXPECT_EQ(big.piece_flags[i], 0u) << i;
        if (c.mtu_out == 576) {
            EXPECT_GE(big.piece_sizes.size(), 3u);
        }

        // What the client sends after the stream info, MAC-checked by the console.
        ASSERT_TRUE(console.WaitForMessage(13, 1, kWaitMs));
        std::vector<SimStreamMessage> messages = console.Messages();
        const SimStreamMessage *ack = FindMessage(messages, 14);
        const SimStreamMessage *controller = FindMessage(messages, 21);
        const SimStreamMessage *microphone = FindMessage(messages, 13);
        ASSERT_TRUE(ack && controller && microphone);
        EXPECT_EQ(ack->data, (std::vector<uint8_t>{0x08, 0x0e}));
        EXPECT_EQ(ack->channel, 9u);
        EXPECT_TRUE(ack->after_crypt && controller->after_crypt && microphone->after_crypt);
        // Field 22 of the controller message must hold field 2 = 1 and field 3 = 2, and no field
        // 1.
        std::vector<PbField> connection = Payload(*controller, 22);
        ASSERT_NE(PbFind(connection, 2), nullptr);
        EXPECT_EQ(PbFind(connection, 2)->value, 1u);
        ASSERT_NE(PbFind(connection, 3), nullptr);
        EXPECT_EQ(PbFind(connection, 3)->value, 2u);
        EXPECT_EQ(PbFind(connection, 1), nullptr);
        // The microphone payload must hold only field 2, with exactly the bytes listed.
        std::vector<PbField> mic = Payload(*microphone, 15);
        ASSERT_EQ(mic.size(), 1u);
        EXPECT_EQ(mic[0].number, 2u);
        EXPECT_EQ(mic[0].bytes, (std::vector<uint8_t>{1, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x01, 0xe0, 0, 0, 0, 1}));

        // From here on both sides have their keys and nothing sent before that is still on its way
        // (the console processes in order, message 13 came after the client's key set-up, and every
        // chunk of the console is acknowledged, so none is resent). Before, a peer can see one
        // packet without a MAC: one the client sent from another thread while it derived its keys,
        // or the console's resend of a chunk from before BANG. Either is dropped, as it is between
        // real peers; every MAC after the switch must check out.
        const uint32_t console_next = console.Takion().NextSeqNum();
        // When the console's cumulative ack reaches one below its next sequence number, every
        // chunk it sent so far has been acknowledged, so none can be resent later without a MAC.
        ASSERT_TRUE(console.Takion().WaitCounters(
            [&](const simconsole::TakionServerCounters &counters) { return counters.last_cumulative_ack == console_next - 1; },
            kWaitMs));
        // Taken only after that point; every bad MAC counted from here on would be a real
        // mismatch.
        const uint64_t console_bad_macs = console.Takion().Counters().bad_macs;

        // Console to client: encrypted, MAC'd audio (and haptics on PS5) arrives as sent.
        for (uint16_t frame = 1; frame <= 4; frame++)
            console.SendAudio(frame, Unit(static_cast<uint8_t>(frame), 40), false);
        ASSERT_TRUE(run.WaitForFrames(false, 2));
        KestrinTakionDropStats drops;
        kestrin_takion_get_drop_stats(&run.sc()->takion, &drops);
        // Baseline of the client's MAC drops after key set-up, compared again once the heartbeat
        // has come.
        const uint64_t client_invalid_macs = drops.invalid_mac;
        std::vector<std::vector<uint8_t>> audio = run.Frames(false);
        for (size_t i = 0; i < audio.size(); i++)
            EXPECT_EQ(audio[i], Unit(static_cast<uint8_t>(i + 1), 40)) << i;
        // Haptics are sent and checked only on PS5.
        if (ps5) {
            console.SendAudio(1, Unit(99, 24), true);
            ASSERT_TRUE(run.WaitForFrames(true, 1));
            EXPECT_EQ(run.Frames(true)[0], Unit(99, 24));
        }

        // Heartbeats go out once a second, MAC'd like everything else.
        ASSERT_TRUE(console.WaitForMessage(3, 1, kWaitMs));
        EXPECT_EQ(console.Takion().Counters().bad_macs, console_bad_macs);
        kestrin_takion_get_drop_stats(&run.sc()->takion, &drops);
        EXPECT_EQ(drops.invalid_mac, client_invalid_macs);

        run.Stop();
        // A local stop ends the run as canceled, and the client still sends the console message 8
        // with its reason.
        EXPECT_EQ(run.Finish(), KESTRIN_ERR_CANCELED);
        ASSERT_TRUE(console.WaitForMessage(8, 1, kWaitMs));
        std::vector<SimStreamMessage> all = console.Messages();
        const SimStreamMessage *disconnect = FindMessage(all, 8);
        // The reason text sits in field 1 of field 10 of the disconnect message.
        std::vector<PbField> reason = Payload(*disconnect, 10);
        ASSERT_NE(PbFind(reason, 1), nullptr);
        EXPECT_EQ(std::string(PbFind(reason, 1)->bytes.begin(), PbFind(reason, 1)->bytes.end()), "Client Disconnecting");
        std::vector<uint32_t> types = run.EventTypes();
        // CONNECTED must fire exactly once per run.
        EXPECT_EQ(std::count(types.begin(), types.end(), KESTRIN_EVENT_CONNECTED), 1);
        EXPECT_EQ(console.Errors(), std::vector<std::string>{});
        EXPECT_EQ(console.Takion().Counters().bad_macs, console_bad_macs);
    }
}

// Up to 8 profiles reach the video side in order; more are dropped. A stream info that comes
// before BANG is kept and used right after it; a wrong console signature is not checked.
TEST(StreamConnection, StreamInfoProfiles) {
    // early sends the stream info before BANG; bad_bang_signature makes the console sign BANG
    // wrongly, which the client must not reject.
    struct Case {
        const char *address;
        size_t profiles;
        bool early;
        bool bad_bang_signature;
    };
    const Case cases[] = {
        {"127.0.0.113", 1, false, false},
        {"127.0.0.114", 8, true, false},
        {"127.0.0.115", 9, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        StreamRun run(c.address, kPs5Target);
        SimStreamConfig config = run.ConsoleConfig();
        config.profiles.clear();
        // Profile i is (640+i)x(360+i) with a header of 20+i bytes, so each can be told apart in
        // the log.
        for (size_t i = 0; i < c.profiles; i++)
            config.profiles.push_back(
                SimVideoProfile{static_cast<uint32_t>(640 + i), static_cast<uint32_t>(360 + i), Unit(static_cast<uint8_t>(i), 20 + i)});
        config.streaminfo_before_bang = c.early;
        config.bad_bang_signature = c.bad_bang_signature;
        SimStreamServer console(config);
        ASSERT_TRUE(console.Start());
        run.Start();
        ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_CONNECTED));
        // At most 8 profiles are kept; the 9-profile case must list 8 and log that there were
        // more.
        size_t kept = std::min<size_t>(c.profiles, 8);
        // Only lines that are exactly two spaces, an index, a colon and a size count here, one per
        // kept profile.
        EXPECT_EQ(run.LogCount(std::regex("  [0-9]+: [0-9]+x[0-9]+")), kept);
        for (size_t i = 0; i < kept; i++)
            EXPECT_TRUE(run.LogContains("  " + std::to_string(i) + ": " + std::to_string(640 + i) + "x" +
                                        std::to_string(360 + i)))
                << i;
        EXPECT_EQ(run.LogContains("Received more resolutions than the maximum"), c.profiles > 8);
        // A stream info right behind BANG may also land before the run has moved on from BANG.
        if (c.early) {
            EXPECT_TRUE(run.LogContains("StreamConnection received streaminfo early, saving"));
        }
        run.Stop();
        EXPECT_EQ(run.Finish(), KESTRIN_ERR_CANCELED);
        EXPECT_EQ(console.Errors(), std::vector<std::string>{});
    }
}

// One way to break the console, the error the run must end with and a log line that names the step
// that failed.
struct FailureCase {
    const char *name;
    const char *address;
    void (*configure)(SimStreamConfig *config);
    KestrinErrorCode expected;
    const char *log;
};

// Each case gets its own run and console, which both end inside the loop body, so no state carries
// over between cases.
void RunFailures(const FailureCase *cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const FailureCase &c = cases[i];
        SCOPED_TRACE(c.name);
        StreamRun run(c.address, kPs5Target);
        SimStreamConfig config = run.ConsoleConfig();
        // The case's function changes the console config before the console is built from it.
        c.configure(&config);
        SimStreamServer console(config);
        ASSERT_TRUE(console.Start());
        run.Start();
        // The run waits out the 5 s of the step whose answer is missing or wrong.
        EXPECT_EQ(run.Finish(), c.expected);
        // The named failure must be logged, followed by Takion being closed.
        EXPECT_TRUE(run.LogContains(c.log)) << c.log;
        EXPECT_TRUE(run.LogContains("StreamConnection closed takion"));
        // Timeout 0: a single check that CONNECTED was never recorded.
        EXPECT_FALSE(run.WaitForEvent(KESTRIN_EVENT_CONNECTED, 1, 0));
        // The console hears the disconnect in every case.
        EXPECT_TRUE(console.WaitForMessage(8, 1, kWaitMs));
    }
}

// Each case breaks the stream info differently; the case names give the audio header lengths, and
// a short header and a too-long one are logged differently.
TEST(StreamConnection, BadStreamInfoEndsTheRun) {
    const FailureCase cases[] = {
        {"13-byte audio header", "127.0.0.116",
         [](SimStreamConfig *config) { config->audio_header.resize(13); }, KESTRIN_ERR_UNKNOWN,
         "StreamConnection received invalid audio header in streaminfo"},
        {"15-byte audio header", "127.0.0.117",
         [](SimStreamConfig *config) { config->audio_header.push_back(0); }, KESTRIN_ERR_UNKNOWN,
         "StreamConnection failed to decode data protobuf"},
        {"message cut short", "127.0.0.118",
         [](SimStreamConfig *config) {
             // streaminfo_raw replaces the message the console would build, so it can be cut 5
             // bytes short and fail to decode.
             config->streaminfo_raw = simconsole::SimStreamInfoMessage(config->profiles, config->audio_header);
             config->streaminfo_raw.resize(config->streaminfo_raw.size() - 5);
         },
         KESTRIN_ERR_UNKNOWN, "StreamConnection failed to decode data protobuf"},
        {"no stream info", "127.0.0.119", [](SimStreamConfig *config) { config->send_streaminfo = false; },
         KESTRIN_ERR_UNKNOWN, "StreamConnection streaminfo receive timeout"},
    };
    RunFailures(cases, sizeof(cases) / sizeof(cases[0]));
}

// Missing BANG, a refused client signature and a refused version each end the run with
// KESTRIN_ERR_UNKNOWN and their own log line.
TEST(StreamConnection, BadBangEndsTheRun) {
    const FailureCase cases[] = {
        {"no BANG", "127.0.0.120", [](SimStreamConfig *config) { config->send_bang = false; }, KESTRIN_ERR_UNKNOWN,
         "StreamConnection bang receive timeout"},
        {"client signature refused", "127.0.0.121",
         [](SimStreamConfig *config) { config->refuse_client_signature = true; }, KESTRIN_ERR_UNKNOWN,
         "StreamConnection bang remote didn't accept encrypted key"},
        {"version refused", "127.0.0.122", [](SimStreamConfig *config) { config->version_accepted = false; },
         KESTRIN_ERR_UNKNOWN, "StreamConnection bang remote didn't accept version"},
    };
    RunFailures(cases, sizeof(cases) / sizeof(cases[0]));
}

// No console is started for this address, so the Takion connect wait runs out and the run ends
// with KESTRIN_ERR_TIMEOUT.
TEST(StreamConnection, NoConsoleEndsTheRunAfterTheConnectWait) {
    StreamRun run("127.0.0.123", kPs4Target);
    run.Start();
    EXPECT_EQ(run.Finish(), KESTRIN_ERR_TIMEOUT);
    EXPECT_TRUE(run.LogContains("StreamConnection Takion connect failed"));
}

// Pad info, trigger effects and rumble from the console become events; IDR requests and
// corrupt-frame reports reach the console; the console's disconnect ends the run with its reason.
TEST(StreamConnection, ConsoleDataAndRequests) {
    // Both requests are tried on a stream that has not started yet and must be refused with
    // KESTRIN_ERR_UNINITIALIZED.
    StreamRun run("127.0.0.124", kPs5Target);
    // Nothing to carry them before the stream runs.
    EXPECT_EQ(kestrin_stream_connection_request_idr(run.sc()), KESTRIN_ERR_UNINITIALIZED);
    EXPECT_EQ(kestrin_stream_connection_report_corrupt_frames(run.sc(), 1, 2), KESTRIN_ERR_UNINITIALIZED);

    SimStreamServer console(run.ConsoleConfig());
    ASSERT_TRUE(console.Start());
    run.Start();
    ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_CONNECTED));
    // MACs are counted from the client's first message after its key set-up (see ConnectsWithAgreedKeys).
    ASSERT_TRUE(console.WaitForMessage(14, 1, kWaitMs));
    const uint64_t console_bad_macs = console.Takion().Counters().bad_macs;

    // Long layout: player 2, LED 0 0 255, both intensities at their start value 1, no reset.
    std::vector<uint8_t> pad_long(25, 0);
    pad_long[8] = 2;
    pad_long[11] = 255;
    pad_long[20] = 1;
    pad_long[21] = 1;
    console.SendData(pad_long, 9);
    ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_PLAYER_INDEX));
    // The intensities stay at their start value 1 and produce no events, so only the LED colour
    // and then the player index follow CONNECTED.
    EXPECT_EQ(run.EventTypes(), (std::vector<uint32_t>{KESTRIN_EVENT_CONNECTED, KESTRIN_EVENT_LED_COLOR,
                                                       KESTRIN_EVENT_PLAYER_INDEX}));

    // Sizes the client does not take are dropped without events.
    console.SendData(std::vector<uint8_t>(20, 1), 9);
    console.SendData({1, 2}, 7);
    console.SendData(std::vector<uint8_t>(24, 1), 11);
    // Short layout: same player and LED, motion reset, haptic medium, trigger weak.
    std::vector<uint8_t> pad_short(17, 0);
    pad_short[0] = 2;
    pad_short[3] = 255;
    pad_short[4] = 1;
    pad_short[12] = 2;
    pad_short[13] = 3;
    console.SendData(pad_short, 9);
    // Byte 1 is the left effect type, byte 2 the right, bytes 5 to 14 the left parameters and 15
    // to 24 the right, so left[9] is 0x19 and right[0] is 0x20.
    std::vector<uint8_t> trigger(25, 0);
    trigger[1] = 0x21;
    trigger[2] = 0x26;
    for (int i = 0; i < 10; i++) {
        trigger[5 + i] = static_cast<uint8_t>(0x10 + i);
        trigger[15 + i] = static_cast<uint8_t>(0x20 + i);
    }
    console.SendData(trigger, 11);
    // Three bytes read as the unknown byte, then left and right.
    console.SendData({0x7f, 0x40, 0xc0}, 7);
    // The rumble is sent last, so waiting for it means every earlier event has been recorded too.
    ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_RUMBLE));

    std::vector<Recorded> events = run.Events();
    std::vector<uint32_t> types;
    for (const Recorded &r : events)
        types.push_back(r.type);
    EXPECT_EQ(types, (std::vector<uint32_t>{KESTRIN_EVENT_CONNECTED, KESTRIN_EVENT_LED_COLOR, KESTRIN_EVENT_PLAYER_INDEX,
                                            KESTRIN_EVENT_MOTION_RESET, KESTRIN_EVENT_HAPTIC_INTENSITY,
                                            KESTRIN_EVENT_TRIGGER_INTENSITY, KESTRIN_EVENT_TRIGGER_EFFECTS,
                                            KESTRIN_EVENT_RUMBLE}));
    // Indexes: 1 LED, 2 player, 4 haptic intensity 2, 5 trigger intensity 3, 6 trigger effects, 7
    // rumble.
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[1].event.led_state[0], 0);
    EXPECT_EQ(events[1].event.led_state[2], 255);
    EXPECT_EQ(events[2].event.player_index, 2);
    EXPECT_EQ(events[4].event.intensity, 2u);
    EXPECT_EQ(events[5].event.intensity, 3u);
    EXPECT_EQ(events[6].event.trigger_effects.type_left, 0x21);
    EXPECT_EQ(events[6].event.trigger_effects.type_right, 0x26);
    EXPECT_EQ(events[6].event.trigger_effects.left[9], 0x19);
    EXPECT_EQ(events[6].event.trigger_effects.right[0], 0x20);
    EXPECT_EQ(events[7].event.rumble.unknown, 0x7f);
    EXPECT_EQ(events[7].event.rumble.left, 0x40);
    EXPECT_EQ(events[7].event.rumble.right, 0xc0);
    EXPECT_TRUE(run.LogContains("StreamConnection got pad info with size 0x14 not equal to 0x19 or 0x11"));
    EXPECT_TRUE(run.LogContains("StreamConnection got rumble packet with size 0x2 < 3"));
    EXPECT_TRUE(run.LogContains("StreamConnection got trigger effects packet with size 0x18 < 25"));
    // Haptic intensity 2 is logged as Medium.
    EXPECT_TRUE(run.LogContains("Set haptic intensity to: Medium"));

    // The IDR request goes through the session; the corrupt range 0xfffe to 3 has its end below
    // its start and must reach the console unchanged.
    EXPECT_EQ(kestrin_session_request_idr(run.session()), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_stream_connection_report_corrupt_frames(run.sc(), 0xfffe, 3), KESTRIN_ERR_SUCCESS);
    // The corrupt report is awaited; the IDR request must be there already, and both travel on
    // channel 2.
    ASSERT_TRUE(console.WaitForMessage(5, 1, kWaitMs));
    std::vector<SimStreamMessage> messages = console.Messages();
    const SimStreamMessage *idr = FindMessage(messages, 25);
    const SimStreamMessage *corrupt = FindMessage(messages, 5);
    ASSERT_TRUE(idr && corrupt);
    EXPECT_EQ(idr->channel, 2u);
    EXPECT_EQ(idr->data, (std::vector<uint8_t>{0x08, 0x19}));
    EXPECT_EQ(corrupt->channel, 2u);
    std::vector<PbField> range = Payload(*corrupt, 6);
    ASSERT_TRUE(PbFind(range, 1) && PbFind(range, 2));
    EXPECT_EQ(PbFind(range, 1)->value, 0xfffeu);
    EXPECT_EQ(PbFind(range, 2)->value, 3u);

    // A connection-quality report is only logged.
    PbWriter quality;
    quality.Varint(1, 15000);
    quality.Varint(6, 3);
    PbWriter msg;
    msg.Varint(1, 16);
    msg.Message(17, quality);
    console.SendData(msg.Out());
    ASSERT_TRUE(run.WaitForLog("StreamConnection received connection quality: target_bitrate=15000"));

    // A console disconnect with a reason ends the run with KESTRIN_ERR_DISCONNECTED and keeps the
    // reason text in remote_disconnect_reason.
    console.SendDisconnect("Server shutting down");
    EXPECT_EQ(run.Finish(), KESTRIN_ERR_DISCONNECTED);
    ASSERT_NE(run.sc()->remote_disconnect_reason, nullptr);
    EXPECT_STREQ(run.sc()->remote_disconnect_reason, "Server shutting down");
    EXPECT_TRUE(run.LogContains("StreamConnection closing after Remote disconnected"));
    EXPECT_EQ(console.Takion().Counters().bad_macs, console_bad_macs);
}

// ---------------------------------------------------------------------------------------------
// Whole sessions: session request, ctrl, network test and stream against one console.

struct FullConsole {
    // Builds and starts the session, network test and stream servers in that order; without
    // with_senkusha the network test server is built but never started, so the session must fall
    // back.
    explicit FullConsole(bool ps5, bool with_senkusha, SimStreamConfig stream_config)
        : session(Config()), senkusha(SenkushaConfig()), stream(std::move(stream_config)) {
        EXPECT_TRUE(session.Start());
        if (with_senkusha) {
            EXPECT_TRUE(senkusha.Start());
        }
        EXPECT_TRUE(stream.Start());
        (void)ps5;
    }

    // The session request is answered with kNonce, and ctrl sends kSessionId after its header, so
    // the stream side sees the same nonce and session id as in the StreamRun tests.
    static simconsole::SimConsoleConfig Config() {
        simconsole::SimConsoleConfig config = sessiontest::ConsoleConfig();
        simconsole::SimSessionAnswer answer;
        answer.kind = simconsole::SimSessionAnswer::Kind::kNonce;
        answer.nonce_b64 = simconsole::SimBase64Encode(kNonce, sizeof(kNonce));
        config.session_answers = {answer};
        config.ctrl.messages_after_header = {sessiontest::SessionIdMessage(kSessionId)};
        return config;
    }
    static simconsole::SimSenkushaConfig SenkushaConfig() {
        simconsole::SimSenkushaConfig config;
        config.address = testsupport::TestLoopbackAddress();
        // The network test reports this path MTU, which later shows up as the LaunchSpec mtu, as
        // mtu_out and with dontfrag set.
        config.path_mtu = 1300;
        config.delay_ms = 20;  // probe time-outs of about 100 ms: safe from a slow machine
        return config;
    }
    // Target and version follow ps5 as in ConsoleConfig; FillKeys writes the rp key into the
    // config.
    static SimStreamConfig StreamConfig(bool ps5) {
        SimStreamConfig config;
        config.address = testsupport::TestLoopbackAddress();
        config.version = ps5 ? 12 : 9;
        config.target = ps5 ? kPs5Target : kPs4Target;
        memcpy(config.nonce, kNonce, 16);
        uint8_t regist_key[16];
        sessiontest::FillKeys(regist_key, config.rp_key);
        return config;
    }

    simconsole::SimSessionServer session;
    simconsole::SimSenkushaServer senkusha;
    SimStreamServer stream;
};

// The session walks every phase up to "connected" with the network test's results in the
// LaunchSpec; the console's disconnect gives the quit reason with its text.
TEST(StreamSession, ConnectsAndEndsWithTheConsolesReason) {
    // The quit reason depends on the console's text: "Going to sleep" gives REMOTE_DISCONNECTED
    // and "Server shutting down" gives REMOTE_SHUTDOWN.
    struct Case {
        bool ps5;
        const char *reason;
        uint32_t quit_reason;
    };
    const Case cases[] = {
        {false, "Going to sleep", KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED},
        {true, "Server shutting down", KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ps5 ? "PS5" : "PS4");
        FullConsole console(c.ps5, true, FullConsole::StreamConfig(c.ps5));
        sessiontest::SessionHarness harness;
        ASSERT_EQ(harness.Init(sessiontest::SessionHarness::Info(c.ps5)), KESTRIN_ERR_SUCCESS);
        harness.Start();
        ASSERT_TRUE(harness.WaitForEvent(KESTRIN_EVENT_CONNECTED, 1));
        SimBig big = console.stream.Big();
        EXPECT_EQ(big.client_version, c.ps5 ? 12u : 9u);
        // 1300 here comes from the network test, not from the 1454 default.
        EXPECT_NE(big.launchspec.find("\"mtu\":1300,"), std::string::npos) << big.launchspec;
        EXPECT_EQ(harness.session()->mtu_out, 1300u);
        EXPECT_TRUE(harness.session()->dontfrag);
        EXPECT_EQ(console.stream.Errors(), std::vector<std::string>{});

        console.stream.SendDisconnect(c.reason);
        // The reason text is kept in quit_reason_str as well as mapped to the quit reason.
        sessiontest::RecordedEvent quit = harness.WaitQuit();
        EXPECT_EQ(quit.quit_reason, c.quit_reason);
        ASSERT_NE(harness.session()->quit_reason_str, nullptr);
        EXPECT_STREQ(harness.session()->quit_reason_str, c.reason);
    }
}

// Without a network test the stream starts all the same, with the fallback values; without BANG
// the session ends with the stream connection's reason.
TEST(StreamSession, FallbackValuesAndMissingBang) {
    {
        // Without the network test the fallback values are mtu 1454, rtt 1 and no dontfrag.
        SCOPED_TRACE("no network test");
        FullConsole console(true, false, FullConsole::StreamConfig(true));
        sessiontest::SessionHarness harness;
        ASSERT_EQ(harness.Init(sessiontest::SessionHarness::Info(true)), KESTRIN_ERR_SUCCESS);
        harness.Start();
        ASSERT_TRUE(harness.WaitForEvent(KESTRIN_EVENT_CONNECTED, 1));
        EXPECT_TRUE(harness.LogContains("Senkusha failed, but we still try to connect with fallback values"));
        EXPECT_NE(console.stream.Big().launchspec.find("\"mtu\":1454,\"rtt\":1,"), std::string::npos);
        EXPECT_FALSE(harness.session()->dontfrag);
        harness.Stop();
        // A local stop gives KESTRIN_QUIT_REASON_STOPPED.
        EXPECT_EQ(harness.WaitQuit().quit_reason, static_cast<uint32_t>(KESTRIN_QUIT_REASON_STOPPED));
    }
    {
        SCOPED_TRACE("no BANG");
        SimStreamConfig config = FullConsole::StreamConfig(true);
        // The console never sends BANG, so the stream connection's own step timeout has to run
        // out.
        config.send_bang = false;
        FullConsole console(true, true, config);
        sessiontest::SessionHarness harness;
        ASSERT_EQ(harness.Init(sessiontest::SessionHarness::Info(true)), KESTRIN_ERR_SUCCESS);
        harness.Start();
        // 40000 ms, longer than kWaitMs, to leave room for every phase before the stream plus the
        // BANG wait.
        sessiontest::RecordedEvent quit = harness.WaitQuit(40000);
        EXPECT_EQ(quit.quit_reason, static_cast<uint32_t>(KESTRIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN));
        EXPECT_TRUE(harness.LogContains("StreamConnection run failed"));
    }
}

// ---------------------------------------------------------------------------------------------
// Audio through the whole stream: console Opus packets, Takion, the audio receiver and the Opus
// sink the engine installs.

// Stereo CBR Opus frames of 10 ms at 48 kHz, 120 bytes each (the unit size of an audio packet is
// one byte wide).
std::vector<std::vector<uint8_t>> OpusFrames(int count) {
    // 10 ms at 48 kHz is 480 samples per channel; at a constant 96000 bit/s that is 96000 * 0.01 /
    // 8 = 120 bytes per frame.
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int16_t> pcm(480 * 2);
    for (int f = 0; f < count; f++) {
        for (int i = 0; i < 480; i++) {
            // t counts from the first sample of frame 0, so the 330 Hz left and 550 Hz right tones
            // run on without a phase jump between frames.
            double t = (f * 480 + i) / 48000.0;
            pcm[i * 2] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 330 * t));
            pcm[i * 2 + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 550 * t));
        }
        std::vector<uint8_t> packet(400);
        int n = opus_encode(enc, pcm.data(), 480, packet.data(), static_cast<opus_int32>(packet.size()));
        EXPECT_EQ(n, 120);
        // max(n, 0) keeps a negative Opus error code from becoming a huge size_t.
        packet.resize(static_cast<size_t>(std::max(n, 0)));
        frames.push_back(packet);
    }
    opus_encoder_destroy(enc);
    return frames;
}

// Collects decoded PCM frames from the Opus sink; each callback copies samples*2 values, one per
// channel of the interleaved stereo data.
struct PcmCapture {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::vector<int16_t>> frames;
    static void Frame(int16_t *buf, size_t samples, void *user) {
        auto *self = static_cast<PcmCapture *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Notifies while still holding the lock, so Wait sees the new count as soon as it wakes.
        self->frames.emplace_back(buf, buf + samples * 2);
        self->cond.notify_all();
    }
    bool Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return frames.size() >= n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

TEST(StreamAudio, PcmMatchesAReferenceDecodeWithRedundancyAndConcealment) {
    StreamRun run("127.0.0.126", kPs5Target);
    KestrinLog quiet;
    // Error level only, and no callback, so the decoder's own log stays out of the run's log
    // lines.
    kestrin_log_init(&quiet, KESTRIN_LOG_ERROR, nullptr, nullptr);
    KestrinOpusDecoder opus;
    kestrin_opus_decoder_init(&opus, &quiet);
    PcmCapture pcm;
    opus.frame_cb = &PcmCapture::Frame;
    opus.cb_user = &pcm;
    // Replaces StreamRun's audio callback with the decoder's sink, so audio reaches PcmCapture and
    // not StreamRun's audio list.
    kestrin_opus_decoder_get_sink(&opus, &run.session()->audio_sink);

    SimStreamServer console(run.ConsoleConfig());
    ASSERT_TRUE(console.Start());
    run.Start();
    ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_CONNECTED));

    // Frame i (from 1) travels with frames i-2 and i-1 as redundancy. Packet 20 is lost and rebuilt
    // from the next packets; packets 40 to 42 are lost, so frame 40 is gone and must be concealed.
    const int kFrames = 60;
    // Frame 20 comes back from packet 21 as its previous unit; frame 40 was in packets 40, 41 and
    // 42, all lost; frame 41 comes back from 43 as older unit, frame 42 from 43 as previous.
    const std::set<int> lost_packets = {20, 40, 41, 42};
    auto frames = OpusFrames(kFrames);
    std::vector<uint8_t> filler(120, 0);
    for (int i = 1; i <= kFrames; i++) {
        if (lost_packets.count(i))
            continue;
        // frames is zero-based, so frame i is frames[i-1] and the older unit, frame i-2, is
        // frames[i-3]; before frame 1 the 120 zero bytes of filler take its place.
        const auto &older = i - 2 >= 1 ? frames[i - 3] : filler;
        const auto &previous = i - 1 >= 1 ? frames[i - 2] : filler;
        console.SendAudioUnits(static_cast<uint16_t>(i), {frames[i - 1], older, previous}, 1, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pace like a real stream
    }
    // One PCM frame per Opus frame, the concealed one included, so 60 are expected.
    ASSERT_TRUE(pcm.Wait(kFrames)) << "got " << pcm.Count();

    int err = 0;
    OpusDecoder *reference = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<std::vector<int16_t>> expected;
    for (int i = 1; i <= kFrames; i++) {
        std::vector<int16_t> out(480 * 2);
        bool gone = i == 40;
        // Frame 40 is decoded with no data, which makes the reference decoder conceal it; all
        // other frames, rebuilt ones included, decode from their own bytes.
        int n = opus_decode(reference, gone ? nullptr : frames[i - 1].data(), gone ? 0 : 120, out.data(), 480, 0);
        ASSERT_EQ(n, 480);
        expected.push_back(out);
    }
    opus_decoder_destroy(reference);
    {
        std::lock_guard<std::mutex> lock(pcm.mutex);
        // Exact equality, sample for sample: recovery and concealment must give the same PCM as
        // the reference decoder.
        EXPECT_EQ(pcm.frames, expected);
    }
    run.Stop();
    EXPECT_EQ(run.Finish(), KESTRIN_ERR_CANCELED);
    kestrin_opus_decoder_fini(&opus);
}

TEST(StreamAudio, CongestionReportsAndTheSecondReaderAddUpToTheScriptedLoss) {
    StreamRun run("127.0.0.127", kPs4Target);
    // With a maximum of 1.0 the reported loss is not clamped, so the sums below can equal the
    // scripted loss.
    run.sc()->packet_loss_max = 1.0;  // report what was measured, unclamped

    std::mutex mutex;
    uint64_t console_received = 0, console_lost = 0;
    SimStreamServer console(run.ConsoleConfig());
    // Counts only 15-byte packets with 5 in the low nibble of the first byte, reading big-endian
    // received and lost counts from offsets 3 and 5.
    console.Takion().SetOtherPacketHandler([&](const std::vector<uint8_t> &p) {
        if ((p[0] & 0x0f) != 5 || p.size() != 15)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        console_received += simconsole::ReadBe16(p.data() + 3);
        console_lost += simconsole::ReadBe16(p.data() + 5);
    });
    ASSERT_TRUE(console.Start());
    run.Start();
    ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_CONNECTED));

    // The engine's statistics thread is the second reader; this thread plays it.
    std::atomic<bool> reading{true};
    uint64_t reader_received = 0, reader_lost = 0;
    // Reads and resets the counters every 150 ms; with the reset, each packet is counted by either
    // this reader or a congestion report, so the two sums add up without overlap.
    std::thread reader([&] {
        while (reading) {
            uint64_t received = 0, lost = 0;
            kestrin_packet_stats_get(&run.sc()->packet_stats, true, &received, &lost);
            {
                std::lock_guard<std::mutex> lock(mutex);
                reader_received += received;
                reader_lost += lost;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });

    const int kFrames = 150;
    // 150 frames with 4 lost, so the want pair below is 146 received and 4 lost.
    const std::set<int> lost_packets = {30, 70, 71, 110};
    for (int i = 1; i <= kFrames; i++) {
        if (!lost_packets.count(i))
            console.SendAudio(static_cast<uint16_t>(i), std::vector<uint8_t>(40, static_cast<uint8_t>(i)), false);
        // 4 ms between frames, so the congestion reports and the reader both get turns during
        // sending.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    auto totals = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::make_pair(console_received + reader_received, console_lost + reader_lost);
    };
    const auto want = std::make_pair<uint64_t, uint64_t>(kFrames - lost_packets.size(), lost_packets.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Polls until both sums match or the deadline passes; the reader keeps running meanwhile so
    // counts not yet collected can still be picked up.
    while (totals() != want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reading = false;
    reader.join();
    EXPECT_EQ(totals(), want);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Both readers must have seen something, so the totals are not all from one side.
        EXPECT_GT(console_received, 0u) << "the congestion control reported nothing";
        EXPECT_GT(reader_received, 0u) << "the second reader saw nothing";
    }
    run.Stop();
    EXPECT_EQ(run.Finish(), KESTRIN_ERR_CANCELED);
}

}  // namespace

namespace {

// A console that vanishes mid-stream ends the run as a remote disconnect with a reason, whether
// its port starts refusing our datagrams or it just goes quiet.
TEST(StreamConnection, VanishedConsoleEndsTheRun) {
    // The refuse case destroys the console so its sockets close; the quiet case drops all of its
    // outgoing traffic.
    struct Case {
        const char *address;
        bool refuse;  // true: the console's sockets close; false: it stays but sends nothing
        const char *reason;
    };
    const Case cases[] = {
        {"127.0.0.128", true, "Connection to the console was lost"},
        {"127.0.0.129", false, "The console stopped answering"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        StreamRun run(c.address, kPs5Target);
        // 2000 ms instead of the default, so the quiet case ends within the test's wait.
        run.sc()->silence_timeout_ms = 2000;
        // Shared, so the lambda stored in the config keeps the flag alive and sees the test's
        // later store.
        auto silent = std::make_shared<std::atomic<bool>>(false);
        SimStreamConfig config = run.ConsoleConfig();
        config.impair_out.drop = 1.0;
        // Dropping applies only after silent is set, so the set-up goes through untouched.
        config.impair_out.applies = [silent](const std::vector<uint8_t> &) { return silent->load(); };
        auto console = std::make_unique<SimStreamServer>(config);
        ASSERT_TRUE(console->Start());
        run.Start();
        ASSERT_TRUE(run.WaitForEvent(KESTRIN_EVENT_CONNECTED));
        // Resetting the pointer destroys the console and closes its sockets, while setting silent
        // leaves it running but sending nothing.
        if (c.refuse)
            console.reset();
        else
            silent->store(true);
        // Both ways end as a remote disconnect, told apart only by the reason text.
        EXPECT_EQ(run.Finish(), KESTRIN_ERR_DISCONNECTED);
        ASSERT_NE(run.sc()->remote_disconnect_reason, nullptr);
        EXPECT_STREQ(run.sc()->remote_disconnect_reason, c.reason);
    }
}

}  // namespace
