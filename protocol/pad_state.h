// The controller state as the client produces it and Msg::PadState carries it (57 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/reader.h"
#include "protocol/writer.h"

namespace ove {

struct PadTouch {
    static constexpr uint8_t kNone = 255;  // the id of a slot without a touch

    uint8_t id = kNone;
    uint16_t x = 0;
    uint16_t y = 0;

    bool operator==(const PadTouch &) const = default;
};

// The bits of PadState::buttons, named after a DualSense's buttons.
enum PadButton : uint32_t {
    kPadDpadUp = 0x0001,
    kPadDpadDown = 0x0002,
    kPadDpadLeft = 0x0004,
    kPadDpadRight = 0x0008,
    kPadCross = 0x0010,
    kPadCircle = 0x0020,
    kPadSquare = 0x0040,
    kPadTriangle = 0x0080,
    kPadL1 = 0x0100,
    kPadR1 = 0x0200,
    kPadL3 = 0x0400,
    kPadR3 = 0x0800,
    kPadCreate = 0x1000,
    kPadOptions = 0x2000,
    kPadTouchpad = 0x4000,
    kPadPs = 0x8000,
};

// The defaults describe a controller at rest.
struct PadState {
    static constexpr size_t kWireSize = 57;

    uint32_t buttons = 0;  // PadButton bits
    uint8_t l2 = 0;
    uint8_t r2 = 0;
    int16_t left_x = 0;
    int16_t left_y = 0;
    int16_t right_x = 0;
    int16_t right_y = 0;
    PadTouch touches[2];
    bool has_motion = false;
    float gyro_x = 0, gyro_y = 0, gyro_z = 0;  // rad/s
    float accel_x = 0, accel_y = 1, accel_z = 0;  // g
    uint64_t sensor_time_us = 0;

    bool operator==(const PadState &) const = default;
};

// Appends the 57 wire bytes.
void WritePadState(Writer &w, const PadState &pad);
// Reads the 57 wire bytes onto the defaults; false (and the reader's ok cleared) when short.
bool ReadPadState(Reader &r, PadState *pad);

}  // namespace ove
