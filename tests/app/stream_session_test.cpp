// ctest: LABELS slow TIMEOUT 300
// The client side of a session: the decoder choice, against a recording engine (a script that
// answers the hello and keeps every byte the client sends) for the exact messages, and against the
// real orvane-engine with the simulated console on loopback for a whole session.
#include "client/app/stream_session.h"

#include <opus.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/engine_link/engine_client.h"
#include "tests/host/lan_console.h"
#include "tests/simconsole/sim_takion.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/loopback.h"
#include "tests/support/video_fixtures.h"

namespace orvane {
namespace {

using State = ove::SessionState;
using Strength = ove::FeedbackIntensity;

// The decoders a session tries, by name.
constexpr DecoderCandidate kNvHevc{true, DecoderMode::Hardware, ove::VideoCodec::H265};
constexpr DecoderCandidate kNvH264{true, DecoderMode::Hardware, ove::VideoCodec::H264};
constexpr DecoderCandidate kHwHevc{false, DecoderMode::Hardware, ove::VideoCodec::H265};
constexpr DecoderCandidate kHwH264{false, DecoderMode::Hardware, ove::VideoCodec::H264};
constexpr DecoderCandidate kCopyHevc{false, DecoderMode::HardwareCopy, ove::VideoCodec::H265};
constexpr DecoderCandidate kCpuH264{false, DecoderMode::Cpu, ove::VideoCodec::H264};

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The decoder seam: records what it is handed; decodes succeed unless told otherwise.
class FakeDecoder final : public VideoDecoder {
 public:
  bool Decode(const std::uint8_t* data, std::size_t size, std::uint64_t) override {
    ++entered;
    std::lock_guard lock(mutex);
    units.emplace_back(data, data + size);
    if (succeed) ++decoded;
    return succeed;
  }
  void Close() override { closed = true; }
  const char* Name() const override { return "fake"; }
  std::uint64_t FramesDecoded() const override { return decoded; }
  float LastDecodeMs() const override { return 1.5f; }

  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> units;
  std::atomic<bool> succeed{true};
  std::atomic<std::uint64_t> decoded{0};
  std::atomic<bool> closed{false};
  std::atomic<int> entered{0};  // calls begun, also those still waiting for `mutex`
};

// Opens the candidates in `works`, fails the rest, and remembers the order they were tried in.
struct Opener {
  std::vector<DecoderCandidate> works;
  std::vector<DecoderCandidate> tried;
  FakeDecoder* last = nullptr;

  DecoderOpener Get() {
    return [this](const DecoderCandidate& c) -> std::unique_ptr<VideoDecoder> {
      tried.push_back(c);
      for (const DecoderCandidate& w : works)
        if (w == c) {
          auto d = std::make_unique<FakeDecoder>();
          last = d.get();
          return d;
        }
      return nullptr;
    };
  }
};

// Audio device that records the frames it is given.
class FakeAudioApi final : public platform::AudioStreamApi {
 public:
  void SetHint(const char*, const char*) override {}
  platform::AudioDeviceStream* OpenDeviceStream(int ch, int r) override {
    channels = ch;
    rate = r;
    return reinterpret_cast<platform::AudioDeviceStream*>(this);
  }
  void Destroy(platform::AudioDeviceStream*) override {}
  bool ResumeDevice(platform::AudioDeviceStream*) override { return true; }
  bool SetGain(platform::AudioDeviceStream*, float) override { return true; }
  bool Put(platform::AudioDeviceStream*, const void*, int bytes) override {
    putBytes += bytes;
    return true;
  }
  int Queued(platform::AudioDeviceStream*) override { return 0; }
  bool Clear(platform::AudioDeviceStream*) override { return true; }
  std::string Error() override { return "none"; }

  std::atomic<int> channels{0};
  std::atomic<int> rate{0};
  std::atomic<long> putBytes{0};
};

DecodeCaps AllCaps() { return DecodeCaps{true, true, true, true, true, true}; }

RegisteredConsole Ps5Console() {
  RegisteredConsole console;
  console.nickname = "Living room";
  console.target = 1000100;
  sessionhost::FillKeys(console.regist_key.data(), console.rp_key.data());
  return console;
}

TEST(ChooseDecoderTest, Table) {
  struct Case {
    DecodeCaps caps;
    DecoderChoice setting;
    bool nvdec, cpuOnly, hevc, hdr;
    std::string name;
  };
  DecodeCaps noNv{false, true, true, true, true, false};
  DecodeCaps nvNoWindows{true, false, false, false, false, false};
  DecodeCaps softwareOnly{false, true, false, true, false, false};
  const Case cases[] = {
      {AllCaps(), DecoderChoice::Auto, true, false, true, true, "nvdec"},
      {AllCaps(), DecoderChoice::Nvdec, true, false, true, true, "nvdec"},
      {AllCaps(), DecoderChoice::Windows, false, false, true, true, "windows"},
      {AllCaps(), DecoderChoice::Software, false, true, false, false, "cpu"},
      {nvNoWindows, DecoderChoice::Windows, true, false, true, true, "nvdec"},
      {noNv, DecoderChoice::Nvdec, false, false, true, false, "windows"},
      {softwareOnly, DecoderChoice::Auto, false, true, false, false, "cpu"},
      {DecodeCaps{}, DecoderChoice::Auto, false, false, false, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " setting " + std::to_string(static_cast<int>(c.setting)));
    DecoderSelection sel = ChooseDecoder(c.caps, c.setting);
    EXPECT_EQ(sel.useNvdec, c.nvdec);
    EXPECT_EQ(sel.cpuOnly, c.cpuOnly);
    EXPECT_EQ(sel.hevcAllowed, c.hevc);
    EXPECT_EQ(sel.hdrAllowed, c.hdr);
    EXPECT_EQ(std::string(sel.name), c.name);
  }
}

// A script engine: answers the hello and writes everything the client sends into a file.
class RecordingEngine {
 public:
  RecordingEngine() {
    char dir[] = "/tmp/stream_session_testXXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/orvane-engine";
    record_ = dir_ + "/in.bin";
    // HelloReply: length 2+4+4+3, type 101, version 1, "rec".
    std::ofstream(path_) << "#!/bin/sh\nprintf '\\015\\000\\000\\000\\145\\000\\001\\000\\000\\000"
                            "\\003\\000\\000\\000rec'\ncat > '"
                         << record_ << "'\n";
    chmod(path_.c_str(), 0755);
  }
  ~RecordingEngine() {
    client.Stop();
    unlink(path_.c_str());
    unlink(record_.c_str());
    rmdir(dir_.c_str());
  }
  struct Message {
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
  };
  // The messages recorded so far, the hello left out.
  std::vector<Message> Messages() {
    std::ifstream in(record_, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Message> out;
    std::size_t pos = 0;
    while (pos + 6 <= bytes.size()) {
      std::uint32_t length = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 | std::uint32_t(bytes[pos + 3]) << 24;
      if (pos + 4 + length > bytes.size()) break;
      std::uint16_t type = static_cast<std::uint16_t>(bytes[pos + 4] | bytes[pos + 5] << 8);
      if (type != 1) out.push_back({type, std::vector<std::uint8_t>(bytes.begin() + pos + 6, bytes.begin() + pos + 4 + length)});
      pos += 4 + length;
    }
    return out;
  }
  std::vector<Message> WaitForMessages(std::size_t n) {
    std::vector<Message> m;
    WaitUntil([&] { return (m = Messages()).size() >= n; });
    return m;
  }

  EngineClient client;
  std::string path_;

 private:
  std::string dir_;
  std::string record_;
};

void Deliver(StreamSession& session, ove::Writer& w) {
  ove::Reader r(w.data() + ove::kFrameHeaderSize, w.payload_size());
  session.OnEngineMessage(w.type(), r);
}

void DeliverStatus(StreamSession& session, State state, std::uint8_t error, const std::string& text) {
  ove::Writer w(ove::Msg::SessionStatus);
  w.U8(ove::WireValue(state));
  w.U8(error);
  w.Str(text);
  Deliver(session, w);
}

ove::SessionStartRequest ParseStart(const RecordingEngine::Message& m) {
  EXPECT_EQ(m.type, 40);
  ove::SessionStartRequest request;
  ove::Reader r(m.payload.data(), m.payload.size());
  EXPECT_TRUE(ove::ReadSessionStartRequest(r, &request));
  return request;
}

class StreamSessionScripted : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.client.Start(engine.path_)); }
  // Starts with the given settings; the first recorded message is then the start request.
  bool Start(const Settings& settings, const RegisteredConsole& console = Ps5Console(),
             const RemoteTarget* remote = nullptr, bool wantHdr = true) {
    return session.Start(engine.client, console, "192.168.1.20", "AQIDBAUGBwg=", settings, caps,
                         opener.Get(), wantHdr, remote);
  }

  RecordingEngine engine;
  FakeAudioApi audioApi;
  StreamSession session{audioApi};
  Opener opener;
  DecodeCaps caps = AllCaps();
};

TEST_F(StreamSessionScripted, StartRequestFollowsTheSettings) {
  struct Case {
    std::string name;
    std::int32_t target;
    Codec codec;
    std::int32_t resolution, bitrate;
    std::vector<DecoderCandidate> works;
    std::uint32_t height, kbps;
    ove::VideoCodec requested;
    std::vector<DecoderCandidate> tried;
    DecoderChoice decoder = DecoderChoice::Auto;
  };
  using Wire = ove::VideoCodec;
  const std::vector<DecoderCandidate> nv = {kNvHevc, kNvH264};
  const Case cases[] = {
      {"ps5 hevc hdr", 1000100, Codec::Hevc, 1080, 30000, nv, 1080, 30000, Wire::H265Hdr, {kNvHevc}},
      {"720 caps the bitrate", 1000100, Codec::H264, 720, 30000, nv, 720, 15000, Wire::H264, {kNvH264}},
      {"other heights ask 1080", 1000100, Codec::H264, 900, -5, nv, 1080, 0, Wire::H264, {kNvH264}},
      {"ps4 is always h264", 1000, Codec::Hevc, 1080, 20000, nv, 1080, 20000, Wire::H264, {kNvH264}},
      {"nvdec and hevc fail", 1000100, Codec::Hevc, 1080, 30000, {kHwH264}, 1080, 30000, Wire::H264,
       {kNvHevc, kHwHevc, kHwH264}},
      {"software tries the cpu only", 1000100, Codec::Hevc, 1080, 30000, {kCpuH264}, 1080, 30000, Wire::H264,
       {kCpuH264}, DecoderChoice::Software},
      {"windows safe copies", 1000100, Codec::Hevc, 1080, 30000, {kCopyHevc}, 1080, 30000, Wire::H265,
       {kCopyHevc}, DecoderChoice::WindowsSafe},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.stream.codec = c.codec;
    settings.stream.resolution = c.resolution;
    settings.stream.bitrateKbps = c.bitrate;
    RegisteredConsole console = Ps5Console();
    console.target = c.target;
    settings.decoder = c.decoder;
    opener.works = c.works;
    opener.tried.clear();
    // Windows safe mode runs without NVDEC here, so that Windows' decoder is the one chosen.
    caps.nvdec = c.decoder == DecoderChoice::Auto;
    caps.hevcMain10Hardware = c.decoder != DecoderChoice::WindowsSafe;
    ASSERT_TRUE(Start(settings, console));
    EXPECT_EQ(opener.tried, c.tried);
    std::vector<RecordingEngine::Message> m = engine.WaitForMessages(seen + 1);
    ASSERT_GT(m.size(), seen);
    ove::SessionStartRequest request = ParseStart(m[seen]);
    EXPECT_EQ(request.host, "192.168.1.20");
    EXPECT_EQ(request.is_ps5, c.target >= static_cast<std::int32_t>(ove::kFirstPs5Target));
    EXPECT_EQ(request.height, c.height);
    EXPECT_EQ(session.height(), c.height);
    EXPECT_EQ(request.fps, 60u);
    EXPECT_EQ(request.bitrate_kbps, c.kbps);
    EXPECT_EQ(request.codec, c.requested);
    EXPECT_EQ(session.hdr(), c.requested == ove::VideoCodec::H265Hdr);
    EXPECT_EQ(request.account_id[0], 1);
    EXPECT_EQ(request.account_id[7], 8);
    EXPECT_EQ(0, std::memcmp(request.rp_key, console.rp_key.data(), 16));
    EXPECT_FALSE(request.internet);
    // Each start stops the one before: the stop request follows (no answer comes from this engine,
    // so the next start waits its ten seconds only when the stop is under way; deliver the answer).
    ove::Writer stopped(ove::Msg::SessionStopped);
    std::thread answer([&] {
      engine.WaitForMessages(seen + 2);
      Deliver(session, stopped);
    });
    session.Stop();
    answer.join();
    EXPECT_EQ(session.state(), State::Ended);
    m = engine.Messages();
    ASSERT_GT(m.size(), seen + 1);
    EXPECT_EQ(m[seen + 1].type, 41);
    seen += 2;
  }
}

TEST_F(StreamSessionScripted, InternetRequestAndFailures) {
  Settings settings;
  settings.stream.internetBitrateKbps = 12000;
  RemoteTarget remote{"token-1", "0aff"};
  opener.works = {kNvHevc};
  ASSERT_TRUE(Start(settings, Ps5Console(), &remote));
  ove::SessionStartRequest request = ParseStart(engine.WaitForMessages(1).at(0));
  EXPECT_EQ(request.host, "Living room (internet)");
  EXPECT_TRUE(request.internet);
  EXPECT_EQ(request.access_token, "token-1");
  EXPECT_EQ(request.console_duid[0], 0x0a);
  EXPECT_EQ(request.console_duid[1], 0xff);
  EXPECT_EQ(request.console_duid[2], 0);
  EXPECT_EQ(request.bitrate_kbps, 12000u);
  session.OnEngineMessage(ove::Msg::SessionStopped, *std::make_unique<ove::Reader>(nullptr, 0));
  session.Stop();

  opener.works = {};
  EXPECT_FALSE(Start(settings));
  EXPECT_EQ(session.ErrorText(), "no video decoder could be started on this PC (details are in quillon.log)");
  EXPECT_TRUE(session.endedWithError());
  EXPECT_EQ(session.state(), State::Ended);

  engine.client.Stop();
  opener.works = {kNvHevc};
  EXPECT_FALSE(Start(settings));
  EXPECT_EQ(session.ErrorText(), "the connection engine is not running");
}

// Every changed trigger, every changed button bit (lowest first) and every touch change as its own
// message, then the whole state; an unchanged state still sends one message; nothing while
// connecting.
TEST_F(StreamSessionScripted, PadMessagesInOrder) {
  opener.works = {kNvHevc};
  ASSERT_TRUE(Start(Settings{}));
  engine.WaitForMessages(1);
  ove::PadState early;
  early.buttons = 1;
  session.SubmitPad(early);  // connecting: dropped
  DeliverStatus(session, State::Connected, 0, "");
  ASSERT_EQ(session.state(), State::Connected);

  ove::PadState pad;
  pad.l2 = 10;
  pad.buttons = (1u << 3) | (1u << 1);
  pad.touches[0] = {3, 100, 200};
  pad.left_x = 500;
  pad.has_motion = true;
  session.SubmitPad(pad);
  session.SubmitPad(pad);  // unchanged: one message
  ove::PadState replaced = pad;
  replaced.touches[0] = {4, 101, 201};
  session.SubmitPad(replaced);

  std::vector<ove::PadState> expected;
  ove::PadState s;  // neutral
  s.l2 = 10;
  expected.push_back(s);
  s.buttons = 1u << 1;
  expected.push_back(s);
  s.buttons |= 1u << 3;
  expected.push_back(s);
  s.touches[0] = {3, 100, 200};
  expected.push_back(s);
  expected.push_back(pad);
  expected.push_back(pad);
  s = pad;
  s.has_motion = false;
  s.touches[0].id = 255;
  expected.push_back(s);
  s.touches[0] = {4, 101, 201};
  expected.push_back(s);
  expected.push_back(replaced);

  std::vector<RecordingEngine::Message> m = engine.WaitForMessages(1 + expected.size());
  ASSERT_EQ(m.size(), 1 + expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("pad message " + std::to_string(i));
    ASSERT_EQ(m[1 + i].type, 42);
    ove::Reader r(m[1 + i].payload.data(), m[1 + i].payload.size());
    ove::PadState got;
    ASSERT_TRUE(ove::ReadPadState(r, &got));
    EXPECT_EQ(got, expected[i]);
  }
  session.OnEngineMessage(ove::Msg::SessionStopped, *std::make_unique<ove::Reader>(nullptr, 0));
}

// The stored PIN answers the first request once, padded to four digits; a wrong PIN raises the
// prompt, which the user answers.
TEST_F(StreamSessionScripted, PinRequests) {
  RegisteredConsole console = Ps5Console();
  console.console_pin = 42;
  opener.works = {kNvHevc};
  ASSERT_TRUE(Start(Settings{}, console));
  ove::Writer request(ove::Msg::LoginPinRequest);
  request.U8(0);
  Deliver(session, request);
  EXPECT_FALSE(session.pinRequested());
  ove::Writer wrong(ove::Msg::LoginPinRequest);
  wrong.U8(1);
  Deliver(session, wrong);
  EXPECT_TRUE(session.pinRequested());
  EXPECT_TRUE(session.pinWrong());
  session.SendLoginPin("1234");
  EXPECT_FALSE(session.pinRequested());
  std::vector<RecordingEngine::Message> m = engine.WaitForMessages(3);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].type, 43);
  EXPECT_EQ(m[1].payload, (std::vector<std::uint8_t>{4, 0, 0, 0, '0', '0', '4', '2'}));
  EXPECT_EQ(m[2].payload, (std::vector<std::uint8_t>{4, 0, 0, 0, '1', '2', '3', '4'}));
  session.OnEngineMessage(ove::Msg::SessionStopped, *std::make_unique<ove::Reader>(nullptr, 0));
}

// Statistics, nickname and the picture flag from their messages; short messages change nothing.
TEST_F(StreamSessionScripted, StatsAndShortMessages) {
  opener.works = {kNvHevc};
  ASSERT_TRUE(Start(Settings{}));
  DeliverStatus(session, State::Connected, 0, "");
  ove::Writer stats(ove::Msg::Stats);
  stats.U64(990);
  stats.U64(10);
  stats.U32(4500);
  stats.U64(3);
  stats.U64(7);
  Deliver(session, stats);
  ove::Writer shortStats(ove::Msg::Stats);
  shortStats.U64(0);
  Deliver(session, shortStats);
  ove::Writer name(ove::Msg::ConsoleNickname);
  name.Str("");
  Deliver(session, name);
  EXPECT_EQ(session.ConsoleName(), "Living room");
  std::this_thread::sleep_for(2ms);  // the rates need time to pass
  StreamSession::Stats s = session.TakeStats();
  EXPECT_FLOAT_EQ(s.lossPercent, 1.0f);
  EXPECT_FLOAT_EQ(s.rttMs, 4.5f);
  EXPECT_EQ(s.fecFailures, 3u);
  EXPECT_EQ(s.keyframeRequests, 7u);
  EXPECT_FLOAT_EQ(s.decodeMs, 1.5f);
  DeliverStatus(session, State::Ended, 1, "Console went to sleep");
  EXPECT_EQ(session.state(), State::Ended);
  EXPECT_TRUE(session.endedWithError());
  EXPECT_EQ(session.ErrorText(), "Console went to sleep");
  std::this_thread::sleep_for(2ms);
  s = session.TakeStats();
  EXPECT_EQ(s.lossPercent, 0.0f) << "only while connected";
  session.OnEngineMessage(ove::Msg::SessionStopped, *std::make_unique<ove::Reader>(nullptr, 0));
}

// Without a picture: a key frame is asked for at most every 0.5 s, and more than 5 s after the
// first failure the session ends with the decode error; a good picture clears the failure.
TEST_F(StreamSessionScripted, UndecodableVideoEndsTheSession) {
  opener.works = {kNvHevc};
  ASSERT_TRUE(Start(Settings{}));
  DeliverStatus(session, State::Connected, 0, "");
  auto frame = [&] {
    ove::Writer w(ove::Msg::VideoFrame);
    w.U64(1);
    w.U32(0);
    w.U8(0);
    w.Bytes("\x00\x00\x01\x65", 4);
    Deliver(session, w);
  };
  opener.last->succeed = false;
  const auto firstFailure = std::chrono::steady_clock::now();
  frame();
  frame();
  std::vector<RecordingEngine::Message> m = engine.WaitForMessages(2);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(opener.last->mutex);
    return opener.last->units.size() >= 2;
  }));
  const bool bothWithinHalfASecond = std::chrono::steady_clock::now() - firstFailure < 400ms;
  std::this_thread::sleep_for(200ms);  // time for a second request, which must not come
  m = engine.Messages();
  // A machine that took longer than the rhythm to decode the two may rightly ask twice.
  if (bothWithinHalfASecond) ASSERT_EQ(m.size(), 2u) << "one key-frame request for two failures within 0.5 s";
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[1].type, 44);
  const std::size_t requestsBefore = m.size();
  std::this_thread::sleep_for(600ms);
  frame();
  EXPECT_GT(engine.WaitForMessages(requestsBefore + 1).size(), requestsBefore);
  opener.last->succeed = true;
  const std::uint64_t decodedBefore = opener.last->decoded;
  frame();  // clears the failure time
  // Pictures are decoded on the session's own thread: this one must be decoded before the next fails.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       opener.last->decoded == decodedBefore && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(opener.last->decoded, decodedBefore);
  opener.last->succeed = false;
  frame();
  auto start = std::chrono::steady_clock::now();
  while (session.state() == State::Connected && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(100ms);
    frame();
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(session.state(), State::Ended);
  EXPECT_TRUE(session.endedWithError());
  EXPECT_EQ(session.ErrorText(),
            "the video could not be decoded on this PC. Another video decoder can be chosen on the Connection page");
  StreamSession::Stats stats = session.TakeStats();
  EXPECT_GT(stats.receivedFps, 0.0f);
  EXPECT_GT(stats.mbps, 0.0f);
  session.OnEngineMessage(ove::Msg::SessionStopped, *std::make_unique<ove::Reader>(nullptr, 0));
}

// A key frame that arrives while other units still wait for the decoder is decoded next: the units
// before it would only make it wait, and are dropped.
TEST_F(StreamSessionScripted, AKeyFrameGoesAheadOfTheUnitsWaitingBeforeIt) {
  opener.works = {kNvHevc};
  ASSERT_TRUE(Start(Settings{}));
  DeliverStatus(session, State::Connected, 0, "");
  auto frame = [&](std::uint8_t nalHeader, std::uint8_t tag) {
    ove::Writer w(ove::Msg::VideoFrame);
    w.U64(1);
    w.U32(0);
    w.U8(0);
    const std::uint8_t unit[] = {0, 0, 1, nalHeader, tag};
    w.Bytes(unit, sizeof(unit));
    Deliver(session, w);
  };
  FakeDecoder& decoder = *opener.last;
  // A picture that needs earlier ones, and an IDR picture, in the session's codec.
  const std::uint8_t later = session.hevc() ? 0x02 : 0x41;
  const std::uint8_t key = session.hevc() ? 0x26 : 0x65;
  std::vector<std::uint8_t> tags;
  {
    // The decoder is busy with the first unit while the others arrive.
    std::unique_lock busy(decoder.mutex);
    frame(later, 1);
    // The decode thread takes unit 1 and waits for the lock.
    ASSERT_TRUE(WaitUntil([&] { return decoder.entered.load() >= 1; }));
    frame(later, 2);
    frame(later, 3);
    frame(key, 4);
    frame(later, 5);
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(decoder.mutex);
    return decoder.units.size() >= 3 && decoder.units.back().back() == 5;
  }));
  {
    std::lock_guard lock(decoder.mutex);
    for (const auto& unit : decoder.units) tags.push_back(unit.back());
  }
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 4, 5}));
  session.OnEngineMessage(ove::Msg::SessionStopped, *std::make_unique<ove::Reader>(nullptr, 0));
}

// A session that never started only closes its outputs; one whose engine never answers the stop
// waits about ten seconds for it and then tears down all the same.
TEST_F(StreamSessionScripted, StopWithoutStartAndWithoutAnswer) {
  session.Stop();
  EXPECT_EQ(session.state(), State::Idle);
  EXPECT_TRUE(engine.Messages().empty());

  opener.works = {kNvHevc};
  ASSERT_TRUE(Start(Settings{}));
  FakeDecoder* decoder = opener.last;
  auto start = std::chrono::steady_clock::now();
  session.Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(session.state(), State::Ended);
  EXPECT_FALSE(session.endedWithError());
  EXPECT_TRUE(decoder->closed);
  std::vector<RecordingEngine::Message> m = engine.WaitForMessages(2);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].type, 41);
  EXPECT_TRUE(m[1].payload.empty());
  // Stopped: the pad path and the PIN answer send nothing.
  ove::PadState pad;
  pad.buttons = 1;
  session.SubmitPad(pad);
  session.SendLoginPin("1111");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine.Messages().size(), 2u);
}

// Opus frames of 10 ms, 48 kHz stereo, small enough for the console's one-unit packets.
std::vector<std::vector<std::uint8_t>> OpusFrames(std::size_t count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::int16_t> pcm(480 * 2);
  for (std::size_t n = 0; n < count; n++) {
    for (std::size_t i = 0; i < 480; i++) {
      auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(n * 480 + i) / 48000));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::vector<std::uint8_t> out(255);
    int size = opus_encode(enc, pcm.data(), 480, out.data(), static_cast<opus_int32>(out.size()));
    EXPECT_GT(size, 0);
    out.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    frames.push_back(out);
  }
  opus_encoder_destroy(enc);
  return frames;
}

// The client's feedback history packets as the console reads them (type 1, body from byte 12
// decrypted with the client's key stream at key position + 16).
class FeedbackTap {
 public:
  explicit FeedbackTap(sessionhost::Console& console) : console_(console) {
    console_.stream.Takion().SetOtherPacketHandler([this](const std::vector<std::uint8_t>& p) { Take(p); });
  }
  ~FeedbackTap() { console_.stream.Takion().SetOtherPacketHandler(nullptr); }

  std::optional<std::vector<std::uint8_t>> WaitFor(const std::function<bool(const std::vector<std::uint8_t>&)>& pred) {
    std::unique_lock lock(mutex_);
    std::optional<std::vector<std::uint8_t>> found;
    cond_.wait_for(lock, kWait, [&] {
      for (const auto& body : bodies_)
        if (pred(body)) {
          found = body;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  void Take(const std::vector<std::uint8_t>& packet) {
    if (packet.size() <= 12 || packet[0] != 1) return;
    simconsole::SimBig big = console_.stream.Big();
    std::vector<std::uint8_t> secret = console_.stream.Secret();
    if (big.handshake_key.size() != 16 || secret.size() != 32) return;
    simconsole::SimGKCrypt crypt(2, big.handshake_key.data(), secret.data());
    std::vector<std::uint8_t> body(packet.begin() + 12, packet.end());
    crypt.Xor(simconsole::ReadBe32(packet.data() + 4) + 16ull, body.data(), body.size());
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(std::move(body));
    }
    cond_.notify_all();
  }

  sessionhost::Console& console_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::vector<std::uint8_t>> bodies_;
};

// A whole LAN session through the real engine and the simulated console.
class StreamSessionLive : public ::testing::Test {
 protected:
  void SetUp() override {
    video_fixtures::StreamParams params;
    params.width = 320;
    params.height = 180;
    params.frames = 6;
    coded = video_fixtures::MakeH264Stream(params);
    console = std::make_unique<sessionhost::Console>(address, true, coded.header);
    ASSERT_TRUE(console->Start());
    ASSERT_TRUE(engine.Start(ORVANE_ENGINE_PATH));
    StreamSession::Callbacks callbacks;
    callbacks.haptics = [this](const std::uint8_t* data, std::size_t size) {
      std::lock_guard lock(mutex);
      haptics.emplace_back(data, data + size);
    };
    callbacks.triggerEffects = [this](const StreamSession::TriggerEffects& e) {
      std::lock_guard lock(mutex);
      effects = e;
    };
    callbacks.rumble = [this](std::uint8_t l, std::uint8_t r) {
      std::lock_guard lock(mutex);
      rumble = {l, r};
    };
    callbacks.intensities = [this](Strength h, Strength t) {
      std::lock_guard lock(mutex);
      intensities.push_back({h, t});
    };
    session.SetCallbacks(std::move(callbacks));
    Settings settings;
    settings.stream.codec = Codec::H264;
    settings.stream.resolution = 720;
    opener.works = {kNvH264};
    ASSERT_TRUE(session.Start(engine, Ps5Console(), address, "AQIDBAUGBwg=", settings, AllCaps(), opener.Get(),
                              false, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return session.state() != State::Connecting; }));
    ASSERT_EQ(session.state(), State::Connected) << session.ErrorText();
  }
  void TearDown() override {
    session.Stop();
    engine.Stop();
  }

  std::string address = testsupport::TestLoopbackAddress();
  video_fixtures::EncodedStream coded;
  std::unique_ptr<sessionhost::Console> console;
  EngineClient engine;
  FakeAudioApi audioApi;
  StreamSession session{audioApi};
  Opener opener;

  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> haptics;
  std::optional<StreamSession::TriggerEffects> effects;
  std::optional<std::pair<int, int>> rumble;
  std::vector<std::pair<Strength, Strength>> intensities;
};

TEST_F(StreamSessionLive, MediaFeedbackStatsAndStop) {
  // Video: the codec header, then every frame, reach the decoder byte for byte.
  simconsole::SimBig big = console->stream.Big();
  std::vector<std::uint8_t> secret = console->stream.Secret();
  ASSERT_EQ(big.handshake_key.size(), 16u);
  ASSERT_EQ(secret.size(), 32u);
  simconsole::SimVideoConfig video;
  video.payload_per_unit = 300;
  simconsole::TakionServer* takion = &console->stream.Takion();
  simconsole::SimVideoSender sender(video, big.handshake_key.data(), secret.data(),
                                    [takion](const std::vector<std::uint8_t>& d) { takion->SendRaw(d); });
  for (std::size_t i = 0; i < coded.frames.size(); i++) {
    sender.SendFrame(static_cast<std::uint16_t>(i + 1), coded.frames[i].data);
    std::this_thread::sleep_for(16ms);
  }
  FakeDecoder* decoder = opener.last;
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(decoder->mutex);
    return decoder->units.size() >= coded.frames.size() + 1;
  }));
  {
    std::lock_guard lock(decoder->mutex);
    EXPECT_EQ(decoder->units[0], coded.header);
    for (std::size_t i = 0; i < coded.frames.size(); i++) EXPECT_EQ(decoder->units[i + 1], coded.frames[i].data);
  }

  // Feedback from the console.
  console->stream.SendData({0x99, 0x20, 0xf0}, 7);
  std::vector<std::uint8_t> trigger = {0, 0x21, 0x26, 0, 0};
  for (std::uint8_t i = 0; i < 20; i++) trigger.push_back(static_cast<std::uint8_t>(0xa0 + i));
  console->stream.SendData(trigger, 11);
  std::vector<std::uint8_t> padInfo(0x11, 0);
  padInfo[12] = 3;
  padInfo[13] = 2;
  console->stream.SendData(padInfo, 9);
  const std::vector<std::uint8_t> hapticFrame = {0x05, 0x7f, 0x80, 0xff, 0x00, 0x42};
  console->stream.SendAudio(1, hapticFrame, true);
  std::vector<std::vector<std::uint8_t>> opus = OpusFrames(5);
  for (std::uint16_t i = 0; i < opus.size(); i++) console->stream.SendAudio(static_cast<std::uint16_t>(i + 1), opus[i], false);

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return rumble && effects && intensities.size() >= 2 && !haptics.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(*rumble, (std::pair<int, int>{0x20, 0xf0}));
    EXPECT_EQ(effects->typeA, 0x21);
    EXPECT_EQ(effects->typeB, 0x26);
    EXPECT_EQ(effects->paramsA[0], 0xa0);
    EXPECT_EQ(effects->paramsB[9], 0xa0 + 19);
    EXPECT_EQ(intensities.back(), (std::pair<Strength, Strength>{Strength::Weak, Strength::Medium}));
    EXPECT_EQ(haptics[0], hapticFrame);
  }
  ASSERT_TRUE(WaitUntil([&] { return audioApi.putBytes.load() >= 3 * 480 * 2 * 2; }));
  EXPECT_EQ(audioApi.channels.load(), 2);
  EXPECT_EQ(audioApi.rate.load(), 48000);

  // Key-frame request reaches the console; the statistics come from the engine.
  session.RequestKeyframe();
  EXPECT_TRUE(console->stream.WaitForMessage(25, 1, 30000));
  StreamSession::Stats stats;
  EXPECT_TRUE(WaitUntil([&] {
    std::this_thread::sleep_for(50ms);
    stats = session.TakeStats();
    return stats.rttMs > 0 && stats.keyframeRequests >= 1;
  }));
  EXPECT_EQ(stats.fecFailures, 0u);

  session.Stop();
  EXPECT_EQ(session.state(), State::Ended);
  EXPECT_FALSE(session.endedWithError());
  EXPECT_EQ(session.ErrorText(), "Stopped");
  EXPECT_TRUE(decoder->closed);
}

// Pad states reach the console one change at a time: L2 first, then button bit 0, then bit 12.
// The console's history lists the newest event first; had the three changes travelled in one
// state, the engine would have told L2 last (newest).
TEST_F(StreamSessionLive, PadChangesReachTheConsoleInOrder) {
  FeedbackTap tap(*console);
  ove::PadState pad;
  pad.buttons = (1u << 0) | (1u << 12);
  pad.l2 = 200;
  session.SubmitPad(pad);
  const std::vector<std::vector<std::uint8_t>> wanted = {{0x80, 0x86, 200}, {0x80, 0x80, 0xff}, {0x80, 0xad}};
  auto position = [](const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& event) {
    return std::search(body.begin(), body.end(), event.begin(), event.end()) - body.begin();
  };
  std::optional<std::vector<std::uint8_t>> body = tap.WaitFor([&](const std::vector<std::uint8_t>& b) {
    for (const auto& event : wanted)
      if (position(b, event) == static_cast<std::ptrdiff_t>(b.size())) return false;
    return true;
  });
  ASSERT_TRUE(body) << "no feedback history with the three changes";
  EXPECT_GT(position(*body, wanted[0]), position(*body, wanted[1]));
  EXPECT_GT(position(*body, wanted[1]), position(*body, wanted[2]));
}

// The console ends the stream: its reason becomes the error text and the session has ended.
TEST_F(StreamSessionLive, ConsoleQuits) {
  console->stream.SendDisconnect("Console is going to rest mode");
  ASSERT_TRUE(WaitUntil([&] { return session.state() == State::Ended; }));
  EXPECT_TRUE(session.endedWithError());
  EXPECT_EQ(session.ErrorText(), "Remote has disconnected from Stream Connection: Console is going to rest mode");
  session.Stop();
  EXPECT_EQ(session.state(), State::Ended);
}

}  // namespace
}  // namespace orvane
