// The simulated console's registration server: answers the search on UDP, takes the request on
// TCP at the same address and port, checks the PIN by decrypting the request, and answers with
// the console's keys, or with a scripted error or malformed answer. From target 1000 on it refuses a
// request whose Client-Type is not the stored client identifier, as a console does.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace simconsole {

enum class SimRegistMode {
    Normal,          // keys on the right PIN, 403 with the PIN reason on a wrong one
    NoSearchAnswer,  // the search is never answered
    NoResponse,      // the request is taken but never answered
    ErrorStatus,     // answers error_status with error_reason
    Truncated,       // announces the content but closes halfway
    BadEncryption,   // the content encrypted under another key
    RawContent,      // raw_content (plain lines) encrypted as the content
    TooBig,          // a Content-Length beyond what a console sends
};

struct SimRegistConfig {
    std::string address = "127.0.0.1";
    uint16_t port = 9295;
    uint32_t target = 1000100;  // what the console expects: decides SRC2/SRC3, path and cipher
    uint32_t pin = 12345678;
    SimRegistMode mode = SimRegistMode::Normal;
    int error_status = 403;
    uint32_t error_reason = 0x80108b10;
    std::string raw_content;

    std::string nickname = "PS5-123";
    std::string mac = "a0b1c2d3e4f5";                  // 12 hex digits
    std::string regist_key = "3132333435363738";        // hex of the ASCII text "12345678"
    std::string rp_key = "00112233445566778899aabbccddeeff";
    uint32_t rp_key_type = 2;
    std::string ap_ssid = "PS5-ABCDEF";
    std::string ap_key = "wifi-secret-42";
};

// What the console saw of the last request.
struct SimRegistRequest {
    std::string search;        // the search datagram
    std::string header;        // the HTTP request header
    std::string client_text;   // the decrypted text after the 480-byte prefix (empty on a wrong PIN)
    bool pin_ok = false;
    bool client_id_ok = false;  // Client-Type is the stored client identifier (from target 1000 on)
};

// Registration over PSN: the console's answer to a request that arrived on the punched hole,
// with the key the hole-punch session's data blocks give (data1 encrypted under data2, custom data
// 1 as ambassador). A request that does not decrypt, or names another client, is answered 403.
std::string SimRegistPsnAnswer(const SimRegistConfig &config, const std::string &request, const uint8_t data1[16],
                               const uint8_t data2[16], const uint8_t custom_data1[16], SimRegistRequest *seen);

class SimRegist {
public:
    explicit SimRegist(SimRegistConfig config);
    ~SimRegist();
    SimRegist(const SimRegist &) = delete;
    SimRegist &operator=(const SimRegist &) = delete;

    bool Start();
    void Stop();
    SimRegistRequest LastRequest();

private:
    void Run();
    void HandleConnection(int conn);

    SimRegistConfig config_;
    int udp_ = -1;
    int listen_ = -1;
    int stop_fds_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    SimRegistRequest last_;
};

}  // namespace simconsole
