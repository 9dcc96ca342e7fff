/*
 * Runs one streaming session against the connection engine. Start picks a codec and a video
 * decoder, then Launch installs a message handler, starts a decode thread and sends the start
 * request. Engine messages arrive in OnEngineMessage, which updates state and statistics, forwards
 * audio and controller feedback, and passes video access units to OnVideoFrame. OnVideoFrame
 * queues them under videoMutex_ for DecodeThread, which decodes outside the lock. Texts are
 * guarded by textMutex_, the pad by padMutex_, and the stop handshake by stopMutex_ and stopCv_.
 * Stop runs in reverse order, and Start calls it first.
 */
#include "client/app/stream_session.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "client/engine_link/engine_client.h"
#include "client/video/mf_decoder.h"
#include "client/video/mf_picture_transport.h"
#include "client/video/nvdec_decoder.h"
#include "platform/qpc_clock.h"
#include "client/psn/psn_account_id.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {


// A default-constructed pad: what lastPad_ is reset to before each session, so the first SubmitPad
// compares against it.
ove::PadState NeutralPad() { return ove::PadState{}; }

// Value of one hexadecimal digit in either case, or -1 for any other character; StartRequest uses
// the -1 to skip a malformed byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Seconds between two QPC counter readings: tick difference divided by the counter's frequency,
// negative when `to` is earlier.
double SecondsBetween(std::int64_t from, std::int64_t to) {
  return static_cast<double>(to - from) / platform::QpcFrequency();
}

// True when the access unit holds a picture decoding can start at: an IDR (H.264) or IRAP (HEVC)
// picture, or the parameter sets the console sends only in front of one.
bool IsKeyUnit(const std::uint8_t* data, std::size_t size, bool hevc) {
  // Scans for three-byte start codes 00 00 01; i + 3 < size keeps the NAL header byte inside the
  // buffer. A four-byte start code is found at its last three bytes.
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::uint8_t header = data[i + 3];
    if (hevc) {
      // HEVC's NAL type sits in bits 1 to 6 of the first header byte: 16 to 21 are the IRAP
      // pictures, 32 and 33 the video and sequence parameter sets.
      const int type = (header >> 1) & 0x3f;
      if ((type >= 16 && type <= 21) || type == 32 || type == 33) return true;
    } else {
      // H.264's NAL type is the low five bits: 5 is an IDR slice, 7 a sequence parameter set.
      const int type = header & 0x1f;
      if (type == 5 || type == 7) return true;
    }
    // Together with the loop's own increment, this moves i onto the header byte, so the scan
    // resumes right after the start code.
    i += 2;
  }
  return false;
}

}  // namespace

// The pool is captured by reference, so it must outlive the opener and every decoder it opens; the
// adapter is copied. Each call builds one decoder for one candidate and returns null when that
// decoder cannot open, so the caller can try the next.
DecoderOpener MakeDecoderOpener(VideoSurfacePool& pool, const platform::AdapterLuid& renderAdapter) {
  return [&pool, renderAdapter](const DecoderCandidate& candidate) -> std::unique_ptr<VideoDecoder> {
    // The decoders take the codec as an int: 1 for H.265, 0 for anything else.
    int codec = candidate.codec == ove::VideoCodec::H265 ? 1 : 0;
    if (candidate.nvdec) {
      auto nvdec = std::make_unique<NvdecDecoder>();
      if (!nvdec->Open(pool, renderAdapter, codec)) return nullptr;
      return nvdec;
    }
    auto windows = std::make_unique<MfDecoder>(static_cast<int>(candidate.mode),
                                               std::make_unique<MfGpuPictureTransport>(pool));
    if (!windows->Open(renderAdapter, codec)) return nullptr;
    return windows;
  };
}

void WriteSessionStart(ove::Writer& w, const ove::SessionStartRequest& request) {
  ove::WriteSessionStartRequest(w, request);
}

StreamSession::StreamSession() = default;

StreamSession::StreamSession(platform::AudioStreamApi& audioApi) : audio_(audioApi) {}

// Stop joins the decode thread and removes the engine handler that points at this object before
// the members go.
StreamSession::~StreamSession() { Stop(); }

// The text is stored under the lock before the state becomes Ended, so a reader that sees Ended
// also finds the reason.
void StreamSession::Fail(const std::string& text) {
  {
    std::lock_guard lock(textMutex_);
    errorText_ = text;
  }
  endedWithError_ = true;
  state_ = ove::SessionState::Ended;
}

void StreamSession::SetProgressText(std::string text) {
  std::lock_guard lock(textMutex_);
  progressText_ = std::move(text);
}

std::string StreamSession::ProgressText() {
  std::lock_guard lock(textMutex_);
  return progressText_;
}

std::string StreamSession::ErrorText() {
  std::lock_guard lock(textMutex_);
  return errorText_;
}

std::string StreamSession::ConsoleName() {
  std::lock_guard lock(textMutex_);
  return consoleName_;
}

bool StreamSession::Start(EngineClient& engine, const RegisteredConsole& console,
                          const std::string& host, const std::string& psnAccountId,
                          const Settings& settings, const DecodeCaps& caps,
                          const DecoderOpener& openDecoder, bool wantHdr,
                          const RemoteTarget* remote) {
  // Stop ends any running session and joins its decode thread, so the fields reset below are no
  // longer used by another thread.
  Stop();
  internet_ = remote != nullptr;
  // The reset comes before the engine check, so a failed start reports its own reason, not the
  // previous session's.
  ResetForStart(console);
  const bool ps5 = console.target >= static_cast<std::int32_t>(ove::kFirstPs5Target);
  CodecChoice choice = ChooseCodec(caps, settings, ps5, wantHdr);
  hevc_ = choice.hevc;

  if (!engine.IsRunning()) {
    Fail("the connection engine is not running");
    return false;
  }
  OpenVideoDecoder(caps, settings, openDecoder, choice);
  // Set again because a fallback to H.264 clears choice.hevc, and IsKeyUnit must parse the codec
  // actually requested.
  hevc_ = choice.hevc;
  if (!decoder_) {
    Fail("no video decoder could be started on this PC (details are in quillon.log)");
    return false;
  }
  hdr_ = choice.hdr;
  // The codec and HDR in the request come from the choice as narrowed by OpenVideoDecoder.
  Launch(engine, StartRequest(console, host, psnAccountId, settings, choice, ps5, remote), ps5, choice);
  return true;
}

// Everything a previous session left behind, back to its start.
void StreamSession::ResetForStart(const RegisteredConsole& console) {
  SetProgressText(std::string());
  consolePin_ = console.console_pin;
  pinAutoAnswered_ = false;
  endedWithError_ = false;
  pictureStopped_ = false;
  pinWrong_ = false;
  pinRequested_ = false;

  framesReceived_ = 0;
  bytesReceived_ = 0;
  fecFailures_ = 0;
  keyframeRequests_ = 0;
  lossPercent_ = 0;
  rttMs_ = 0;
  prevFramesReceived_ = 0;
  prevBytesReceived_ = 0;
  prevFramesDecoded_ = 0;
  // The statistics baseline starts now, so the first TakeStats measures from this start.
  prevStatsTime_ = platform::QpcNow();

  {
    std::lock_guard lock(padMutex_);
    // Under padMutex_, the lock SubmitPad holds while it compares against lastPad_.
    lastPad_ = NeutralPad();
  }
  // 0 marks that no run of decode failures is being timed.
  firstDecodeFailure_ = 0;
  {
    std::lock_guard lock(textMutex_);
    errorText_.clear();
    consoleName_ = console.nickname;
  }
}

// HEVC (and HDR over it) only from a PS5 and where this PC decodes it.
StreamSession::CodecChoice StreamSession::ChooseCodec(const DecodeCaps& caps, const Settings& settings, bool ps5,
                                                      bool wantHdr) {
  CodecChoice choice;
  // HEVC stays off unless the console is a PS5 and the settings ask for it. HDR needs both the
  // caller's wish and HEVC being allowed.
  choice.sel = ChooseDecoder(caps, settings.decoder);
  if (ps5 && settings.stream.codec == Codec::Hevc) {
    choice.hevc = choice.sel.hevcAllowed;
    choice.hdr = wantHdr && choice.sel.hevcAllowed ? choice.sel.hdrAllowed : false;
    if (!choice.sel.hevcAllowed) {
      spdlog::info("HEVC is not decoded by this PC's graphics card{}: using H.264",
                   caps.hevc ? "" : " (libavcodec has no HEVC decoder)");
    }
  }
  return choice;
}

// The NVIDIA decoder where chosen, else Windows' decoders from the most capable down; a fallback
// to H.264 takes HEVC and HDR out of `choice`.
void StreamSession::OpenVideoDecoder(const DecodeCaps& caps, const Settings& settings, const DecoderOpener& openDecoder,
                                     CodecChoice& choice) {
  // References into choice: a fallback below narrows the caller's selection, codec and HDR in
  // place.
  DecoderSelection& sel = choice.sel;
  bool& hevc = choice.hevc;
  bool& hdr = choice.hdr;
  decoder_.reset();
  if (sel.useNvdec) {
    ove::VideoCodec codec = hevc ? ove::VideoCodec::H265 : ove::VideoCodec::H264;
    // Without an opener nothing can start, and decoder_ stays null.
    decoder_ = openDecoder ? openDecoder(DecoderCandidate{true, DecoderMode::Hardware, codec}) : nullptr;
    if (!decoder_) {
      spdlog::warn("The NVIDIA decoder did not start - using the system decoder");
      DecodeCaps withoutNvdec = caps;
      withoutNvdec.nvdec = false;
      // Chosen again as if the card had no NVIDIA decoder. HEVC and HDR can only be lost here,
      // never gained.
      sel = ChooseDecoder(withoutNvdec, settings.decoder);
      hevc = hevc && sel.hevcAllowed;
      hdr = hdr && sel.hdrAllowed;
    }
  }
  // Also reached after an NVIDIA failure. Skipped when this PC cannot decode H.264 at all, which
  // leaves decoder_ null for Start to report.
  if (!decoder_ && caps.h264 && openDecoder) {
    // The safe Windows choice asks for hardware decoding with a copy of each picture instead of
    // plain Hardware.
    DecoderMode hwMode =
        settings.decoder == DecoderChoice::WindowsSafe ? DecoderMode::HardwareCopy : DecoderMode::Hardware;
    std::vector<DecoderCandidate> candidates;
    // Tried in order: HEVC in hardware (only while HEVC is still wanted), H.264 in hardware, then
    // H.264 on the CPU; cpuOnly leaves only the last. For example, with hevc true and cpuOnly
    // false there are three candidates.
    if (!sel.cpuOnly) {
      if (hevc) candidates.push_back({false, hwMode, ove::VideoCodec::H265});
      candidates.push_back({false, hwMode, ove::VideoCodec::H264});
    }
    candidates.push_back({false, DecoderMode::Cpu, ove::VideoCodec::H264});
    for (const DecoderCandidate& candidate : candidates) {
      decoder_ = openDecoder(candidate);
      if (!decoder_) continue;
      // If an H.264 candidate opened while HEVC was wanted, then HEVC failed, so HEVC and HDR are
      // dropped from the choice the request uses.
      if (hevc && candidate.codec == ove::VideoCodec::H264) {
        spdlog::warn("HEVC decoding did not start on this PC: using H.264");
        hevc = false;
        hdr = false;
      }
      break;
    }
  }
}

ove::SessionStartRequest StreamSession::StartRequest(const RegisteredConsole& console, const std::string& host,
                                                     const std::string& psnAccountId, const Settings& settings,
                                                     const CodecChoice& choice, bool ps5, const RemoteTarget* remote) {
  const bool hevc = choice.hevc, hdr = choice.hdr;
  ove::SessionStartRequest request;
  // Over the internet, the host field carries the nickname plus " (internet)"; locally, the
  // address given. The same text appears in the connect log line.
  request.host = internet_ ? console.nickname + " (internet)" : host;
  request.is_ps5 = ps5;
  // Copies exactly the size of the request's key fields, so the console's keys must hold at least
  // that many bytes.
  std::memcpy(request.regist_key, console.regist_key.data(), sizeof(request.regist_key));
  std::memcpy(request.rp_key, console.rp_key.data(), sizeof(request.rp_key));
  // An id that does not decode to exactly 8 bytes gives 0.
  std::uint64_t accountId = 0;
  DecodePsnAccountId(psnAccountId, accountId);
  // Stored least significant byte first: byte 0 is accountId & 0xff, byte 7 the top byte.
  for (int i = 0; i < 8; ++i) request.account_id[i] = static_cast<std::uint8_t>(accountId >> (8 * i));
  // Any resolution other than 720 asks for 1080; the stream runs at a fixed 60 fps.
  height_ = settings.stream.resolution == 720 ? 720 : 1080;
  request.height = height_;
  request.fps = 60;
  std::int32_t kbps = internet_ ? settings.stream.internetBitrateKbps : settings.stream.bitrateKbps;
  // 720p is held to 15000 kbps: 20000 requested becomes 15000, while 1080p keeps 20000. A negative
  // setting becomes 0 before the unsigned cast.
  if (height_ == 720 && kbps > 15000) kbps = 15000;
  if (kbps < 0) kbps = 0;
  request.bitrate_kbps = static_cast<std::uint32_t>(kbps);
  // HDR implies HEVC: H265Hdr when hdr is set, else H265 or H264.
  request.codec = hdr ? ove::VideoCodec::H265Hdr : (hevc ? ove::VideoCodec::H265 : ove::VideoCodec::H264);
  request.dualsense = true;
  request.internet = internet_;
  if (remote) {
    request.access_token = remote->accessToken;
    const std::string& id = remote->deviceId;
    // Two hex digits per byte, filling at most console_duid's size, and an odd final digit is
    // ignored. For example, "a1b2" gives 0xa1, 0xb2.
    for (std::size_t i = 0; i + 1 < id.size() && i / 2 < sizeof(request.console_duid); i += 2) {
      int hi = HexDigit(id[i]);
      int lo = HexDigit(id[i + 1]);
      // A byte that is not two hexadecimal digits stays 0 rather than taking garbage.
      if (hi < 0 || lo < 0) continue;
      request.console_duid[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
  }
  return request;
}

void StreamSession::Launch(EngineClient& engine, const ove::SessionStartRequest& request, bool ps5,
                           const CodecChoice& choice) {
  const bool hevc = choice.hevc, hdr = choice.hdr;
  engine_ = &engine;
  {
    std::lock_guard lock(stopMutex_);
    // Cleared for this session, so Stop waits for this session's SessionStopped and not an earlier
    // one's.
    stopped_ = false;
  }
  {
    std::lock_guard lock(videoMutex_);
    // Emptied and unflagged before the thread starts; otherwise the thread would exit at once on
    // the flag left by StopDecodeThread.
    videoQueue_.clear();
    videoStop_ = false;
    awaitKeyUnit_ = false;
  }
  // 0, so the first rate-limited keyframe request is timed from the counter's zero, not from a
  // previous session's request.
  lastKeyframeRequest_ = 0;
  decodeThread_ = std::thread(&StreamSession::DecodeThread, this);
  state_ = ove::SessionState::Connecting;
  started_ = true;
  // The handler is installed before SessionStart is sent, so the engine's first replies reach
  // OnEngineMessage.
  engine.SetHandler(EngineClient::kSessionSlot,
                    [this](ove::Msg type, ove::Reader& payload) { OnEngineMessage(type, payload); });

  ove::Writer message(ove::Msg::SessionStart);
  WriteSessionStart(message, request);
  engine.Send(message);

  spdlog::info("Connecting to {} ({}, {}p, {} kbps, {}, {})", LogText(request.host), ps5 ? "PS5" : "PS4",
               request.height, request.bitrate_kbps, hdr ? "HEVC HDR10" : (hevc ? "HEVC" : "H.264"), decoder_->Name());
}

void StreamSession::Stop() {
  // Asks the engine to stop and waits for SessionStopped: at most 100 waits of 100 ms (10
  // seconds), leaving early if the engine stops running. Only after the handler is removed are the
  // decode thread joined and the decoder closed.
  if (started_ && engine_) {
    if (engine_->IsRunning()) {
      engine_->SendType(ove::Msg::SessionStop);
      std::unique_lock lock(stopMutex_);
      for (int i = 0; i < 100 && !stopped_ && engine_->IsRunning(); ++i) {
        stopCv_.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    engine_->SetHandler(EngineClient::kSessionSlot, nullptr);
  }
  StopDecodeThread();
  started_ = false;
  engine_ = nullptr;
  audio_.Close();
  if (decoder_) decoder_->Close();
  ove::SessionState s = state_.load();
  // Idle stays Idle and Ended keeps its reason; any other state becomes Ended.
  if (s != ove::SessionState::Idle && s != ove::SessionState::Ended) state_ = ove::SessionState::Ended;
}

void StreamSession::OnEngineMessage(ove::Msg type, ove::Reader& payload) {
  switch (type) {
    case ove::Msg::SessionStatus: {
      // State, error flag and text, in that order. The text is progress while Connecting and the
      // reason when Ended.
      auto state = static_cast<ove::SessionState>(payload.U8());
      std::uint8_t error = payload.U8();
      std::string text = payload.Str();
      if (state == ove::SessionState::Connecting) {
        SetProgressText(std::move(text));
      } else if (state == ove::SessionState::Connected) {
        state_ = ove::SessionState::Connected;
        spdlog::info("Stream connected");
      } else if (state == ove::SessionState::Ended) {
        std::string reason;
        {
          std::lock_guard lock(textMutex_);
          errorText_ = std::move(text);
          endedWithError_ = error != 0;
          state_ = ove::SessionState::Ended;
          reason = errorText_;
        }
        spdlog::info("Session ended: {}", LogText(reason));
      }
      break;
    }
    case ove::Msg::VideoFrame:
      OnVideoFrame(payload);
      break;
    case ove::Msg::AudioFormat: {
      std::uint32_t channels = payload.U32();
      std::uint32_t rate = payload.U32();
      // Only a complete message with a channel count above zero opens audio and sets
      // audioChannels_.
      if (payload.ok() && channels != 0) {
        audioChannels_ = channels;
        audio_.Open(static_cast<int>(channels), static_cast<int>(rate));
      }
      break;
    }
    case ove::Msg::AudioSamples: {
      // Samples are 16-bit, two bytes each, and Put takes frames: 1920 bytes of stereo are 960
      // samples, or 480 frames. An odd trailing byte is left out.
      std::size_t count = payload.remaining() / 2;
      audioBuffer_.resize(count);
      if (count > 0) std::memcpy(audioBuffer_.data(), payload.rest(), count * 2);
      audio_.Put(audioBuffer_.data(), count / audioChannels_);
      break;
    }
    case ove::Msg::Haptics:
      if (callbacks_.haptics && payload.remaining() > 0) {
        callbacks_.haptics(payload.rest(), payload.remaining());
      }
      break;
    case ove::Msg::Rumble: {
      std::uint8_t left = payload.U8();
      std::uint8_t right = payload.U8();
      spdlog::debug("Console rumble: {} / {}", left, right);
      // Both bytes are read first and checked after; the callback runs only when both were
      // present.
      if (callbacks_.rumble && payload.ok()) callbacks_.rumble(left, right);
      break;
    }
    case ove::Msg::TriggerEffects: {
      TriggerEffects effects;
      effects.typeA = payload.U8();
      effects.typeB = payload.U8();
      payload.Bytes(effects.paramsA.data(), effects.paramsA.size());
      payload.Bytes(effects.paramsB.data(), effects.paramsB.size());
      // Checking ok() after all four reads drops a short message as a whole instead of passing
      // partial effect parameters.
      if (callbacks_.triggerEffects && payload.ok()) callbacks_.triggerEffects(effects);
      break;
    }
    case ove::Msg::FeedbackIntensities: {
      auto haptic = static_cast<ove::FeedbackIntensity>(payload.U8());
      auto trigger = static_cast<ove::FeedbackIntensity>(payload.U8());
      if (callbacks_.intensities && payload.ok()) callbacks_.intensities(haptic, trigger);
      break;
    }
    case ove::Msg::LoginPinRequest:
      OnLoginPinRequest(payload.U8() != 0);
      break;
    case ove::Msg::ConsoleNickname: {
      std::string name = payload.Str();
      // An empty name keeps the registered nickname set at start.
      if (!name.empty()) {
        std::lock_guard lock(textMutex_);
        consoleName_ = std::move(name);
      }
      break;
    }
    case ove::Msg::PictureStopped: {
      bool stopped = payload.U8() != 0;
      pictureStopped_ = stopped;
      spdlog::info("Console {} the picture{}", stopped ? "stopped sending" : "resumed sending",
                   stopped ? " (protected content such as a video app)" : "");
      break;
    }
    case ove::Msg::Stats: {
      std::uint64_t received = payload.U64();
      std::uint64_t lost = payload.U64();
      std::uint32_t rttUs = payload.U32();
      std::uint64_t fec = payload.U64();
      std::uint64_t keyframes = payload.U64();
      // A short message changes none of the figures.
      if (!payload.ok()) break;
      double total = static_cast<double>(received) + static_cast<double>(lost);
      // Loss is taken over all packets counted: 990 received and 10 lost give 1 percent, and no
      // packets give 0. The round trip arrives in microseconds, so 12500 becomes 12.5 ms.
      lossPercent_ = total > 0 ? static_cast<float>(static_cast<double>(lost) * 100.0 / total) : 0.0f;
      rttMs_ = static_cast<float>(rttUs / 1000.0);
      fecFailures_ = fec;
      keyframeRequests_ = keyframes;
      break;
    }
    case ove::Msg::SessionStopped: {
      {
        std::lock_guard lock(stopMutex_);
        // Set under stopMutex_, so Stop, which waits on stopCv_, cannot miss it between its check
        // and its wait.
        stopped_ = true;
      }
      stopCv_.notify_all();
      break;
    }
    default:
      break;
  }
}

void StreamSession::OnVideoFrame(ove::Reader& payload) {
  // The lost count and substitute flag are read only to step past them; the rest of the payload is
  // the access unit.
  std::uint64_t timestamp = payload.U64();
  payload.U32();  // frames lost
  payload.U8();   // substituted reference
  if (!payload.ok()) return;
  const std::uint8_t* unit = payload.rest();
  std::size_t size = payload.remaining();
  // Counted before any drop decision, so the received figures include units dropped below.
  ++framesReceived_;
  bytesReceived_ += size;

  const std::int64_t now = platform::QpcNow();
  std::uint64_t dropped = 0;
  bool askForKey = false;
  {
    std::lock_guard lock(videoMutex_);
    // After StopDecodeThread nothing is queued, so a late frame cannot leave data behind for a
    // thread that has gone.
    if (videoStop_) return;
    // The decoder cannot keep up (a slow or busy GPU, a slow present): showing every picture
    // late would put the game ever further behind, so what waits is dropped and decoding starts
    // again at the next key frame.
    if (!videoQueue_.empty() &&
        platform::QpcTicksToMs(now - videoQueue_.front().arrival) > kMaxBacklogMs) {
      dropped += videoQueue_.size();
      videoQueue_.clear();
      awaitKeyUnit_ = true;
    }
    // Example: the queue holds [SPS, P, P] and an IDR arrives. The two P units are removed, the
    // SPS stays, and dropped counts 2.
    const bool key = IsKeyUnit(unit, size, hevc_);
    if (key) {
      awaitKeyUnit_ = false;
      // Decoding can start at this unit: the pictures still waiting before it would only make it
      // wait. Parameter sets and earlier key frames stay, in case this unit needs them.
      const std::size_t before = videoQueue_.size();
      std::erase_if(videoQueue_, [](const QueuedUnit& queued) { return !queued.key; });
      dropped += before - videoQueue_.size();
    }
    // While a key unit is awaited, each other unit counts as dropped and a rate-limited key frame
    // request is made.
    if (awaitKeyUnit_) {
      ++dropped;
      askForKey = true;
    } else {
      videoQueue_.push_back(QueuedUnit{std::vector<std::uint8_t>(unit, unit + size), timestamp, now, key});
    }
  }
  // The wake-up, the drop count and the key request all happen outside the lock.
  videoCv_.notify_one();
  if (dropped > 0 && decoder_) decoder_->CountDroppedUnits(dropped);
  if (askForKey) RequestKeyframeLimited();
}

void StreamSession::DecodeThread() {
  pthread_setname_np(pthread_self(), "Quillon decode");
  for (;;) {
    QueuedUnit unit;
    {
      std::unique_lock lock(videoMutex_);
      // Sleeps until a unit arrives or the stop flag is set. Stop wins over a non-empty queue, so
      // units left at stop are not decoded.
      videoCv_.wait(lock, [this] { return videoStop_ || !videoQueue_.empty(); });
      if (videoStop_) return;
      unit = std::move(videoQueue_.front());
      videoQueue_.pop_front();
    }
    // The arrival time stamped in OnVideoFrame goes to the decoder before its unit. The lock is
    // already released, so frames keep being queued during decoding.
    if (decoder_) decoder_->SetUnitArrival(unit.arrival);
    DecodeUnit(unit.data, unit.timestamp);
  }
}

void StreamSession::DecodeUnit(const std::vector<std::uint8_t>& unit, std::uint64_t timestamp) {
  // Any success ends a run of failures.
  if (decoder_ && decoder_->Decode(unit.data(), unit.size(), timestamp)) {
    firstDecodeFailure_ = 0;
    return;
  }
  std::int64_t now = platform::QpcNow();
  // Failures are timed from the first of an unbroken run. After more than 5 seconds the session
  // fails once; before that, each failure asks for a key frame so decoding can restart at one.
  if (firstDecodeFailure_ == 0) {
    firstDecodeFailure_ = now;
  } else if (SecondsBetween(firstDecodeFailure_, now) > 5.0 && state_.load() != ove::SessionState::Ended) {
    spdlog::error("No frame could be decoded for 5 seconds ({})",
                  decoder_ ? decoder_->Name() : "no decoder");
    Fail("the video could not be decoded on this PC. Another video decoder can be chosen on the "
         "Connection page");
    return;
  }
  RequestKeyframeLimited();
}

void StreamSession::StopDecodeThread() {
  {
    std::lock_guard lock(videoMutex_);
    videoStop_ = true;
    videoQueue_.clear();
  }
  videoCv_.notify_all();
  // Joined only after the flag is set and the thread notified; otherwise join could wait forever
  // on an empty queue.
  if (decodeThread_.joinable()) decodeThread_.join();
}

void StreamSession::RequestKeyframeLimited() {
  const std::int64_t now = platform::QpcNow();
  std::int64_t last = lastKeyframeRequest_.load();
  // At most one request per kKeyframeRequestSeconds across both threads: the compare-exchange lets
  // only the thread that still sees the old time send it.
  if (SecondsBetween(last, now) <= kKeyframeRequestSeconds) return;
  if (!lastKeyframeRequest_.compare_exchange_strong(last, now)) return;  // the other thread asked
  RequestKeyframe();
}

void StreamSession::OnLoginPinRequest(bool previousWrong) {
  // The registered PIN is answered automatically once per session, and only when the console did
  // not report the last PIN wrong. Any other request goes to the user through pinRequested_ and
  // pinWrong_.
  if (!previousWrong && consolePin_ != 0 && !pinAutoAnswered_ && engine_) {
    pinAutoAnswered_ = true;
    // Zero-padded to four digits and cut to four: 123 becomes "0123", 12345 becomes "1234".
    std::string text = fmt::format("{:04}", consolePin_).substr(0, 4);
    ove::Writer message(ove::Msg::LoginPin);
    message.Str(text);
    engine_->Send(message);
    return;
  }
  pinWrong_ = previousWrong;
  pinRequested_ = true;
}

void StreamSession::SendLoginPin(const std::string& pin) {
  // Ignored when no session runs. Clearing pinRequested_ lets a later request raise it again.
  if (!started_ || !engine_) return;
  pinRequested_ = false;
  ove::Writer message(ove::Msg::LoginPin);
  message.Str(pin);
  engine_->Send(message);
}

void StreamSession::RequestKeyframe() {
  if (state_.load() != ove::SessionState::Connected || !engine_) return;
  engine_->SendType(ove::Msg::KeyframeRequest);
}

void StreamSession::SetOpticalFlowEnabled(bool on) {
  if (decoder_) decoder_->SetOpticalFlowEnabled(on);
}

// Sends lastPad_ as it stands; SubmitPad holds padMutex_ and has checked engine_.
void StreamSession::SendPadState() {
  ove::Writer message(ove::Msg::PadState);
  ove::WritePadState(message, lastPad_);
  engine_->Send(message);
}

void StreamSession::SubmitPad(const ove::PadState& pad) {
  // Each change goes out as its own message, in order: L2, R2, each changed button bit, the
  // touches, and finally the whole new state, which is sent even when nothing changed. Two buttons
  // pressed together give two messages of one bit each, then the full state.
  if (state_.load() != ove::SessionState::Connected || !engine_) return;
  std::lock_guard lock(padMutex_);
  // Motion is cleared in the copy used for the step messages; the final assignment restores the
  // pad's own motion.
  lastPad_.has_motion = false;
  if (pad.l2 != lastPad_.l2) {
    lastPad_.l2 = pad.l2;
    SendPadState();
  }
  if (pad.r2 != lastPad_.r2) {
    lastPad_.r2 = pad.r2;
    SendPadState();
  }
  for (int bit = 0; bit < 32; ++bit) {
    std::uint32_t mask = 1u << bit;
    if ((pad.buttons ^ lastPad_.buttons) & mask) {
      lastPad_.buttons ^= mask;
      SendPadState();
    }
  }
  for (int i = 0; i < 2; ++i) {
    const ove::PadTouch& next = pad.touches[i];
    ove::PadTouch& last = lastPad_.touches[i];
    if (next == last) continue;
    // When the slot's finger id changes between two fingers, a message with the slot emptied goes
    // first, so the console sees the first finger lift before the new one lands.
    if (next.id != last.id && next.id < 128 && last.id < 128) {
      // One finger replaced another: the console must see the first one lift.
      last.id = ove::PadTouch::kNone;
      SendPadState();
    }
    last = next;
    SendPadState();
  }
  lastPad_ = pad;
  SendPadState();
}

StreamSession::Stats StreamSession::TakeStats() {
  Stats stats;
  std::int64_t now = platform::QpcNow();
  double dt = SecondsBetween(prevStatsTime_, now);
  // A zero, negative or NaN interval returns all zeros and leaves the baseline as it was.
  if (!(dt > 0)) return stats;
  std::uint64_t frames = framesReceived_.load();
  std::uint64_t bytes = bytesReceived_.load();
  std::uint64_t decoded = decoder_ ? decoder_->FramesDecoded() : 0;
  // Rates over the interval since the last call: 600 frames in 10 s give 60 fps, and 12,500,000
  // bytes in 10 s give 10 Mbps.
  stats.receivedFps = static_cast<float>(static_cast<double>(frames - prevFramesReceived_) / dt);
  stats.decodedFps = static_cast<float>(static_cast<double>(decoded - prevFramesDecoded_) / dt);
  stats.mbps = static_cast<float>(static_cast<double>(bytes - prevBytesReceived_) * 8.0 / dt / 1e6);
  prevFramesReceived_ = frames;
  prevBytesReceived_ = bytes;
  prevFramesDecoded_ = decoded;
  prevStatsTime_ = now;
  // Loss and round trip are reported only while connected; otherwise they stay 0.
  if (state_.load() == ove::SessionState::Connected) {
    stats.lossPercent = lossPercent_.load();
    stats.rttMs = rttMs_.load();
  }
  stats.decodeMs = decoder_ ? decoder_->LastDecodeMs() : 0.0f;
  stats.audioQueuedMs = audio_.queuedMs();
  stats.fecFailures = fecFailures_.load();
  stats.keyframeRequests = keyframeRequests_.load();
  return stats;
}

}  // namespace orvane
