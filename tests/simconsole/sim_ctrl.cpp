/*
 * Implements the simulated console's side of the ctrl channel. Serve takes an accepted socket and
 * the raw request, derives the session cipher with SimRpCryptInit and checks the request with
 * CheckRequest. It then writes a failure answer, or the 200 answer followed by a loop that reads
 * framed messages, decrypting each payload under the next receive counter. Test threads share the
 * same state through Send, BuildFrame, SendRaw and the Wait methods; mutex_ guards it, and cond_
 * is notified whenever the connection state or the message list changes. The send counter restarts
 * at zero in Answer, while the receive counter continues after the request's encrypted headers.
 */
#include "tests/simconsole/sim_ctrl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "kestrin/protocol_constants.h"

namespace simconsole {

namespace {

// Below kTargetPs4First a non-legacy target gets no derived keys and no RP-StartBitrate. From
// kTargetPs5First the ps5 family and RP-StreamingType apply. kTargetPs5Current alone selects its
// own HMAC key and RP-Version.
constexpr uint32_t kTargetPs4First = 1000;
constexpr uint32_t kTargetPs5First = 1000000;
constexpr uint32_t kTargetPs5Current = 1000100;
// Each session table row holds 112 bytes. A row is picked by a nonce byte shifted right by 3,
// which gives rows 0..31.
constexpr size_t kSessionRowSize = 112;
// The console refuses frames larger than this; the client never sends one.
constexpr size_t kMaxFrame = 64 * 1024;

// These two targets take the legacy key derivation, the legacy HMAC key and the old ctrl path.
bool IsLegacy(uint32_t target) { return target == 800 || target == 900; }

void PutBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Any target not listed expects an empty RP-Version, so the header must still be present, with an
// empty value.
std::string RpVersionOf(uint32_t target) {
    switch (target) {
    case 800: return "8.0";
    case 900: return "9.0";
    case 1000: return "10.0";
    case kTargetPs5Current: return "1.0";
    default: return "";
    }
}

// For example, 1000 gets the ps4 path and 1000100 the ps5 path.
std::string CtrlPathOf(uint32_t target) {
    if (IsLegacy(target))
        return "/sce/rp/session/ctrl";
    return target < kTargetPs5First ? "/sie/ps4/rp/sess/ctrl" : "/sie/ps5/rp/sess/ctrl";
}

}  // namespace

// Worked example: nonce[0] = 42 gives row 5, so the ambassador row starts 560 bytes into the
// table. The inner casts cut each sum to a byte before the XOR. The ps5 key adds first, then XORs
// the nonce and the row; the ps4 key XORs the row, then adds, then XORs the nonce.
void SimRpCryptInit(SimRpCrypt *crypt, uint32_t target, const uint8_t nonce[16], const uint8_t rp_key[16]) {
    const KestrinProtocolConstants *c = kestrin_protocol_constants();
    crypt->target = target;
    if (IsLegacy(target)) {
        for (size_t i = 0; i < 16; i++) {
            crypt->ambassador[i] = static_cast<uint8_t>(static_cast<uint8_t>(nonce[i] + c->legacy_ambassador_add[i]) ^
                                                        c->legacy_ambassador_xor[i]);
            crypt->key[i] = static_cast<uint8_t>(static_cast<uint8_t>(rp_key[i] + c->legacy_key_add[i]) ^ nonce[i] ^
                                                 c->legacy_key_xor[i]);
        }
        return;
    }
    // Only the target is stored here; key and ambassador keep their earlier contents.
    if (target < kTargetPs4First)
        return;
    bool ps5 = target >= kTargetPs5First;
    const KestrinRpCryptFamilyConstants &family = ps5 ? c->ps5 : c->ps4;
    const uint8_t *amb_row = family.session_ambassador_table + (nonce[0] >> 3) * kSessionRowSize;
    const uint8_t *key_row = family.session_key_table + (nonce[7] >> 3) * kSessionRowSize;
    for (size_t i = 0; i < 16; i++) {
        crypt->ambassador[i] = static_cast<uint8_t>(static_cast<uint8_t>(nonce[i] + family.session_ambassador_add[i]) ^
                                                    amb_row[i]);
        if (ps5)
            crypt->key[i] = static_cast<uint8_t>(static_cast<uint8_t>(rp_key[i] + family.session_key_add[i]) ^
                                                 nonce[i] ^ key_row[i]);
        else
            crypt->key[i] = static_cast<uint8_t>(
                static_cast<uint8_t>((rp_key[i] ^ key_row[i]) + family.session_key_add[i]) ^ nonce[i]);
    }
}

// The IV is the first 16 bytes of HMAC-SHA256 over the ambassador followed by the 8-byte
// big-endian counter. Because CFB without padding keeps the length, in and out sizes are equal,
// and a size of zero skips the update call.
bool SimRpCryptRun(const SimRpCrypt &crypt, uint64_t counter, const uint8_t *in, uint8_t *out, size_t size,
                   bool encrypt) {
    const KestrinProtocolConstants *c = kestrin_protocol_constants();
    const uint8_t *hmac_key = IsLegacy(crypt.target)               ? c->hmac_key_legacy
                              : crypt.target == kTargetPs5Current ? c->hmac_key_1000100
                                                                  : c->hmac_key_default;
    uint8_t mac_input[24];
    memcpy(mac_input, crypt.ambassador, 16);
    for (int i = 0; i < 8; i++)
        mac_input[16 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    if (!HMAC(EVP_sha256(), hmac_key, 16, mac_input, sizeof(mac_input), mac, &mac_len) || mac_len < 16)
        return false;

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int len = 0, final_len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, crypt.key, mac, encrypt ? 1 : 0) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              (size == 0 || EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(size))) &&
              EVP_CipherFinal_ex(ctx, out + len, &final_len) && static_cast<size_t>(len + final_len) == size;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The buffer holds 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes.
// For example, 16 bytes need 24 + 1.
std::string SimBase64Encode(const uint8_t *data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(size));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// EVP_DecodeBlock counts bytes for padding as output, so one byte per trailing '=' is removed. For
// example, 24 characters ending "==" decode to 18 - 2 = 16 bytes. Empty text yields an empty
// vector.
bool SimBase64Decode(const std::string &text, std::vector<uint8_t> *out) {
    if (text.size() % 4 != 0)
        return false;
    out->assign(text.size() / 4 * 3 + 1, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding++;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        padding++;
    out->resize(static_cast<size_t>(n) - padding);
    return true;
}

// Gives the first exact, case-sensitive match; the pointer stays valid while the request is
// unchanged.
const std::string *SimHttpRequest::Header(const std::string &key) const {
    for (const auto &header : headers)
        if (header.first == key)
            return &header.second;
    return nullptr;
}

// A blank line must end the headers; anything after it is ignored. The request line splits at its
// first and last space, so "GET /x HTTP/1.1" gives method, path and version.
bool SimParseHttpRequest(const std::string &text, SimHttpRequest *request) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    size_t line_end = text.find("\r\n");
    std::string line = text.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return false;
    request->method = line.substr(0, sp1);
    request->path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request->version = line.substr(sp2 + 1);
    request->headers.clear();
    size_t pos = line_end + 2;
    // Since end is the first blank line, every header line's "\r\n" is found at or before end. A
    // line without ": " after a non-empty key refuses the whole request.
    while (pos < end) {
        size_t next = text.find("\r\n", pos);
        std::string header = text.substr(pos, next - pos);
        size_t colon = header.find(": ");
        if (colon == std::string::npos || colon == 0)
            return false;
        request->headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
        pos = next + 2;
    }
    return true;
}

SimCtrlServer::SimCtrlServer(SimCtrlConfig config) : config_(std::move(config)) {}

void SimCtrlServer::AddError(const std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
}

// Checks what the client must send for the session's target; the console's receive counter
// then stands after the encrypted header values.
bool SimCtrlServer::CheckRequest(const std::string &request_text, const SimCtrlSessionKeys &keys) {
    // Mismatches are collected as errors rather than ending the check, so one run reports every
    // wrong header; only an unparsable request returns false.
    SimHttpRequest request;
    if (!SimParseHttpRequest(request_text, &request)) {
        AddError("ctrl request does not parse");
        return false;
    }
    auto expect = [&](const std::string &key, const std::string &value) {
        const std::string *got = request.Header(key);
        if (!got)
            AddError("ctrl request lacks " + key);
        else if (*got != value)
            AddError("ctrl request " + key + " is \"" + *got + "\", expected \"" + value + "\"");
    };
    if (request.method != "GET" || request.version != "HTTP/1.1")
        AddError("ctrl request line is " + request.method + " ... " + request.version);
    if (request.path != CtrlPathOf(keys.target))
        AddError("ctrl request path " + request.path + " for target " + std::to_string(keys.target));
    expect("Host", keys.host);
    expect("User-Agent", "remoteplay Windows");
    expect("Connection", "keep-alive");
    expect("Content-Length", "0");
    expect("RP-Version", RpVersionOf(keys.target));
    expect("RP-ControllerType", "3");
    expect("RP-ClientType", "11");
    expect("RP-ConPath", "1");

    // Encrypted headers take counters in a fixed order: RP-Auth 0, RP-Did 1, RP-OSType 2, then
    // RP-StartBitrate and RP-StreamingType. A missing or bad header still consumes its counter, so
    // later headers keep their positions.
    uint64_t counter = 0;
    auto decrypt_header = [&](const char *key, size_t size, std::vector<uint8_t> *out) {
        const std::string *value = request.Header(key);
        uint64_t this_counter = counter++;
        if (!value) {
            AddError(std::string("ctrl request lacks ") + key);
            return false;
        }
        if (!SimBase64Decode(*value, out) || out->size() != size) {
            AddError(std::string("ctrl request ") + key + " is not base64 of " + std::to_string(size) + " bytes");
            return false;
        }
        if (!SimRpCryptRun(crypt_, this_counter, out->data(), out->data(), out->size(), false)) {
            AddError(std::string("ctrl request ") + key + " does not decrypt");
            return false;
        }
        return true;
    };

    std::vector<uint8_t> value;
    if (decrypt_header("RP-Auth", 16, &value) && memcmp(value.data(), keys.regist_key, 16) != 0)
        AddError("ctrl request RP-Auth is not the registration key");
    // RP-Did must start with the fixed 10 bytes and end with six zero bytes at offsets 26..31; the
    // 16 bytes between are not checked.
    if (decrypt_header("RP-Did", 32, &value)) {
        static const uint8_t prefix[10] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
        static const uint8_t zeros[6] = {};
        if (memcmp(value.data(), prefix, 10) != 0 || memcmp(value.data() + 26, zeros, 6) != 0)
            AddError("ctrl request RP-Did has the wrong layout");
    }
    // Ten bytes cover the text plus its terminating NUL.
    if (decrypt_header("RP-OSType", 10, &value) && memcmp(value.data(), "Win10.0.0", 10) != 0)
        AddError("ctrl request RP-OSType is not Win10.0.0");
    // Target 1000 leaves the counter at 4, 1000100 at 5, and a legacy target at 3.
    bool want_bitrate = keys.target >= kTargetPs4First;
    bool want_streaming_type = keys.target >= kTargetPs5First;
    if (want_bitrate) {
        static const uint8_t zeros[4] = {};
        if (decrypt_header("RP-StartBitrate", 4, &value) && memcmp(value.data(), zeros, 4) != 0)
            AddError("ctrl request RP-StartBitrate is not zero");
    } else if (request.Header("RP-StartBitrate")) {
        AddError("ctrl request has RP-StartBitrate below target 1000");
    }
    if (want_streaming_type) {
        if (decrypt_header("RP-StreamingType", 4, &value)) {
            if (value[0] < 1 || value[0] > 3 || value[1] || value[2] || value[3])
                AddError("ctrl request RP-StreamingType is out of range");
            // The first byte is stored even when out of range, so StreamingType reports what the
            // client sent.
            std::lock_guard<std::mutex> lock(mutex_);
            streaming_type_ = value[0];
        }
    } else if (request.Header("RP-StreamingType")) {
        AddError("ctrl request has RP-StreamingType for a PS4");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The client's first non-empty frame is expected under this counter.
    recv_counter_ = counter;
    return true;
}

// Layout: 4-byte big-endian payload length, 2-byte big-endian type, two zero bytes, then the
// payload encrypted under the next send counter. An empty payload uses no counter. Callers hold
// mutex_.
bool SimCtrlServer::AppendFrame(std::vector<uint8_t> *out, uint16_t type, const std::vector<uint8_t> &payload) {
    uint8_t header[8];
    PutBe32(header, static_cast<uint32_t>(payload.size()));
    header[4] = static_cast<uint8_t>(type >> 8);
    header[5] = static_cast<uint8_t>(type);
    header[6] = 0;
    header[7] = 0;
    out->insert(out->end(), header, header + 8);
    if (payload.empty())
        return true;
    std::vector<uint8_t> enc(payload.size());
    if (!SimRpCryptRun(crypt_, send_counter_++, payload.data(), enc.data(), enc.size(), true))
        return false;
    out->insert(out->end(), enc.begin(), enc.end());
    return true;
}

// Partial sends are resumed. MSG_NOSIGNAL turns a closed peer into a failed send instead of a
// signal. Before Answer or after Serve ends, fd_ is -1, so writes fail.
bool SimCtrlServer::WriteAll(const uint8_t *data, size_t size) {
    // Called with mutex_ held.
    if (fd_ < 0)
        return false;
    size_t sent = 0;
    while (sent < size) {
        ssize_t r = send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool SimCtrlServer::Answer(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    // RP-Server-Type takes counter 0 and the frames after it take 1, 2, and so on. The server-type
    // block is the configured byte followed by 15 zeros.
    send_counter_ = 0;
    if (config_.send_server_type) {
        uint8_t server_type[16] = {config_.server_type};
        uint8_t enc[16];
        if (!SimRpCryptRun(crypt_, send_counter_++, server_type, enc, sizeof(enc), true))
            return false;
        text += "RP-Server-Type: " + SimBase64Encode(enc, sizeof(enc)) + "\r\n";
    }
    if (config_.prohibit)
        text += "RP-Prohibit: 1\r\n";
    text += "\r\n";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    for (const SimCtrlMessage &msg : config_.messages_after_header)
        if (!AppendFrame(&bytes, msg.type, msg.payload))
            return false;
    // The connection is published only after the whole answer was built. A failed encryption above
    // returns without marking it connected.
    fd_ = fd;
    connected_ = true;
    bool ok = WriteAll(bytes.data(), bytes.size());
    cond_.notify_all();
    return ok;
}

// request_count_ and closed_by_client_ change per connection, but messages_ and the first client
// counter persist across connections.
void SimCtrlServer::Serve(int fd, const std::string &request_text, const SimCtrlSessionKeys &keys, int stop_fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request_count_++;
        closed_by_client_ = false;
        SimRpCryptInit(&crypt_, keys.target, keys.nonce, keys.rp_key);
    }
    cond_.notify_all();
    CheckRequest(request_text, keys);

    auto write_and_close = [&](const std::string &text) {
        (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        close(fd);
    };
    switch (config_.answer) {
    case SimCtrlConfig::Answer::kForbidden:
        write_and_close("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    case SimCtrlConfig::Answer::kTruncated:
        // Without the blank line, the client receives a header that never completes.
        write_and_close("HTTP/1.1 200 OK\r\nRP-Server-Type: ");
        return;
    case SimCtrlConfig::Answer::kSilent: {
        // No answer is written; the socket closes once the client sends or closes, or once stop_fd
        // becomes readable. kOk and kRefuse both reach the default branch and get the full answer.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        close(fd);
        return;
    }
    default:
        break;
    }
    // A failed answer is recorded, but reading still goes on.
    if (!Answer(fd))
        AddError("ctrl answer could not be written");

    std::vector<uint8_t> buf;
    bool client_closed = false;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // stop_fd is checked before reading, so a stop request wins even when client data is
        // pending.
        if (r < 0 || (fds[1].revents & POLLIN))
            break;
        uint8_t chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Only an orderly end of stream counts as the client closing; a receive error does
            // not.
            client_closed = n == 0;
            break;
        }
        buf.insert(buf.end(), chunk, chunk + n);
        bool bad = false;
        // Every whole frame in the buffer is handled; a partial one waits for more bytes. For
        // example, a header giving 20 with 25 bytes buffered waits.
        while (buf.size() >= 8) {
            size_t size = GetBe32(buf.data());
            // A length past kMaxFrame ends the connection, since later framing cannot be trusted.
            if (size > kMaxFrame) {
                AddError("client sent a frame of " + std::to_string(size) + " bytes");
                bad = true;
                break;
            }
            if (buf.size() < 8 + size)
                break;
            SimCtrlMessage msg;
            msg.type = static_cast<uint16_t>((buf[4] << 8) | buf[5]);
            if (buf[6] || buf[7])
                AddError("client frame has non-zero reserved bytes");
            msg.payload.assign(buf.begin() + 8, buf.begin() + 8 + static_cast<long>(size));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // As in AppendFrame, empty payloads use no counter. The first counter is recorded
                // once over the server's lifetime.
                if (size) {
                    uint64_t counter = recv_counter_++;
                    if (!first_counter_set_) {
                        first_counter_set_ = true;
                        first_client_counter_ = counter;
                    }
                    // A payload that fails to decrypt is still kept, with an error recorded.
                    if (!SimRpCryptRun(crypt_, counter, msg.payload.data(), msg.payload.data(), size, false))
                        errors_.push_back("client payload does not decrypt");
                }
                messages_.push_back(std::move(msg));
            }
            cond_.notify_all();
            buf.erase(buf.begin(), buf.begin() + 8 + static_cast<long>(size));
        }
        if (bad)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    closed_by_client_ = client_closed;
    // With fd_ reset, later Send and SendRaw calls fail; the notify wakes WaitClosed and
    // WaitConnected waiters.
    fd_ = -1;
    close(fd);
    cond_.notify_all();
}

bool SimCtrlServer::WaitConnected(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return connected_; });
}

// Building and writing under one lock keeps counter order equal to wire order.
bool SimCtrlServer::Send(uint16_t type, const std::vector<uint8_t> &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> bytes;
    return AppendFrame(&bytes, type, payload) && WriteAll(bytes.data(), bytes.size());
}

// The counter advances when the frame is built, so built frames should reach the socket in build
// order. On failure the result is empty.
std::vector<uint8_t> SimCtrlServer::BuildFrame(uint16_t type, const std::vector<uint8_t> &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> bytes;
    if (!AppendFrame(&bytes, type, payload))
        bytes.clear();
    return bytes;
}

bool SimCtrlServer::SendRaw(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return WriteAll(bytes.data(), bytes.size());
}

// Matching messages are recounted from the start on each wake. found points into messages_ and is
// copied while the lock is held. Because n = 0 never matches, that call waits out its full
// timeout.
bool SimCtrlServer::WaitForMessage(uint16_t type, size_t n, int timeout_ms, SimCtrlMessage *out) {
    std::unique_lock<std::mutex> lock(mutex_);
    const SimCtrlMessage *found = nullptr;
    bool ok = cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        for (const SimCtrlMessage &msg : messages_) {
            if (msg.type == type && ++seen == n) {
                found = &msg;
                return true;
            }
        }
        return false;
    });
    if (ok && out)
        *out = *found;
    return ok;
}

bool SimCtrlServer::WaitClosed(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_by_client_; });
}

// shutdown rather than close wakes Serve's poll while Serve still owns fd and closes it itself.
void SimCtrlServer::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
}

std::vector<SimCtrlMessage> SimCtrlServer::Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<uint16_t> SimCtrlServer::MessageTypes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint16_t> types;
    for (const SimCtrlMessage &msg : messages_)
        types.push_back(msg.type);
    return types;
}

std::vector<std::string> SimCtrlServer::Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// Stays 0 until an RP-StreamingType header decrypts.
uint32_t SimCtrlServer::StreamingType() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_type_;
}

// Stays 0 until the first non-empty client frame arrives.
uint64_t SimCtrlServer::FirstClientCounter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_client_counter_;
}

size_t SimCtrlServer::RequestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_count_;
}

}  // namespace simconsole
