// Helpers of the console tests: a capture of the client's log, engine frames built by hand, and a
// scripted engine (a shell script that answers the hello, waits for the client's first bytes,
// writes fixed frames and then records everything the client sends). The scripted engine stands in
// where the real one cannot misbehave on demand: host lists cut short, answers missing fields.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_log_capture.h"
#include "tests/support/scripted_engine.h"

namespace orvane::testing_support {

// Installs a capture of the client's log for the life of the object; the tests reach it through ->.
class ScopedClientLog {
 public:
  testsupport::ClientLogCapture& operator*() { return capture_; }
  testsupport::ClientLogCapture* operator->() { return &capture_; }

 private:
  testsupport::ClientLogCapture capture_;
};

using testsupport::Frame;
using testsupport::Str;
using testsupport::U32;
inline std::string U8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v)) + U32(static_cast<std::uint32_t>(v >> 32)); }

// Waits (polling; the states under test have no signal of their own) until done() holds.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ScriptedEngine {
 public:
  // One turn of the script: read exactly `wait_bytes` bytes of the client's input, then write `frames`.
  struct Step {
    std::size_t wait_bytes;
    std::string frames;
  };

  // After the hello answer the script reads exactly `wait_bytes` bytes of the client's input (the
  // hello itself is 10), writes `frames`, then records the rest of the input until the client closes it.
  ScriptedEngine(std::size_t wait_bytes, const std::string& frames) : ScriptedEngine({{wait_bytes, frames}}) {}
  explicit ScriptedEngine(const std::vector<Step>& steps) : script_(Body(steps)) {}
  ~ScriptedEngine() { unlink(Record().c_str()); }
  const std::string& path() const { return script_.path(); }
  // What the client sent after the waited-for bytes; complete once the client has stopped the engine.
  std::string Recorded() const {
    std::ifstream in(Record(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::string Body(const std::vector<Step>& steps) {
    std::string body = testsupport::Emit(testsupport::HelloReply(1, "scripted"));
    // dd reads one byte at a time, so nothing past the waited-for bytes is lost to the recording.
    for (const Step& step : steps)
      body += "dd bs=1 count=" + std::to_string(step.wait_bytes) + " status=none of=/dev/null\n" +
              testsupport::Emit(step.frames);
    return body + "cat > \"$(dirname \"$0\")/input\"\n";
  }
  std::string Record() const { return script_.dir() + "/input"; }

  testsupport::ScriptEngine script_;
};

}  // namespace orvane::testing_support
