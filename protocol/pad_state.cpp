/*
 * Encodes and decodes the fixed 57-byte pad payload with both functions walking the fields in the
 * same order. Reading fills a local copy, so the caller's state changes only once every field has
 * arrived.
 */
#include "protocol/pad_state.h"

namespace ove {

void WritePadState(Writer &w, const PadState &pad) {
    w.U32(pad.buttons);
    w.U8(pad.l2);
    w.U8(pad.r2);
    w.I16(pad.left_x);
    w.I16(pad.left_y);
    w.I16(pad.right_x);
    w.I16(pad.right_y);
    // Both touch slots are always sent, 5 bytes each, even empty ones with id 255: 14 bytes of
    // buttons and sticks, 10 of touches, 1 flag, 24 of floats and 8 of time make 57.
    for (const PadTouch &t : pad.touches) {
        w.U8(t.id);
        w.U16(t.x);
        w.U16(t.y);
    }
    w.Bool(pad.has_motion);
    w.F32(pad.gyro_x);
    w.F32(pad.gyro_y);
    w.F32(pad.gyro_z);
    w.F32(pad.accel_x);
    w.F32(pad.accel_y);
    w.F32(pad.accel_z);
    w.U64(pad.sensor_time_us);
}

bool ReadPadState(Reader &r, PadState *pad) {
    PadState p;
    p.buttons = r.U32();
    p.l2 = r.U8();
    p.r2 = r.U8();
    p.left_x = r.I16();
    p.left_y = r.I16();
    p.right_x = r.I16();
    p.right_y = r.I16();
    for (PadTouch &t : p.touches) {
        t.id = r.U8();
        t.x = r.U16();
        t.y = r.U16();
    }
    p.has_motion = r.Bool();
    p.gyro_x = r.F32();
    p.gyro_y = r.F32();
    p.gyro_z = r.F32();
    p.accel_x = r.F32();
    p.accel_y = r.F32();
    p.accel_z = r.F32();
    p.sensor_time_us = r.U64();
    // One check is enough, because a short read zeroes its field and keeps ok cleared.
    if (!r.ok()) return false;
    *pad = p;
    return true;
}

}  // namespace ove
