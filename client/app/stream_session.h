#pragma once

// The client side of one remote-play session: it asks the engine for the stream, takes the
// session's messages (status, video, audio, controller feedback, PIN requests, statistics) on the
// engine reader thread, sends the controller's states and stops the stream again.
//
// Video: the reader thread only queues each access unit for the session's decode thread, so
// reading the engine's messages never waits for the decoder or the GPU behind it. When decoding
// falls behind by more than kMaxBacklogMs, the queued units are dropped, and so is every unit up
// to the next key frame (a picture decoded without its references would be broken); the session
// asks for a key frame, at most every kKeyframeRequestSeconds, and counts what it dropped with the
// pictures dropped on the way to the screen. A key frame that arrives while other pictures still
// wait is decoded next: the ones before it are dropped and counted the same way.
//
// The age of the picture on screen, from its arrival at the engine, stays within kMaxBacklogMs of
// decoding backlog, the wait for the next key frame after a drop, and two frames of the loop: the
// decoder never waits for the GPU (a picture it cannot copy into the surface pool yet is replaced
// by the next), and the loop shows the newest picture once it runs slower than the source.
//
// Threads: Start, Stop, the accessors, SendLoginPin, TakeStats and destruction run on the main
// thread; OnEngineMessage on the engine reader thread under EngineClient's handler lock (it never
// takes padMutex_); Decode calls on the decode thread; SubmitPad on the input thread. Pad path lock
// order: GamepadInput's sink lock, padMutex_, EngineClient's write lock. Stop removes the handler
// (which waits for a running call), then ends the decode thread, before it closes the audio output
// and the decoder.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app/audio_output.h"
#include "client/app/decoder_choice.h"
#include "client/psn/remote_target.h"
#include "client/video/video_surface_pool.h"
#include "platform/video_device.h"
#include "client/settings/profile.h"
#include "client/settings/settings.h"
#include "protocol/messages.h"
#include "protocol/pad_state.h"
#include "protocol/reader.h"
#include "protocol/session_start.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"

namespace orvane {

class EngineClient;

// How Windows' decoder runs.
enum class DecoderMode : int {
  Hardware = 0,
  HardwareCopy = 1,  // hardware, the pictures copied through memory
  Cpu = 2,
};

// One decoder to try: NVDEC, or Windows' decoder in one of its modes; codec H264 or H265.
struct DecoderCandidate {
  bool nvdec = false;
  DecoderMode mode = DecoderMode::Hardware;
  ove::VideoCodec codec = ove::VideoCodec::H264;

  bool operator==(const DecoderCandidate&) const = default;
};

// Creates and opens the candidate on the session's surface pool and render adapter; null when it
// did not open.
using DecoderOpener = std::function<std::unique_ptr<VideoDecoder>(const DecoderCandidate&)>;

// The opener a session is started with: the real decoders on the pool (initialised; it outlives
// every decoder opened) and the render adapter.
DecoderOpener MakeDecoderOpener(VideoSurfacePool& pool, const platform::AdapterLuid& renderAdapter);

// Appends the request's fields in wire order.
void WriteSessionStart(ove::Writer& w, const ove::SessionStartRequest& request);

class StreamSession {
 public:
  // How far the oldest access unit waiting for the decoder may fall behind before the waiting
  // units are dropped.
  static constexpr double kMaxBacklogMs = 500.0;
  static constexpr double kKeyframeRequestSeconds = 0.5;

  // Filled from Msg::TriggerEffects; A is the left trigger (L2), B the right (R2).
  struct TriggerEffects {
    std::uint8_t typeA = 0;
    std::uint8_t typeB = 0;
    std::array<std::uint8_t, 10> paramsA{};
    std::array<std::uint8_t, 10> paramsB{};
  };

  // Called on the engine reader thread; an empty one is skipped.
  struct Callbacks {
    std::function<void(const std::uint8_t*, std::size_t)> haptics;
    std::function<void(const TriggerEffects&)> triggerEffects;
    std::function<void(std::uint8_t, std::uint8_t)> rumble;
    std::function<void(ove::FeedbackIntensity haptic, ove::FeedbackIntensity trigger)> intensities;
  };

  // Rates are since the previous TakeStats.
  struct Stats {
    float receivedFps = 0;
    float decodedFps = 0;
    float mbps = 0;
    float lossPercent = 0;
    float rttMs = 0;
    float decodeMs = 0;
    float audioQueuedMs = 0;
    std::uint64_t fecFailures = 0;
    std::uint64_t keyframeRequests = 0;
  };

  StreamSession();
  explicit StreamSession(platform::AudioStreamApi& audioApi);  // audioApi outlives the session
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Before Start.
  void SetCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

  // Opens a decoder and asks the engine for the stream; false (with ErrorText) when it cannot.
  // remote is null for a session on the local network.
  bool Start(EngineClient& engine, const RegisteredConsole& console, const std::string& host,
             const std::string& psnAccountId, const Settings& settings, const DecodeCaps& caps,
             const DecoderOpener& openDecoder, bool wantHdr, const RemoteTarget* remote);
  void Stop();
  void Fail(const std::string& text);

  void OnEngineMessage(ove::Msg type, ove::Reader& payload);
  void SubmitPad(const ove::PadState& pad);
  void SendLoginPin(const std::string& pin);
  void RequestKeyframe();
  // Hardware optical flow beside decoding, for frame generation; decoders without it ignore it.
  void SetOpticalFlowEnabled(bool on);
  Stats TakeStats();

  void SetProgressText(std::string text);
  std::string ProgressText();
  std::string ErrorText();
  std::string ConsoleName();

  ove::SessionState state() const { return state_.load(); }
  bool endedWithError() const { return endedWithError_.load(); }
  bool pinRequested() const { return pinRequested_.load(); }
  bool pinWrong() const { return pinWrong_.load(); }
  bool pictureStopped() const { return pictureStopped_.load(); }
  bool internet() const { return internet_; }
  bool hevc() const { return hevc_; }
  bool hdr() const { return hdr_; }
  std::uint32_t height() const { return height_; }
  // "none" without a decoder.
  const char* DecoderName() const { return decoder_ ? decoder_->Name() : "none"; }
  AudioOutput& audio() { return audio_; }

 private:
  struct CodecChoice {
    DecoderSelection sel;
    bool hevc = false;
    bool hdr = false;
  };
  void ResetForStart(const RegisteredConsole& console);
  static CodecChoice ChooseCodec(const DecodeCaps& caps, const Settings& settings, bool ps5, bool wantHdr);
  void OpenVideoDecoder(const DecodeCaps& caps, const Settings& settings, const DecoderOpener& openDecoder,
                        CodecChoice& choice);
  ove::SessionStartRequest StartRequest(const RegisteredConsole& console, const std::string& host,
                                        const std::string& psnAccountId, const Settings& settings,
                                        const CodecChoice& choice, bool ps5, const RemoteTarget* remote);
  void Launch(EngineClient& engine, const ove::SessionStartRequest& request, bool ps5, const CodecChoice& choice);
  void SendPadState();
  void OnVideoFrame(ove::Reader& payload);
  void DecodeThread();
  void DecodeUnit(const std::vector<std::uint8_t>& unit, std::uint64_t timestamp);
  void StopDecodeThread();
  // Asks for a key frame unless one was asked for within kKeyframeRequestSeconds.
  void RequestKeyframeLimited();
  void OnLoginPinRequest(bool previousWrong);

  Callbacks callbacks_;
  EngineClient* engine_ = nullptr;
  bool started_ = false;
  bool internet_ = false;
  std::string progressText_;
  std::unique_ptr<VideoDecoder> decoder_;
  AudioOutput audio_;
  std::uint32_t audioChannels_ = 2;
  std::vector<std::int16_t> audioBuffer_;
  std::uint32_t consolePin_ = 0;
  bool hevc_ = false;
  std::uint32_t height_ = 1080;
  bool hdr_ = false;
  std::atomic<std::int64_t> lastKeyframeRequest_{0};
  std::int64_t firstDecodeFailure_ = 0;  // 0: no failure pending; decode thread only

  // Access units on their way from the reader thread to the decode thread.
  struct QueuedUnit {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp = 0;
    std::int64_t arrival = 0;  // QpcNow as the reader queued it
    bool key = false;          // decoding can start here (IsKeyUnit)
  };
  std::mutex videoMutex_;
  std::condition_variable videoCv_;
  std::deque<QueuedUnit> videoQueue_;
  bool videoStop_ = false;
  bool awaitKeyUnit_ = false;  // units are dropped until a key frame arrives
  std::thread decodeThread_;

  std::mutex padMutex_;
  ove::PadState lastPad_;

  std::atomic<ove::SessionState> state_{ove::SessionState::Idle};
  std::atomic<bool> endedWithError_{false};
  std::atomic<bool> pinRequested_{false};
  std::atomic<bool> pictureStopped_{false};
  std::atomic<bool> pinWrong_{false};
  bool pinAutoAnswered_ = false;

  std::mutex textMutex_;
  std::string errorText_;
  std::string consoleName_;

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopped_ = false;

  std::atomic<std::uint64_t> framesReceived_{0};
  std::atomic<std::uint64_t> bytesReceived_{0};
  std::atomic<std::uint64_t> fecFailures_{0};
  std::atomic<std::uint64_t> keyframeRequests_{0};
  std::atomic<float> lossPercent_{0};
  std::atomic<float> rttMs_{0};
  std::uint64_t prevFramesReceived_ = 0;
  std::uint64_t prevBytesReceived_ = 0;
  std::uint64_t prevFramesDecoded_ = 0;
  std::int64_t prevStatsTime_ = 0;
};

}  // namespace orvane
