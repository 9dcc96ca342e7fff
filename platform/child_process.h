#pragma once

// Child programs on anonymous pipes: the narrow process layer the client's engine link stands on.
//
// Every descriptor made here is close-on-exec, so a child started here receives exactly the three
// standard descriptors it is given and nothing else this process holds. A child is tied to the
// thread that started it: when that thread (in practice the client's main thread) ends, the child
// is killed, as a crashed or killed client must never leave an engine behind.

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::platform {

// The system's id of a child process.
using ProcessId = int;

// A pipe; -1 marks an end that is not held.
struct PipeEnds {
  int read = -1;
  int write = -1;
};

// Makes a pipe whose buffer is asked to hold `bufferBytes`. When the system refuses that size (an
// unprivileged process cannot go past /proc/sys/fs/pipe-max-size) the pipe keeps the largest size
// it allows, and `grantedBytes` tells which. Returns 0 or the errno of the failed creation.
int CreatePipe(std::size_t bufferBytes, PipeEnds& ends, std::size_t& grantedBytes);

// Opens the null device for writing, close-on-exec; -1 on failure.
int OpenNullForWriting();

// Closes `fd` when held and marks it -1.
void CloseFd(int& fd);

// Starts `path` (no arguments beyond its own name) with the given standard input, output and error,
// in `workingDirectory` when that is not empty, at a slightly raised priority where the system
// allows it. Returns 0 and the child's id in `pid`, or the errno of the step that failed (a missing
// file gives ENOENT); no child is left behind on failure.
int StartChild(const std::string& path, int stdinFd, int stdoutFd, int stderrFd,
               const std::string& workingDirectory, ProcessId& pid);

// What a child may use before the system ends it; 0 leaves a limit as it is.
struct ChildLimits {
  unsigned cpuSeconds = 0;  // processor time; a child past it is killed, and never leaves a core file
};

// Starts `path` with `args` after its own name as StartChild does (the three descriptors, tied to
// the starting thread), at normal priority, in this process's working directory and under
// `limits`. Returns 0 and the child's id, or the errno of the step that failed.
int StartLimitedChild(const std::string& path, const std::vector<std::string>& args, int stdinFd, int stdoutFd,
                      int stderrFd, const ChildLimits& limits, ProcessId& pid);

// The memory the child holds (its resident pages); false when that cannot be read, e.g. because the
// child has ended.
bool ChildResidentBytes(ProcessId pid, unsigned long long& bytes);

// Waits up to `timeoutMs` for `fd` to have something to read, or its end. False when neither came.
bool WaitReadable(int fd, int timeoutMs);

// Starts `path` with `args` after its own name as a process on its own: in a session of its own,
// not tied to this process or thread (it goes on when the client ends), with its standard
// descriptors on the null device and this process's working directory and environment. `path` is
// used as given, never searched for and never handed to a shell. Nothing waits for the program and
// it leaves no zombie behind. Returns 0 once the program has been executed, or the errno of the
// step that failed (a missing file gives ENOENT, a file without execute permission EACCES, a file
// that is no program ENOEXEC).
int StartDetached(const std::string& path, const std::vector<std::string>& args);
// As StartDetached, but waits up to `watchMs` for the program to end: `failed` is set when it ended
// in that time with a failure (an exit code other than 0, or a signal). A program still running then
// goes on on its own, as above. Blocks for up to `watchMs`.
int StartDetachedWatched(const std::string& path, const std::vector<std::string>& args, int watchMs, bool& failed);

// How a child ended.
struct ChildExit {
  bool exited = false;  // ended by itself; `code` holds its exit code
  int code = -1;
  int signal = 0;       // the signal that ended it otherwise
};

// Waits up to `timeoutMs` for the child to end and reaps it. False when it is still running.
bool WaitChild(ProcessId pid, int timeoutMs, ChildExit& result);

// Kills the child and reaps it.
void KillChild(ProcessId pid, ChildExit& result);

// Reads what is there, up to `size` bytes, waiting for at least one. Returns the count, 0 at the end
// of the stream and -1 on an error.
long ReadSome(int fd, void* data, std::size_t size);

// Writes all `size` bytes. False when a write fails or makes no progress, e.g. because the reading
// side has gone; that never raises SIGPIPE in this process.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace orvane::platform
