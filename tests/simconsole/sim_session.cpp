/*
 * Serves the simulated console's TCP session port on one background thread, which handles one
 * connection at a time. Start binds the listener and opens a stop pipe whose read end every
 * blocking poll also watches, so Stop can wake the thread by writing one byte. ServeConnection
 * reads a request header. It then either checks and answers a session request from the scripted
 * answers, or, once a session with a valid nonce has been recorded, hands the connection and the
 * header text it has already read to the ctrl server, together with that session's keys. Requests
 * and failed checks are collected under mutex_ for the test to read.
 */
#include "tests/simconsole/sim_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace simconsole {

namespace {

// Limit on header bytes buffered before giving up. It is checked before each 1024-byte read, so a
// header can grow to just under 4096 + 1024 bytes and still be accepted if its blank line arrives
// in that last read.
constexpr size_t kMaxRequest = 4096;

// Maps the Rp-Version header to the target number kept in SimSessionRequest and the ctrl keys. For
// example, "9.0" gives 900, and an unknown string gives 0, which ServeSessionRequest reports as an
// error.
uint32_t TargetOfVersion(const std::string &version) {
    if (version == "8.0")
        return 800;
    if (version == "9.0")
        return 900;
    if (version == "10.0")
        return 1000;
    if (version == "1.0")
        return 1000100;
    return 0;
}

// Picks the path a request of this target must use. Targets 800 and 900 share the older path.
// Other targets below 1000000 get the first init path, so 1000 gives "/sie/ps4/rp/sess/init", and
// 1000100 gives the second.
std::string SessionPathOf(uint32_t target) {
    if (target == 800 || target == 900)
        return "/sce/rp/session";
    return target < 1000000 ? "/sie/ps4/rp/sess/init" : "/sie/ps5/rp/sess/init";
}

// A connection to any of these paths is handed to the ctrl server instead of being answered as a
// session request.
bool IsCtrlPath(const std::string &path) {
    return path == "/sce/rp/session/ctrl" || path == "/sie/ps4/rp/sess/ctrl" || path == "/sie/ps5/rp/sess/ctrl";
}

// Loops because send may write only part of the text. MSG_NOSIGNAL turns a write to a peer that
// has closed into an error return instead of a signal. Any error or zero-byte send ends the write
// silently, so a failed answer shows up only on the client's side.
void WriteAll(int fd, const std::string &text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t r = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        sent += static_cast<size_t>(r);
    }
}

}  // namespace

SimSessionServer::SimSessionServer(SimConsoleConfig config) : config_(std::move(config)), ctrl_(config_.ctrl) {}

SimSessionServer::~SimSessionServer() { Stop(); }

// The stop pipe is made first because Run and every poll in the serving code wait on its read end.
// SO_REUSEADDR lets a following test bind the same address and port again while the previous
// socket lingers.
bool SimSessionServer::Start() {
    if (pipe2(stop_fds_, O_CLOEXEC) != 0)
        return false;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSimSessionPort);
    if (inet_pton(AF_INET, config_.address.c_str(), &sa.sin_addr) != 1)
        return false;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 8) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Writing one byte makes the stop pipe readable, which ends the listener poll, a header read, a
// silent answer or the wait-for-stop loop, so join returns. Descriptors are closed only after the
// thread has ended, and they are reset to -1 so a second Stop, such as from the destructor, does
// nothing.
void SimSessionServer::Stop() {
    if (thread_.joinable()) {
        char byte = 1;
        (void)!write(stop_fds_[1], &byte, 1);
        thread_.join();
    }
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
    for (int &fd : stop_fds_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void SimSessionServer::AddError(const std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
}

std::vector<SimSessionRequest> SimSessionServer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// The session server's own errors come first, then the ctrl server's. The ctrl list is fetched
// outside mutex_.
std::vector<std::string> SimSessionServer::Errors() {
    std::vector<std::string> errors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errors = errors_;
    }
    for (const std::string &error : ctrl_.Errors())
        errors.push_back(error);
    return errors;
}

// Returns false if fewer than n requests have been recorded when the timeout ends.
// ServeSessionRequest notifies after each recorded request.
bool SimSessionServer::WaitForRequests(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void SimSessionServer::Run() {
    for (;;) {
        // listen_fd_ is closed on this same thread by the refusing nonce answer. After that, any
        // later connection attempt fails at connect, and the thread only waits for Stop.
        if (listen_fd_ < 0) {
            // No longer listening (the ctrl connection is to be refused): wait for the stop only.
            pollfd stop = {stop_fds_[0], POLLIN, 0};
            while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
            }
            return;
        }
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // A stop byte ends the loop even if a connection is also pending. Failed accepts are
        // retried on the next poll.
        if (r < 0 || (fds[1].revents & POLLIN))
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ServeConnection(fd);
    }
}

void SimSessionServer::ServeConnection(int fd) {
    std::string text;
    while (text.find("\r\n\r\n") == std::string::npos) {
        if (text.size() > kMaxRequest) {
            AddError("request header too long");
            close(fd);
            return;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (fds[1].revents & POLLIN)) {
            close(fd);
            return;
        }
        char chunk[1024];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    SimHttpRequest request;
    if (!SimParseHttpRequest(text, &request)) {
        AddError("request does not parse");
        close(fd);
        return;
    }
    // A ctrl request is served only after a nonce answer whose nonce decoded to 16 bytes has been
    // recorded. The keys are copied under the lock, so the ctrl server works on its own snapshot.
    if (IsCtrlPath(request.path)) {
        SimCtrlSessionKeys keys;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!have_session_) {
                errors_.push_back("ctrl request without a session");
                close(fd);
                return;
            }
            keys = keys_;
        }
        ctrl_.Serve(fd, text, keys, stop_fds_[0]);
        return;
    }
    ServeSessionRequest(fd, request);
}

void SimSessionServer::ServeSessionRequest(int fd, const SimHttpRequest &request) {
    SimSessionRequest seen;
    seen.path = request.path;
    if (const std::string *version = request.Header("Rp-Version"))
        seen.rp_version = *version;
    else
        AddError("session request lacks Rp-Version");
    // The target is derived even when the header is missing. An empty version gives 0 and adds an
    // unknown-version error besides the missing-header one.
    seen.target = TargetOfVersion(seen.rp_version);

    // Each expected header that is missing or differs adds its own error. The request is still
    // recorded and answered, so a test sees every mismatch at once.
    auto expect = [&](const std::string &key, const std::string &value) {
        const std::string *got = request.Header(key);
        if (!got)
            AddError("session request lacks " + key);
        else if (*got != value)
            AddError("session request " + key + " is \"" + *got + "\", expected \"" + value + "\"");
    };
    if (request.method != "GET" || request.version != "HTTP/1.1")
        AddError("session request line is " + request.method + " ... " + request.version);
    if (seen.target == 0)
        AddError("session request version \"" + seen.rp_version + "\" is unknown");
    else if (request.path != SessionPathOf(seen.target))
        AddError("session request path " + request.path + " for version " + seen.rp_version);
    std::string host = config_.address + ":" + std::to_string(kSimSessionPort);
    expect("Host", host);
    expect("User-Agent", "remoteplay Windows");
    expect("Connection", "close");
    expect("Content-Length", "0");
    std::string regist_key_hex;
    // Hex-encodes the registration key only up to its first zero byte. For example, bytes 0x1a
    // 0x2b 0x00 … give "1a2b", and a key starting with zero expects an empty header.
    for (size_t i = 0; i < sizeof(config_.regist_key) && config_.regist_key[i]; i++) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", config_.regist_key[i]);
        regist_key_hex += hex;
    }
    expect("RP-Registkey", regist_key_hex);

    SimSessionAnswer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Scripted answers are used in order, one per session request. Once they run out, answer
        // keeps its default kind, kNonce with a random nonce.
        if (answers_used_ < config_.session_answers.size())
            answer = config_.session_answers[answers_used_++];
        requests_.push_back(seen);
    }
    cond_.notify_all();

    switch (answer.kind) {
    case SimSessionAnswer::Kind::kNonce: {
        uint8_t nonce[16];
        std::string nonce_b64 = answer.nonce_b64;
        if (nonce_b64.empty()) {
            RAND_bytes(nonce, sizeof(nonce));
            nonce_b64 = SimBase64Encode(nonce, sizeof(nonce));
        }
        std::vector<uint8_t> decoded;
        // A scripted nonce that is not base64 or not 16 bytes is still sent, but no session is
        // recorded, so a following ctrl request gets an error.
        bool valid = SimBase64Decode(nonce_b64, &decoded) && decoded.size() == sizeof(nonce);
        // A console that refuses the ctrl connection stops listening before it answers, so the
        // client cannot get in first.
        if (valid && config_.ctrl.answer == SimCtrlConfig::Answer::kRefuse) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nRP-Nonce: " + nonce_b64 + "\r\nRP-Version: " +
                         seen.rp_version + "\r\n\r\n");
        close(fd);
        if (valid) {
            std::lock_guard<std::mutex> lock(mutex_);
            have_session_ = true;
            keys_.target = seen.target;
            memcpy(keys_.nonce, decoded.data(), sizeof(keys_.nonce));
            memcpy(keys_.rp_key, config_.rp_key, sizeof(keys_.rp_key));
            memcpy(keys_.regist_key, config_.regist_key, sizeof(keys_.regist_key));
            keys_.host = host;
        }
        return;
    }
    // The reason is written in lowercase hex without a prefix. For example, 255 becomes "ff". The
    // 16-byte buffer holds any 32-bit value.
    case SimSessionAnswer::Kind::kApplicationReason: {
        char reason[16];
        snprintf(reason, sizeof(reason), "%x", answer.reason);
        std::string text = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nRP-Application-Reason: ";
        text += reason;
        text += "\r\n";
        if (!answer.rp_version.empty())
            text += "RP-Version: " + answer.rp_version + "\r\n";
        WriteAll(fd, text + "\r\n");
        close(fd);
        return;
    }
    case SimSessionAnswer::Kind::kRaw:
        WriteAll(fd, answer.raw);
        close(fd);
        return;
    case SimSessionAnswer::Kind::kSilent: {
        // Holds the connection until the client sends more, hangs up or Stop is called. This
        // blocks the only serving thread, so no other connection is accepted meanwhile.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        close(fd);
        return;
    }
    }
}

}  // namespace simconsole
