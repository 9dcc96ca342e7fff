/*
 * Simulates a console's discovery responder on one UDP socket. Start binds the socket, turns on
 * kernel receive timestamps, opens a stop pipe and launches Run on its own thread. Run waits on
 * the socket and the pipe, stamps each datagram with its arrival time and recognises search and
 * wake-up texts. It records them under mutex_, wakes cond_ and answers searches from Answer() or
 * the raw override. Tests read the records with Searches, Wakeups and the Wait calls, while
 * silent_ and standby_ are atomics shared with the thread; Stop writes the pipe and joins.
 */
#include "tests/simconsole/sim_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

namespace simconsole {
namespace {

// Sent as the device-discovery-protocol-version of the answer; a search or wake-up is acted on
// only when its own version line equals the one for the configured kind.
const char kPs4Version[] = "00020020";
const char kPs5Version[] = "00030010";

// Value of a "name:value" line of the datagram text, or empty.
std::string LineValue(const std::string &text, const std::string &name) {
    // Walks the text one newline-separated line at a time and returns the value of the first line
    // whose name matches exactly and is followed by a colon: for "a:1\nb:2" and name "b" it gives
    // "2". A line such as "bb:3" or a bare "b" does not match.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
            return line.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

// When the datagram reached the socket, on the steady clock: the kernel's stamp (of the wall
// clock) moved back from now by its age, so that a late turn of this thread does not shift it.
// The socket queues datagrams in the order they came, so none is put before the one taken in
// last (not_before): a step of the wall clock between the stamp and now cannot push it back.
std::chrono::steady_clock::time_point ArrivalTime(msghdr *msg, std::chrono::steady_clock::time_point not_before) {
    // Only an SCM_TIMESTAMPNS message counts; without one the current steady time is used.
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        // Read right after the wall clock: a pause between the two can only make the time later.
        const auto now = std::chrono::steady_clock::now();
        // The nanosecond part may be negative: a stamp of 10.999 s and a wall time of 11.001 s
        // give 1 s minus 998 ms, that is 2 ms.
        const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
        // A stamp not older than the wall clock, as after a backward step of that clock, gives no
        // usable age, so the current steady time is used.
        if (age <= std::chrono::nanoseconds(0)) return now;
        // With now at steady 500 ms, an age of 3 ms and not_before at 499 ms, the result is 499 ms
        // rather than 497 ms; min keeps a not_before later than now from moving the time into the
        // future.
        return std::max(now - age, std::min(not_before, now));
    }
    return std::chrono::steady_clock::now();
}

}  // namespace

// standby_ starts from the configured value; afterwards only a matching wake-up in Run changes it.
SimDiscovery::SimDiscovery(SimDiscoveryConfig config) : config_(std::move(config)), standby_(config_.standby) {}

SimDiscovery::~SimDiscovery() { Stop(); }

bool SimDiscovery::Start() {
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) return false;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // Port 0 in the config selects the default by kind: 9302 when ps5 is set, otherwise 987.
    addr.sin_port = htons(config_.port ? config_.port : (config_.ps5 ? 9302 : 987));
    if (inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1 ||
        bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(sock_);
        sock_ = -1;
        return false;
    }
    const int one = 1;
    // Asks the kernel to attach a receive timestamp to each datagram, which ArrivalTime reads
    // back.
    setsockopt(sock_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
    socklen_t len = sizeof(addr);
    // Reads back the port actually bound, which port() reports.
    getsockname(sock_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Run polls the pipe's read end next to the socket; a byte that Stop writes to it ends the
    // thread.
    if (pipe2(stop_fds_, O_CLOEXEC) != 0) {
        close(sock_);
        sock_ = -1;
        return false;
    }
    // Started last, once the socket and pipe exist, since Run polls both from its first pass.
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Can be called again and from the destructor, because each descriptor is reset to -1 once closed.
// The join comes before the socket is closed, so Run never polls a closed descriptor.
void SimDiscovery::Stop() {
    if (thread_.joinable()) {
        char c = 1;
        (void)!write(stop_fds_[1], &c, 1);
        thread_.join();
    }
    for (int &fd : stop_fds_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
}

void SimDiscovery::SetRawAnswer(const std::string &raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_answer_ = raw;
}

std::vector<SimDatagram> SimDiscovery::Searches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return searches_;
}

std::vector<SimDatagram> SimDiscovery::Wakeups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeups_;
}

bool SimDiscovery::WaitWakeups(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return wakeups_.size() >= n; });
}

bool SimDiscovery::WaitSearches(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return searches_.size() >= n; });
}

std::string SimDiscovery::Answer() const {
    // A standby answer carries status 620 and leaves out the running-app lines even when a title
    // is configured.
    std::string text = standby_ ? "HTTP/1.1 620 Server Standby\n" : "HTTP/1.1 200 Ok\n";
    text += "host-id:" + config_.host_id + "\n";
    text += std::string("host-type:") + (config_.ps5 ? "PS5" : "PS4") + "\n";
    text += "host-name:" + config_.host_name + "\n";
    text += "host-request-port:" + std::to_string(config_.host_request_port) + "\n";
    text += std::string("device-discovery-protocol-version:") + (config_.ps5 ? kPs5Version : kPs4Version) + "\n";
    text += "system-version:" + config_.system_version + "\n";
    if (!standby_ && !config_.running_app_titleid.empty()) {
        text += "running-app-titleid:" + config_.running_app_titleid + "\n";
        text += "running-app-name:" + config_.running_app_name + "\n";
    }
    return text;
}

void SimDiscovery::Run() {
    // Starts at the clock's epoch, so the clamp has no effect on the first datagram.
    std::chrono::steady_clock::time_point last_arrival;
    while (true) {
        pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is retried.
        if (poll(fds, 2, -1) < 0) continue;
        // Any event on the stop pipe ends the thread before pending datagrams are read.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;

        char buf[1024];
        sockaddr_in from = {};
        // Room for exactly one timestamp control message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov = {buf, sizeof(buf)};
        msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(sock_, &msg, 0);
        if (n <= 0) continue;
        // Keeps the sender address size the kernel filled in, so the answer goes back to the same
        // sender.
        socklen_t from_len = msg.msg_namelen;
        std::string text(buf, static_cast<size_t>(n));
        char from_text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof(from_text));
        SimDatagram datagram{text, from_text, ArrivalTime(&msg, last_arrival)};
        last_arrival = datagram.received;

        // The text must end with its NUL; the console reads it as a C string.
        std::string body = text.back() == '\0' ? text.substr(0, text.size() - 1) : std::string();
        const char *version = config_.ps5 ? kPs5Version : kPs4Version;
        // A datagram without its trailing NUL has an empty body and matches neither prefix, so it
        // is neither recorded nor answered. Searches are recorded and waiters woken before the
        // silent and version checks, so a test can count searches that got no answer.
        if (body.rfind("SRCH * HTTP/1.1\n", 0) == 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                searches_.push_back(datagram);
            }
            cond_.notify_all();
            if (silent_ || LineValue(body, "device-discovery-protocol-version") != version) continue;
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // SetRawAnswer takes the same mutex, so the override is read whole.
                answer = raw_answer_.empty() ? Answer() : raw_answer_;
            }
            sendto(sock_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        } else if (body.rfind("WAKEUP * HTTP/1.1\n", 0) == 0) {
            // standby_ is cleared before the wake-up is recorded, so a test returning from
            // WaitWakeups already sees standby() false after a matching credential. A wrong
            // credential or version is still recorded but leaves standby_ unchanged.
            if (LineValue(body, "user-credential") == std::to_string(config_.user_credential) &&
                LineValue(body, "device-discovery-protocol-version") == version)
                standby_ = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wakeups_.push_back(datagram);
            }
            cond_.notify_all();
        }
    }
}

}  // namespace simconsole
