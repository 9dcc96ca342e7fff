/*
 * Carries the discovery's messages to the client on one writer thread. PostDiscoveryLog, the
 * callback of the discovery log, queues each line as a frame, and SendDiscoveryHosts replaces any
 * host list still waiting. The writer takes everything out under the mutex and then writes without
 * it, so the discovery threads wait only for the lock, never for the pipe. StartDiscoveryOutput
 * sets up the log and the thread before the discovery runs. StopDiscoveryOutput sets stopping, and
 * the writer drains what is queued before it returns and is joined.
 */
#include "host/discovery_output.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "host/engine_io.h"
#include "protocol/wire_values.h"

namespace {

// While the client reads nothing the discovery may log a line per answer; beyond this many the
// lines are counted instead of kept, so a stalled client cannot grow the engine without bound.
constexpr size_t kDiscoveryLogLinesMax = 256;

// State shared by the writer and the posting threads, all of it guarded by mutex; logs_left_out
// counts lines refused since the last drain, and hosts holds at most one list.
struct DiscoveryOutputQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ove::Writer> logs;
    std::optional<ove::Writer> hosts;
    size_t logs_left_out = 0;
    bool stopping = false;
    std::thread thread;
};

DiscoveryOutputQueue g_discovery_output;
KestrinLog g_discovery_log;

void WriteLeftOutNotice(size_t count) {
    char line[128];
    snprintf(line, sizeof(line), "Discovery: %zu log lines left out while the client was not reading", count);
    ove::Writer msg(ove::Msg::Log);
    msg.U8(ove::WireValue(ove::LogLevel::Warning));
    msg.Str(line);
    WriteFrame(msg);
}

void DiscoveryWriterLoop() {
    pthread_setname_np(pthread_self(), "Discovery out");
    std::unique_lock<std::mutex> lock(g_discovery_output.mutex);
    while (true) {
        g_discovery_output.wake.wait(lock, [] {
            return g_discovery_output.stopping || !g_discovery_output.logs.empty() || g_discovery_output.hosts;
        });
        // Stopped, and everything handed in before the stop has been written.
        if (g_discovery_output.logs.empty() && !g_discovery_output.hosts) return;
        std::deque<ove::Writer> logs = std::move(g_discovery_output.logs);
        // A moved-from deque is left valid but unspecified, so clear makes sure the next drain
        // starts from an empty queue.
        g_discovery_output.logs.clear();
        std::optional<ove::Writer> hosts = std::move(g_discovery_output.hosts);
        g_discovery_output.hosts.reset();
        const size_t left_out = std::exchange(g_discovery_output.logs_left_out, 0);
        lock.unlock();
        // A list follows the lines logged before it ("detected new host" and the like).
        for (ove::Writer &msg : logs) WriteFrame(msg);
        // The notice goes after the kept lines, which were queued before any refused ones, and
        // before the list.
        if (left_out > 0) WriteLeftOutNotice(left_out);
        if (hosts) WriteFrame(*hosts);
        lock.lock();
    }
}

// Runs on the discovery threads. The frame is built before the lock is taken, and once 256 lines
// are queued each further line only raises the count.
void PostDiscoveryLog(uint32_t level, const char *line, void *) {
    ove::Writer msg = LibraryLogFrame(level, line);
    {
        std::lock_guard<std::mutex> lock(g_discovery_output.mutex);
        if (g_discovery_output.logs.size() >= kDiscoveryLogLinesMax) {
            g_discovery_output.logs_left_out++;
            return;
        }
        g_discovery_output.logs.push_back(std::move(msg));
    }
    g_discovery_output.wake.notify_one();
}

}  // namespace

bool StartDiscoveryOutput() {
    kestrin_log_init(&g_discovery_log, EngineLog()->level_mask, PostDiscoveryLog, nullptr);
    std::lock_guard<std::mutex> lock(g_discovery_output.mutex);
    if (g_discovery_output.thread.joinable()) return true;
    // A previous stop left stopping true; without this reset the new writer would return as soon
    // as its queue is empty.
    g_discovery_output.stopping = false;
    try {
        g_discovery_output.thread = std::thread(DiscoveryWriterLoop);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void StopDiscoveryOutput() {
    {
        std::lock_guard<std::mutex> lock(g_discovery_output.mutex);
        if (!g_discovery_output.thread.joinable()) return;
        g_discovery_output.stopping = true;
    }
    g_discovery_output.wake.notify_one();
    g_discovery_output.thread.join();
}

void SendDiscoveryHosts(ove::Writer msg) {
    {
        std::lock_guard<std::mutex> lock(g_discovery_output.mutex);
        g_discovery_output.hosts = std::move(msg);
    }
    g_discovery_output.wake.notify_one();
}

KestrinLog *DiscoveryLog() { return &g_discovery_log; }
