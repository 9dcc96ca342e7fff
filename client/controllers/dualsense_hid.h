#pragma once

// Reads a DualSense or DualSense Edge directly as a HID device, past any gamepad layer, and turns
// each input report into a pad state with that report's own motion sample and time stamp. It also
// measures the report rate, the interval jitter and the handling time for the status record.
//
// Threads: one reader thread ("Quillon DualSense HID") is the only user of the device, the
// calibration, the touch tracking and the counters, and calls the sink. Start, Stop,
// SetAnalogSendLimit, IsConnected and GetStatus may be called from any thread; the status lock
// guards only the name and the rates and is never held while the sink runs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "client/controllers/pad_tracking.h"
#include "platform/hid_device.h"
#include "protocol/pad_state.h"

namespace orvane {

// Motion scaling from the controller's calibration report: value = (raw - bias) x num / den.
struct MotionCalibration {
  std::int32_t gyroBias[3] = {0, 0, 0};
  std::int32_t accelBias[3] = {0, 0, 0};
  std::int32_t gyroNum[3] = {1, 1, 1};
  std::int32_t accelNum[3] = {1, 1, 1};
  std::int32_t gyroDen[3] = {1, 1, 1};
  std::int32_t accelDen[3] = {1, 1, 1};
  bool calibrated = false;
};

// Whether a parsed state goes to the sink: every change of buttons, triggers or touches at once;
// changes of only sticks and motion at most limitHz times a second. A dropped analog change is not
// lost: the comparison base stays the last published state, so the first later report that still
// differs carries it.
class AnalogSendGate {
 public:
  void Reset();
  // t and frequency in counter ticks; limitHz 0 or below means no limit. True when the state is
  // to be published; it then becomes the comparison base, published at t.
  bool Offer(const ove::PadState& state, std::int64_t t, int limitHz, double frequency);
  const ove::PadState& lastPublished() const { return last_; }

 private:
  ove::PadState last_;
  std::int64_t lastPublishTime_ = 0;
};

class DualSenseHid {
 public:
  static constexpr std::uint8_t kUsbReportId = 0x01;
  static constexpr std::size_t kUsbReportMin = 64;
  static constexpr std::uint8_t kBluetoothReportId = 0x31;
  static constexpr std::size_t kBluetoothReportMin = 78;
  static constexpr std::uint8_t kCalibrationReportId = 0x05;
  static constexpr std::size_t kCalibrationReportSize = 41;

  DualSenseHid();
  explicit DualSenseHid(platform::HidSystem& hid);  // hid outlives the reader
  ~DualSenseHid();
  DualSenseHid(const DualSenseHid&) = delete;
  DualSenseHid& operator=(const DualSenseHid&) = delete;

  // Starts the reader with this sink; while it runs already the sink is dropped and nothing else
  // happens. Throws std::system_error when the thread cannot be created.
  void Start(PadStateSink sink);
  // Ends and joins the reader within about 100 ms. Throws std::system_error (deadlock) when
  // called from the reader thread itself.
  void Stop();

  // A report arrived within the last 0.25 s.
  bool IsConnected() const;
  ControllerStatus GetStatus() const;
  // Hz; 0 or below means no limit. Applies from the next report.
  void SetAnalogSendLimit(int hz) { analogSendLimit_.store(hz, std::memory_order_relaxed); }

  // Reader thread only (or a reader that is not started).
  void ReadCalibration(platform::HidDevice& device);
  // False for a report of another id or too short; state is untouched then.
  bool ParseInputReport(const std::uint8_t* data, std::size_t length, ove::PadState* state);
  const MotionCalibration& calibration() const { return calibration_; }
  // Clears the touch tracking, as at every open.
  void ResetTouches() { touches_.Reset(); }

 private:
  void ReaderThread();
  bool OpenFirstDualSense(std::unique_ptr<platform::HidDevice>* device, std::string* name);
  void ReadReports(platform::HidDevice& device, const std::string& name);

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex idleLock_;  // the reader's wait between searches, which Stop wakes
  std::condition_variable idleWake_;
  std::atomic<std::int64_t> lastReportTime_{0};
  std::atomic<int> analogSendLimit_{0};
  PadStateSink sink_;
  MotionCalibration calibration_;
  TouchSlots touches_;
  std::uint32_t lastSensorTime_ = 0;
  int newSampleCount_ = 0;
  platform::HidSystem& hid_;
  mutable std::mutex statusLock_;
  ControllerStatus status_;  // connected is not stored; GetStatus computes it
};

}  // namespace orvane
