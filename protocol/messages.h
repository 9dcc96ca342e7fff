// The message types of the client-engine channel, protocol version 1.
//
// Frame, both directions: u32 LE length L (2 + payload size, 2..kMaxFrameLength), u16 LE type,
// payload. Integers are little-endian, strings a u32 byte count and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ove {

constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kMinFrameLength = 2;
constexpr uint32_t kMaxFrameLength = 0x1000000;
constexpr size_t kFrameHeaderSize = 6;

enum class Msg : uint16_t {
    // client -> engine
    Hello = 1,
    DiscoveryStart = 10,
    DiscoveryStop = 11,
    Wake = 12,
    RegistrationStart = 20,
    RegistrationStop = 21,
    PsnDeviceList = 30,
    NewDeviceUid = 31,
    SessionStart = 40,
    SessionStop = 41,
    PadState = 42,
    LoginPin = 43,
    KeyframeRequest = 44,
    Ping = 50,

    // engine -> client
    HelloReply = 101,
    Log = 102,
    DiscoveryHosts = 110,
    RegistrationResult = 120,
    PsnDeviceListReply = 130,
    NewDeviceUidReply = 131,
    SessionStatus = 140,
    VideoFrame = 141,
    AudioFormat = 142,
    AudioSamples = 143,
    Haptics = 144,
    Rumble = 145,
    TriggerEffects = 146,
    FeedbackIntensities = 147,
    LoginPinRequest = 148,
    ConsoleNickname = 149,
    PictureStopped = 150,
    Stats = 151,
    SessionStopped = 152,
    Pong = 160,
};

}  // namespace ove
