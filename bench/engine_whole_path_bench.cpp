// The engine's whole receive path for video: the simulated console on loopback sends each frame's
// datagrams (Takion AV packets, encrypted, MAC'd, with FEC units), the real orvane-engine binary
// receives, checks and puts them together and writes Msg::VideoFrame to its output pipe, which
// this process reads as the client does (on a pipe of the client's size). Each case starts its own
// engine and console and runs one session; the figures are counters of that single iteration.
//
//   WholePath1080p60: a 1080p60 stream at 15 Mbit/s (31,250-byte frames, 60 a second, each frame's
//     packets sent back to back as the console sends them) for ten seconds.
//       engine_cpu_%       the engine's CPU time (all its threads) per second of stream, in % of a core
//       idle_cpu_%         the same for the connected session before the stream starts
//       median_us, p99_us  from the console sending the packet that completes a frame (its last
//                          source unit; the FEC units behind it are not needed) to the frame's
//                          message being readable, whole, by the client
//   WholePathThroughput/<offered Mbit/s>: 125,000-byte frames, the packets spaced evenly at the
//     offered rate of video, 2,000 frames.
//       video_Mbit/s       video bytes the client read whole, per second from the first send to the
//                          last read
//       sent_Mbit/s        the rate the console managed to offer
//       packets/s          datagrams the console sent per second
//       frames_lost        frames that did not arrive whole (after a loss the engine skips P frames
//                          until the next IDR frame, one in sixty)
//       engine_drops       datagrams the kernel dropped at the engine's own full socket receive
//                          buffers (the per-socket count SO_RXQ_OVFL reports, read from the
//                          engine's sockets in /proc/<engine>/net/udp); other programs' drops are
//                          not counted
//       received/s         datagrams that reached the engine's socket (sent less engine_drops)
//       engine_cpu_%       as above, read from the engine's own process
//       engine_us/datagram the engine's CPU time per datagram received
//       sender_us/datagram the sending thread's CPU time per datagram sent. On loopback the kernel
//                          delivers each datagram into the receiving socket within the sender's
//                          system call, so that part of the receive work is charged here and not to
//                          the engine; a bare send of the same datagrams costs about as much
//
// Run with --benchmark_repetitions=3 (or more) for ranges; each repetition is a new engine.
//
// Every frame carries its number in its last bytes and is checked byte for byte when read.
// QUILLON_BENCH_VERBOSE=1 prints the engine's log lines.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/messages.h"
#include "protocol/reader.h"
#include "tests/host/lan_console.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/engine_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using sessionhost::Console;

// Outside the ranges the test programs use, so a benchmark can run beside them.
const char kAddress[] = "127.0.0.245";
constexpr size_t kPayloadPerUnit = 1400;  // keeps every datagram within a 1500-byte MTU
constexpr uint32_t kFecPercent = 10;

// The engine's CPU time so far (user and system, all threads), in seconds.
double EngineCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces; the fields after it are counted from its closing parenthesis.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Frame n of a given size, shaped as the console's H.264 frames as far as the engine reads them: a
// start code and a slice header (an IDR slice every kIdrInterval frames, else a P slice that refers
// to the frame before it), then bytes that are never zero, and the frame's number in the last eight
// bytes (seven bits to a byte, top bit set). The engine passes such a frame on untouched.
constexpr uint32_t kIdrInterval = 60;

// The stream's codec header: an SPS as far as the engine reads it (baseline profile, level 4.2,
// SPS 0, log2_max_frame_num_minus4 0, pic_order_cnt_type 2, one reference frame).
const std::vector<uint8_t> kCodecHeader = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x2a, 0xda, 0x80};

std::vector<uint8_t> NumberedFrame(uint32_t n, size_t size) {
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; i++) frame[i] = static_cast<uint8_t>(0x41 + (i * 13) % 61);
    // first_mb_in_slice 0, slice_type 7 (I); or first_mb_in_slice 0, slice_type 5 (P), PPS 0,
    // frame_num 0, no reference count override, no reference list change.
    static const uint8_t kIdr[] = {0, 0, 0, 1, 0x65, 0x88};
    static const uint8_t kP[] = {0, 0, 0, 1, 0x41, 0x9a, 0x07};
    if (n % kIdrInterval == 0)
        std::copy(std::begin(kIdr), std::end(kIdr), frame.begin());
    else
        std::copy(std::begin(kP), std::end(kP), frame.begin());
    for (int b = 0; b < 8; b++) frame[size - 8 + b] = static_cast<uint8_t>(0x80 | ((n >> (7 * b)) & 0x7f));
    return frame;
}

std::optional<uint32_t> FrameNumber(const uint8_t *data, size_t size) {
    if (size < 16) return std::nullopt;
    uint32_t n = 0;
    for (int b = 0; b < 8; b++) {
        uint8_t byte = data[size - 8 + b];
        if (!(byte & 0x80)) return std::nullopt;
        n |= static_cast<uint32_t>(byte & 0x7f) << (7 * b);
    }
    return n;
}

// Datagrams the kernel dropped at the engine's own UDP sockets (their receive buffers full): the
// last column of the engine's sockets in its view of /proc/net/udp, found by their inodes among the
// engine's open files.
uint64_t EngineSocketDrops(pid_t pid) {
    std::vector<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = opendir(fd_dir.c_str())) {
        while (dirent *entry = readdir(dir)) {
            char target[64];
            std::string link = fd_dir + "/" + entry->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strncmp(target, "socket:[", 8) == 0) inodes.emplace_back(target + 8, static_cast<size_t>(n) - 9);
        }
        closedir(dir);
    }
    uint64_t drops = 0;
    for (const char *table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
            std::istringstream fields(line);
            std::vector<std::string> f;
            std::string field;
            while (fields >> field) f.push_back(field);
            if (f.size() < 13) continue;
            if (std::find(inodes.begin(), inodes.end(), f[9]) != inodes.end()) drops += std::stoull(f[12]);
        }
    }
    return drops;
}

// The calling thread's CPU time so far, in seconds.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One connected session: console, engine, and the console's video sender.
class Session {
public:
    bool Open() {
        console_ = std::make_unique<Console>(kAddress, true, kCodecHeader);
        if (!console_->Start()) return Fail("the simulated console could not start on " + std::string(kAddress));
        if (!engine_.Start()) return Fail("orvane-engine did not start");
        ove::Writer start = sessionhost::StartMessage(sessionhost::Request(kAddress));
        if (!engine_.Send(start)) return Fail("the session start could not be sent");
        for (int want : {1, 2}) {
            std::optional<testsupport::Frame> status = engine_.ReadMessage(ove::Msg::SessionStatus);
            if (!status) return Fail("no session status");
            ove::Reader r = status->reader();
            uint8_t state = r.U8();
            bool error = r.Bool();
            std::string text = r.Str();
            if (state != want || error) return Fail("session status " + std::to_string(state) + " " + text);
        }
        simconsole::SimBig big = console_->stream.Big();
        std::vector<uint8_t> secret = console_->stream.Secret();
        if (big.handshake_key.size() != 16 || secret.size() != 32) return Fail("the stream has no keys");
        simconsole::SimVideoConfig video;
        video.version = 12;
        video.payload_per_unit = kPayloadPerUnit;
        video.fec_percent = kFecPercent;
        simconsole::TakionServer *takion = &console_->stream.Takion();
        sender_ = std::make_unique<simconsole::SimVideoSender>(
            video, big.handshake_key.data(), secret.data(),
            [takion](const std::vector<uint8_t> &d) { takion->SendRaw(d); });
        return true;
    }

    void Close() {
        if (engine_.pid() > 0) {
            engine_.CloseStdin();
            engine_.WaitExit();
        }
    }

    ~Session() { Close(); }

    testsupport::EngineProcess &engine() { return engine_; }
    simconsole::SimVideoSender &sender() { return *sender_; }
    simconsole::TakionServer &takion() { return console_->stream.Takion(); }
    const std::string &error() const { return error_; }

private:
    bool Fail(const std::string &why) {
        error_ = why;
        return false;
    }

    std::unique_ptr<Console> console_;
    testsupport::EngineProcess engine_;
    std::unique_ptr<simconsole::SimVideoSender> sender_;
    std::string error_;
};

// Reads the engine's output on its own thread, as the client's reader does: for every frame that
// arrives, when it became readable and whether it is whole.
class FrameReader {
public:
    FrameReader(testsupport::EngineProcess &engine, size_t frames, size_t frame_size)
        : engine_(engine), read_at_(frames), idr_(NumberedFrame(0, frame_size)), p_(NumberedFrame(1, frame_size)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~FrameReader() { Join(); }

    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    // Stops waiting once the last frame has been sent and nothing more arrives.
    void SenderDone() { sender_done_ = true; }

    // Per frame number: when it was read, or a zero time point when it never arrived whole.
    const std::vector<Clock::time_point> &read_at() const { return read_at_; }
    size_t frames_whole() const { return whole_; }
    uint64_t bytes() const { return bytes_; }
    Clock::time_point last_read() const { return last_read_; }

private:
    void Run() {
        bool verbose = getenv("QUILLON_BENCH_VERBOSE") != nullptr;
        while (whole_ < read_at_.size()) {
            std::optional<testsupport::Frame> f = engine_.Read(std::chrono::milliseconds(500));
            Clock::time_point now = Clock::now();
            if (!f) {
                if (sender_done_) return;
                continue;
            }
            if (f->msg() == ove::Msg::Log && verbose) {
                ove::Reader log = f->reader();
                log.U8();
                fprintf(stderr, "engine: %s\n", log.Str().c_str());
            }
            if (f->msg() != ove::Msg::VideoFrame) continue;
            ove::Reader r = f->reader();
            r.U64();
            r.U32();
            r.Bool();
            const uint8_t *data = r.rest();
            size_t size = r.remaining();
            std::optional<uint32_t> n = FrameNumber(data, size);
            if (!n || *n >= read_at_.size()) continue;  // the codec header, or not ours
            // Frames differ only in their slice header and number.
            const std::vector<uint8_t> &expected = *n % kIdrInterval == 0 ? idr_ : p_;
            if (size != expected.size() || memcmp(data, expected.data(), size - 8) != 0) continue;
            read_at_[*n] = now;
            last_read_ = now;
            bytes_ += size;
            whole_++;
        }
    }

    testsupport::EngineProcess &engine_;
    std::vector<Clock::time_point> read_at_;
    const std::vector<uint8_t> idr_, p_;
    std::atomic<bool> sender_done_{false};
    size_t whole_ = 0;
    uint64_t bytes_ = 0;
    Clock::time_point last_read_{};
    std::thread thread_;
};

// Every frame's datagrams, cut, encrypted and MAC'd before the clock starts, so that the console's
// own work takes nothing from the engine's share of the machine.
std::vector<std::vector<std::vector<uint8_t>>> BuildFrames(simconsole::SimVideoSender &sender, size_t frames,
                                                           size_t frame_size) {
    std::vector<std::vector<std::vector<uint8_t>>> datagrams(frames);
    for (uint32_t n = 0; n < frames; n++)
        datagrams[n] = sender.FrameDatagrams(static_cast<uint16_t>(n + 1), NumberedFrame(n, frame_size));
    return datagrams;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t i = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[i];
}

void WholePath1080p60(benchmark::State &state) {
    constexpr size_t kFrameSize = 31250;  // 15 Mbit/s at 60 frames a second
    constexpr size_t kFrames = 600;       // ten seconds
    constexpr auto kInterval = std::chrono::microseconds(16667);
    for (auto _ : state) {
        Session session;
        if (!session.Open()) {
            state.SkipWithError(session.error().c_str());
            return;
        }
        pid_t pid = session.engine().pid();
        double idle_cpu0 = EngineCpuSeconds(pid);
        Clock::time_point idle0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double idle_cpu =
            (EngineCpuSeconds(pid) - idle_cpu0) / std::chrono::duration<double>(Clock::now() - idle0).count();

        // The frame is whole once its last source unit is in; the FEC units behind it are not waited for.
        const size_t last_source = session.sender().Cut(NumberedFrame(0, kFrameSize)).k - 1;
        std::vector<std::vector<std::vector<uint8_t>>> frames = BuildFrames(session.sender(), kFrames, kFrameSize);
        FrameReader reader(session.engine(), kFrames, kFrameSize);
        std::vector<Clock::time_point> sent_at(kFrames);
        uint64_t drops0 = EngineSocketDrops(pid);
        double cpu0 = EngineCpuSeconds(pid);
        Clock::time_point start = Clock::now();
        for (size_t n = 0; n < kFrames; n++) {
            std::this_thread::sleep_until(start + n * kInterval);
            for (size_t i = 0; i < frames[n].size(); i++) {
                if (i == last_source) sent_at[n] = Clock::now();
                session.takion().SendRaw(frames[n][i]);
            }
        }
        std::this_thread::sleep_until(start + kFrames * kInterval);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = (EngineCpuSeconds(pid) - cpu0) / seconds;
        reader.SenderDone();
        reader.Join();

        std::vector<double> latencies;
        for (size_t n = 0; n < kFrames; n++)
            if (reader.read_at()[n] != Clock::time_point{})
                latencies.push_back(std::chrono::duration<double, std::micro>(reader.read_at()[n] - sent_at[n]).count());
        state.counters["engine_cpu_%"] = 100 * cpu;
        state.counters["idle_cpu_%"] = 100 * idle_cpu;
        state.counters["median_us"] = Percentile(latencies, 0.5);
        state.counters["p99_us"] = Percentile(latencies, 0.99);
        state.counters["frames_lost"] = static_cast<double>(kFrames - reader.frames_whole());
        state.counters["engine_drops"] = static_cast<double>(EngineSocketDrops(pid) - drops0);
        state.counters["video_Mbit/s"] = static_cast<double>(reader.bytes()) * 8 / seconds / 1e6;
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(WholePath1080p60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void WholePathThroughput(benchmark::State &state) {
    constexpr size_t kFrameSize = 125000;
    constexpr size_t kFrames = 2000;
    const double offered_bytes_per_s = static_cast<double>(state.range(0)) * 1e6 / 8;
    for (auto _ : state) {
        Session session;
        if (!session.Open()) {
            state.SkipWithError(session.error().c_str());
            return;
        }
        pid_t pid = session.engine().pid();
        std::vector<std::vector<std::vector<uint8_t>>> frames = BuildFrames(session.sender(), kFrames, kFrameSize);
        FrameReader reader(session.engine(), kFrames, kFrameSize);

        // Each datagram is due when the frames before it and its share of its own frame have had
        // their time at the offered rate. The sender sleeps until the next one is due and then sends
        // all that are due: short bursts, as a console's do. (Spinning would take a core the engine
        // needs on a small machine.)
        uint64_t datagrams = 0;
        uint64_t drops0 = EngineSocketDrops(pid);
        double cpu0 = EngineCpuSeconds(pid);
        double sender_cpu0 = ThreadCpuSeconds();
        Clock::time_point start = Clock::now();
        Clock::time_point schedule = start;  // moves on when the sender was held up
        for (size_t n = 0; n < kFrames; n++) {
            for (size_t i = 0; i < frames[n].size(); i++) {
                double video_before = static_cast<double>(n * kFrameSize) +
                                      static_cast<double>(kFrameSize * i) / static_cast<double>(frames[n].size());
                Clock::time_point due =
                    schedule + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(video_before / offered_bytes_per_s));
                if (due > Clock::now()) std::this_thread::sleep_until(due);
                // A sender held up (its sleep overran) moves its schedule on instead of catching up in
                // one long burst that no console would send.
                Clock::duration late = Clock::now() - due;
                if (late > std::chrono::microseconds(200)) schedule += late;
                session.takion().SendRaw(frames[n][i]);
                datagrams++;
            }
        }
        Clock::time_point sent = Clock::now();
        double sender_cpu = ThreadCpuSeconds() - sender_cpu0;
        reader.SenderDone();
        reader.Join();
        Clock::time_point end = std::max(sent, reader.last_read());
        double seconds = std::chrono::duration<double>(end - start).count();
        double cpu = (EngineCpuSeconds(pid) - cpu0) / seconds;
        // Read once the reader is done: a datagram still queued at the socket is not dropped.
        uint64_t drops = EngineSocketDrops(pid) - drops0;
        uint64_t received = datagrams - std::min(drops, datagrams);

        state.counters["video_Mbit/s"] = static_cast<double>(reader.bytes()) * 8 / seconds / 1e6;
        state.counters["sent_Mbit/s"] = static_cast<double>(kFrames * kFrameSize) * 8 /
                                        std::chrono::duration<double>(sent - start).count() / 1e6;
        state.counters["packets/s"] = static_cast<double>(datagrams) / seconds;
        state.counters["received/s"] = static_cast<double>(received) / seconds;
        state.counters["frames_lost"] = static_cast<double>(kFrames - reader.frames_whole());
        state.counters["engine_drops"] = static_cast<double>(drops);
        state.counters["engine_cpu_%"] = 100 * cpu;
        state.counters["engine_us/datagram"] = received ? cpu * seconds * 1e6 / static_cast<double>(received) : 0;
        state.counters["sender_us/datagram"] = sender_cpu * 1e6 / static_cast<double>(datagrams);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(WholePathThroughput)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(1500)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
