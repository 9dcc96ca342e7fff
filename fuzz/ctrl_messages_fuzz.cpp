// The console's ctrl messages as the ctrl channel reads them once the authenticated request is
// done: frames taken one after another from the received bytes, each payload read as its type
// says (the payloads count as decrypted already).
//
// Input: the received byte stream, frames of an 8-byte header (payload size, type) and payload.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kestrin/ctrl.h"
#include "kestrin/ctrl_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  for (;;) {
    KestrinCtrlFrame frame;
    KestrinCtrlFrameStatus status = kestrin_ctrl_frame_next(data + pos, size - pos, &frame);
    if (status != KESTRIN_CTRL_FRAME_COMPLETE) break;
    fuzz::Check(frame.frame_size == frame.payload_size + KESTRIN_CTRL_MESSAGE_HEADER_SIZE);
    fuzz::Check(frame.frame_size < KESTRIN_CTRL_MESSAGE_FRAME_MAX && frame.frame_size <= size - pos);
    const std::uint8_t* payload = frame.payload_size ? data + pos + KESTRIN_CTRL_MESSAGE_HEADER_SIZE : nullptr;

    KestrinCtrlMessageRead read;
    kestrin_ctrl_message_read(frame.type, payload, frame.payload_size, &read);
    if (read.has_state) fuzz::Check(frame.payload_size >= 1 && read.state == payload[0]);
    if (read.text) {
      fuzz::Check(read.text_verdict == KESTRIN_CTRL_TEXT_OK);
      fuzz::Check(read.text >= payload && read.text_size <= frame.payload_size - (read.text - payload));
      if (read.text_size) {
        volatile std::uint8_t last = read.text[read.text_size - 1];
        (void)last;
      }
    }
    if (frame.type == KESTRIN_CTRL_MESSAGE_TYPE_SESSION_ID && read.session_id_verdict == KESTRIN_CTRL_SESSION_ID_OK) {
      std::size_t length = strnlen(read.session_id, sizeof read.session_id);
      fuzz::Check(length < sizeof read.session_id && length + 1 == frame.payload_size);
    }
    pos += frame.frame_size;
  }
  return 0;
}
