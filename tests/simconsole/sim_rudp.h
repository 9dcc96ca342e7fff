// The simulated console's RUDP end on the punched control port: answers the Init and Cookie
// Requests, answers a session message with a ctrl message that carries an HTTP answer, answers the
// final Ack with a Finish and acknowledges ctrl messages. It checks every client datagram against
// the byte layout (flags, marker, lengths, fixed bytes, token, cookie, counters) and records what
// arrived; a seeded impairment can drop datagrams on their way in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/simconsole/sim_impair.h"
#include "tests/simconsole/sim_net.h"

namespace simconsole {

struct SimRudpMessage {
    uint16_t flags = 0;   // top 4 bits of the length word
    uint16_t length = 0;  // low 12 bits
    uint16_t type = 0;
    std::vector<uint8_t> data;
    uint16_t Counter() const { return data.size() >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0; }
};

// One message: length word (flags, size), marker, type, data.
std::vector<uint8_t> SimRudpBuild(uint16_t flags, uint16_t type, const std::vector<uint8_t> &data);
// The client's switch to the stream connection: a ctrl message carrying the switch frame.
bool SimRudpIsSwitchToStream(const SimRudpMessage &message);
// Splits a client datagram; false (with error) when a message does not fit the layout exactly.
bool SimRudpParse(const std::vector<uint8_t> &datagram, std::vector<SimRudpMessage> *messages, std::string *error);

struct SimRudpConfig {
    std::string address;  // the test's loopback address
    ImpairConfig impair;  // applied to the client's datagrams before they are handled
    bool answer = true;   // false: the console stays silent
    bool ack_ctrl = true;
    bool prefix_init_response = false;       // an unrelated message before the Init Response
    bool short_cookie_response = false;      // a Cookie Response with 1 data byte
    uint16_t ctrl_answer_type = 0x0230;      // type of the answer to a session message
    std::string http_answer = "HTTP/1.1 200 OK\r\nRP-Version: 1.0\r\n\r\n";
    // Answers to the first session messages in order (registration, session request, ctrl
    // request, ...); later ones get http_answer.
    std::vector<std::string> http_answers;
    // When set, answers every new session message instead (given the client's request).
    std::function<std::string(const std::string &request)> answer_fn;
    uint16_t first_counter = 0x1234;         // the console's own counter
    // Remote counters of session messages and acks must be one past a counter the console sent;
    // off for tests that send them without a handshake first.
    bool check_remote = true;
};

struct SimRudpDatagram {
    std::vector<uint8_t> bytes;
    std::vector<SimRudpMessage> messages;
    bool dropped = false;  // by the impairment: the console never saw it
};

class SimRudpServer {
public:
    explicit SimRudpServer(SimRudpConfig config);
    ~SimRudpServer();
    SimRudpServer(const SimRudpServer &) = delete;
    SimRudpServer &operator=(const SimRudpServer &) = delete;

    bool Start();
    void Stop();
    SimAddr Addr() const { return socket_.LocalAddr(); }

    // To the address the last client datagram came from.
    bool SendToClient(const std::vector<uint8_t> &datagram);
    // A console ctrl message (type 0x0230) carrying bytes after its counter.
    bool SendCtrl(const std::vector<uint8_t> &bytes);
    // The session messages' payloads (the client's HTTP requests), in arrival order.
    std::vector<std::string> SessionRequests();
    // Waits until pred holds over the datagrams received so far (dropped ones included).
    bool WaitFor(const std::function<bool(const std::vector<SimRudpDatagram> &)> &pred, int timeout_ms);
    std::vector<SimRudpDatagram> Datagrams();
    std::vector<std::string> Errors();
    ImpairStats Impaired();
    std::vector<uint8_t> Cookie() const { return cookie_; }

private:
    void Run();
    void Check(const SimRudpDatagram &datagram);
    void Handle(const SimRudpDatagram &datagram);
    void Answer(uint16_t type, const std::vector<uint8_t> &data, const std::vector<uint8_t> &prefix = {});
    void AddError(const std::string &error);

    SimRudpConfig config_;
    UdpSocket socket_;
    Impairment impairment_;
    std::thread thread_;
    std::vector<uint8_t> cookie_;

    std::mutex mutex_;
    std::condition_variable cond_;
    bool stop_ = false;
    bool have_client_ = false;
    SimAddr client_;
    std::vector<SimRudpDatagram> datagrams_;
    std::vector<std::string> errors_;
    // Client side of the checks.
    bool have_token_ = false;
    uint32_t token_ = 0;
    bool have_counter_ = false;
    uint16_t next_client_counter_ = 0;  // the counter the client's next new message must take
    // Console side: counters it sent, so that acknowledged remote counters can be checked.
    uint16_t console_counter_;
    // Ctrl messages are acknowledged cumulatively: up to the last one received in order.
    bool have_expected_ctrl_ = false;
    uint16_t expected_ctrl_ = 0;
    std::vector<uint16_t> held_ctrl_;  // received ahead of a missing one
    std::vector<uint16_t> sent_counters_;
    size_t session_messages_ = 0;
    std::vector<std::string> session_requests_;
};

}  // namespace simconsole
