// The values with a meaning that both programs put into message payloads or read from them: one
// declaration for the engine's writers and the client's readers. Each enum's underlying type is the
// field's wire size; the numbers are the wire bytes and never change.
#pragma once

#include <cstdint>
#include <type_traits>

namespace ove {

// Msg::SessionStatus, u8 state.
enum class SessionState : uint8_t {
    Idle = 0,  // never sent: the client's state before its first request and after a stop
    Connecting = 1,
    Connected = 2,
    Ended = 3,
};

// Msg::SessionStart, u8 codec: the stream the client asks for. A reader treats any other value as
// H264.
enum class VideoCodec : uint8_t {
    H264 = 0,
    H265 = 1,
    H265Hdr = 2,  // HEVC Main10 with HDR10
};

// Msg::Log, u8 level. A reader treats any value above Info as Other.
enum class LogLevel : uint8_t {
    Error = 0,
    Warning = 1,
    Info = 2,
    Other = 3,
};

// Msg::DiscoveryHosts, u8 state of each console. A reader treats any other value as Other.
enum class ConsoleState : uint8_t {
    Other = 0,
    Ready = 1,    // on
    Standby = 2,  // rest mode
};

// Msg::FeedbackIntensities, u8 haptic and trigger intensity, weakest to strongest.
enum class FeedbackIntensity : uint8_t {
    Off = 0,
    Weak = 1,
    Medium = 2,
    Strong = 3,
};

// The wire number of a value, for Writer::U8 and the like.
template <typename Enum>
constexpr std::underlying_type_t<Enum> WireValue(Enum value) {
    return static_cast<std::underlying_type_t<Enum>>(value);
}

// Msg::RegistrationStart: the host text that searches for the console by broadcast.
constexpr const char *kRegistrationBroadcastHost = "255.255.255.255";
// Msg::RegistrationResult: the error text of a registration that a RegistrationStop ended.
constexpr const char *kRegistrationCancelledText = "registration cancelled";

// Console targets (RegistrationStart, RegistrationResult, DiscoveryHosts): a PS5 from this value on,
// a PS4 below it.
constexpr uint32_t kFirstPs5Target = 1000000;

}  // namespace ove
