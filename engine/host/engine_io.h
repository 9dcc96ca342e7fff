// The engine's output to the client: one writer of standard output, and the log lines sent as
// Msg::Log. Every thread of the engine sends through WriteFrame.
#pragma once

#include <cstdint>

#include "kestrin/log.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"

// "1.0.0": the engine's version, as the hello reply and "--version" give it.
constexpr const char *kEngineVersion = ORVANE_ENGINE_VERSION;

// Takes over fd as the message output (main does this once, before any message is sent).
void SetMessageOutput(int fd);

// Stores the frame length into the writer and writes the whole frame under the write lock, so
// frames from different threads never interleave. A failed or zero-byte write means the client is
// gone: the process exits at once with status 0, from whichever thread was writing.
void WriteFrame(ove::Writer &msg);

// Ends the process with code, without the at-exit list and static destructors, which would run
// under threads that may still be working. Waits a moment for a message being written, so the
// client never sees half a frame unless the writer is stuck on a full pipe.
[[noreturn]] void EndProcess(int code);

// The engine's own log line. Cut to 1,023 characters.
void SendLog(ove::LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Callback of the engine log: sends each library line as Msg::Log with the prefix "[kestrin] ".
void ForwardLibraryLog(uint32_t level, const char *line, void *user);
// The Msg::Log of one library line, as ForwardLibraryLog sends it.
ove::Writer LibraryLogFrame(uint32_t level, const char *line);

// The engine log (mask 7: error, warning, info), through which every library and service module
// logs. main initialises it before anything else of the library runs.
KestrinLog *EngineLog();

// The engine's performance-counter time: nanoseconds of CLOCK_MONOTONIC, the same clock the
// client reads, so the two sides' values can be compared. Used only as differences.
uint64_t QpcNow();
