#pragma once

// The client's default logger "orvane": a rotating file in the data folder (one per mode) and, while
// a debugger is attached, the debugger's console. Every other part of the client logs through it.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// Builds and installs the default logger, level debug, flushed at info and above. The previous
// run's file of the same name is kept as "<name>.1.<ext>". A folder it makes is the user's alone; one
// that is there keeps its mode. Never throws: when the folder or the file cannot be made or used (a
// link, a pipe, a folder there), the logger has the debugger output alone, what is there is left
// alone, and the result says so in words for the user; empty when the file is in use.
std::string SetupLogging(const std::filesystem::path& folder, const std::filesystem::path& fileName);

// One line that a library wrote to standard error while it was caught (platform::LibraryOutput):
// to the log file at debug level, never to the debugger's console, which is standard error itself.
void LogLibraryLine(std::string_view line);

// True while a debugger (any tracer) is attached to this process.
bool DebuggerAttached();

}  // namespace orvane
