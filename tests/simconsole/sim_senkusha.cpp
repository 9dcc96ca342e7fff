/*
 * Plays the console's side of the network test over a Takion version 7 server on kSimSenkushaPort.
 * Start routes Takion data messages to HandleMessage, which reads them as protobuf and dispatches
 * on field 1. HandleMessage answers the version announcement and big, switches echo and outbound
 * modes, and answers MTU requests with video packets of the requested size. Other AV packets go to
 * HandleAv, which echoes pings and probes back as audio packets. path_mtu makes oversize traffic
 * vanish, and delay_ms delays all outgoing packets. Observations are kept under mutex_ for the
 * accessors, and WaitForMessage blocks on cond_.
 */
#include "tests/simconsole/sim_senkusha.h"

#include <chrono>

#include "tests/simconsole/sim_stream.h"

namespace simconsole {

namespace {

constexpr uint32_t kTypeBig = 0;
constexpr uint32_t kTypeBang = 1;
constexpr uint32_t kTypeNetworkTest = 12;
constexpr uint32_t kTypeVersion = 31;
constexpr uint32_t kTypeVersionAck = 32;
constexpr uint32_t kCommandEcho = 0;
constexpr uint32_t kCommandMtuRequest = 1;
constexpr uint32_t kCommandClientMtu = 4;
// The IPv4 and UDP headers, added to a packet's size before it is compared with path_mtu.
constexpr size_t kIpUdpHeaders = 28;
constexpr size_t kV7AudioHeader = 18;
constexpr size_t kV7VideoHeader = 21;

// Returns the field's varint value, or fallback when the field is absent.
uint64_t Value(const std::vector<PbField> &fields, uint32_t number, uint64_t fallback = 0) {
    const PbField *field = PbFind(fields, number);
    return field ? field->value : fallback;
}

// Reads a length-delimited field (wire type 2) as a nested message. ok is false when the field is
// absent, has another wire type or fails to parse.
std::vector<PbField> Sub(const std::vector<PbField> &fields, uint32_t number, bool *ok) {
    std::vector<PbField> sub;
    const PbField *field = PbFind(fields, number);
    *ok = field && field->wire_type == 2 && PbParse(field->bytes, &sub);
    return sub;
}

}  // namespace

// Only the outgoing side is delayed; incoming packets are not impaired.
static TakionServerConfig TakionConfig(const SimSenkushaConfig &config) {
    TakionServerConfig takion;
    takion.bind = SimAddr::Ipv4(config.address, kSimSenkushaPort);
    takion.version = 7;
    takion.impair_out.delay_ms = config.delay_ms;
    return takion;
}

SimSenkushaServer::SimSenkushaServer(SimSenkushaConfig config)
    : config_(std::move(config)), takion_(TakionConfig(config_)) {}

SimSenkushaServer::~SimSenkushaServer() { Stop(); }

bool SimSenkushaServer::Start() {
    // Takion packets that are not data messages, the client's pings and probes, go to HandleAv.
    takion_.SetOtherPacketHandler([this](const std::vector<uint8_t> &packet) { HandleAv(packet); });
    // A command takes effect before its ack: the client sends its pings and probes once it has it.
    takion_.SetDataHandler([this](const SimReceivedData &chunk) { HandleMessage(chunk); });
    return takion_.Start();
}

void SimSenkushaServer::Stop() { takion_.Stop(); }

void SimSenkushaServer::AddError(const std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
}

void SimSenkushaServer::HandleMessage(const SimReceivedData &chunk) {
    std::vector<PbField> fields;
    const PbField *type_field = nullptr;
    // Only data_type 0 with flags 1 is accepted as a message.
    if (chunk.data_type != 0 || chunk.flags != 1 || !PbParse(chunk.data, &fields) ||
        !(type_field = PbFind(fields, 1))) {
        AddError("unreadable message from the client");
        return;
    }
    uint32_t type = static_cast<uint32_t>(type_field->value);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The type is recorded and waiters are woken before handling, so WaitForMessage also sees
        // messages the console leaves unanswered.
        message_types_.push_back(type);
    }
    cond_.notify_all();

    bool ok = true;
    switch (type) {
    case kTypeVersion: {
        // ok is not checked here: without the payload, versions stays empty and the ack carries 0.
        std::vector<PbField> payload = Sub(fields, 31, &ok);
        std::vector<uint32_t> versions;
        for (const PbField &field : payload)
            if (field.number == 1 && field.wire_type == 0)
                versions.push_back(static_cast<uint32_t>(field.value));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            announced_versions_ = versions;
        }
        if (!config_.answer_version)
            return;
        PbWriter ack;
        // The ack names the first announced version.
        ack.Varint(1, versions.empty() ? 0 : versions[0]);
        PbWriter msg;
        msg.Varint(1, kTypeVersionAck);
        msg.Message(32, ack);
        takion_.SendData(msg.Out());
        return;
    }
    case kTypeBig: {
        std::vector<PbField> big = Sub(fields, 2, &ok);
        // A big with missing fields is reported but still recorded and answered; big_version_ is 0
        // when field 1 is absent.
        if (!ok || !PbFind(big, 2) || !PbFind(big, 3) || !PbFind(big, 4))
            AddError("big lacks a field");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            big_version_ = static_cast<uint32_t>(Value(big, 1));
        }
        if (!config_.answer_big)
            return;
        PbWriter bang;
        bang.Varint(1, 0);
        bang.Varint(2, 0);
        bang.Varint(3, 1);
        bang.Varint(4, 1);
        bang.Text(5, "");
        PbWriter msg;
        msg.Varint(1, kTypeBang);
        msg.Message(3, bang);
        takion_.SendData(msg.Out());
        return;
    }
    case kTypeNetworkTest: {
        std::vector<PbField> command = Sub(fields, 14, &ok);
        if (!ok) {
            AddError("network test command without its payload");
            return;
        }
        // The fallback 99 matches no command, so a command without field 1 is ignored rather than
        // read as echo, which is 0.
        uint32_t which = static_cast<uint32_t>(Value(command, 1, 99));
        if (which == kCommandEcho) {
            std::vector<PbField> echo = Sub(command, 2, &ok);
            std::lock_guard<std::mutex> lock(mutex_);
            // Echo mode is on only when the payload is present with a nonzero field 1; it makes
            // HandleAv script its answers with answer_pings.
            echo_ = ok && Value(echo, 1) != 0;
        } else if (which == kCommandMtuRequest) {
            std::vector<PbField> request = Sub(command, 3, &ok);
            uint32_t id = static_cast<uint32_t>(Value(request, 1));
            uint32_t size = static_cast<uint32_t>(Value(request, 2));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Sizes are recorded before any check, so unusable and lost requests show up as
                // well.
                mtu_request_sizes_.push_back(size);
            }
            // The minimum of 49 keeps the payload size from going below zero. A request of 1400
            // gets a payload of 1400 - 28 - 21 = 1351 bytes.
            if (!ok || size < kIpUdpHeaders + kV7VideoHeader) {
                AddError("unusable MTU request");
                return;
            }
            if (size > config_.path_mtu)
                return;  // lost on the way
            SimAvPacket response;
            response.video = true;
            // The client puts video packets in order by index: each response gets the next one.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                response.packet_index = video_packet_index_++;
            }
            // The request id is carried back in the 16-bit frame index.
            response.frame_index = static_cast<uint16_t>(id);
            response.payload.assign(size - kIpUdpHeaders - kV7VideoHeader, 0xa5);
            takion_.SendAv(response);
        } else if (which == kCommandClientMtu) {
            std::vector<PbField> body = Sub(command, 5, &ok);
            SimClientMtuCommand client;
            client.id = static_cast<uint32_t>(Value(body, 1));
            client.size = static_cast<uint32_t>(Value(body, 2));
            client.flag = Value(body, 3) != 0;
            client.size_2 = static_cast<uint32_t>(Value(body, 4));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                client_mtu_commands_.push_back(client);
                // The latest command's flag decides whether HandleAv answers probes when echo is
                // off.
                outbound_test_ = client.flag;
            }
            if (!client.flag)
                return;
            // The console confirms with a command of its own carrying the same id.
            PbWriter reply_body;
            reply_body.Varint(1, client.id);
            reply_body.Varint(2, client.size);
            reply_body.Varint(3, 1);
            reply_body.Varint(4, client.size_2);
            PbWriter reply_command;
            reply_command.Varint(1, kCommandClientMtu);
            reply_command.Message(5, reply_body);
            PbWriter msg;
            msg.Varint(1, kTypeNetworkTest);
            msg.Message(14, reply_command);
            takion_.SendData(msg.Out(), 0, 8);
        }
        return;
    }
    default:
        return;
    }
}

// Pings and outbound probes: version 7 audio packets, frame 0, the tag after four zero bytes.
void SimSenkushaServer::HandleAv(const std::vector<uint8_t> &packet) {
    // A probe needs 3 in the low four bits of its first byte and at least 26 bytes, which also
    // covers the reads at bytes 3 to 9.
    if (packet.empty() || (packet[0] & 0x0f) != 3 || packet.size() < kV7AudioHeader + 8) {
        AddError("client AV packet that is no probe");
        return;
    }
    uint16_t frame_index = ReadBe16(&packet[3]);
    uint32_t unit_word = ReadBe32(&packet[5]);
    bool answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        probe_sizes_.push_back(packet.size());
        // Returning here leaves pings_seen_ unchanged, so a lost ping does not use up an
        // answer_pings entry.
        if (packet.size() + kIpUdpHeaders > config_.path_mtu)
            return;  // lost on the way
        answer = outbound_test_;
        if (echo_) {
            size_t n = pings_seen_++;
            // With answer_pings {true, false}, ping 0 is answered while ping 1 and all later pings
            // are not. An empty list answers every ping.
            answer = config_.answer_pings.empty() || (n < config_.answer_pings.size() && config_.answer_pings[n]);
        }
    }
    cond_.notify_all();
    if (!answer)
        return;
    SimAvPacket pong;
    pong.video = false;
    pong.frame_index = frame_index;
    // The unit word holds the unit index in its top 11 bits and the total minus one in the next
    // 11. For example, 0x00200C00 gives unit 1 of 4.
    pong.unit_index = static_cast<uint16_t>(unit_word >> 21);
    pong.units_total = static_cast<uint16_t>(((unit_word >> 10) & 0x7ff) + 1);
    pong.codec = packet[9];
    // The probe's payload after the 18-byte header is echoed back unchanged.
    pong.payload.assign(packet.begin() + kV7AudioHeader, packet.end());
    takion_.SendAv(pong);
}

bool SimSenkushaServer::WaitForMessage(uint32_t type, size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every message of this type since the start, not only those after the call, so n is a
    // running total.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        for (uint32_t t : message_types_)
            if (t == type)
                seen++;
        return seen >= n;
    });
}

std::vector<uint32_t> SimSenkushaServer::MessageTypes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_types_;
}

std::vector<uint32_t> SimSenkushaServer::MtuRequestSizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mtu_request_sizes_;
}

std::vector<size_t> SimSenkushaServer::ProbeSizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probe_sizes_;
}

std::vector<SimClientMtuCommand> SimSenkushaServer::ClientMtuCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_mtu_commands_;
}

std::vector<uint32_t> SimSenkushaServer::AnnouncedVersions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return announced_versions_;
}

uint32_t SimSenkushaServer::BigVersion() {
    std::lock_guard<std::mutex> lock(mutex_);
    return big_version_;
}

std::vector<std::string> SimSenkushaServer::Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

}  // namespace simconsole
