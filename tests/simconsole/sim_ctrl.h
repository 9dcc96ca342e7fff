// The simulated console's ctrl channel: checks the client's ctrl request (path, headers and the
// encrypted header values), answers it, then reads and writes framed, encrypted ctrl messages.
//
// The console's side of the RP-crypt cipher is built here from the stored protocol constants and
// OpenSSL, never from the library's cipher, so that a derivation or counter mistake in the
// library shows up as a failed exchange.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace simconsole {

// The console's RP-crypt context of one session.
struct SimRpCrypt {
    uint32_t target = 0;
    uint8_t key[16] = {};
    uint8_t ambassador[16] = {};
};

void SimRpCryptInit(SimRpCrypt *crypt, uint32_t target, const uint8_t nonce[16], const uint8_t rp_key[16]);
// AES-128-CFB under the IV of counter; in and out may be the same buffer.
bool SimRpCryptRun(const SimRpCrypt &crypt, uint64_t counter, const uint8_t *in, uint8_t *out, size_t size,
                   bool encrypt);

std::string SimBase64Encode(const uint8_t *data, size_t size);
// False on invalid text.
bool SimBase64Decode(const std::string &text, std::vector<uint8_t> *out);

// The request path, version and header texts, split from the raw request.
struct SimHttpRequest {
    std::string method;
    std::string path;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order

    const std::string *Header(const std::string &key) const;
};

// False when the text is not a request line followed by "Key: value" lines.
bool SimParseHttpRequest(const std::string &text, SimHttpRequest *request);

struct SimCtrlMessage {
    uint16_t type = 0;
    std::vector<uint8_t> payload;  // decrypted
};

struct SimCtrlConfig {
    enum class Answer {
        kOk,         // 200 with the configured headers
        kSilent,     // never answers
        kForbidden,  // 403
        kTruncated,  // a status line without the blank line, then close
        kRefuse,     // the console stops listening after the session request
    };
    Answer answer = Answer::kOk;
    bool send_server_type = true;
    uint8_t server_type = 2;
    bool prohibit = false;
    // Messages written in the same segment as the answer's header.
    std::vector<SimCtrlMessage> messages_after_header;
};

// What the session request settled on; the ctrl channel checks against it.
struct SimCtrlSessionKeys {
    uint32_t target = 0;
    uint8_t nonce[16] = {};
    uint8_t rp_key[16] = {};
    uint8_t regist_key[16] = {};
    std::string host;  // "address:9295"
};

class SimCtrlServer {
public:
    explicit SimCtrlServer(SimCtrlConfig config);

    // Serves one ctrl connection on the console's thread until the client closes it, the console
    // closes it (Close) or stop_fd becomes readable. Takes ownership of fd.
    void Serve(int fd, const std::string &request_text, const SimCtrlSessionKeys &keys, int stop_fd);

    // Test side (any thread).
    bool WaitConnected(int timeout_ms);
    bool Send(uint16_t type, const std::vector<uint8_t> &payload);
    bool SendRaw(const std::vector<uint8_t> &bytes);
    // A frame as Send would write it (the console's counter advances), for sending in pieces.
    std::vector<uint8_t> BuildFrame(uint16_t type, const std::vector<uint8_t> &payload);
    // Waits until at least n messages of the type were received; gives the n-th (1-based).
    bool WaitForMessage(uint16_t type, size_t n, int timeout_ms, SimCtrlMessage *out = nullptr);
    // Waits until the client has closed the connection.
    bool WaitClosed(int timeout_ms);
    void Close();

    std::vector<SimCtrlMessage> Messages();
    std::vector<std::string> Errors();
    // Type of every message received, in order.
    std::vector<uint16_t> MessageTypes();
    uint32_t StreamingType();  // first byte of RP-StreamingType, 0 when absent
    uint64_t FirstClientCounter();  // the client's counter of its first message
    size_t RequestCount();

private:
    bool CheckRequest(const std::string &request_text, const SimCtrlSessionKeys &keys);
    bool Answer(int fd);
    void AddError(const std::string &error);
    bool WriteAll(const uint8_t *data, size_t size);
    bool AppendFrame(std::vector<uint8_t> *out, uint16_t type, const std::vector<uint8_t> &payload);

    SimCtrlConfig config_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int fd_ = -1;
    bool connected_ = false;
    bool closed_by_client_ = false;
    SimRpCrypt crypt_;
    uint64_t send_counter_ = 0;
    uint64_t recv_counter_ = 0;
    uint64_t first_client_counter_ = 0;
    bool first_counter_set_ = false;
    uint32_t streaming_type_ = 0;
    size_t request_count_ = 0;
    std::vector<SimCtrlMessage> messages_;
    std::vector<std::string> errors_;
};

}  // namespace simconsole
