/*
 * Sends the console's haptic audio to a controller's own audio device when one can be opened, and
 * otherwise turns it into motor levels for a rumble fallback. Update, called repeatedly with the
 * enabled flag, closes the device when disabled, logs call counts and peaks every five seconds,
 * and every three seconds either checks that the open device is still listed or looks for a
 * controller-named playback device with more than three channels, raises its volume and opens a
 * stream. Queue takes interleaved 16-bit little-endian stereo frames, records the peak, and either
 * writes them scaled into the last two of four channels per frame or derives motor levels. The
 * device, names and fallback are shared under lock_, and StartTest runs a tone thread that feeds
 * Queue.
 */
#include "client/controllers/haptics_output.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "platform/qpc_clock.h"
#include "kestrin/endian.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

constexpr double kDeviceCheckSeconds = 3.0;
constexpr double kStatsWindowSeconds = 5.0;
// A silent motor level is sent only on the third quiet call in a row, so one or two quiet chunks
// leave the motors running.
constexpr int kQuietCallsBeforeStop = 3;
// Devices with this many channels or fewer are skipped with a warning.
constexpr int kNarrowDeviceChannels = 3;

// The test signal: 75 chunks of 10 ms; 65 Hz at amplitude 7200, left for chunks 0-29, right for
// chunks 35-64, silence otherwise.
constexpr int kTestChunks = 75;
constexpr int kTestChunkFrames = 30;
constexpr double kTestToneHz = 65.0;
constexpr double kTestAmplitude = 7200.0;

// A substring match, so any device name containing either phrase counts.
bool IsControllerName(const std::string& name) {
  return name.find("DualSense") != std::string::npos || name.find("Wireless Controller") != std::string::npos;
}

// Truncation then clamping saturates rather than overflowing: 20000 × 2 = 40000 becomes 32767.
std::int16_t Scale(std::int16_t sample, float gain) {
  float v = static_cast<float>(sample) * gain;
  v = std::trunc(v);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// Below 100 the motor is off; otherwise level / 256 is clamped to 8..255, so 1000 gives 8 and
// 20000 gives 78.
std::uint8_t MotorFromLevel(double level) {
  if (level < 100.0) return 0;
  return static_cast<std::uint8_t>(std::clamp(level / 256.0, 8.0, 255.0));
}

}  // namespace

HapticsOutput::HapticsOutput() : HapticsOutput(platform::PlaybackAudioApi::Sdl(), &platform::QpcNow) {}

HapticsOutput::HapticsOutput(platform::PlaybackAudioApi& api, Clock clock) : api_(api), clock_(std::move(clock)) {}

HapticsOutput::~HapticsOutput() {
  // Joined before Close because the test thread calls Queue, which uses the device.
  if (testThread_.joinable()) testThread_.join();
  Close();
}

void HapticsOutput::Close() {
  std::lock_guard<std::mutex> lock(lock_);
  if (device_ != nullptr) {
    api_.CloseDevice(device_);
    device_ = nullptr;
  }
  open_.store(false);
  chosenDevice_.clear();
  // Zero makes the next enabled Update search for a device at once.
  lastDeviceCheck_ = 0;
}

std::string HapticsOutput::DeviceName() const {
  std::lock_guard<std::mutex> lock(lock_);
  return deviceName_;
}

void HapticsOutput::SetRumbleFallback(RumbleFallback fallback, bool enabled) {
  std::lock_guard<std::mutex> lock(lock_);
  fallback_ = std::move(fallback);
  fallbackEnabled_ = enabled;
}

void HapticsOutput::Update(bool enabled) {
  if (!enabled) {
    Close();
    return;
  }
  std::int64_t now = clock_();
  // The statistics window starts at the first enabled call.
  if (statsWindowStart_ == 0) statsWindowStart_ = now;
  double windowSeconds = platform::QpcTicksToSeconds(now - statsWindowStart_);
  if (windowSeconds >= kStatsWindowSeconds) {
    std::uint32_t frames = frameCount_.exchange(0);
    std::uint32_t peak = peak_.exchange(0);
    if (frames != 0) {
      // The count is of Queue calls; the peak as a share of 32767, so 16384 shows as 50%.
      spdlog::debug("Haptics: {} frames in {:.0f} s, peak {:.0f}%, on {}", frames, windowSeconds, peak / 327.67,
                    open_.load() ? "the controller's audio channels" : "rumble");
    }
    statsWindowStart_ = now;
  }

  // After the first check, device checks happen at most every three seconds.
  if (lastDeviceCheck_ != 0 && platform::QpcTicksToSeconds(now - lastDeviceCheck_) < kDeviceCheckSeconds) return;
  lastDeviceCheck_ = now;
  std::vector<std::string> devices;
  // When listing fails nothing changes until the next check.
  if (!api_.ListPlaybackDevices(&devices)) return;

  if (open_.load()) {
    std::string chosen;
    std::string name;
    {
      std::lock_guard<std::mutex> lock(lock_);
      chosen = chosenDevice_;
      name = deviceName_;
    }
    // The open device stays while its name is still listed; otherwise it is closed and the search
    // runs on a later check.
    if (std::find(devices.begin(), devices.end(), chosen) != devices.end()) return;
    spdlog::info("Haptics: '{}' went away", LogText(name));
    Close();
    return;
  }

  const std::string* taken = nullptr;
  for (const std::string& name : devices) {
    if (!IsControllerName(name)) continue;
    platform::PlaybackFormat format;
    // A device whose format cannot be read is still taken.
    if (api_.DeviceFormat(name, &format) && format.channels <= kNarrowDeviceChannels) {
      spdlog::warn("Haptics: '{}' has {} channels (needs 4) - set it to 4-channel / quadraphonic in the system's "
                   "sound settings",
                   LogText(name), format.channels);
      continue;
    }
    taken = &name;
    break;
  }
  if (taken == nullptr) {
    // Logged once, until a device opens again.
    if (!noDeviceLogged_) {
      spdlog::info("Haptics: no DualSense audio device (Bluetooth or not connected) - using rumble instead");
      noDeviceLogged_ = true;
    }
    return;
  }

  const std::string& name = *taken;
  // The volume is raised before opening because the endpoint volume scales the haptic signal too.
  FixEndpointVolume();
  platform::HapticsDevice* device = api_.OpenDevice(name, kDeviceChannels, kDeviceRate);
  if (device == nullptr) {
    spdlog::warn("Haptics: could not open '{}': {}", LogText(name), LogText(api_.Error()));
    return;
  }
  platform::PlaybackFormat format = api_.OpenedFormat(device);
  if (!api_.StartStream(device, kDeviceChannels, kSignalRate)) {
    spdlog::warn("Haptics: could not start a stream on '{}': {}", LogText(name), LogText(api_.Error()));
    api_.CloseDevice(device);
    return;
  }
  {
    // Published together under the lock Queue holds, and open_ is raised only afterward.
    std::lock_guard<std::mutex> lock(lock_);
    device_ = device;
    deviceName_ = name;
    chosenDevice_ = name;
  }
  open_.store(true);
  noDeviceLogged_ = false;
  spdlog::info("Haptics: playing on '{}' ({} ch, {} Hz)", LogText(name), format.channels, format.rate);
}

void HapticsOutput::FixEndpointVolume() {
  std::vector<platform::AudioEndpoint> endpoints;
  std::string defaultId;
  if (!api_.ListEndpoints(&endpoints, &defaultId)) return;  // the volume stays what the system has
  for (const platform::AudioEndpoint& endpoint : endpoints) {
    if (!IsControllerName(endpoint.name)) continue;
    bool isDefault = endpoint.id == defaultId;
    // Muted, near-zero, or non-default below 99.5% volume is set to full; a default device below
    // that keeps the user's level and is only logged.
    if (endpoint.muted || endpoint.volume < 0.01f || (!isDefault && endpoint.volume < 0.995f)) {
      if (!api_.SetEndpointFullVolume(endpoint.id)) continue;
      spdlog::info("Haptics: the controller's system volume was {:.0f}%{} - set to 100% (it scales the haptics too)",
                   endpoint.volume * 100.0f, endpoint.muted ? ", muted" : "");
    } else if (isDefault && endpoint.volume < 0.995f) {
      spdlog::info("Haptics: the controller is the default sound output at {:.0f}% volume; haptics play at that "
                   "strength",
                   endpoint.volume * 100.0f);
    }
  }
}

void HapticsOutput::Queue(const void* samples, std::size_t bytes) {
  // Frames are four bytes, two little-endian 16-bit samples; fewer than 4 bytes is ignored, and 10
  // bytes make 2 frames.
  if (bytes < 4) return;
  const auto* in = static_cast<const std::uint8_t*>(samples);
  const std::size_t frames = bytes / 4;
  const float gain = userGain_.load() * consoleGain_.load();

  std::uint32_t peak = 0;
  double sumLeft = 0.0;
  double sumRight = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    auto left = static_cast<std::int16_t>(kestrin_load_le16(in + 4 * i));
    auto right = static_cast<std::int16_t>(kestrin_load_le16(in + 4 * i + 2));
    auto l = static_cast<std::uint32_t>(std::abs(static_cast<int>(left)));
    auto r = static_cast<std::uint32_t>(std::abs(static_cast<int>(right)));
    // The peak and sums cover every frame, even beyond the number written to the device.
    peak = std::max({peak, l, r});
    sumLeft += l;
    sumRight += r;
  }
  frameCount_.fetch_add(1);
  std::uint32_t stored = peak_.load();
  // compare_exchange_weak reloads stored on failure, so the loop only ever raises peak_ and stops
  // once it is at least this call's peak.
  while (peak > stored && !peak_.compare_exchange_weak(stored, peak)) {
  }

  std::lock_guard<std::mutex> lock(lock_);
  if (device_ != nullptr) {
    // Zeroed, so the first two channels stay silent, and all four do when the gain is 0.
    std::int16_t out[kMaxFramesPerQueue * kDeviceChannels] = {};
    std::size_t n = std::min<std::size_t>(frames, kMaxFramesPerQueue);
    if (gain > 0.0f) {
      for (std::size_t i = 0; i < n; ++i) {
        auto left = static_cast<std::int16_t>(kestrin_load_le16(in + 4 * i));
        auto right = static_cast<std::int16_t>(kestrin_load_le16(in + 4 * i + 2));
        out[i * 4 + 2] = Scale(left, gain);
        out[i * 4 + 3] = Scale(right, gain);
      }
    }
    // The stream's input is little-endian; keep it so on any host.
    for (std::size_t i = 0; i < n * kDeviceChannels; ++i) {
      kestrin_store_le16(reinterpret_cast<std::uint8_t*>(&out[i]), static_cast<std::uint16_t>(out[i]));
    }
    // A backlog above the limit is dropped so playback does not fall further behind.
    if (api_.Queued(device_) > kMaxQueuedBytes) api_.Clear(device_);
    api_.Put(device_, out, static_cast<int>(n * kDeviceChannels * sizeof(std::int16_t)));
    return;
  }
  if (!fallback_ || !fallbackEnabled_) return;
  // Twice the mean absolute sample times the gain: a 7200-amplitude sine averages about 4584, so
  // about 9167, which gives motor level 35.
  std::uint8_t left = MotorFromLevel(sumLeft / static_cast<double>(frames) * 2.0 * gain);
  std::uint8_t right = MotorFromLevel(sumRight / static_cast<double>(frames) * 2.0 * gain);
  if (left != 0 || right != 0) {
    quietCount_ = 0;
  } else {
    ++quietCount_;
    if (quietCount_ != kQuietCallsBeforeStop) return;
  }
  // Only a changed pair reaches the fallback.
  if (left == lastLeft_ && right == lastRight_) return;
  lastLeft_ = left;
  lastRight_ = right;
  fallback_(left, right);
}

bool HapticsOutput::StartTest() {
  // Refuses a second test while one runs; a finished thread is joined before reuse.
  if (testRunning_.exchange(true)) return false;
  if (testThread_.joinable()) testThread_.join();
  // Zero forces Update to check or search for a device right away.
  lastDeviceCheck_ = 0;
  Update(true);
  try {
    testThread_ = std::thread(&HapticsOutput::TestThread, this);
  } catch (...) {
    testRunning_.store(false);
    throw;
  }
  return true;
}

void HapticsOutput::TestThread() {
  auto start = std::chrono::steady_clock::now();
  std::uint64_t k = 0;
  for (int chunk = 0; chunk < kTestChunks && testRunning_.load(); ++chunk) {
    std::uint8_t bytes[kTestChunkFrames * 4] = {};
    bool left = chunk < 30;
    bool right = chunk >= 35 && chunk < 65;
    // k runs across chunks, so the tone's phase stays continuous.
    for (int i = 0; i < kTestChunkFrames; ++i, ++k) {
      double phase = static_cast<double>(k) / kSignalRate * kTestToneHz * 2.0 * std::numbers::pi;
      auto s = static_cast<std::int16_t>(std::sin(phase) * kTestAmplitude);  // truncates toward zero
      kestrin_store_le16(bytes + 4 * i, static_cast<std::uint16_t>(left ? s : 0));
      kestrin_store_le16(bytes + 4 * i + 2, static_cast<std::uint16_t>(right ? s : 0));
    }
    Queue(bytes, sizeof bytes);
    // Each chunk is due at a fixed offset from the start, chunk 4 at 50 ms, so delays do not add
    // up.
    auto due = start + std::chrono::milliseconds(10 * (chunk + 1));
    while (std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testRunning_.store(false);
}

}  // namespace orvane
