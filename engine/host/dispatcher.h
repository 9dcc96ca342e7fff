// The dispatcher: runs the handler of each client message on the main thread, to completion,
// before the read loop cuts the next message.
#pragma once

#include <cstdint>

#include "protocol/messages.h"
#include "protocol/reader.h"

// A handler of one message type. The reader is valid only during the call; a handler copies what it
// keeps and starts a thread of its own when it must wait.
using MessageHandler = void (*)(ove::Reader &payload);

// Unknown types are ignored; short payloads are each handler's business.
void HandleMessage(uint16_t type, ove::Reader &payload);

// The orderly stop at the end of input: session (without Msg::SessionStopped), then registration,
// then discovery.
void StopAllAtEndOfInput();
