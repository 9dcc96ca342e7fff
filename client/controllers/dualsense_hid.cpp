/*
 * Reads the controller directly over HID on its own thread and feeds pad states to a sink.
 * ReaderThread looks for a matching gamepad interface once a second. For each one found,
 * ReadReports reads calibration, then reads and parses input reports, passes them through an
 * AnalogSendGate to the sink, and gathers per-second timing figures. Other threads read those
 * figures through GetStatus, under statusLock_, and connection state through the atomic
 * lastReportTime_. Start launches the thread once; Stop wakes and joins it and must not be called
 * from that thread.
 */
#include "client/controllers/dualsense_hid.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/qpc_clock.h"
#include "kestrin/endian.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

constexpr int kReadTimeoutMs = 100;
constexpr auto kSearchInterval = std::chrono::seconds(1);  // looking for a controller again
constexpr std::size_t kReadBufferSize = 128;
// A report within this many seconds keeps IsConnected true, so a stall longer than that reads as
// disconnected while the device is still open.
constexpr double kConnectedWindowSeconds = 0.25;
// A calibration reply this short carries no data.
constexpr int kCalibrationMinBytes = 35;

// Data offsets of the input report (after the report id, and for Bluetooth one more byte).
constexpr std::size_t kLeftX = 0;
constexpr std::size_t kLeftY = 1;
constexpr std::size_t kRightX = 2;
constexpr std::size_t kRightY = 3;
constexpr std::size_t kL2 = 4;
constexpr std::size_t kR2 = 5;
constexpr std::size_t kButtons0 = 7;
constexpr std::size_t kButtons1 = 8;
constexpr std::size_t kButtons2 = 9;
// Three little-endian signed 16-bit values each for gyro and accelerometer, then a 32-bit
// little-endian sensor timestamp.
constexpr std::size_t kGyro = 15;
constexpr std::size_t kAccel = 21;
constexpr std::size_t kSensorTime = 27;
// Each contact takes four bytes: bit 7 of the first set means no finger, and the next three hold a
// 12-bit x and a 12-bit y.
constexpr std::size_t kTouch0 = 32;
constexpr std::size_t kTouch1 = 36;

constexpr float kDegToRad = 0.017453292f;
// Gyro counts divided by this give degrees, which kDegToRad turns into radians. Accelerometer
// counts divided by kAccelCountsPerG give g.
constexpr float kGyroCountsPerDegree = 1024.0f;
constexpr float kAccelCountsPerG = 8192.0f;

// The d-pad's hat value (0 up, clockwise in 45-degree steps) as our direction bits.
constexpr std::uint32_t kDpadBits[8] = {
    ove::kPadDpadUp,
    ove::kPadDpadUp | ove::kPadDpadRight,
    ove::kPadDpadRight,
    ove::kPadDpadDown | ove::kPadDpadRight,
    ove::kPadDpadDown,
    ove::kPadDpadDown | ove::kPadDpadLeft,
    ove::kPadDpadLeft,
    ove::kPadDpadUp | ove::kPadDpadLeft,
};

struct ButtonBit {
  std::size_t offset;
  std::uint8_t mask;
  std::uint32_t bit;
};
// ParseInputReport ORs in the bit of every entry whose mask is set in its byte.
constexpr ButtonBit kButtonBits[] = {
    {kButtons0, 0x10, ove::kPadSquare},   {kButtons0, 0x20, ove::kPadCross},   {kButtons0, 0x40, ove::kPadCircle},
    {kButtons0, 0x80, ove::kPadTriangle}, {kButtons1, 0x01, ove::kPadL1},      {kButtons1, 0x02, ove::kPadR1},
    {kButtons1, 0x10, ove::kPadCreate},   {kButtons1, 0x20, ove::kPadOptions}, {kButtons1, 0x40, ove::kPadL3},
    {kButtons1, 0x80, ove::kPadR3},       {kButtons2, 0x01, ove::kPadPs},      {kButtons2, 0x02, ove::kPadTouchpad},
};

// 0 -> -32768, 128 -> 0, 255 -> 32512.
std::int16_t StickAxis(std::uint8_t b) { return static_cast<std::int16_t>((b - 128) * 256); }

// Reads a signed 16-bit little-endian value.
std::int16_t LoadS16(const std::uint8_t* p) { return static_cast<std::int16_t>(kestrin_load_le16(p)); }

void SetThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

void AnalogSendGate::Reset() {
  last_ = ove::PadState{};
  lastPublishTime_ = 0;
}

// Any change in buttons or the d-pad passes at once. A change in analog values only passes after
// the interval: with a 10,000,000 Hz clock and a limit of 250 Hz, that is 40,000 ticks, or 4 ms.
// An unchanged state never passes, and a limit of 0 or below turns off the throttling.
bool AnalogSendGate::Offer(const ove::PadState& state, std::int64_t t, int limitHz, double frequency) {
  if (!PadStateChanged(last_, state)) return false;
  bool analogOnly = PadStateDigitalEqual(last_, state);
  if (analogOnly && limitHz > 0) {
    auto interval = static_cast<std::int64_t>(frequency / limitHz);
    if (t - lastPublishTime_ < interval) return false;
  }
  // The reference state and time move only when a state is sent, so the throttling is measured
  // from the last sent state.
  last_ = state;
  lastPublishTime_ = t;
  return true;
}

DualSenseHid::DualSenseHid() : DualSenseHid(platform::HidSystem::System()) {}

DualSenseHid::DualSenseHid(platform::HidSystem& hid) : hid_(hid) {}

DualSenseHid::~DualSenseHid() { Stop(); }

void DualSenseHid::Start(PadStateSink sink) {
  // exchange returns the old value, so a second Start while running does nothing and keeps the
  // first sink.
  if (running_.exchange(true)) return;
  sink_ = std::move(sink);
  try {
    thread_ = std::thread(&DualSenseHid::ReaderThread, this);
  } catch (...) {
    // If the thread cannot be created, the flag is cleared so Start can be tried again, and the
    // error is rethrown.
    running_.store(false);
    throw;
  }
}

void DualSenseHid::Stop() {
  // Joining the reader from itself would never return, so this throws instead.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  bool wasRunning = running_.exchange(false);
  {
    // Under the lock, so the reader cannot miss the wake between its check and its wait.
    std::lock_guard<std::mutex> lock(idleLock_);
  }
  idleWake_.notify_all();
  // Joins only when this call stopped a running reader, so a second Stop, or the destructor after
  // Stop, does nothing.
  if (wasRunning && thread_.joinable()) thread_.join();
}

bool DualSenseHid::IsConnected() const {
  std::int64_t last = lastReportTime_.load(std::memory_order_acquire);
  // ReaderThread stores 0 after each device ends, so a lost device reads as disconnected at once.
  if (last == 0) return false;
  return platform::QpcTicksToSeconds(platform::QpcNow() - last) < kConnectedWindowSeconds;
}

ControllerStatus DualSenseHid::GetStatus() const {
  ControllerStatus copy;
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    copy = status_;
  }
  // Worked out fresh from the last report time rather than taken from the stored copy.
  copy.connected = IsConnected();
  return copy;
}

void DualSenseHid::ReadCalibration(platform::HidDevice& device) {
  // Cleared first, so any early return leaves motion uncalibrated rather than keeping an older
  // device's data.
  calibration_ = MotionCalibration{};
  std::uint8_t buf[kCalibrationReportSize] = {};
  buf[0] = kCalibrationReportId;
  int got = device.GetFeatureReport(buf, sizeof buf);
  if (got < kCalibrationMinBytes) {
    spdlog::warn("DualSense: no calibration data, motion will be uncalibrated");
    return;
  }
  // Offsets count from the report id at buf[0].
  auto at = [&](std::size_t offset) { return static_cast<std::int32_t>(LoadS16(buf + offset)); };
  const std::int32_t gyroBias[3] = {at(1), at(3), at(5)};
  const std::int32_t gyroPlus[3] = {at(7), at(11), at(15)};
  const std::int32_t gyroMinus[3] = {at(9), at(13), at(17)};
  const std::int32_t speedPlus = at(19);
  const std::int32_t speedMinus = at(21);
  const std::int32_t accelPlus[3] = {at(23), at(27), at(31)};
  const std::int32_t accelMinus[3] = {at(25), at(29), at(33)};

  MotionCalibration cal;
  for (int axis = 0; axis < 3; ++axis) {
    cal.gyroBias[axis] = gyroBias[axis];
    // With bias 0, plus and minus readings of 1000 and -1000, and both speeds 540: numerator
    // 1,105,920 and denominator 2000. A raw 1000 becomes 552,960 counts, which is 540 degrees per
    // second after the division by 1024.
    cal.gyroNum[axis] = (speedPlus + speedMinus) * 1024;
    cal.gyroDen[axis] = std::abs(gyroPlus[axis] - gyroBias[axis]) + std::abs(gyroMinus[axis] - gyroBias[axis]);
    std::int32_t range = accelPlus[axis] - accelMinus[axis];
    // The bias is the midpoint of the two references, and 16384 counts span the range. Plus 8200
    // and minus -8100 give bias 50 and range 16300, and a reading of 8200 becomes 8192 counts, or
    // 1 g.
    cal.accelBias[axis] = accelPlus[axis] - range / 2;
    cal.accelNum[axis] = 16384;
    cal.accelDen[axis] = range;
  }
  bool valid = true;
  for (int axis = 0; axis < 3; ++axis) {
    // A zero denominator would divide by zero in ParseInputReport, so such data is refused as a
    // whole.
    if (cal.accelDen[axis] == 0 || cal.gyroDen[axis] == 0) valid = false;
  }
  if (!valid) {
    spdlog::warn("DualSense: invalid calibration data, motion will be uncalibrated");
    return;
  }
  cal.calibrated = true;
  calibration_ = cal;
}

bool DualSenseHid::ParseInputReport(const std::uint8_t* data, std::size_t length, ove::PadState* state) {
  const std::uint8_t* d;
  // The report id picks the layout. USB data starts after the id; Bluetooth data starts one byte
  // later.
  if (length >= 1 && data[0] == kUsbReportId && length >= kUsbReportMin) {
    d = data + 1;
  } else if (length >= 1 && data[0] == kBluetoothReportId && length >= kBluetoothReportMin) {
    d = data + 2;
  } else {
    return false;
  }

  ove::PadState s;
  s.left_x = StickAxis(d[kLeftX]);
  s.left_y = StickAxis(d[kLeftY]);
  s.right_x = StickAxis(d[kRightX]);
  s.right_y = StickAxis(d[kRightY]);
  s.l2 = d[kL2];
  s.r2 = d[kR2];

  std::uint8_t hat = d[kButtons0] & 0x0F;
  // Hat values 8 to 15 mean the d-pad is centred and set no direction bits.
  std::uint32_t buttons = hat < 8 ? kDpadBits[hat] : 0;
  for (const ButtonBit& b : kButtonBits) {
    if (d[b.offset] & b.mask) buttons |= b.bit;
  }
  s.buttons = buttons;

  float gyro[3];
  float accel[3];
  for (int axis = 0; axis < 3; ++axis) {
    std::int32_t g = LoadS16(d + kGyro + 2 * axis);
    std::int32_t a = LoadS16(d + kAccel + 2 * axis);
    float gv;
    float av;
    if (calibration_.calibrated) {
      // The product is taken in 64 bits, because an offset of up to 65535 times a numerator in the
      // millions does not fit in 32 bits.
      gv = static_cast<float>(static_cast<std::int64_t>(g - calibration_.gyroBias[axis]) * calibration_.gyroNum[axis]) /
           static_cast<float>(calibration_.gyroDen[axis]);
      av = static_cast<float>(static_cast<std::int64_t>(a - calibration_.accelBias[axis]) *
                              calibration_.accelNum[axis]) /
           static_cast<float>(calibration_.accelDen[axis]);
    } else {
      gv = static_cast<float>(g);
      av = static_cast<float>(a);
    }
    gyro[axis] = gv / kGyroCountsPerDegree * kDegToRad;
    accel[axis] = av / kAccelCountsPerG;
  }
  s.gyro_x = gyro[0];
  s.gyro_y = gyro[1];
  s.gyro_z = gyro[2];
  s.accel_x = accel[0];
  s.accel_y = accel[1];
  s.accel_z = accel[2];

  std::uint32_t sensorTime = kestrin_load_le32(d + kSensorTime);
  // A report that repeats the last timestamp carries no new motion sample, so only changed
  // timestamps count toward newSampleRateHz.
  if (sensorTime != lastSensorTime_) {
    lastSensorTime_ = sensorTime;
    ++newSampleCount_;
  }
  s.sensor_time_us = sensorTime / 3;
  s.has_motion = true;

  const std::size_t contacts[2] = {kTouch0, kTouch1};
  for (int contact = 0; contact < 2; ++contact) {
    const std::uint8_t* t = d + contacts[contact];
    if (t[0] & 0x80) {
      touches_.Lift(contact);
    } else {
      // Bytes 0x34, 0x12, 0x56 give x = 0x234 = 564 and y = 0x561 = 1377.
      auto x = static_cast<std::uint16_t>((t[2] & 0x0F) * 256 + t[1]);
      auto y = static_cast<std::uint16_t>(t[3] * 16 + (t[2] >> 4));
      touches_.Touch(contact, x, y);
    }
  }
  // The slots are read after both contacts are updated, so the state carries the tracker's current
  // view.
  s.touches[0] = touches_.slot(0);
  s.touches[1] = touches_.slot(1);
  *state = s;
  return true;
}

bool DualSenseHid::OpenFirstDualSense(std::unique_ptr<platform::HidDevice>* device, std::string* name) {
  std::vector<platform::HidDeviceInfo> devices = hid_.Enumerate(kSonyVendorId, 0);
  for (const platform::HidDeviceInfo& info : devices) {
    if (info.productId != kDualSenseProductId && info.productId != kDualSenseEdgeProductId) continue;
    // Usage page 0 (not reported) or the standard Generic Desktop game pad usage. Other interfaces
    // of the same device are skipped.
    bool gamePad = info.usagePage == 0 || (info.usagePage == 1 && info.usage == 5);
    if (!gamePad) continue;
    std::unique_ptr<platform::HidDevice> opened = hid_.Open(info.path);
    if (!opened) continue;
    *device = std::move(opened);
    *name = info.productId == kDualSenseEdgeProductId ? "DualSense Edge" : "DualSense";
    *name += info.bus == platform::HidBusType::Bluetooth ? " (Bluetooth, direct)" : " (USB, direct)";
    return true;
  }
  return false;
}

void DualSenseHid::ReaderThread() {
  // The kernel keeps 15 characters of a thread's name.
  SetThreadName("Quillon DS HID");
  // Paired with Exit after the loop, so the HID layer stays up across every search and device.
  hid_.Init();  // a failing HID layer shows as no controller found
  while (running_.load()) {
    std::unique_ptr<platform::HidDevice> device;
    std::string name;
    if (!OpenFirstDualSense(&device, &name)) {
      // Stop wakes the wait: the thread rests between searches yet ends at once.
      std::unique_lock<std::mutex> lock(idleLock_);
      // The predicate ends the wait as soon as Stop clears running_. Otherwise it times out after
      // a second and searches again.
      idleWake_.wait_for(lock, kSearchInterval, [this] { return !running_.load(); });
      continue;
    }
    // Returns on disconnect or when running_ clears. The device is then closed before the next
    // search.
    ReadReports(*device, name);
    device.reset();
    lastReportTime_.store(0, std::memory_order_release);
  }
  hid_.Exit();
}

void DualSenseHid::ReadReports(platform::HidDevice& device, const std::string& name) {
  spdlog::info("Direct HID input: {}", LogText(name));
  // Calibration, touches and status start fresh for each device, so nothing carries over from a
  // previous controller.
  ReadCalibration(device);
  touches_.Reset();
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    status_ = ControllerStatus{};
    status_.name = name;
  }
  const double frequency = platform::QpcFrequency();
  AnalogSendGate gate;
  std::int64_t previousT = 0;
  bool havePrevious = false;
  std::int64_t windowStart = platform::QpcNow();
  newSampleCount_ = 0;
  int sentCount = 0;
  int reportCount = 0;
  double intervalSum = 0.0;
  double squareSum = 0.0;
  double handlingSum = 0.0;
  double largestInterval = 0.0;

  std::uint8_t buffer[kReadBufferSize];
  while (running_.load()) {
    int got = device.ReadTimeout(buffer, sizeof buffer, kReadTimeoutMs);
    if (got < 0) {
      spdlog::info("Direct HID input: controller disconnected");
      return;
    }
    // A timeout returns 0, so running_ is rechecked at least every kReadTimeoutMs.
    if (got == 0) continue;
    std::int64_t t = platform::QpcNow();
    ove::PadState state;
    // Unparsable reports are dropped before they touch the timestamp or the statistics.
    if (!ParseInputReport(buffer, static_cast<std::size_t>(got), &state)) continue;
    lastReportTime_.store(t, std::memory_order_release);

    if (gate.Offer(state, t, analogSendLimit_.load(std::memory_order_relaxed), frequency)) {
      ++sentCount;
      if (sink_) sink_(state);
    }

    // Handling time runs from the read's return to after the sink call, stored in microseconds.
    std::int64_t now2 = platform::QpcNow();
    // The first report of a device only sets previousT, because an interval needs two reports.
    if (havePrevious) {
      double interval = platform::QpcTicksToMs(t - previousT);
      double handling = platform::QpcTicksToMs(now2 - t) * 1000.0;
      intervalSum += interval;
      squareSum += interval * interval;
      handlingSum += handling;
      largestInterval = std::max(largestInterval, interval);
      ++reportCount;
    }
    previousT = t;
    havePrevious = true;

    double elapsed = platform::QpcTicksToSeconds(t - windowStart);
    // Publishes once at least a second has passed and one interval exists. The window is measured
    // from report times, so it closes only when a report arrives.
    if (elapsed >= 1.0 && reportCount > 0) {
      double mean = intervalSum / reportCount;
      // The standard deviation comes from the mean of squares minus the squared mean, clamped at 0
      // against rounding. reportRate is 1000 divided by the mean interval in ms.
      double jitter = std::sqrt(std::max(squareSum / reportCount - mean * mean, 0.0));
      double handlingMean = handlingSum / reportCount;
      double newSampleRate = newSampleCount_ / elapsed;
      double reportRate = 1000.0 / mean;
      {
        std::lock_guard<std::mutex> lock(statusLock_);
        status_.reportRateHz = static_cast<float>(reportRate);
        status_.reportJitterMs = static_cast<float>(jitter);
        status_.largestIntervalMs = static_cast<float>(largestInterval);
        status_.processingTimeUs = static_cast<float>(handlingMean);
        status_.newSampleRateHz = static_cast<float>(newSampleRate);
        status_.sentStateRateHz = static_cast<float>(sentCount / elapsed);
        newSampleCount_ = 0;
        spdlog::debug(
            "Direct HID: {:.0f} Hz reports, {:.0f} Hz new samples, max interval {:.2f} ms, jitter {:.3f} ms, "
            "process {:.1f} us",
            reportRate, newSampleRate, largestInterval, jitter, handlingMean);
      }
      // Every sum and count restarts together, so each published figure covers one window only.
      windowStart = t;
      intervalSum = squareSum = handlingSum = largestInterval = 0.0;
      reportCount = 0;
      sentCount = 0;
    }
  }
}

}  // namespace orvane
