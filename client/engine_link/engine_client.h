#pragma once

// The client's link to orvane-engine: the child process on two pipes, the thread that reads its
// messages, and the ways the rest of the client talks to it (sends, handler slots, request/reply).
//
// Threads and locks:
// - Start, Stop and KeepAlive run on one thread at a time (the client's main thread).
// - Send and SendType may run on any thread; each message is written whole under writeLock_.
// - The reader thread alone dispatches engine messages; handlers run on it under handlerLock_ and
//   may send. Lock order: handlerLock_ before writeLock_. A handler never calls SetHandler, and
//   Request is never called on the reader thread, which alone delivers replies.
// - replyLock_ guards engineName_, replies_ and the pong record; replyCv_ wakes every waiter on a
//   hello answer, a reply, a pong and the reader's end.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "protocol/messages.h"
#include "protocol/reader.h"
#include "protocol/writer.h"

namespace orvane {

struct EngineRoundTrip;

class EngineClient {
 public:
  // Takes the message type and a reader over its payload, valid only during the call.
  using Handler = std::function<void(ove::Msg, ove::Reader&)>;
  // Writes a request's payload; the payload begins with the given u32 request id.
  using RequestBuilder = std::function<void(ove::Writer&, std::uint32_t)>;

  // Handler slots.
  static constexpr int kDiscoverySlot = 0;
  static constexpr int kRegistrationSlot = 1;
  static constexpr int kSessionSlot = 2;

  EngineClient() = default;
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // ORVANE_ENGINE when set and non-empty, else engine/orvane-engine beside this program.
  static std::filesystem::path EnginePath();

  // Stops an older engine, starts the one at `path` and completes the hello; true when it answered
  // (within 5 s).
  bool Start(const std::filesystem::path& path);
  // Ends the engine and the reader; safe when nothing runs.
  void Stop();
  // Once per main-loop iteration: starts a stopped engine again, at most every 2 s.
  void KeepAlive();
  // The name the engine's hello answer gave; empty until then.
  std::string EngineName();
  // True from a successful start until the engine's output ends or Stop.
  bool IsRunning() const { return running_.load(); }
  // How many starts were attempted: tells one run of the engine from the next, for requests whose
  // answers a run that ended will never send.
  std::uint64_t Starts() const { return starts_.load(); }

  // Writes the frame length into `message` and sends it whole; dropped when no engine runs.
  void Send(ove::Writer& message);
  void SendType(ove::Msg type);
  // Replaces the handler of slot 0, 1 or 2 (an empty handler empties it). Returns only after a
  // running call of the old handler has finished; the old one is never called again.
  void SetHandler(int slot, Handler handler);
  // Records whether LAN discovery is wanted (kept across restarts) and tells the engine.
  void SetDiscovery(bool on);
  // Sends one request of `type` and waits up to `timeout` for the reply with its id. `reply` gets the
  // whole reply payload, its leading u32 id included. False when no engine runs, on time-out or when
  // the engine stops meanwhile.
  bool Request(const RequestBuilder& builder, ove::Msg type, std::vector<std::uint8_t>& reply,
               std::chrono::milliseconds timeout);
  // A new client device id from the engine; empty on failure.
  std::string NewDeviceUid();

 private:
  friend EngineRoundTrip EngineRoundTrips(EngineClient& client, std::uint32_t answerSize,
                                          std::chrono::milliseconds timeout);

  void CloseProcess();
  void ReaderThread(int outputFd);
  void Dispatch(ove::Msg type, ove::Reader& payload);
  void CallHandler(int slot, ove::Msg type, ove::Reader& payload);

  std::filesystem::path path_;
  platform::ProcessId process_ = -1;
  // Client ends of the pipes; -1 when not held. The reader reads input_ without the lock to tell an
  // expected end (a stop under way) from a crash.
  std::atomic<int> input_{-1};
  int output_ = -1;
  std::thread reader_;
  std::atomic<bool> running_{false};
  std::atomic<bool> discovery_{false};
  // Counter time of the last start attempt or of the reader's end.
  std::atomic<std::int64_t> lastStart_{0};
  std::atomic<std::uint64_t> starts_{0};

  std::mutex writeLock_;
  std::mutex handlerLock_;
  std::array<Handler, 3> handlers_;

  std::mutex replyLock_;
  std::condition_variable replyCv_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> replies_;
  std::atomic<std::uint32_t> nextRequestId_{1};
  std::string engineName_;
  bool pongReceived_ = false;
  std::uint64_t pongEcho_ = 0;
  std::uint64_t pongEngineTime_ = 0;
  std::uint64_t pongArrival_ = 0;
};

}  // namespace orvane
