/*
 * Simulates the console's registration service. Start binds UDP and TCP on one address and port
 * and runs a poll thread that answers the search datagram and serves TCP requests one at a time.
 * The request's 480-byte prefix and the console's PIN give back the client's cipher. The rest of
 * the content is then decrypted and checked, and the answer is either the keys encrypted under
 * that cipher or the error or malformed form that the config's mode selects. SimRegistPsnAnswer
 * does the same for a request keyed from PSN data instead of a PIN. A pipe stops the thread.
 */
#include "tests/simconsole/sim_regist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kestrin/protocol_constants.h"

namespace simconsole {
namespace {

// The console's side of the registration cipher, written from the layouts: a key from the PIN,
// the ambassador decoded from the request, AES-128-CFB under an HMAC-derived IV.
struct ConsoleCipher {
    // Selects the HMAC key in Crypt; for targets below 1000 it is set to 900.
    uint32_t hmac_target;
    uint8_t key[16];
    uint8_t ambassador[16];
};

// These are column offsets into tables with a 32-byte stride: entry i sits at column + 32 * i.
const size_t kKeyPosCrypt = 1;
const size_t kKeyPosAmbassador = 8;
const size_t kPrefixSize = 480;

const KestrinRpCryptFamilyConstants &FamilyOf(uint32_t target) {
    const KestrinProtocolConstants *c = kestrin_protocol_constants();
    // Targets from 1000000 up use the ps5 family of constants, and lower targets use ps4.
    return target >= 1000000 ? c->ps5 : c->ps4;
}

// The console knows one client identifier from target 1000 on; older consoles take "Windows".
bool ClientIdAccepted(uint32_t target, const std::string &client_text) {
    const std::string prefix = "Client-Type: ";
    // The client id is the value on the first line: "Client-Type: X\r\n..." yields X. Text without
    // that prefix or without a line end is refused.
    size_t end = client_text.find("\r\n");
    if (client_text.rfind(prefix, 0) != 0 || end == std::string::npos) return false;
    const std::string client_type = client_text.substr(prefix.size(), end - prefix.size());
    return client_type == (target >= 1000 ? kestrin_protocol_constants()->regist_client_id : "Windows");
}

const char kUnknownClientAnswer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

// Gives byte j of the PIN, most significant first: for 0x12345678, j = 0 gives 0x12 and j = 3
// gives 0x78.
uint8_t PinByte(uint32_t pin, int j) { return static_cast<uint8_t>(pin >> (24 - 8 * j)); }

// Recovers the client's cipher from the request's 480-byte prefix and the console's own PIN.
ConsoleCipher CipherFromRequest(uint32_t target, uint32_t pin, const uint8_t *prefix) {
    const KestrinProtocolConstants *c = kestrin_protocol_constants();
    ConsoleCipher cipher = {};
    // For older targets, the key is the legacy key with its first four bytes XORed with the PIN,
    // and the ambassador is decoded from the 16 bytes at offset 284.
    if (target < 1000) {
        cipher.hmac_target = 900;
        memcpy(cipher.key, c->legacy_regist_key, 16);
        for (int j = 0; j < 4; j++) cipher.key[j] ^= PinByte(pin, j);
        const uint8_t *enc = prefix + 284;
        // Bytes 0..14 are XORed and then added, while byte 15 is added and then XORed; the order
        // differs for the last byte.
        for (int i = 0; i < 15; i++)
            cipher.ambassador[i] = static_cast<uint8_t>((enc[i] ^ c->legacy_regist_ambassador_xor[i]) +
                                                        c->legacy_regist_ambassador_sub[i]);
        cipher.ambassador[15] = static_cast<uint8_t>(enc[15] + c->legacy_regist_ambassador_sub[15]) ^
                                c->legacy_regist_ambassador_xor[15];
        return cipher;
    }
    const KestrinRpCryptFamilyConstants &family = FamilyOf(target);
    cipher.hmac_target = target;
    // For newer targets, key bytes 0..11 come straight from the table column, and bytes 12..15 are
    // also XORed with PIN bytes 0..3.
    for (int i = 0; i < 16; i++) {
        uint8_t t = family.regist_key_table[kKeyPosCrypt + 32 * i];
        cipher.key[i] = i < 12 ? t : static_cast<uint8_t>(t ^ PinByte(pin, i - 12));
    }
    uint8_t enc[16];
    // The encoded ambassador comes from two places: prefix bytes 401..408 form its first half, and
    // bytes 199..206 form its second half.
    memcpy(enc + 8, prefix + 199, 8);
    memcpy(enc, prefix + 401, 8);
    // Each byte has the family's add constant subtracted and is then XORed with the ambassador
    // table column.
    for (int i = 0; i < 16; i++)
        cipher.ambassador[i] = static_cast<uint8_t>(enc[i] - family.regist_ambassador_add[i]) ^
                               family.regist_ambassador_table[kKeyPosAmbassador + 32 * i];
    return cipher;
}

bool Crypt(const ConsoleCipher &cipher, bool encrypt, uint8_t *data, size_t size) {
    const KestrinProtocolConstants *c = kestrin_protocol_constants();
    const uint8_t *hmac_key = (cipher.hmac_target == 800 || cipher.hmac_target == 900) ? c->hmac_key_legacy
                              : cipher.hmac_target == 1000100                         ? c->hmac_key_1000100
                                                                                      : c->hmac_key_default;
    // The IV is the HMAC-SHA256 of the ambassador followed by 8 zero bytes. AES-128 takes only the
    // first 16 bytes of the 32-byte MAC.
    uint8_t iv_input[24] = {};
    memcpy(iv_input, cipher.ambassador, 16);  // counter 0 in the last 8 bytes
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    if (!HMAC(EVP_sha256(), hmac_key, 16, iv_input, sizeof(iv_input), mac, &mac_len) || mac_len < 16) return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out_len = 0;
    // CFB works in place, and its output length equals the input length; any other length returns
    // false. The context is freed on every path.
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, cipher.key, mac, encrypt ? 1 : 0) &&
              EVP_CipherUpdate(ctx, data, &out_len, data, static_cast<int>(size)) &&
              static_cast<size_t>(out_len) == size;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The 200 answer with the console's keys, encrypted under the request's cipher (or the scripted
// malformed forms).
std::string KeysAnswer(const SimRegistConfig &config, ConsoleCipher cipher) {
    const char *tag = config.target >= 1000000 ? "PS5" : "PS4";
    std::string lines;
    if (config.mode == SimRegistMode::RawContent) {
        lines = config.raw_content;
    } else {
        // In the normal modes, the Mac, RegistKey and Nickname lines carry the "PS5" or "PS4"
        // prefix that matches the target.
        lines = "AP-Ssid: " + config.ap_ssid + "\r\nAP-Bssid: a0b1c2d3e4f5\r\nAP-Key: " + config.ap_key +
                "\r\nAP-Name: " + config.nickname + "\r\n" + tag + "-Mac: " + config.mac + "\r\n" + tag +
                "-RegistKey: " + config.regist_key + "\r\nRP-KeyType: " + std::to_string(config.rp_key_type) +
                "\r\nRP-Key: " + config.rp_key + "\r\n" + tag + "-Nickname: " + config.nickname +
                "\r\nRP-SupportCmd: 1\r\n";
    }
    std::vector<uint8_t> body(lines.begin(), lines.end());
    // The cipher is a by-value copy, so changing its key only garbles this answer: the client
    // decrypts noise.
    if (config.mode == SimRegistMode::BadEncryption) cipher.key[0] ^= 0x5a;
    Crypt(cipher, true, body.data(), body.size());
    std::string body_text(body.begin(), body.end());

    // TooBig announces 2000 bytes whatever the body's size. Truncated sends half the body under
    // the full announced length.
    size_t announced = body_text.size();
    if (config.mode == SimRegistMode::TooBig) announced = 2000;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
    answer += config.mode == SimRegistMode::Truncated ? body_text.substr(0, body_text.size() / 2) : body_text;
    return answer;
}

bool SendAll(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Partial sends loop, and a return
        // of 0 or less ends with false.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the header's blank line and the announced content have arrived (or 5 s passed).
bool ReadRequest(int fd, int stop_fd, std::string &header, std::string &content) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    // 50 rounds of polls of up to 100 ms make about 5 s. A readable stop pipe ends the wait at
    // once.
    for (int rounds = 0; rounds < 50; rounds++) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0) return false;
        if (fds[1].revents) return false;
        if (fds[0].revents) {
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
        }
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            header_end += 4;
            header = data.substr(0, header_end);
            size_t pos = header.find("Content-Length: ");
            if (pos == std::string::npos) return false;
            // The header is parsed only once, after the blank line first appears; 16 is the length
            // of "Content-Length: ". A header without that line makes the request fail.
            content_length = strtoul(header.c_str() + pos + 16, nullptr, 10);
        }
        // With the header ending at 120 and a length of 600, reading goes on until 720 bytes have
        // arrived; any bytes beyond that are ignored.
        if (data.size() >= header_end + content_length) {
            content = data.substr(header_end, content_length);
            return true;
        }
    }
    return false;
}

}  // namespace

SimRegist::SimRegist(SimRegistConfig config) : config_(std::move(config)) {}

SimRegist::~SimRegist() { Stop(); }

bool SimRegist::Start() {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    if (inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1) return false;
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listen_ >= 0) setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Only the TCP socket gets SO_REUSEADDR. On any failure, Stop closes whichever descriptors are
    // open and leaves them at -1.
    if (udp_ < 0 || listen_ < 0 || bind(udp_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listen_, 4) != 0 ||
        pipe2(stop_fds_, O_CLOEXEC) != 0) {
        Stop();
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SimRegist::Stop() {
    if (thread_.joinable()) {
        // The byte wakes the polls in Run, ReadRequest and the NoResponse wait. The thread is
        // joined before the descriptors it polls are closed.
        char c = 1;
        (void)!write(stop_fds_[1], &c, 1);
        thread_.join();
    }
    for (int *fd : {&udp_, &listen_, &stop_fds_[0], &stop_fds_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

SimRegistRequest SimRegist::LastRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

void SimRegist::Run() {
    const bool ps5 = config_.target >= 1000000;
    while (true) {
        pollfd fds[3] = {{udp_, POLLIN, 0}, {listen_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        // The poll has no time-out; the stop pipe is the only way out, and poll errors simply
        // retry.
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents) return;
        if (fds[0].revents & POLLIN) {
            char buf[512];
            sockaddr_in from = {};
            socklen_t from_len = sizeof(from);
            ssize_t n = recvfrom(udp_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n <= 0) continue;
            std::string datagram(buf, static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Every datagram is recorded as the search, even one that is not expected.
                last_.search = datagram;
            }
            // The expected datagram includes its trailing NUL: "SRC3" plus NUL is 5 bytes.
            const std::string expected = std::string(ps5 ? "SRC3" : "SRC2") + '\0';
            if (datagram != expected || config_.mode == SimRegistMode::NoSearchAnswer) continue;
            // A stray datagram first: the client must skip what is not its answer.
            sendto(udp_, "XX", 2, 0, reinterpret_cast<sockaddr *>(&from), from_len);
            std::string answer = std::string(ps5 ? "RES3" : "RES2") + '\0';
            sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
        if (fds[1].revents & POLLIN) {
            // Connections are served one at a time on this thread: the next accept waits until the
            // current one has been answered and closed.
            int conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            HandleConnection(conn);
            close(conn);
        }
    }
}

void SimRegist::HandleConnection(int conn) {
    std::string header, content;
    if (!ReadRequest(conn, stop_fds_[0], header, content)) return;

    SimRegistRequest request;
    request.header = header;
    std::string client_text;
    ConsoleCipher cipher = {};
    // Content of 480 bytes or less leaves client_text empty, so pin_ok is false and the answer is
    // 403.
    if (content.size() > kPrefixSize) {
        cipher = CipherFromRequest(config_.target, config_.pin, reinterpret_cast<const uint8_t *>(content.data()));
        std::vector<uint8_t> text(content.begin() + kPrefixSize, content.end());
        if (Crypt(cipher, false, text.data(), text.size())) client_text.assign(text.begin(), text.end());
    }
    // A wrong PIN gives a wrong key: the text decrypts to noise.
    request.pin_ok = client_text.rfind("Client-Type: ", 0) == 0 && client_text.find("\r\nNp-") != std::string::npos;
    if (request.pin_ok) request.client_text = client_text;
    request.client_id_ok = request.pin_ok && ClientIdAccepted(config_.target, client_text);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The search from the last datagram is carried over, because last_ is replaced as a whole.
        request.search = last_.search;
        last_ = request;
    }

    char reason[16];
    if (config_.mode == SimRegistMode::NoResponse) {
        pollfd fds[1] = {{stop_fds_[0], POLLIN, 0}};
        // The connection stays open with no answer for up to 10 s, or until Stop writes to the
        // pipe.
        poll(fds, 1, 10000);
        return;
    }
    // A wrong PIN gets 403 with the fixed reason. In ErrorStatus mode, a right PIN gets the
    // configured status and reason instead, though the status text is always "Forbidden". The
    // reason is written as lowercase hex, and its 8 digits fit the 16-byte buffer.
    if (!request.pin_ok || config_.mode == SimRegistMode::ErrorStatus) {
        int status = request.pin_ok ? config_.error_status : 403;
        uint32_t reason_code = request.pin_ok ? config_.error_reason : 0x80108b09;
        snprintf(reason, sizeof(reason), "%x", reason_code);
        SendAll(conn, "HTTP/1.1 " + std::to_string(status) + " Forbidden\r\nRP-Application-Reason: " + reason +
                          "\r\nContent-Length: 0\r\n\r\n");
        return;
    }

    // A right PIN with an unknown client id gets 403 without a reason header.
    if (!request.client_id_ok) {
        SendAll(conn, kUnknownClientAnswer);
        return;
    }
    std::string answer = KeysAnswer(config_, cipher);
    SendAll(conn, answer);
}

std::string SimRegistPsnAnswer(const SimRegistConfig &config, const std::string &request, const uint8_t data1[16],
                               const uint8_t data2[16], const uint8_t custom_data1[16], SimRegistRequest *seen) {
    const KestrinProtocolConstants *c = kestrin_protocol_constants();
    const KestrinRpCryptFamilyConstants &family = FamilyOf(config.target);
    // Without a blank line, the content is empty and the header is the whole request.
    size_t header_end = request.find("\r\n\r\n");
    std::string content = header_end == std::string::npos ? "" : request.substr(header_end + 4);
    SimRegistRequest result;
    result.header = request.substr(0, header_end == std::string::npos ? request.size() : header_end + 4);

    // The key: data1 encrypted under data2 with custom data 1 as ambassador, XOR the table column.
    ConsoleCipher block = {};
    block.hmac_target = config.target;
    // data1 is encrypted with data2 as its key and custom data 1 as its ambassador; the result,
    // XORed with the key table column, becomes the cipher's key.
    memcpy(block.key, data2, 16);
    memcpy(block.ambassador, custom_data1, 16);
    uint8_t encrypted[16];
    memcpy(encrypted, data1, 16);
    Crypt(block, true, encrypted, sizeof(encrypted));
    ConsoleCipher cipher = {};
    cipher.hmac_target = config.target;
    for (int i = 0; i < 16; i++) cipher.key[i] = encrypted[i] ^ family.regist_key_table[kKeyPosCrypt + 32 * i];
    std::string client_text;
    if (content.size() > kPrefixSize) {
        const uint8_t *prefix = reinterpret_cast<const uint8_t *>(content.data());
        uint8_t enc[16];
        memcpy(enc + 8, prefix + 199, 8);
        memcpy(enc, prefix + 401, 8);
        // Unlike CipherFromRequest, each byte is XORed with the table first and then has the PSN
        // constant subtracted.
        for (int i = 0; i < 16; i++)
            cipher.ambassador[i] = static_cast<uint8_t>((enc[i] ^ family.regist_ambassador_table[kKeyPosAmbassador + 32 * i]) -
                                                        c->psn_regist_ambassador_add[i]);
        std::vector<uint8_t> text(content.begin() + kPrefixSize, content.end());
        if (Crypt(cipher, false, text.data(), text.size())) client_text.assign(text.begin(), text.end());
    }
    // Here the text must contain an "Np-AccountId: " line specifically, not just any "Np-" line.
    result.pin_ok = client_text.rfind("Client-Type: ", 0) == 0 && client_text.find("\r\nNp-AccountId: ") != std::string::npos;
    if (result.pin_ok) result.client_text = client_text;
    result.client_id_ok = result.pin_ok && ClientIdAccepted(config.target, client_text);
    // seen may be null. When given, it is filled before the answer is chosen, so it also records
    // refused requests.
    if (seen) *seen = result;
    if (!result.pin_ok)
        return "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\nContent-Length: 0\r\n\r\n";
    if (!result.client_id_ok) return kUnknownClientAnswer;
    return KeysAnswer(config, cipher);
}

}  // namespace simconsole
