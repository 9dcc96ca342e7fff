#pragma once

// The client's default logger "orvane": a rotating file in the data folder (one per mode) and, while
// a debugger is attached, the debugger's console. Every other part of the client logs through it.

#include <filesystem>

namespace orvane {

// Builds and installs the default logger, level debug, flushed at info and above. The previous
// run's file of the same name is kept as "<name>.1.<ext>". A folder it makes is the user's alone; one
// that is there keeps its mode. Never throws: when the folder or the file cannot be made, the logger
// has the debugger output alone.
void SetupLogging(const std::filesystem::path& folder, const std::filesystem::path& fileName);

// True while a debugger (any tracer) is attached to this process.
bool DebuggerAttached();

}  // namespace orvane
