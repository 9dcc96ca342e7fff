/*
 * Runs the engine as a child process joined by two pipes: messages are written to its input, and a
 * reader thread cuts its output into length-prefixed frames and dispatches them. Start only
 * succeeds once the engine answers Hello within kHelloWait. Requests are matched to replies by id
 * in replies_, guarded by replyLock_ and woken through replyCv_, which also carries the Hello name
 * and Pong values. Handlers sit in fixed slots and run on the reader thread. Stop closes the input
 * so the engine ends, then reaps it and joins the reader; KeepAlive restarts a dead engine no more
 * than once per kRestartSpacingSeconds.
 */
#include "client/engine_link/engine_client.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "client/settings/log_text.h"
#include "platform/child_process.h"
#include "platform/qpc_clock.h"
#include "protocol/wire_values.h"

namespace orvane {

namespace {

// When set and not empty, this variable's path is used in place of the one next to the client's
// own executable.
constexpr const char* kEnginePathVariable = "ORVANE_ENGINE";
// Compared with the version in HelloReply; a mismatch is only logged, and the engine is still
// used.
constexpr std::uint32_t kProtocolVersion = 1;
// Asymmetric on purpose: video, audio and haptics flow toward the client, commands and pad states
// toward the engine.
constexpr std::size_t kInputPipeBytes = 0x40000;
constexpr std::size_t kOutputPipeBytes = 0x800000;
constexpr auto kHelloWait = std::chrono::seconds(5);
// Once the input is closed, Stop gives the engine this long to exit before it is killed.
constexpr int kStopWaitMs = 3000;
// The reader also sets lastStart_ when the output ends, so an engine that dies is started again no
// sooner than this many seconds afterwards.
constexpr double kRestartSpacingSeconds = 2.0;
constexpr auto kNewDeviceUidTimeout = std::chrono::milliseconds(3000);

// The reader's buffer starts at this size and doubles whenever less than kReaderMinFree is free
// before a read; for example, 800 KiB held in a 1 MiB buffer leaves 224 KiB free, so the buffer
// grows to 2 MiB.
constexpr std::size_t kReaderInitialBytes = 0x100000;
constexpr std::size_t kReaderMinFree = 0x40000;

// Reads a frame's length prefix and a reply's request id, least significant byte first.
std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

EngineClient::~EngineClient() { Stop(); }

std::filesystem::path EngineClient::EnginePath() {
  const char* value = std::getenv(kEnginePathVariable);
  if (value != nullptr && value[0] != '\0') return std::filesystem::path(value);
  std::error_code error;
  // If the link cannot be read, self is empty and the result is the relative path
  // engine/orvane-engine.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path() / "engine" / "orvane-engine";
}

bool EngineClient::Start(const std::filesystem::path& path) {
  // Any earlier engine is stopped first, so one object runs at most one child.
  Stop();
  path_ = path;
  ++starts_;
  lastStart_ = platform::QpcNow();
  const std::string pathText = path.string();

  platform::PipeEnds in;
  platform::PipeEnds out;
  std::size_t inBytes = 0;
  std::size_t outBytes = 0;
  int error = platform::CreatePipe(kInputPipeBytes, in, inBytes);
  if (error == 0) {
    error = platform::CreatePipe(kOutputPipeBytes, out, outBytes);
    // If the second pipe fails, the first pipe's two ends are closed so that nothing leaks.
    if (error != 0) {
      platform::CloseFd(in.read);
      platform::CloseFd(in.write);
    }
  }
  if (error != 0) {
    spdlog::error("Engine: could not create pipes ({})", error);
    return false;
  }
  // The system may grant smaller buffers than were asked for; that is only logged.
  if (outBytes < kOutputPipeBytes || inBytes < kInputPipeBytes) {
    spdlog::warn("Engine: pipe buffers limited by the system ({} bytes in, {} bytes out)", inBytes, outBytes);
  }

  // The engine's standard error goes nowhere: it writes its log as messages.
  int nullFd = platform::OpenNullForWriting();
  platform::ProcessId pid = -1;
  if (nullFd < 0) {
    error = errno;
  } else {
    error = platform::StartChild(pathText, in.read, out.write, nullFd, path.parent_path().string(), pid);
  }
  // The parent keeps just its own ends; if it still held the write end of the output pipe, the
  // reader would never see the output end when the child exits.
  platform::CloseFd(in.read);
  platform::CloseFd(out.write);
  platform::CloseFd(nullFd);
  if (error != 0) {
    spdlog::error("Engine: could not start {} (error {})", LogText(pathText), error);
    platform::CloseFd(in.write);
    platform::CloseFd(out.read);
    return false;
  }

  process_ = pid;
  input_ = in.write;
  output_ = out.read;
  running_ = true;
  {
    std::lock_guard lock(replyLock_);
    engineName_.clear();
  }
  // The reader gets the descriptor by value, and Stop closes output_ only after joining it.
  reader_ = std::thread(&EngineClient::ReaderThread, this, output_);

  ove::Writer hello(ove::Msg::Hello);
  hello.U32(kProtocolVersion);
  Send(hello);

  bool answered;
  {
    std::unique_lock lock(replyLock_);
    // The wait also ends early once the reader finds the output closed and clears running_.
    replyCv_.wait_for(lock, kHelloWait, [this] { return !engineName_.empty() || !running_; });
    answered = !engineName_.empty();
    if (answered) spdlog::info("Engine: {} running", LogText(engineName_));
  }
  if (answered) {
    // A restarted engine picks up discovery where the old one left it.
    if (discovery_) SendType(ove::Msg::DiscoveryStart);
    return true;
  }
  spdlog::error("Engine: {} did not answer", LogText(pathText));
  Stop();
  return false;
}

// The order matters: the input is closed and the child reaped under writeLock_, so no Send can
// write to a closed descriptor; the reader then reaches the end of the output and can be joined;
// only after that is output_ closed.
void EngineClient::Stop() {
  {
    std::lock_guard lock(writeLock_);
    CloseProcess();
  }
  if (reader_.joinable()) reader_.join();
  platform::CloseFd(output_);
  running_ = false;
}

void EngineClient::CloseProcess() {
  // A cleared input tells the reader that the end of the engine's output is expected.
  int input = input_.exchange(-1);
  platform::CloseFd(input);
  if (process_ > 0) {
    // The engine ends by itself (exit code 0) once its input ends.
    platform::ChildExit result;
    if (!platform::WaitChild(process_, kStopWaitMs, result)) {
      platform::KillChild(process_, result);
      spdlog::debug("Engine: did not end in time, terminated");
    } else if (result.exited) {
      spdlog::debug("Engine: ended with exit code {}", result.code);
    } else {
      spdlog::debug("Engine: ended by signal {}", result.signal);
    }
    process_ = -1;
  }
}

// Meant to be called often; it does nothing while the engine runs or if Start was never called.
void EngineClient::KeepAlive() {
  if (running_ || path_.empty()) return;
  if (platform::QpcTicksToSeconds(platform::QpcNow() - lastStart_) < kRestartSpacingSeconds) return;
  spdlog::warn("Engine: not running, starting it again");
  Start(path_);
  lastStart_ = platform::QpcNow();
}

std::string EngineClient::EngineName() {
  std::lock_guard lock(replyLock_);
  return engineName_;
}

// The frame is finished outside the lock; while no engine runs the message is dropped.
void EngineClient::Send(ove::Writer& message) {
  message.Finish();
  std::lock_guard lock(writeLock_);
  int input = input_;
  if (input < 0 || !running_) return;
  // A failed write is not reported: the engine then sees a broken stream, ends and is restarted.
  platform::WriteAll(input, message.data(), message.size());
}

void EngineClient::SendType(ove::Msg type) {
  ove::Writer message(type);
  Send(message);
}

// A slot outside handlers_ is ignored.
void EngineClient::SetHandler(int slot, Handler handler) {
  if (slot < 0 || slot >= static_cast<int>(handlers_.size())) return;
  Handler old;
  {
    std::lock_guard lock(handlerLock_);
    old = std::exchange(handlers_[static_cast<std::size_t>(slot)], std::move(handler));
  }
  // The old handler is destroyed here, outside the lock, so its captures may take locks of their own.
}

void EngineClient::SetDiscovery(bool on) {
  discovery_ = on;
  SendType(on ? ove::Msg::DiscoveryStart : ove::Msg::DiscoveryStop);
}

// builder must put id where the engine echoes it back, as the first four bytes of the reply.
// Returns false on timeout or when the engine stops before answering.
bool EngineClient::Request(const RequestBuilder& builder, ove::Msg type, std::vector<std::uint8_t>& reply,
                           std::chrono::milliseconds timeout) {
  if (!running_) return false;
  std::uint32_t id = nextRequestId_.fetch_add(1);
  ove::Writer message(type);
  builder(message, id);
  Send(message);

  std::unique_lock lock(replyLock_);
  replyCv_.wait_for(lock, timeout, [&] { return replies_.count(id) != 0 || !running_; });
  auto it = replies_.find(id);
  if (it == replies_.end()) return false;
  reply = std::move(it->second);
  replies_.erase(it);
  return true;
}

std::string EngineClient::NewDeviceUid() {
  std::vector<std::uint8_t> reply;
  auto builder = [](ove::Writer& message, std::uint32_t id) { message.U32(id); };
  if (!Request(builder, ove::Msg::NewDeviceUid, reply, kNewDeviceUidTimeout)) return {};
  ove::Reader reader(reply.data(), reply.size());
  // Skips the echoed request id.
  reader.U32();
  std::string uid = reader.Str();
  return reader.ok() ? uid : std::string();
}

void EngineClient::ReaderThread(int outputFd) {
  // The system keeps thread names to 15 characters.
  pthread_setname_np(pthread_self(), "Quillon engine");

  std::vector<std::uint8_t> buffer(kReaderInitialBytes, 0);
  std::size_t held = 0;
  bool reading = true;
  while (reading) {
    if (buffer.size() - held < kReaderMinFree) buffer.resize(buffer.size() * 2);
    long n = platform::ReadSome(outputFd, buffer.data() + held, buffer.size() - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);

    std::size_t pos = 0;
    // Each frame is a 4-byte length, then a 2-byte type, then length-2 payload bytes; a length of
    // 10, for example, makes a 14-byte frame with an 8-byte payload.
    while (held - pos >= ove::kFrameHeaderSize) {
      std::uint32_t length = LoadLe32(buffer.data() + pos);
      if (length < ove::kMinFrameLength || length > ove::kMaxFrameLength) {
        spdlog::error("Engine: unreadable message stream");
        reading = false;
        break;
      }
      std::size_t whole = static_cast<std::size_t>(length) + 4;
      if (held - pos < whole) {
        // Make room for the whole message now so that it arrives in as few reads as possible.
        if (buffer.size() < whole + kReaderMinFree) {
          std::size_t keep = held - pos;
          std::memmove(buffer.data(), buffer.data() + pos, keep);
          held = keep;
          pos = 0;
          buffer.resize(whole + kReaderMinFree);
        }
        break;
      }
      auto type = static_cast<ove::Msg>(buffer[pos + 4] | (buffer[pos + 5] << 8));
      ove::Reader payload(buffer.data() + pos + ove::kFrameHeaderSize, length - 2);
      Dispatch(type, payload);
      pos += whole;
    }
    // Any partial frame left over is moved to the front for the next read.
    if (pos > 0) {
      std::memmove(buffer.data(), buffer.data() + pos, held - pos);
      held -= pos;
    }
  }

  // stopping tells an expected end, after CloseProcess cleared input_, from a crash.
  bool wasRunning = running_.exchange(false);
  bool stopping = input_ < 0;
  lastStart_ = platform::QpcNow();
  {
    std::lock_guard lock(replyLock_);
  }
  replyCv_.notify_all();
  // An unexpected end is passed to the session handler as an Ended SessionStatus built here, just
  // as the engine would send one.
  if (wasRunning && !stopping) {
    spdlog::error("Engine: stopped unexpectedly");
    ove::Writer status(ove::Msg::SessionStatus);
    status.U8(ove::WireValue(ove::SessionState::Ended));
    status.Bool(true);
    status.Str("the connection engine stopped unexpectedly");
    ove::Reader payload(status.data() + ove::kFrameHeaderSize, status.payload_size());
    CallHandler(kSessionSlot, ove::Msg::SessionStatus, payload);
  }
}

// Runs on the reader thread; payload points into the reader's buffer and is only valid during this
// call.
void EngineClient::Dispatch(ove::Msg type, ove::Reader& payload) {
  auto code = static_cast<std::uint16_t>(type);
  switch (type) {
    case ove::Msg::HelloReply: {
      std::uint32_t version = payload.U32();
      std::string name = payload.Str();
      if (version != kProtocolVersion) {
        spdlog::error("Engine speaks protocol {}, this app speaks {}: update both together", version,
                      kProtocolVersion);
      }
      {
        std::lock_guard lock(replyLock_);
        engineName_ = name.empty() ? "engine" : std::move(name);
      }
      replyCv_.notify_all();
      return;
    }
    case ove::Msg::Log: {
      auto level = static_cast<ove::LogLevel>(payload.U8());
      std::string text = payload.Str();
      switch (level) {
        case ove::LogLevel::Error: spdlog::error("[engine] {}", LogText(text)); break;
        case ove::LogLevel::Warning: spdlog::warn("[engine] {}", LogText(text)); break;
        case ove::LogLevel::Info: spdlog::info("[engine] {}", LogText(text)); break;
        default: spdlog::debug("[engine] {}", LogText(text)); break;
      }
      return;
    }
    case ove::Msg::DiscoveryHosts: CallHandler(kDiscoverySlot, type, payload); return;
    case ove::Msg::RegistrationResult: CallHandler(kRegistrationSlot, type, payload); return;
    case ove::Msg::PsnDeviceListReply:
    case ove::Msg::NewDeviceUidReply: {
      // A reply shorter than four bytes is filed under id 0.
      std::uint32_t id = payload.remaining() >= 4 ? LoadLe32(payload.rest()) : 0;
      {
        std::lock_guard lock(replyLock_);
        replies_[id].assign(payload.rest(), payload.rest() + payload.remaining());
      }
      replyCv_.notify_all();
      return;
    }
    case ove::Msg::Pong: {
      auto now = static_cast<std::uint64_t>(platform::QpcNow());
      std::uint64_t echo = payload.U64();
      std::uint64_t engineTime = payload.U64();
      {
        std::lock_guard lock(replyLock_);
        pongEcho_ = echo;
        pongEngineTime_ = engineTime;
        pongArrival_ = now;
        pongReceived_ = true;
      }
      replyCv_.notify_all();
      return;
    }
    default:
      // Every message type from SessionStatus through SessionStopped goes to the session handler;
      // any other unknown type is dropped.
      if (code >= static_cast<std::uint16_t>(ove::Msg::SessionStatus) &&
          code <= static_cast<std::uint16_t>(ove::Msg::SessionStopped)) {
        CallHandler(kSessionSlot, type, payload);
      }
      return;
  }
}

void EngineClient::CallHandler(int slot, ove::Msg type, ove::Reader& payload) {
  // The handler runs with handlerLock_ held, so SetHandler waits for a running handler to finish,
  // and a handler must not call SetHandler.
  std::lock_guard lock(handlerLock_);
  Handler& handler = handlers_[static_cast<std::size_t>(slot)];
  if (handler) handler(type, payload);
}

}  // namespace orvane
