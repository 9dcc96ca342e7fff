// Helpers of the console tests: a capture of the client's log, engine frames built by hand, and a
// scripted engine (a shell script that answers the hello, waits for the client's first bytes,
// writes fixed frames and then records everything the client sends). The scripted engine stands in
// where the real one cannot misbehave on demand: host lists cut short, answers missing fields.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace orvane::testing_support {

class ClientLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int Count(const std::string& text) {
    std::lock_guard lock(linesLock_);
    int n = 0;
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard lock(linesLock_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(linesLock_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex linesLock_;
  std::vector<std::string> lines_;
};

// Installs a ClientLog as the default logger for the life of the object.
class ScopedClientLog {
 public:
  ScopedClientLog() : log_(std::make_shared<ClientLog>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("console_test", log_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~ScopedClientLog() { spdlog::set_default_logger(previous_); }
  ClientLog& operator*() { return *log_; }
  ClientLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<ClientLog> log_;
  std::shared_ptr<spdlog::logger> previous_;
};

inline std::string U8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string U32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
inline std::string U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v)) + U32(static_cast<std::uint32_t>(v >> 32)); }
inline std::string Str(const std::string& s) { return U32(static_cast<std::uint32_t>(s.size())) + s; }
// A whole frame: u32 LE length, u16 LE type, payload.
inline std::string Frame(std::uint16_t type, const std::string& payload) {
  std::string type_bytes = {static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
  return U32(static_cast<std::uint32_t>(payload.size() + 2)) + type_bytes + payload;
}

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
  explicit ScriptedEngine(const std::vector<Step>& steps) {
    char dir[] = "/tmp/console_testXXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/orvane-engine";
    record_ = dir_ + "/input";
    std::ofstream script(path_);
    script << "#!/bin/sh\n" << Emit(Frame(101, U32(1) + Str("scripted")));
    // dd reads one byte at a time, so nothing past the waited-for bytes is lost to the recording.
    for (const Step& step : steps)
      script << "dd bs=1 count=" << step.wait_bytes << " status=none of=/dev/null\n" << Emit(step.frames);
    script << "cat > '" << record_ << "'\n";
    script.close();
    chmod(path_.c_str(), 0755);
  }
  ~ScriptedEngine() {
    unlink(record_.c_str());
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // What the client sent after the waited-for bytes; complete once the client has stopped the engine.
  std::string Recorded() const {
    std::ifstream in(record_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::string Emit(const std::string& bytes) {
    if (bytes.empty()) return "";
    std::string line = "printf '";
    char octal[8];
    for (unsigned char c : bytes) {
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      line += octal;
    }
    return line + "'\n";
  }

  std::string dir_;
  std::string path_;
  std::string record_;
};

}  // namespace orvane::testing_support
