// The engine's receive path for video, as far as it is built: the host's leg, from the library's
// video callback to the Msg::VideoFrame bytes readable on the other end of the engine's output
// pipe. A client thread drains the pipe as the client's reader does.
//
//   HostVideoThroughput/<frame bytes>: frames written back to back; bytes/s and frames/s, and the
//     host's CPU time per frame (the benchmark's CPU column: the writing thread only).
//   HostVideoLatency/<frame bytes>: one frame at a time; from the callback's entry to the whole
//     message having been read by the client thread, median and p99 in microseconds.
//
// 31250 bytes is a 1080p60 frame at 15 Mbit/s; 250000 bytes a large key frame.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/engine_io.h"
#include "host/session_host.h"
#include "protocol/messages.h"

namespace {

// The engine's output pipe with a client thread reading whole frames off it.
class OutputPipe {
public:
    OutputPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) abort();
        read_fd_ = fds[0];
        // As large as an unprivileged process may make it; the client's pipe is larger still.
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        SetMessageOutput(fds[1]);
        reader_ = std::thread([this] { Drain(); });
    }

    // Video frames the client has read completely so far (log lines are not counted).
    uint64_t frames_read() const { return frames_read_.load(std::memory_order_acquire); }

private:
    void Drain() {
        std::vector<uint8_t> buf(1 << 20);
        uint64_t frame_left = 0;  // payload bytes of the current frame still to come
        uint8_t header[6];        // length and type
        size_t header_have = 0;
        bool video = false;
        while (true) {
            ssize_t n = read(read_fd_, buf.data(), buf.size());
            if (n <= 0) return;
            size_t pos = 0;
            while (pos < static_cast<size_t>(n)) {
                if (frame_left == 0 && header_have < 6) {
                    header[header_have++] = buf[pos++];
                    if (header_have < 6) continue;
                    frame_left = (header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24) - 2;
                    video = (header[4] | header[5] << 8) == static_cast<int>(ove::Msg::VideoFrame);
                } else {
                    size_t take = std::min<uint64_t>(frame_left, static_cast<size_t>(n) - pos);
                    pos += take;
                    frame_left -= take;
                }
                if (frame_left == 0) {
                    header_have = 0;
                    if (video) frames_read_.fetch_add(1, std::memory_order_release);
                }
            }
        }
    }

    int read_fd_ = -1;
    std::thread reader_;
    std::atomic<uint64_t> frames_read_{0};
};

OutputPipe &Pipe() {
    // Lives until the process ends: the engine's output is never closed either.
    static OutputPipe *pipe = new OutputPipe();
    return *pipe;
}

std::vector<uint8_t> Frame(size_t size) {
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; i++) frame[i] = static_cast<uint8_t>(i * 31 + 7);
    return frame;
}

void HostVideoThroughput(benchmark::State &state) {
    OutputPipe &pipe = Pipe();
    std::vector<uint8_t> frame = Frame(static_cast<size_t>(state.range(0)));
    uint64_t sent = 0;
    uint64_t start = pipe.frames_read();
    for (auto _ : state) {
        OnVideoFrame(frame.data(), frame.size(), 0, false, nullptr);
        sent++;
    }
    while (pipe.frames_read() - start < sent) std::this_thread::yield();
    state.SetBytesProcessed(static_cast<int64_t>(sent * frame.size()));
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["Mbit/s"] =
        benchmark::Counter(static_cast<double>(sent * frame.size() * 8) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(HostVideoThroughput)->Arg(31250)->Arg(250000)->UseRealTime();

void HostVideoLatency(benchmark::State &state) {
    OutputPipe &pipe = Pipe();
    std::vector<uint8_t> frame = Frame(static_cast<size_t>(state.range(0)));
    std::vector<double> latencies_us;
    for (auto _ : state) {
        uint64_t before = pipe.frames_read();
        auto t0 = std::chrono::steady_clock::now();
        OnVideoFrame(frame.data(), frame.size(), 0, false, nullptr);
        while (pipe.frames_read() == before) {
        }
        auto t1 = std::chrono::steady_clock::now();
        latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
        state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
        state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    }
}
BENCHMARK(HostVideoLatency)->Arg(31250)->Arg(250000)->UseRealTime();

}  // namespace
