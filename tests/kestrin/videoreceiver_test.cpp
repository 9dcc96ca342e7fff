// ctest: TIMEOUT 300
// The video receiver, first through a whole stream connection against the simulated console
// (real x264/x265 frames cut into units, FEC, encrypted and MAC'd AV packets, corrupt-frame
// reports and IDR requests read back on the console's side), then on its own for the paths that
// need exact control over which frames arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/ecdh.h"
#include "kestrin/gkcrypt.h"
#include "kestrin/lib.h"
#include "kestrin/packet_stats.h"
#include "kestrin/rpcrypt.h"
#include "kestrin/session.h"
#include "kestrin/streamconnection.h"
#include "kestrin/takion.h"
#include "kestrin/videoreceiver.h"
#include "tests/simconsole/sim_stream.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/video_fixtures.h"

namespace {

using simconsole::PbField;
using simconsole::SimVideoSender;
using simconsole::SimVideoUnits;
using video_fixtures::EncodedStream;
using video_fixtures::FrameType;
using video_fixtures::StreamParams;

constexpr int kWaitMs = 20000;  // generous: ASan on a loaded CI machine
constexpr uint32_t kMsgCorruptFrame = 5;
constexpr uint32_t kMsgIdrRequest = 25;
constexpr uint32_t kFieldCorruptPayload = 6;
constexpr uint32_t kMsgConnectionQuality = 16;
constexpr uint32_t kFieldConnectionQuality = 17;

// This file's tests own 127.0.0.220 to 239; the claim port keeps other programs (and parallel runs
// of this one) off the address while the test holds it.
class AddressClaim {
public:
    AddressClaim() {
        for (unsigned n = 220; n <= 239; n++) {
            std::string address = "127.0.0." + std::to_string(n);
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(47999);
            inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(fd, 1) == 0) {
                fd_ = fd;
                address_ = address;
                return;
            }
            close(fd);
        }
    }
    ~AddressClaim() {
        if (fd_ >= 0)
            close(fd_);
    }
    const std::string &Address() const { return address_; }

private:
    int fd_ = -1;
    std::string address_;
};

struct Delivered {
    std::vector<uint8_t> data;
    uint32_t frames_lost = 0;
    bool recovered = false;
};

struct FecEvent {
    uint32_t frame_index = 0;
    bool waiting_for_idr = false;
};

// What the session's callbacks see, from any thread.
class Recorder {
public:
    Recorder() { kestrin_log_init(&log_, KESTRIN_LOG_ALL, &Recorder::LogCb, this); }
    KestrinLog *Log() { return &log_; }

    void Attach(KestrinSession *session) {
        session->video_sample_cb = &Recorder::VideoCb;
        session->video_sample_cb_user = this;
        session->event_cb = &Recorder::EventCb;
        session->event_cb_user = this;
    }

    // Calls of the video callback (counted from 0) that return false.
    void RefuseCall(size_t call) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_.insert(call);
    }

    // pred runs under the recorder's lock: it reads the members directly.
    bool WaitFor(const std::function<bool()> &pred, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    }
    bool WaitDelivered(size_t n) {
        return WaitFor([&] { return delivered_.size() >= n; });
    }
    bool WaitFecEvents(size_t n) {
        return WaitFor([&] { return fec_events_.size() >= n; });
    }
    bool WaitLog(const std::string &line) {
        return WaitFor([&] { return HasLocked(line); });
    }
    bool HasLog(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return HasLocked(line);
    }
    size_t CountLog(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string &l : lines_)
            n += l == line;
        return n;
    }
    size_t CountLogPrefix(const std::string &prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string &l : lines_)
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    std::vector<Delivered> DeliveredFrames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }
    std::vector<FecEvent> FecEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fec_events_;
    }
    // Under the lock only, as in a WaitFor predicate.
    bool ConnectedLocked() { return connected_; }
    // The callback thread writes it under the lock; read it the same way.
    size_t HeaderPaddingNonzero() {
        std::lock_guard<std::mutex> lock(mutex_);
        return header_padding_nonzero_;
    }
    std::string Dump() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const std::string &l : lines_)
            out += "  log: " + l + "\n";
        return out;
    }
private:
    bool HasLocked(const std::string &line) {
        for (const std::string &l : lines_)
            if (l == line)
                return true;
        return false;
    }
    static void LogCb(uint32_t, const char *line, void *user) {
        auto *self = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(line);
        self->cond_.notify_all();
    }
    static bool VideoCb(uint8_t *buf, size_t size, uint32_t frames_lost, bool recovered, void *user) {
        auto *self = static_cast<Recorder *>(user);
        // Decoders read ahead: the 64 bytes after every frame must be there (ASan checks the reads).
        size_t nonzero = 0;
        for (size_t i = 0; i < KESTRIN_FRAME_PROCESSOR_PADDING; i++)
            nonzero += buf[size + i] != 0;
        std::lock_guard<std::mutex> lock(self->mutex_);
        size_t call = self->calls_++;
        if (call == 0)
            self->header_padding_nonzero_ = nonzero;
        self->cond_.notify_all();
        if (self->refuse_.count(call))
            return false;
        self->delivered_.push_back({std::vector<uint8_t>(buf, buf + size), frames_lost, recovered});
        return true;
    }
    static void EventCb(KestrinEvent *event, void *user) {
        auto *self = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event->type == KESTRIN_EVENT_FEC_FAILURE)
            self->fec_events_.push_back({event->fec_failure.frame_index, event->fec_failure.waiting_for_idr});
        if (event->type == KESTRIN_EVENT_CONNECTED)
            self->connected_ = true;
        self->cond_.notify_all();
    }

    KestrinLog log_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
    std::vector<Delivered> delivered_;
    std::vector<FecEvent> fec_events_;
    std::set<size_t> refuse_;
    size_t calls_ = 0;
    bool connected_ = false;
    // Nonzero bytes among the 64 that followed the header handed to the callback.
    size_t header_padding_nonzero_ = 0;
};

struct Codec {
    const char *name;
    bool h265;
    bool ps5;  // packet header version 12 (PS5) or 9 (PS4)
};

EncodedStream MakeStream(bool h265, const StreamParams &params) {
    return h265 ? video_fixtures::MakeH265Stream(params) : video_fixtures::MakeH264Stream(params);
}

KestrinConnectInfo ConnectInfo(const std::string &address, const Codec &codec, bool idr_on_fec_failure) {
    KestrinConnectInfo info;
    memset(&info, 0, sizeof(info));
    info.ps5 = codec.ps5;
    info.host = address.c_str();
    memcpy(info.regist_key, "a1b2c3d4", 8);
    for (int i = 0; i < 16; i++)
        info.rp_key[i] = static_cast<uint8_t>(0x31 * i + 7);
    kestrin_connect_video_profile_preset(&info.video_profile, KESTRIN_VIDEO_RESOLUTION_PRESET_360p, 60);
    info.video_profile.codec = codec.h265 ? KESTRIN_CODEC_H265 : KESTRIN_CODEC_H264;
    info.packet_loss_max = 0.05;
    info.enable_idr_on_fec_failure = idr_on_fec_failure;
    return info;
}

// m distinct units of a frame of k + m units, starting at `start` and wrapping.
std::set<uint32_t> Losses(uint32_t count, uint32_t start, uint32_t total) {
    std::set<uint32_t> out;
    for (uint32_t i = 0; i < count; i++)
        out.insert((start + i) % total);
    return out;
}

struct CorruptReport {
    uint64_t first;
    uint64_t last;
};

// ---------------------------------------------------------------------------------------------
// A whole stream connection against the simulated console's stream side.

class StreamHarness {
public:
    StreamHarness(const Codec &codec, bool idr_on_fec_failure, std::vector<uint8_t> header) {
        EXPECT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
        EXPECT_FALSE(claim_.Address().empty()) << "no free address in 127.0.0.220-239";
        simconsole::SimStreamConfig config;
        config.address = claim_.Address();
        config.version = codec.ps5 ? 12 : 9;
        config.profiles = {simconsole::SimVideoProfile{320, 180, std::move(header)}};
        KestrinConnectInfo info = ConnectInfo(claim_.Address(), codec, idr_on_fec_failure);
        EXPECT_EQ(kestrin_session_init(&session_, &info, recorder_.Log()), KESTRIN_ERR_SUCCESS);
        recorder_.Attach(&session_);

        // What the session request, ctrl and network test would have left behind.
        config.target = session_.target;
        for (int i = 0; i < 16; i++)
            session_.nonce[i] = static_cast<uint8_t>(0xa0 + i);
        memcpy(config.nonce, session_.nonce, 16);
        memcpy(config.rp_key, session_.rp_key, 16);
        EXPECT_EQ(kestrin_rpcrypt_init_auth(&session_.rpcrypt, session_.target, session_.nonce, session_.rp_key),
                  KESTRIN_ERR_SUCCESS);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(9295);
        inet_pton(AF_INET, claim_.Address().c_str(), &sa.sin_addr);
        memcpy(&session_.connect_addr, &sa, sizeof(sa));
        session_.connect_addr_len = sizeof(sa);
        snprintf(session_.session_id, sizeof(session_.session_id), "%s", "VideoReceiverTestSession0123456789");
        for (int i = 0; i < 16; i++)
            session_.handshake_key[i] = static_cast<uint8_t>(0x5a ^ i);
        EXPECT_EQ(kestrin_ecdh_init(&session_.ecdh), KESTRIN_ERR_SUCCESS);
        session_.mtu_in = 1454;
        session_.mtu_out = 1454;
        session_.rtt_us = 1000;

        server_ = std::make_unique<simconsole::SimStreamServer>(config);
        EXPECT_TRUE(server_->Start());
        thread_ = std::thread([this] { run_result_ = kestrin_stream_connection_run(&session_.stream_connection,
                                                                                   KESTRIN_INVALID_SOCKET); });
    }

    ~StreamHarness() {
        kestrin_stream_connection_stop(&session_.stream_connection);
        if (thread_.joinable())
            thread_.join();
        server_->Stop();
        kestrin_ecdh_fini(&session_.ecdh);
        kestrin_session_fini(&session_);
        if (testing::Test::HasFailure())
            fprintf(stderr, "%s", recorder_.Dump().c_str());
    }

    // Waits until the stream runs; then the console's video sender can start.
    bool Connect(const simconsole::SimVideoConfig &config) {
        if (!recorder_.WaitFor([&] { return recorder_.ConnectedLocked(); }))
            return false;
        simconsole::SimBig big = server_->Big();
        std::vector<uint8_t> secret = server_->Secret();
        if (big.handshake_key.size() != 16 || secret.size() != 32)
            return false;
        simconsole::TakionServer *takion = &server_->Takion();
        sender_ = std::make_unique<SimVideoSender>(config, big.handshake_key.data(), secret.data(),
                                                   [takion](const std::vector<uint8_t> &d) { takion->SendRaw(d); });
        return true;
    }

    std::vector<CorruptReport> CorruptReports() {
        std::vector<CorruptReport> out;
        for (const simconsole::SimStreamMessage &message : server_->Messages()) {
            if (message.type != kMsgCorruptFrame)
                continue;
            std::vector<PbField> fields, payload;
            EXPECT_TRUE(simconsole::PbParse(message.data, &fields));
            const PbField *field = simconsole::PbFind(fields, kFieldCorruptPayload);
            EXPECT_NE(field, nullptr);
            if (!field || !simconsole::PbParse(field->bytes, &payload))
                continue;
            const PbField *first = simconsole::PbFind(payload, 1);
            const PbField *last = simconsole::PbFind(payload, 2);
            out.push_back({first ? first->value : ~0ull, last ? last->value : ~0ull});
        }
        return out;
    }
    size_t MessageCount(uint32_t type) {
        size_t n = 0;
        for (uint32_t t : server_->MessageTypes())
            n += t == type;
        return n;
    }

    Recorder &Rec() { return recorder_; }
    SimVideoSender &Sender() { return *sender_; }
    simconsole::SimStreamServer &Server() { return *server_; }
    KestrinVideoReceiver *Receiver() { return session_.stream_connection.video_receiver; }

private:
    AddressClaim claim_;
    Recorder recorder_;
    KestrinSession session_;
    std::unique_ptr<simconsole::SimStreamServer> server_;
    std::unique_ptr<SimVideoSender> sender_;
    std::thread thread_;
    KestrinErrorCode run_result_ = KESTRIN_ERR_SUCCESS;
};

class VideoStream : public testing::TestWithParam<Codec> {};

// Small pictures: a whole I frame is a burst of a few dozen datagrams, which the client's socket
// buffer holds even when its thread is slow to run.
StreamParams StreamTestParams() {
    StreamParams params;
    params.width = 320;
    params.height = 180;
    params.frames = 10;
    params.keyint = 5;
    return params;
}

// Every frame arrives with up to m of its units lost (source or FEC, in every position), so
// every frame needs or may need the repair; what the callback gets must be exactly what the
// encoder made, the codec header first, and must decode.
TEST_P(VideoStream, DeliversEveryFrameByteIdenticalWithUpToMUnitsLost) {
    const Codec codec = GetParam();
    StreamParams params = StreamTestParams();
    EncodedStream stream = MakeStream(codec.h265, params);
    StreamHarness harness(codec, false, stream.header);
    simconsole::SimVideoConfig config;
    config.version = codec.ps5 ? 12 : 9;
    config.payload_per_unit = 1200;
    config.fec_percent = 25;
    config.min_fec_units = 2;
    ASSERT_TRUE(harness.Connect(config));

    for (size_t i = 0; i < stream.frames.size(); i++) {
        const std::vector<uint8_t> &frame = stream.frames[i].data;
        SimVideoUnits cut = harness.Sender().Cut(frame);
        uint32_t total = cut.k + cut.m;
        // Frame 0 loses nothing; the others lose m units at a moving place.
        std::set<uint32_t> drop = i == 0 ? std::set<uint32_t>{} : Losses(cut.m, static_cast<uint32_t>(i * 3), total);
        harness.Sender().SendFrame(static_cast<uint16_t>(i + 1), frame, drop);
        ASSERT_TRUE(harness.Rec().WaitDelivered(i + 2)) << "frame " << i + 1 << " not delivered";
    }

    std::vector<Delivered> got = harness.Rec().DeliveredFrames();
    ASSERT_EQ(got.size(), stream.frames.size() + 1);
    EXPECT_EQ(got[0].data, stream.header) << "the codec header comes first";
    EXPECT_EQ(harness.Rec().HeaderPaddingNonzero(), 0u) << "the header is followed by 64 zero bytes";
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < stream.frames.size(); i++) {
        EXPECT_EQ(got[i + 1].data, stream.frames[i].data) << "frame " << i + 1;
        EXPECT_EQ(got[i + 1].frames_lost, 0u);
        EXPECT_FALSE(got[i + 1].recovered);
        frames.push_back(got[i + 1].data);
    }
    for (const Delivered &d : got)
        EXPECT_EQ(d.frames_lost, 0u);
    EXPECT_TRUE(harness.Rec().HasLog("FEC successful"));
    EXPECT_EQ(harness.Rec().CountLog("Switched to profile 0, resolution: 320x180"), 1u);
    EXPECT_EQ(harness.MessageCount(kMsgCorruptFrame), 0u);
    int decoded = 0;
    std::string error;
    EXPECT_TRUE(video_fixtures::DecodeStream(codec.h265, got[0].data, frames, &decoded, &error)) << error;
    EXPECT_EQ(decoded, params.frames);
    EXPECT_EQ(kestrin_video_receiver_frames_lost_total(harness.Receiver()), 0u);

    // The console's next connection-quality message reads the bitrate of the frames assembled so
    // far at the session's 60 fps.
    uint64_t bytes = 0;
    for (const auto &frame : stream.frames)
        bytes += frame.data.size();
    char expected[96];
    snprintf(expected, sizeof(expected), "StreamConnection measured bitrate: %.4f MBit/s",
             static_cast<double>(bytes * 8 * 60 / stream.frames.size()) / 1000000.0);
    simconsole::PbWriter quality, message;
    quality.Varint(1, 10000);
    message.Varint(1, kMsgConnectionQuality);
    message.Message(kFieldConnectionQuality, quality);
    harness.Server().SendData(message.Out());
    EXPECT_TRUE(harness.Rec().WaitLog(expected)) << expected;
    EXPECT_TRUE(harness.Server().Errors().empty());
}

// m + 1 lost units: event 16, the frame reported corrupt to the console, an IDR request, the
// following P-frames held back, and the next I frame delivered with the lost frame counted.
TEST_P(VideoStream, FecFailureReportsRequestsIdrAndSkipsPFrames) {
    const Codec codec = GetParam();
    StreamParams params = StreamTestParams();
    EncodedStream stream = MakeStream(codec.h265, params);
    ASSERT_EQ(stream.frames[0].type, FrameType::I);
    ASSERT_EQ(stream.frames[1].type, FrameType::P);
    // The failed frame is frame 2; the next I frame is the one the receiver waits for.
    size_t next_i = 2;
    while (next_i < stream.frames.size() && stream.frames[next_i].type != FrameType::I)
        next_i++;
    ASSERT_LT(next_i, stream.frames.size());
    ASSERT_GE(next_i, 3u) << "at least one P-frame to skip";

    StreamHarness harness(codec, true, stream.header);
    simconsole::SimVideoConfig config;
    config.version = codec.ps5 ? 12 : 9;
    config.payload_per_unit = 1200;
    config.fec_percent = 25;
    ASSERT_TRUE(harness.Connect(config));

    Recorder &rec = harness.Rec();
    harness.Sender().SendFrame(1, stream.frames[0].data);
    ASSERT_TRUE(rec.WaitDelivered(2));

    // Frame 2: m + 1 source units lost, the last unit arrives, so the repair runs at once.
    const std::vector<uint8_t> &p = stream.frames[1].data;
    SimVideoUnits cut = harness.Sender().Cut(p);
    ASSERT_GE(cut.k, cut.m + 1) << "frame too small for this test";
    harness.Sender().SendFrame(2, p, Losses(cut.m + 1, 0, cut.k + cut.m));
    ASSERT_TRUE(rec.WaitFecEvents(1));
    std::vector<FecEvent> events = rec.FecEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].frame_index, 2u);
    EXPECT_TRUE(events[0].waiting_for_idr);
    EXPECT_TRUE(rec.HasLog("FEC failed, waiting for IDR frame"));
    EXPECT_TRUE(kestrin_video_receiver_is_waiting_for_idr(harness.Receiver()));
    ASSERT_TRUE(harness.Server().WaitForMessage(kMsgIdrRequest, 1, kWaitMs));
    ASSERT_TRUE(harness.Server().WaitForMessage(kMsgCorruptFrame, 1, kWaitMs));
    std::vector<CorruptReport> reports = harness.CorruptReports();
    EXPECT_EQ(reports[0].first, 2u);
    EXPECT_EQ(reports[0].last, 2u);

    // The P-frames up to the next I frame arrive whole and are still held back.
    for (size_t i = 2; i < next_i; i++) {
        harness.Sender().SendFrame(static_cast<uint16_t>(i + 1), stream.frames[i].data);
        ASSERT_TRUE(rec.WaitLog("Skipping P-frame " + std::to_string(i + 1) + " while waiting for IDR"));
    }
    for (size_t i = next_i; i < stream.frames.size(); i++) {
        harness.Sender().SendFrame(static_cast<uint16_t>(i + 1), stream.frames[i].data);
        ASSERT_TRUE(rec.WaitDelivered(2 + i - next_i + 1)) << "frame " << i + 1;
    }
    EXPECT_TRUE(rec.HasLog("Received IDR frame, resuming decode"));
    EXPECT_FALSE(kestrin_video_receiver_is_waiting_for_idr(harness.Receiver()));

    std::vector<Delivered> got = rec.DeliveredFrames();
    ASSERT_EQ(got.size(), 2 + stream.frames.size() - next_i);
    EXPECT_EQ(got[1].data, stream.frames[0].data);
    EXPECT_EQ(got[2].data, stream.frames[next_i].data);
    EXPECT_EQ(got[2].frames_lost, 1u) << "the failed frame; skipped ones only go to the console as corrupt";
    for (size_t i = 3; i < got.size(); i++)
        EXPECT_EQ(got[i].frames_lost, 0u);
    EXPECT_EQ(kestrin_video_receiver_frames_lost_total(harness.Receiver()), 1u);
    EXPECT_EQ(harness.MessageCount(kMsgIdrRequest), 1u);

    // Each new frame while nothing completed reports the whole range since frame 1.
    ASSERT_TRUE(harness.Server().WaitForMessage(kMsgCorruptFrame, 1 + (next_i - 1), kWaitMs));
    reports = harness.CorruptReports();
    ASSERT_EQ(reports.size(), 1 + (next_i - 1));
    for (size_t r = 1; r < reports.size(); r++) {
        EXPECT_EQ(reports[r].first, 2u);
        EXPECT_EQ(reports[r].last, r + 1) << "report " << r;
    }

    // What reached the decoder decodes: header, frame 1, then from the I frame on.
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 1; i < got.size(); i++)
        frames.push_back(got[i].data);
    int decoded = 0;
    std::string error;
    EXPECT_TRUE(video_fixtures::DecodeStream(codec.h265, got[0].data, frames, &decoded, &error)) << error;
}

// A console whose count starts high: nothing before its first frame is reported, and a gap
// later on reports exactly the missing frame.
TEST_P(VideoStream, FirstFrameIndexStartsTheCount) {
    const Codec codec = GetParam();
    StreamParams params = StreamTestParams();
    params.frames = 4;
    EncodedStream stream = MakeStream(codec.h265, params);
    StreamHarness harness(codec, false, stream.header);
    simconsole::SimVideoConfig config;
    config.version = codec.ps5 ? 12 : 9;
    config.payload_per_unit = 1200;
    ASSERT_TRUE(harness.Connect(config));

    Recorder &rec = harness.Rec();
    harness.Sender().SendFrame(30000, stream.frames[0].data);
    harness.Sender().SendFrame(30001, stream.frames[1].data);
    ASSERT_TRUE(rec.WaitDelivered(3));
    EXPECT_EQ(harness.MessageCount(kMsgCorruptFrame), 0u);
    EXPECT_FALSE(rec.HasLog("Detected missing or corrupt frame(s)"));

    // 30002 never comes.
    harness.Sender().SendFrame(30003, stream.frames[3].data);
    ASSERT_TRUE(harness.Server().WaitForMessage(kMsgCorruptFrame, 1, kWaitMs));
    std::vector<CorruptReport> reports = harness.CorruptReports();
    EXPECT_EQ(reports[0].first, 30002u);
    EXPECT_EQ(reports[0].last, 30002u);
    // A P-frame after the gap may be given up too; it is then reported on its own.
    for (const CorruptReport &report : reports)
        EXPECT_GE(report.first, 30002u);
    EXPECT_EQ(rec.DeliveredFrames()[1].frames_lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoStream,
                         testing::Values(Codec{"H264_PS4", false, false}, Codec{"H265_PS5", true, true}),
                         [](const testing::TestParamInfo<Codec> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The receiver on its own: packets from the console's sender, read by the library's Takion AV
// parser and decrypted with the library's key stream, handed straight to the receiver. The
// stream connection is not streaming here, so its reports and requests fail (and are logged).

class ReceiverHarness {
public:
    ReceiverHarness(const Codec &codec, bool idr_on_fec_failure, uint32_t fec_percent = 25) : codec_(codec) {
        EXPECT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
        // Nothing is sent here; the address only has to resolve.
        static const std::string address = "127.0.0.220";
        KestrinConnectInfo info = ConnectInfo(address, codec, idr_on_fec_failure);
        EXPECT_EQ(kestrin_session_init(&session_, &info, recorder_.Log()), KESTRIN_ERR_SUCCESS);
        recorder_.Attach(&session_);
        EXPECT_EQ(kestrin_packet_stats_init(&stats_), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(kestrin_video_receiver_init(&receiver_, &session_, &stats_), KESTRIN_ERR_SUCCESS);
        for (int i = 0; i < 16; i++)
            handshake_key_[i] = static_cast<uint8_t>(i * 7 + 1);
        for (int i = 0; i < 32; i++)
            secret_[i] = static_cast<uint8_t>(255 - i * 3);
        EXPECT_EQ(kestrin_gkcrypt_init(&gkcrypt_, recorder_.Log(), 0, 3, handshake_key_, secret_),
                  KESTRIN_ERR_SUCCESS);
        simconsole::SimVideoConfig config;
        config.version = codec.ps5 ? 12 : 9;
        config.payload_per_unit = 1000;
        config.fec_percent = fec_percent;
        sender_ = std::make_unique<SimVideoSender>(config, handshake_key_, secret_,
                                                   [this](const std::vector<uint8_t> &d) { Feed(d); });
    }

    ~ReceiverHarness() {
        kestrin_video_receiver_fini(&receiver_);
        kestrin_gkcrypt_fini(&gkcrypt_);
        kestrin_packet_stats_fini(&stats_);
        kestrin_session_fini(&session_);
        if (testing::Test::HasFailure())
            fprintf(stderr, "%s", recorder_.Dump().c_str());
    }

    // Profiles with a copy of each header followed by 64 zero bytes, as the stream info gives them.
    void StreamInfo(const std::vector<std::vector<uint8_t>> &headers) {
        std::vector<KestrinVideoProfile> profiles;
        for (const std::vector<uint8_t> &header : headers) {
            KestrinVideoProfile profile = {640, 360, header.size(), nullptr};
            profile.header = static_cast<uint8_t *>(calloc(1, header.size() + 64));
            memcpy(profile.header, header.data(), header.size());
            profiles.push_back(profile);
        }
        kestrin_video_receiver_stream_info(&receiver_, profiles.data(), profiles.size());
    }

    // One datagram as Takion and the stream connection would hand it on.
    void Feed(const std::vector<uint8_t> &datagram) {
        std::vector<uint8_t> buf = datagram;
        KestrinTakionAVPacket packet;
        KestrinErrorCode err = codec_.ps5 ? kestrin_takion_v12_av_packet_parse(&packet, &key_pos_, buf.data(), buf.size())
                                          : kestrin_takion_v9_av_packet_parse(&packet, &key_pos_, buf.data(), buf.size());
        if (err != KESTRIN_ERR_SUCCESS || !packet.is_video)
            return;
        if (packet.data_size)
            kestrin_gkcrypt_xor(&gkcrypt_, packet.key_pos + 16, packet.data, packet.data_size);
        kestrin_video_receiver_av_packet(&receiver_, &packet);
    }

    SimVideoSender &Sender() { return *sender_; }
    Recorder &Rec() { return recorder_; }
    KestrinVideoReceiver *Receiver() { return &receiver_; }
    KestrinPacketStats *Stats() { return &stats_; }

private:
    Codec codec_;
    Recorder recorder_;
    KestrinSession session_;
    KestrinPacketStats stats_;
    KestrinVideoReceiver receiver_;
    KestrinGKCrypt gkcrypt_;
    uint8_t handshake_key_[16];
    uint8_t secret_[32];
    uint64_t key_pos_ = 0;
    std::unique_ptr<SimVideoSender> sender_;
};

const Codec kH264{"H264_PS4", false, false};
const Codec kH265{"H265_PS5", true, true};

TEST(VideoReceiverReferences, KeepsTheSixteenNewestAndForgetsTheOldestFirst) {
    ReceiverHarness h(kH264, false);
    KestrinVideoReceiver *r = h.Receiver();
    for (int32_t entry : r->reference_frames)
        EXPECT_EQ(entry, -1);
    // The first additions fill the list from the top down.
    kestrin_video_receiver_add_reference_frame(r, 100);
    EXPECT_EQ(r->reference_frames[15], 100);
    kestrin_video_receiver_add_reference_frame(r, 101);
    EXPECT_EQ(r->reference_frames[14], 101);
    for (int32_t i = 102; i < 120; i++)
        kestrin_video_receiver_add_reference_frame(r, i);
    EXPECT_EQ(r->reference_frames[0], 119);
    EXPECT_EQ(r->reference_frames[15], 104);
    for (int32_t i = 100; i < 120; i++)
        EXPECT_EQ(kestrin_video_receiver_has_reference_frame(r, i), i >= 104) << i;
}

TEST(VideoReceiverIntake, ProfilesHeadersAndFrameOrder) {
    StreamParams params;
    params.frames = 6;
    EncodedStream stream = MakeStream(false, params);
    StreamParams params2 = params;
    params2.width = 320;
    params2.height = 240;
    EncodedStream stream2 = MakeStream(false, params2);
    ReceiverHarness h(kH264, false);
    Recorder &rec = h.Rec();

    // Before the stream info nothing is taken.
    h.Sender().SendFrame(1, stream.frames[0].data);
    EXPECT_TRUE(rec.HasLog("Packet has invalid adaptive stream index 0 >= 0"));
    EXPECT_TRUE(rec.DeliveredFrames().empty());

    h.StreamInfo({stream.header, stream2.header});
    EXPECT_TRUE(rec.HasLog("  1: 640x360"));
    h.StreamInfo({stream.header});  // a second stream info is refused (and its header released)
    EXPECT_TRUE(rec.HasLog("Video Receiver profiles already set"));

    // The count starts where the console starts it: a first index of 5 reports nothing missing.
    h.Sender().SendFrame(5, stream.frames[0].data);
    EXPECT_FALSE(rec.HasLog("Detected missing or corrupt frame(s)"));
    std::vector<Delivered> got = rec.DeliveredFrames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, stream.header);
    EXPECT_EQ(got[1].data, stream.frames[0].data);

    // An older frame's packets are dropped; one exactly 0x8000 away joins the current frame.
    h.Sender().SendFrame(4, stream.frames[1].data);
    EXPECT_TRUE(rec.HasLog("Video Receiver received old frame packet"));
    EXPECT_EQ(rec.DeliveredFrames().size(), 2u);
    h.Sender().SendFrame(6, stream.frames[1].data);
    ASSERT_EQ(rec.DeliveredFrames().size(), 3u);
    size_t old_lines = rec.CountLog("Video Receiver received old frame packet");
    h.Sender().SendFrame(6 + 0x8000, stream.frames[2].data);
    EXPECT_EQ(rec.CountLog("Video Receiver received old frame packet"), old_lines);
    EXPECT_EQ(rec.DeliveredFrames().size(), 3u) << "units of a finished frame are not used";

    // Switching to profile 1 hands its header over first, once.
    h.Sender().SetAdaptiveStreamIndex(1);
    h.Sender().SendFrame(7, stream2.frames[0].data);
    h.Sender().SendFrame(8, stream2.frames[1].data);
    got = rec.DeliveredFrames();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3].data, stream2.header);
    EXPECT_EQ(got[3].frames_lost, 0u);
    EXPECT_FALSE(got[3].recovered);
    EXPECT_EQ(got[4].data, stream2.frames[0].data);
    EXPECT_EQ(got[5].data, stream2.frames[1].data);
    EXPECT_TRUE(rec.HasLog("Switched to profile 1, resolution: 640x360"));

    // Every frame's unit counts reached the packet statistics (the last frame's come with the next).
    uint64_t received = 0, lost = 0;
    kestrin_packet_stats_get(h.Stats(), true, &received, &lost);
    EXPECT_GT(received, 0u);
    EXPECT_EQ(lost, 0u);
}

TEST(VideoReceiverFec, FailureAcrossTheWrapCountsTheWrappedRange) {
    StreamParams params;
    params.frames = 6;
    params.keyint = 3;
    EncodedStream stream = MakeStream(false, params);
    ASSERT_EQ(stream.frames[3].type, FrameType::I);
    ReceiverHarness h(kH264, true);
    Recorder &rec = h.Rec();
    h.StreamInfo({stream.header});

    h.Sender().SendFrame(65534, stream.frames[0].data);
    ASSERT_EQ(rec.DeliveredFrames().size(), 2u);
    EXPECT_FALSE(rec.HasLog("Detected missing or corrupt frame(s) from 1 to 65534"));
    // 65535 never arrives; frame 0 loses every unit but its last.
    const std::vector<uint8_t> &p = stream.frames[2].data;
    SimVideoUnits cut = h.Sender().Cut(p);
    ASSERT_GE(cut.k, cut.m + 1);
    h.Sender().SendFrame(0, p, Losses(cut.k + cut.m - 1, 0, cut.k + cut.m));
    EXPECT_TRUE(rec.HasLog("Detected missing or corrupt frame(s) from 65535 to 0"));
    EXPECT_TRUE(rec.HasLog("Failed to complete frame 0"));
    EXPECT_EQ(kestrin_video_receiver_frames_lost_total(h.Receiver()), 2u);
    // Without a running stream the IDR request fails: the event says no IDR is awaited.
    std::vector<FecEvent> events = rec.FecEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].frame_index, 0u);
    EXPECT_FALSE(events[0].waiting_for_idr);
    EXPECT_FALSE(kestrin_video_receiver_is_waiting_for_idr(h.Receiver()));
    EXPECT_TRUE(rec.HasLog("FEC failed and IDR request could not be sent: Uninitialized") ||
                rec.HasLog("FEC failed and IDR request could not be sent: " +
                           std::string(kestrin_error_string(KESTRIN_ERR_UNINITIALIZED))));

    // The engine asks for the IDR frame itself; the P-frame is held back, the I frame passes with
    // both lost frames counted.
    kestrin_video_receiver_set_waiting_for_idr(h.Receiver(), true);
    h.Sender().SendFrame(1, stream.frames[1].data);
    EXPECT_TRUE(rec.HasLog("Skipping P-frame 1 while waiting for IDR"));
    // A second failure while waiting: no new request, another event that says IDR is awaited.
    const std::vector<uint8_t> &p2 = stream.frames[2].data;
    h.Sender().SendFrame(2, p2, Losses(cut.k + cut.m - 1, 0, cut.k + cut.m));
    EXPECT_TRUE(rec.HasLog("Video FEC failure, already waiting for requested IDR"));
    events = rec.FecEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].waiting_for_idr);
    h.Sender().SendFrame(3, stream.frames[3].data);
    std::vector<Delivered> got = rec.DeliveredFrames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data, stream.frames[3].data);
    // Each failure counts everything since the last complete frame: 65535 and 0, then 65535 to 2.
    // The skipped frame 1 on its own counts nothing.
    EXPECT_EQ(got[2].frames_lost, 6u);
    EXPECT_EQ(kestrin_video_receiver_frames_lost_total(h.Receiver()), 6u);
}

// A P-frame whose reference never arrived: H.265 points it at an older frame that did, H.264
// drops it and counts it as lost.
TEST(VideoReceiverReferenceSubstitution, H265RewritesH264Drops) {
    for (const Codec &codec : {kH265, kH264}) {
        SCOPED_TRACE(codec.name);
        StreamParams params;
        params.frames = 6;
        params.refs = 4;
        EncodedStream stream = MakeStream(codec.h265, params);
        ReceiverHarness h(codec, false);
        Recorder &rec = h.Rec();
        h.StreamInfo({stream.header});
        for (uint16_t i = 0; i < 3; i++)
            h.Sender().SendFrame(static_cast<uint16_t>(i + 1), stream.frames[i].data);
        // Frame 4 is lost entirely; frame 5 predicts from it.
        h.Sender().SendFrame(5, stream.frames[4].data);
        EXPECT_TRUE(rec.HasLog("Detected missing or corrupt frame(s) from 4 to 5"));
        std::vector<Delivered> got = rec.DeliveredFrames();
        if (codec.h265) {
            ASSERT_EQ(got.size(), 5u);
            EXPECT_TRUE(rec.HasLog("Missing reference frame 4 for decoding frame 5 -> changed to 3"));
            EXPECT_TRUE(got[4].recovered);
            EXPECT_NE(got[4].data, stream.frames[4].data);
            EXPECT_EQ(got[4].frames_lost, 0u);
            KestrinBitstream bs;
            kestrin_bitstream_init(&bs, rec.Log(), KESTRIN_BITSTREAM_CODEC_H265);
            ASSERT_TRUE(kestrin_bitstream_header(&bs, stream.header.data(), stream.header.size()));
            KestrinBitstreamSlice slice = {};
            ASSERT_TRUE(kestrin_bitstream_slice(&bs, got[4].data.data(), got[4].data.size(), &slice));
            EXPECT_EQ(slice.reference_frame, 1u);
            EXPECT_TRUE(kestrin_video_receiver_has_reference_frame(h.Receiver(), 5));
        } else {
            ASSERT_EQ(got.size(), 4u);
            EXPECT_TRUE(rec.HasLog("Missing reference frame 4 for decoding frame 5"));
            EXPECT_EQ(kestrin_video_receiver_frames_lost_total(h.Receiver()), 1u);
            EXPECT_FALSE(kestrin_video_receiver_has_reference_frame(h.Receiver(), 5));
        }
    }
}

TEST(VideoReceiverCallback, RefusedFrameIsReportedAndNeverAReference) {
    StreamParams params;
    params.frames = 4;
    EncodedStream stream = MakeStream(false, params);
    ReceiverHarness h(kH264, false);
    Recorder &rec = h.Rec();
    h.StreamInfo({stream.header});
    rec.RefuseCall(2);  // header, frame 1, then frame 2 is refused
    for (uint16_t i = 0; i < 3; i++)
        h.Sender().SendFrame(static_cast<uint16_t>(i + 1), stream.frames[i].data);
    EXPECT_TRUE(rec.HasLog("Video callback did not process frame successfully."));
    EXPECT_FALSE(kestrin_video_receiver_has_reference_frame(h.Receiver(), 2));
    EXPECT_TRUE(kestrin_video_receiver_has_reference_frame(h.Receiver(), 1));
    EXPECT_TRUE(rec.HasLog("Detected missing or corrupt frame(s) from 2 to 3"));
    // Frame 3 predicts from frame 2, which the decoder never took: it is dropped, and only that
    // drop counts as lost, not the refusal.
    EXPECT_TRUE(rec.HasLog("Missing reference frame 2 for decoding frame 3"));
    EXPECT_EQ(kestrin_video_receiver_frames_lost_total(h.Receiver()), 1u);
}

// Random unit headers, sizes and payloads, straight as parsed packets and as damaged datagrams
// through the Takion parser, between real frames, then real frames with damaged slice headers:
// nothing may crash or read outside its buffers.
TEST(VideoReceiverFuzz, RandomUnitHeadersNeverCrash) {
    for (const Codec &codec : {kH264, kH265}) {
        SCOPED_TRACE(codec.name);
        StreamParams params;
        params.frames = 4;
        EncodedStream stream = MakeStream(codec.h265, params);
        ReceiverHarness h(codec, true);
        h.StreamInfo({stream.header, stream.header});
        std::mt19937 rng(codec.h265 ? 1234 : 4321);
        uint16_t frame = 1;
        for (int round = 0; round < 3000; round++) {
            if (round % 500 == 0) {
                h.Sender().SendFrame(frame++, stream.frames[(round / 500) % stream.frames.size()].data);
                continue;
            }
            std::vector<uint8_t> data(rng() % 600);
            for (uint8_t &b : data)
                b = static_cast<uint8_t>(rng());
            if (rng() % 2) {
                KestrinTakionAVPacket packet = {};
                packet.is_video = true;
                packet.frame_index = static_cast<uint16_t>(frame + static_cast<int>(rng() % 7) - 3);
                if (rng() % 50 == 0)
                    packet.frame_index = static_cast<uint16_t>(rng());
                packet.unit_index = static_cast<uint16_t>(rng() % 600);
                packet.units_in_frame_total = static_cast<uint16_t>(rng() % 600);
                packet.units_in_frame_fec = static_cast<uint16_t>(rng() % 300);
                packet.adaptive_stream_index = static_cast<uint8_t>(rng() % 3);
                packet.data = data.data();
                packet.data_size = data.size();
                kestrin_video_receiver_av_packet(h.Receiver(), &packet);
                if (rng() % 5 == 0)
                    frame = packet.frame_index;
            } else {
                simconsole::SimAvPacket packet;
                packet.frame_index = static_cast<uint16_t>(frame + static_cast<int>(rng() % 5) - 2);
                packet.unit_index = static_cast<uint16_t>(rng() % 2048);
                packet.units_total = static_cast<uint16_t>(rng() % 2048 + 1);
                packet.units_fec = static_cast<uint16_t>(rng() % 1024);
                packet.adaptive_stream_index = static_cast<uint8_t>(rng() % 8);
                packet.payload = data;
                std::vector<uint8_t> datagram = h.Sender().Datagram(packet);
                // Cut short or damaged here and there.
                if (rng() % 4 == 0)
                    datagram.resize(rng() % (datagram.size() + 1));
                if (!datagram.empty() && rng() % 4 == 0)
                    datagram[rng() % datagram.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                h.Feed(datagram);
            }
        }
        // Whole frames with damaged slice headers, with gaps in between so that references go
        // missing and the reference check and (H.265) rewrite run on what the damage left.
        h.Sender().SetAdaptiveStreamIndex(0);
        frame = static_cast<uint16_t>(h.Receiver()->frame_index_cur + 10);
        for (int round = 0; round < 200; round++) {
            std::vector<uint8_t> data = stream.frames[rng() % stream.frames.size()].data;
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; flips--) {
                size_t at = 4 + rng() % std::min<size_t>(36, data.size() - 4);
                data[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            frame = static_cast<uint16_t>(frame + 1 + rng() % 3);
            h.Sender().SendFrame(frame, data);
        }
        EXPECT_GT(h.Rec().CountLogPrefix("Missing reference frame"), 0u) << "the reference check ran";
        // Still working: a new frame after the noise is assembled and delivered.
        size_t before = h.Rec().DeliveredFrames().size();
        h.Sender().SendFrame(static_cast<uint16_t>(h.Receiver()->frame_index_cur + 100), stream.frames[0].data);
        std::vector<Delivered> got = h.Rec().DeliveredFrames();
        ASSERT_GT(got.size(), before);
        EXPECT_EQ(got.back().data, stream.frames[0].data);
    }
}

}  // namespace
