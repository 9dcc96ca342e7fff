// Scripted engines: small shell scripts, named as the engine binary, that the client starts in place
// of the real engine where that one cannot misbehave on demand (wrong protocol version, broken or
// short frames, silence). Also the engine frame bytes the scripts write.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

inline std::string U32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
inline std::string Str(const std::string& s) { return U32(static_cast<std::uint32_t>(s.size())) + s; }
// A whole frame: u32 LE length, u16 LE type, payload.
inline std::string Frame(std::uint16_t type, const std::string& payload) {
  std::string type_bytes = {static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
  return U32(static_cast<std::uint32_t>(payload.size() + 2)) + type_bytes + payload;
}
// The engine's answer to the client's hello.
inline std::string HelloReply(std::uint32_t version, const std::string& name) { return Frame(101, U32(version) + Str(name)); }

// A shell line that writes `bytes` to standard output exactly.
inline std::string Emit(const std::string& bytes) {
  if (bytes.empty()) return "";
  std::string line = "printf '";
  char octal[8];
  for (unsigned char c : bytes) {
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    line += octal;
  }
  return line + "'\n";
}

// An executable script `orvane-engine` running `body` under /bin/sh, alone in a temporary folder
// that goes with the object. The script finds its folder as "$(dirname "$0")".
class ScriptEngine {
 public:
  explicit ScriptEngine(const std::string& body) {
    char dir[] = "/tmp/scripted_engineXXXXXX";
    if (!mkdtemp(dir)) std::abort();
    dir_ = dir;
    path_ = dir_ + "/orvane-engine";
    std::ofstream(path_) << "#!/bin/sh\n" << body;
    chmod(path_.c_str(), 0755);
  }
  ~ScriptEngine() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace testsupport
