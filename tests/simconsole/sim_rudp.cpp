/*
 * Implements the simulated console's RUDP end. A receive thread reads each client datagram, splits
 * it with SimRudpParse, records it and checks its layout and counters once. It then runs the
 * datagram through the impairment and, unless the datagram is dropped, answers it by the type of
 * its first message. Every counter the console takes comes from one running console_counter_ and
 * is pushed to sent_counters_, so that remote counters in the client's session messages and acks
 * can be checked against it. Shared state sits under mutex_, and tests read copies or block in
 * WaitFor, which cond_ wakes after each recorded datagram.
 */
#include "tests/simconsole/sim_rudp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace simconsole {

namespace {

constexpr uint32_t kMarker = 0x244F244F;
// The flags every client message must carry; Check reports any message with other flags.
constexpr uint16_t kClientFlags = 0xC;
constexpr uint16_t kConsoleFlags = 0x4;  // not the client's, so that a parser which keeps them shows

// Message types, read from bytes 6 and 7 of each eight-byte message header.
constexpr uint16_t kCtrl = 0x0230;
constexpr uint16_t kSession = 0x2030;
constexpr uint16_t kAck = 0x2430;
constexpr uint16_t kInitRequest = 0x8030;
constexpr uint16_t kCookieRequest = 0x9030;
constexpr uint16_t kCookieResponse = 0xA030;
constexpr uint16_t kFinish = 0xC000;
constexpr uint16_t kInitResponse = 0xD000;

// Big-endian reads; the caller must make sure at + 1 (or at + 3) lies inside v.
uint16_t Get16(const std::vector<uint8_t> &v, size_t at) { return static_cast<uint16_t>(v[at] << 8 | v[at + 1]); }
uint32_t Get32(const std::vector<uint8_t> &v, size_t at) {
    return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
           static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}
void Put16(std::vector<uint8_t> *v, uint16_t x) {
    v->push_back(static_cast<uint8_t>(x >> 8));
    v->push_back(static_cast<uint8_t>(x));
}

// Pads to at least four hex digits, e.g. 0xc gives "0x000c"; a full 32-bit value needs 10
// characters, which fit the 16-byte buffer.
std::string Hex(uint32_t x) {
    char text[16];
    snprintf(text, sizeof(text), "0x%04x", x);
    return text;
}

}  // namespace

// The length counts the eight header bytes plus the data and is masked into the 12 bits below the
// flags, e.g. flags 0x4 with 2 data bytes gives length 10 and a first word of 0x400A.
std::vector<uint8_t> SimRudpBuild(uint16_t flags, uint16_t type, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out;
    size_t length = 8 + data.size();
    Put16(&out, static_cast<uint16_t>(flags << 12 | (length & 0x0FFF)));
    Put16(&out, static_cast<uint16_t>(kMarker >> 16));
    Put16(&out, static_cast<uint16_t>(kMarker));
    Put16(&out, type);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Expects the ctrl type and 26 data bytes: a 2-byte counter, the 8-byte frame compared here, then
// 16 more bytes that are not inspected.
bool SimRudpIsSwitchToStream(const SimRudpMessage &m) {
    static const uint8_t kFrame[] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00};
    return m.type == 0x0230 && m.data.size() == 2 + sizeof(kFrame) + 16 &&
           std::equal(kFrame, kFrame + sizeof(kFrame), m.data.begin() + 2);
}

// Messages follow each other with no gap, and each length includes its own header, so at advances
// by exactly that length. An empty datagram returns true with no messages. On a failure, messages
// parsed before it stay in *messages.
bool SimRudpParse(const std::vector<uint8_t> &datagram, std::vector<SimRudpMessage> *messages, std::string *error) {
    size_t at = 0;
    while (at < datagram.size()) {
        if (datagram.size() - at < 8) {
            *error = "trailing bytes after the last message";
            return false;
        }
        SimRudpMessage message;
        uint16_t word = Get16(datagram, at);
        message.flags = word >> 12;
        message.length = word & 0x0FFF;
        if (Get32(datagram, at + 2) != kMarker) {
            *error = "bad marker";
            return false;
        }
        message.type = Get16(datagram, at + 6);
        // Rejecting lengths below 8 also keeps at moving forward, since a zero length would loop
        // forever.
        if (message.length < 8 || message.length > datagram.size() - at) {
            *error = "length " + std::to_string(message.length) + " does not fit the datagram";
            return false;
        }
        message.data.assign(datagram.begin() + static_cast<long>(at) + 8,
                            datagram.begin() + static_cast<long>(at + message.length));
        messages->push_back(message);
        at += message.length;
    }
    return true;
}

// The cookie is 24 bytes, 0xA0 through 0xB7. The Init Response hands it out, and the Cookie
// Request must carry it back unchanged.
SimRudpServer::SimRudpServer(SimRudpConfig config)
    : config_(std::move(config)), impairment_(config_.impair), console_counter_(config_.first_counter) {
    for (int i = 0; i < 24; i++)
        cookie_.push_back(static_cast<uint8_t>(0xA0 + i));
}

SimRudpServer::~SimRudpServer() { Stop(); }

bool SimRudpServer::Start() {
    // Port 0 lets the system choose the port, which Addr() reports; on failure no thread is
    // started.
    if (!socket_.Bind(SimAddr::Ipv4(config_.address, 0)))
        return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Run checks stop_ between receives. The socket is closed only after the join, so the thread never
// receives on a closed socket.
void SimRudpServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable())
        thread_.join();
    socket_.Close();
}

// Copies the client address under the lock and sends outside it; returns false until some client
// datagram has arrived.
bool SimRudpServer::SendToClient(const std::vector<uint8_t> &datagram) {
    SimAddr to;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!have_client_)
            return false;
        to = client_;
    }
    return socket_.SendTo(datagram.data(), datagram.size(), to);
}

// pred runs while mutex_ is held, so it must not call the accessors that lock mutex_ again. On
// timeout the result is pred's last value.
bool SimRudpServer::WaitFor(const std::function<bool(const std::vector<SimRudpDatagram> &)> &pred, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(datagrams_); });
}

std::vector<SimRudpDatagram> SimRudpServer::Datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

std::vector<std::string> SimRudpServer::Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

ImpairStats SimRudpServer::Impaired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return impairment_.Stats();
}

void SimRudpServer::AddError(const std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
}

void SimRudpServer::Run() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
        }
        std::vector<uint8_t> bytes;
        SimAddr from;
        // Timeouts and receive errors just loop back to the stop check.
        if (socket_.RecvFrom(&bytes, &from, 20) != RecvResult::kOk)
            continue;
        SimRudpDatagram datagram;
        datagram.bytes = bytes;
        std::string error;
        // A datagram that fails to parse is still recorded and handled with whatever messages were
        // parsed before the failure.
        if (!SimRudpParse(bytes, &datagram.messages, &error))
            AddError("client datagram: " + error);
        std::vector<Delivery> deliveries;
        bool resend = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The sender becomes the client even when the impairment then drops its datagram.
            have_client_ = true;
            client_ = from;
            // A resend of the send buffer repeats an earlier datagram byte for byte.
            resend = std::any_of(datagrams_.begin(), datagrams_.end(),
                                 [&](const SimRudpDatagram &d) { return d.bytes == bytes; });
            deliveries = impairment_.Plan(bytes);
            // Only whether Plan returned no deliveries is used: an empty plan marks the datagram
            // dropped.
            datagram.dropped = deliveries.empty();
        }
        // Resends skip Check, so a repeated counter is not reported a second time. Check runs
        // outside the lock because it takes mutex_ itself.
        if (!resend)
            Check(datagram);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.push_back(datagram);
        }
        cond_.notify_all();
        if (!datagram.dropped)
            Handle(datagram);
    }
}

// Layout checks of a client datagram seen for the first time; counters are checked over every
// datagram the client sent, also those the impairment drops afterwards.
void SimRudpServer::Check(const SimRudpDatagram &datagram) {
    const auto &messages = datagram.messages;
    if (messages.empty())
        return;
    // Every message must carry the client flags and at least a 2-byte counter, but only the first
    // message's counter is sequenced below.
    for (const auto &m : messages) {
        if (m.flags != kClientFlags)
            AddError("flags " + Hex(m.flags) + " in " + Hex(m.type));
        if (m.data.size() < 2)
            AddError("message " + Hex(m.type) + " without counter");
    }
    const SimRudpMessage &first = messages[0];
    if (first.data.size() < 2)
        return;
    uint16_t counter = first.Counter();
    // An ack does not use up a counter. After an Init Request with counter 0x1000, the next
    // message is expected to carry 0x1001; an ack with 0x1001 leaves that expectation unchanged.
    bool takes_counter = first.type != kAck;

    std::lock_guard<std::mutex> lock(mutex_);
    // A remote counter names one past a counter the console sent, so 0x1235 passes once 0x1234 is
    // in sent_counters_. The subtraction wraps, so remote 0 looks for 0xFFFF.
    auto known_remote = [&](uint16_t remote) {
        return !config_.check_remote || std::find(sent_counters_.begin(), sent_counters_.end(), static_cast<uint16_t>(remote - 1)) !=
               sent_counters_.end();
    };
    if (!have_counter_) {
        // An out-of-range first counter is reported but still adopted as the start of the
        // sequence.
        if (counter < 511 || counter > 24574)
            errors_.push_back("first counter " + std::to_string(counter) + " outside 511..24574");
        have_counter_ = true;
        next_client_counter_ = counter;
    }
    // After a mismatch the expectation follows the received counter, so one skipped counter gives
    // one error rather than a chain of them.
    if (counter != next_client_counter_)
        errors_.push_back(Hex(first.type) + " counter " + Hex(counter) + ", expected " + Hex(next_client_counter_));
    if (takes_counter)
        next_client_counter_ = static_cast<uint16_t>(counter + 1);

    switch (first.type) {
    case kInitRequest:
    case kCookieRequest: {
        const auto &d = first.data;
        // Request data: counter (0-1), six fixed bytes (2-7), token (8-11), two fixed bytes
        // (12-13), then the cookie from byte 14 to the end.
        if (messages.size() != 1 || d.size() < 14) {
            errors_.push_back("request of " + std::to_string(d.size()) + " data bytes");
            return;
        }
        static const uint8_t fixed[] = {0x0B, 0x01, 0x01, 0x00, 0x01, 0x00};
        if (!std::equal(fixed, fixed + 6, d.begin() + 2) || d[12] != 0x05 || d[13] != 0x82)
            errors_.push_back("request fixed bytes");
        uint32_t token = Get32(d, 8);
        // The token taken from the first request must stay the same in every later request.
        if (have_token_ && token != token_)
            errors_.push_back("token changed");
        have_token_ = true;
        token_ = token;
        std::vector<uint8_t> cookie(d.begin() + 14, d.end());
        if (first.type == kInitRequest && !cookie.empty())
            errors_.push_back("init request with a cookie");
        if (first.type == kCookieRequest && cookie != cookie_)
            errors_.push_back("cookie request carries a different cookie");
        break;
    }
    case kSession:
        // A session datagram carries a 4-byte session message (counter, remote counter) followed
        // by a ctrl message with the same counter.
        if (messages.size() != 2 || first.data.size() != 4 || messages[1].type != kCtrl ||
            messages[1].Counter() != counter) {
            errors_.push_back("session message datagram layout");
            return;
        }
        if (!known_remote(Get16(first.data, 2)))
            errors_.push_back("session message remote counter " + Hex(Get16(first.data, 2)));
        break;
    case kAck:
        // Ack data: counter, remote counter, then two fixed bytes.
        if (messages.size() != 1 || first.data.size() != 6 || first.data[4] != 0x00 || first.data[5] != 0x92) {
            errors_.push_back("ack layout");
            return;
        }
        if (!known_remote(Get16(first.data, 2)))
            errors_.push_back("ack remote counter " + Hex(Get16(first.data, 2)));
        break;
    case kCtrl:
        if (messages.size() != 1)
            errors_.push_back("ctrl message datagram layout");
        break;
    default:
        errors_.push_back("unexpected client type " + Hex(first.type));
    }
}

// The prefix bytes go first in the same datagram. No counter is added here, so callers put it in
// data. Send failures are ignored.
void SimRudpServer::Answer(uint16_t type, const std::vector<uint8_t> &data, const std::vector<uint8_t> &prefix) {
    std::vector<uint8_t> datagram = prefix;
    std::vector<uint8_t> message = SimRudpBuild(kConsoleFlags, type, data);
    datagram.insert(datagram.end(), message.begin(), message.end());
    SendToClient(datagram);
}

// The counter is taken and recorded even when no client is known yet and the send returns false.
bool SimRudpServer::SendCtrl(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> data;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint16_t counter = console_counter_++;
        sent_counters_.push_back(counter);
        Put16(&data, counter);
    }
    data.insert(data.end(), bytes.begin(), bytes.end());
    return SendToClient(SimRudpBuild(kConsoleFlags, kCtrl, data));
}

std::vector<std::string> SimRudpServer::SessionRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_requests_;
}

void SimRudpServer::Handle(const SimRudpDatagram &datagram) {
    if (!config_.answer || datagram.messages.empty())
        return;
    const SimRudpMessage &first = datagram.messages[0];
    // Counter() gives 0 when the first message has fewer than two data bytes.
    uint16_t client_counter = first.Counter();
    // The console's answer takes a counter of its own and starts its data with it.
    auto with_counter = [&](const std::vector<uint8_t> &rest) {
        std::vector<uint8_t> data;
        uint16_t counter;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counter = console_counter_++;
            sent_counters_.push_back(counter);
        }
        Put16(&data, counter);
        data.insert(data.end(), rest.begin(), rest.end());
        return data;
    };

    switch (first.type) {
    case kInitRequest: {
        // Init Response data: console counter, six zero bytes, then the cookie.
        std::vector<uint8_t> rest(6, 0);
        rest.insert(rest.end(), cookie_.begin(), cookie_.end());
        std::vector<uint8_t> prefix;
        if (config_.prefix_init_response)
            prefix = SimRudpBuild(kConsoleFlags, 0x242E, {0x00, 0x01});
        Answer(kInitResponse, with_counter(rest), prefix);
        break;
    }
    case kCookieRequest:
        // The short Cookie Response carries one byte and takes no console counter.
        if (config_.short_cookie_response)
            Answer(kCookieResponse, {0x01});
        else
            Answer(kCookieResponse, with_counter({0x00, 0x00}));
        break;
    case kSession: {
        std::string answer = config_.http_answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A session message whose payload equals the last recorded request is not counted
            // again. With http_answers {A, B}, the first message gets A, a resend of it gets A
            // again, the next gets B, and later ones get http_answer.
            bool resend = datagram.messages.size() == 2 && !session_requests_.empty() &&
                          session_requests_.back() == std::string(datagram.messages[1].data.begin() + 2,
                                                                  datagram.messages[1].data.end());
            if (!resend && datagram.messages.size() == 2 && datagram.messages[1].data.size() >= 2) {
                session_requests_.emplace_back(datagram.messages[1].data.begin() + 2, datagram.messages[1].data.end());
                session_messages_++;
            }
            // A count of 0, when no well-formed session message has arrived yet, falls back to
            // http_answer.
            if (session_messages_ >= 1 && session_messages_ <= config_.http_answers.size())
                answer = config_.http_answers[session_messages_ - 1];
        }
        // answer_fn replaces the scripted answers once a request is recorded, and it is always
        // given the latest request.
        if (config_.answer_fn && !session_requests_.empty()) {
            std::string request;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                request = session_requests_.back();
            }
            answer = config_.answer_fn(request);
        }
        Answer(config_.ctrl_answer_type, with_counter(std::vector<uint8_t>(answer.begin(), answer.end())));
        break;
    }
    case kAck: {
        // The ctrl connection stays open: the ack of its request is not answered with a Finish.
        bool ctrl_open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The ctrl connection counts as open when the latest request starts with "GET " and
            // contains "/ctrl HTTP/1.1".
            ctrl_open = !session_requests_.empty() && session_requests_.back().rfind("GET ", 0) == 0 &&
                        session_requests_.back().find("/ctrl HTTP/1.1") != std::string::npos;
        }
        if (!ctrl_open)
            Answer(kFinish, with_counter({}));
        break;
    }
    case kCtrl:
        // Cumulative ack: the console counter is written without being taken. With expected_ctrl_
        // 5, ctrl 7 is held and ctrl 5 moves expected to 6. Then ctrl 6 moves it to 7, the loop
        // finds the held 7 and moves it to 8, and the ack names 8.
        if (config_.ack_ctrl) {
            std::vector<uint8_t> data;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                Put16(&data, console_counter_);
                if (!have_expected_ctrl_) {
                    have_expected_ctrl_ = true;
                    expected_ctrl_ = client_counter;
                }
                uint16_t ahead = static_cast<uint16_t>(client_counter - expected_ctrl_);
                // An ahead value of 0x8000 or more is a counter behind the expectation, such as a
                // repeat, and changes nothing.
                if (ahead != 0 && ahead < 0x8000)
                    held_ctrl_.push_back(client_counter);
                else if (ahead == 0)
                    expected_ctrl_++;
                for (auto it = std::find(held_ctrl_.begin(), held_ctrl_.end(), expected_ctrl_); it != held_ctrl_.end();
                     it = std::find(held_ctrl_.begin(), held_ctrl_.end(), expected_ctrl_)) {
                    held_ctrl_.erase(it);
                    expected_ctrl_++;
                }
                // One past the last ctrl message received in order.
                Put16(&data, expected_ctrl_);
            }
            data.push_back(0x00);
            data.push_back(0x92);
            Answer(kAck, data);
        }
        // Returns so that a ctrl message does not reset expected_ctrl_ below.
        return;
    default:
        break;
    }
    // Any other message fixes where the client's ctrl messages continue.
    if (first.type != kAck) {
        std::lock_guard<std::mutex> lock(mutex_);
        have_expected_ctrl_ = true;
        expected_ctrl_ = static_cast<uint16_t>(client_counter + 1);
    }
}

}  // namespace simconsole
