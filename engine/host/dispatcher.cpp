#include "host/dispatcher.h"

#include "host/engine_io.h"
#include "host/service_handlers.h"
#include "host/session_host.h"
#include "protocol/writer.h"

namespace {

// Larger pings are answered with this much padding.
constexpr uint32_t kMaxPongPadding = 4194304;

void HandleHello(ove::Reader &payload) {
    uint32_t version = payload.U32();
    // A mismatch is only logged: both sides carry on, and the client warns its user.
    if (version != ove::kProtocolVersion)
        SendLog(ove::LogLevel::Warning, "Client speaks protocol %u, this engine speaks %u", version,
                ove::kProtocolVersion);
    ove::Writer reply(ove::Msg::HelloReply);
    reply.U32(ove::kProtocolVersion);
    reply.Str(std::string("orvane-engine ") + kEngineVersion);
    WriteFrame(reply);
}

void HandlePing(ove::Reader &payload) {
    uint64_t client_time = payload.U64();
    uint32_t size = payload.U32();
    if (size > kMaxPongPadding) size = kMaxPongPadding;
    ove::Writer pong(ove::Msg::Pong);
    pong.U64(client_time);
    pong.U64(QpcNow());
    pong.Zeros(size);
    WriteFrame(pong);
}

struct Route {
    ove::Msg type;
    MessageHandler handler;
};

// One line per message type. A subsystem declares its handlers (MessageHandler) in a header of its
// own under host/, includes it above and adds its lines here. A type without a line is ignored like
// an unknown one.
constexpr Route kRoutes[] = {
    {ove::Msg::Hello, HandleHello},
    {ove::Msg::Ping, HandlePing},
    {ove::Msg::DiscoveryStart, HandleDiscoveryStart},
    {ove::Msg::DiscoveryStop, HandleDiscoveryStop},
    {ove::Msg::Wake, HandleWake},
    {ove::Msg::RegistrationStart, StartRegistration},
    {ove::Msg::RegistrationStop, HandleRegistrationStop},
    {ove::Msg::SessionStart, StartSession},
    {ove::Msg::SessionStop, HandleSessionStop},
    {ove::Msg::PadState, HandlePadState},
    {ove::Msg::LoginPin, HandleLoginPin},
    {ove::Msg::KeyframeRequest, HandleKeyframeRequest},
    {ove::Msg::PsnDeviceList, HandlePsnDeviceList},
    {ove::Msg::NewDeviceUid, HandleNewDeviceUid},
};

}  // namespace

void HandleMessage(uint16_t type, ove::Reader &payload) {
    for (const Route &route : kRoutes) {
        if (static_cast<uint16_t>(route.type) == type) {
            route.handler(payload);
            return;
        }
    }
}

void StopAllAtEndOfInput() {
    // Session, registration and discovery add their stops here, in that order, as they are built.
    StopSession(false);
    StopRegistration();
    StopDiscovery();
    WaitForPsnDeviceLists();
}
