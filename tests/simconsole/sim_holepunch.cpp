/*
 * Simulates the console's side of the hole-punch checks. The constructor binds a main socket and
 * any extra sockets, then starts a worker thread; Run polls the main socket and hands each
 * datagram to OnDatagram. OnDatagram checks every byte against the configured identities, records
 * mismatches as faults, counts requests and responses, then answers a request as config_.answer
 * says. Every datagram is 88 bytes: the type in bytes 0-3, sender and receiver hashed ids and
 * sids, a five-byte request id at 75, and a masked address and port at 80-85. Test threads read
 * counters, faults and extra counts under mutex_ and wait on cond_ through WaitReceived.
 */
#include "sim_holepunch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace simconsole {

namespace {

// Size of every check datagram sent or accepted; any other length is a fault.
constexpr size_t kCheckSize = 88;

// Big-endian writes: Be16(out, 0x0600) puts bytes 06 00 at the start, and since bytes 2-3 stay
// zero Rd32 reads the type back as 0x06000000.
void Be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint16_t Rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Rd32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool AllZero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// The unset port is 0, so the kernel picks a free one, read back through getsockname when port is
// non-null.
int BoundSocket(const std::string &address, uint16_t *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return -1;
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (port) *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

SimHolepunchPeer::SimHolepunchPeer(SimHolepunchConfig config) : config_(std::move(config)) {
    fd_ = BoundSocket(config_.address, &port_);
    // Extra sources share the configured address, each on its own kernel-chosen port, with one
    // count per socket starting at zero.
    for (int i = 0; i < config_.extra_sources; i++) extra_fds_.push_back(BoundSocket(config_.address, nullptr));
    extra_counts_.assign(extra_fds_.size(), 0);
    // The peer's own request id, which the client must copy into its response.
    for (int i = 0; i < 5; i++) request_id_[i] = static_cast<uint8_t>(0xa1 + i);
    // Started last, since Run and OnDatagram read the sockets and the request id.
    thread_ = std::thread([this] { Run(); });
}

SimHolepunchPeer::~SimHolepunchPeer() {
    // Run polls with a 50 ms timeout, so it sees stop_ within about that long and the join
    // returns.
    stop_ = true;
    thread_.join();
    close(fd_);
    for (int fd : extra_fds_) close(fd);
}

std::vector<int> SimHolepunchPeer::extra_received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return extra_counts_;
}

std::vector<std::string> SimHolepunchPeer::faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

bool SimHolepunchPeer::WaitReceived(int requests, int responses, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return requests_ >= requests && responses_ >= responses; });
}

// Increments under the mutex, so a WaitReceived predicate cannot miss the change between its check
// and its wait. Returns the new count, so the first request yields 1.
int SimHolepunchPeer::Count(std::atomic<int> *count) {
    int n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = ++*count;
    }
    cond_.notify_all();
    return n;
}

void SimHolepunchPeer::Fault(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(text);
}

// Checks the layout shared by the client's requests and responses: the client's id and sid as
// sender, ours as receiver, and zero padding around them. Each mismatch adds its own fault,
// prefixed with what.
void SimHolepunchPeer::CheckIdentity(const uint8_t *buf, const char *what) {
    std::string w = what;
    if (memcmp(buf + 4, config_.client_hashed_id, 20) != 0) Fault(w + ": sender hashed id");
    if (!AllZero(buf + 24, 12)) Fault(w + ": bytes 24-35");
    if (memcmp(buf + 36, config_.hashed_id, 20) != 0) Fault(w + ": receiver hashed id");
    if (!AllZero(buf + 56, 12)) Fault(w + ": bytes 56-67");
    if (Rd16(buf + 68) != config_.client_sid) Fault(w + ": sender sid");
    if (Rd16(buf + 70) != config_.sid) Fault(w + ": receiver sid");
    if (!AllZero(buf + 72, 3)) Fault(w + ": bytes 72-74");
    if (!AllZero(buf + 86, 2)) Fault(w + ": bytes 86-87");
}

// Mirrors the client's layout with our id and sid as sender, plus our fixed request id at 75. The
// fd parameter lets extra sources send the same request from their own ports.
void SimHolepunchPeer::SendRequest(int fd, const void *to, unsigned to_len) {
    uint8_t out[kCheckSize] = {};
    Be16(out, 0x0600);
    memcpy(out + 4, config_.hashed_id, 20);
    memcpy(out + 36, config_.client_hashed_id, 20);
    Be16(out + 68, config_.sid);
    Be16(out + 70, config_.client_sid);
    memcpy(out + 75, request_id_, 5);
    sendto(fd, out, sizeof(out), 0, static_cast<const sockaddr *>(to), to_len);
}

void SimHolepunchPeer::SendResponse(const uint8_t *request, const void *to, unsigned to_len, bool wrong_id) {
    uint8_t out[kCheckSize] = {};
    Be16(out, 0x0700);
    memcpy(out + 4, config_.hashed_id, 20);
    memcpy(out + 36, config_.client_hashed_id, 20);
    Be16(out + 68, config_.sid);
    Be16(out + 70, config_.client_sid);
    // Echoes the request id from the client's request; with wrong_id, every bit of its last byte
    // is flipped.
    memcpy(out + 75, request + 75, 5);
    if (wrong_id) out[79] ^= 0xff;
    auto *in = static_cast<const sockaddr_in *>(to);
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&in->sin_addr);
    uint8_t sids[4];
    Be16(sids, config_.sid);
    Be16(sids + 2, config_.client_sid);
    for (int i = 0; i < 4; i++) out[80 + i] = a[i] ^ sids[i];
    Be16(out + 84, static_cast<uint16_t>(ntohs(in->sin_port) ^ config_.sid));
    sendto(fd_, out, sizeof(out), 0, static_cast<const sockaddr *>(to), to_len);
    responses_sent_++;
}

void SimHolepunchPeer::OnDatagram(const uint8_t *buf, size_t len, const void *from, unsigned from_len) {
    // Empty datagrams, and long ones cut to Run's 256-byte buffer, also end here as size faults.
    if (len != kCheckSize) {
        Fault("datagram of " + std::to_string(len) + " bytes");
        return;
    }
    uint32_t type = Rd32(buf);
    if (type == 0x07000000) {
        CheckIdentity(buf, "response");
        if (memcmp(buf + 75, request_id_, 5) != 0) Fault("response: request id not copied");
        // What the client saw of us: our address and port, masked with the client's and our sid.
        sockaddr_in me{};
        socklen_t me_len = sizeof(me);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&me), &me_len);
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&me.sin_addr);
        uint8_t sids[4];
        Be16(sids, config_.client_sid);
        Be16(sids + 2, config_.sid);
        // The client masks with its own sid first, the mirror of SendResponse, so unmasking must
        // give our bound address.
        for (int i = 0; i < 4; i++)
            if ((buf[80 + i] ^ sids[i]) != a[i]) Fault("response: masked address byte " + std::to_string(i));
        if ((Rd16(buf + 84) ^ config_.client_sid) != ntohs(me.sin_port)) Fault("response: masked port");
        Count(&responses_);
        return;
    }
    if (type != 0x06000000) {
        Fault("datagram of type " + std::to_string(type));
        return;
    }
    CheckIdentity(buf, "request");
    // A request carries no masked address yet, so those bytes must be zero.
    if (!AllZero(buf + 80, 6)) Fault("request: bytes 80-85");
    int seen = Count(&requests_);

    // Only the first request starts the extra sources, and only when there are any.
    if (seen == 1 && !extra_fds_.empty()) {
        for (int fd : extra_fds_) SendRequest(fd, from, from_len);
        // Give the client time to meet the extra sources before it can choose us.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            bool done = true;
            for (size_t i = 0; i < extra_fds_.size(); i++) {
                pollfd pfd = {extra_fds_[i], POLLIN, 0};
                if (poll(&pfd, 1, 0) > 0) {
                    uint8_t tmp[128];
                    if (recv(extra_fds_[i], tmp, sizeof(tmp), 0) > 0) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        extra_counts_[i]++;
                    }
                }
                std::lock_guard<std::mutex> lock(mutex_);
                // Only the first three extra sources gate the wait, which ends once each has
                // received at least two datagrams or after five seconds. This runs on the worker
                // thread, so our own answer is held back meanwhile.
                if (i < 3 && extra_counts_[i] < 2) done = false;
            }
            if (done) break;
            usleep(10000);
        }
    }

    // Each reply goes back to the request's sender, always from the main socket.
    switch (config_.answer) {
        case SimCheckAnswer::Silent: return;
        case SimCheckAnswer::BadSize: {
            uint8_t out[40] = {};
            sendto(fd_, out, sizeof(out), 0, static_cast<const sockaddr *>(from), from_len);
            return;
        }
        case SimCheckAnswer::BadType: {
            uint8_t out[kCheckSize] = {};
            Be16(out, 0x0500);
            sendto(fd_, out, sizeof(out), 0, static_cast<const sockaddr *>(from), from_len);
            return;
        }
        case SimCheckAnswer::ResponseOnly: SendResponse(buf, from, from_len, false); return;
        case SimCheckAnswer::WrongIdFirst:
        case SimCheckAnswer::Normal:
            SendRequest(fd_, from, from_len);
            // responses_sent_ is touched only on the worker thread; with WrongIdFirst only the
            // first response carries the flipped id.
            SendResponse(buf, from, from_len, config_.answer == SimCheckAnswer::WrongIdFirst && responses_sent_ == 0);
            return;
    }
}

void SimHolepunchPeer::Run() {
    while (!stop_) {
        pollfd pfd = {fd_, POLLIN, 0};
        // The 50 ms timeout lets an idle loop re-check stop_.
        if (poll(&pfd, 1, 50) <= 0) continue;
        uint8_t buf[256];
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) continue;
        OnDatagram(buf, static_cast<size_t>(n), &from, from_len);
    }
}

}  // namespace simconsole
