// Setting a wired DualSense to a polling rate: the interval value the filter driver reads, the
// filter in the controller's LowerFilters, the device restart that makes both take effect, the
// health check with its rollback, and measuring and auto-tuning the rate the controller delivers.
// Runs in the elevated helper only, on its one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/controllers/controller_status.h"
#include "client/controllers/device_search.h"
#include "platform/service_control.h"

namespace orvane::usboc {

// The helper's results, shared by its process exit code and its operations.
enum ExitCode : int {
  kDone = 0,
  kBadRequest = 1,
  kDriverFileBad = 2,
  kDriverCopyFailed = 3,
  kServiceFailed = 4,
  kDriverBlocked = 5,
  kNoController = 6,
  kWriteFailed = 7,
  kRestartFailed = 8,
  kRolledBack = 9,
};

inline constexpr int kStockHz = 250;
inline constexpr int kTuneCandidates[] = {500, 1000, 2000, 4000, 8000};

// The USB interval code (1 = 8000 Hz ... 6 = 250 Hz) for a rate, and back: 8000 >> (code - 1)
// for codes 1 to 16, 0 for every other value.
int HzToInterval(int hz);
int IntervalToHz(uint32_t code);

struct Measurement {
  bool stable = false;
  float minReportHz = 0.0f;
  float minNewSampleHz = 0.0f;
};

struct TuneSample {
  int hz = 0;
  Measurement measurement;
};

// The controller reader a measurement runs; by default the direct DualSense reader.
class RateReader {
 public:
  virtual ~RateReader() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsConnected() const = 0;
  virtual ControllerStatus GetStatus() const = 0;
};

enum class KeyKind { Device, Driver };

// The device work the helper does past the device tree: a node's device (hardware) and driver
// (software) keys, its restart and its state, the filter service's state, the sleeps and the
// measurement reader. Error codes are the system's (0 success, kNotFound for an absent value).
class DeviceControl {
 public:
  static constexpr int kNotFound = 2;
  static constexpr int kNotSupported = 50;

  virtual ~DeviceControl() = default;
  // Opens or creates the key; 0 or the error.
  virtual int OpenKey(const std::string &instanceId, KeyKind kind) = 0;
  virtual int SetDword(const std::string &instanceId, KeyKind kind, std::string_view name, uint32_t value) = 0;
  virtual int DeleteValue(const std::string &instanceId, KeyKind kind, std::string_view name) = 0;
  // False when the key or the value cannot be read or the value is no 4-byte number.
  virtual bool ReadDword(const std::string &instanceId, KeyKind kind, std::string_view name, uint32_t *value) = 0;
  // Stops and starts the node so its driver stack is built anew; 0 or the error. needRestart tells
  // that the change waits for a restart of the system.
  virtual int Restart(const std::string &instanceId, bool *needRestart) = 0;
  // False while the node is not present; otherwise its status flags and problem number.
  virtual bool NodeStatus(const std::string &instanceId, uint32_t *status, uint32_t *problem) = 0;
  virtual void SleepMs(int ms) = 0;
  virtual std::unique_ptr<RateReader> MakeReader() = 0;
};

inline constexpr uint32_t kNodeStarted = 0x8;

// The system's: keys kept under the system state folder, the node's state taken from the device tree.
DeviceControl &SystemDeviceControl();
// The same stand-in with its keys under `folder`.
std::unique_ptr<DeviceControl> MakeFolderDeviceControl(std::filesystem::path folder);

// Writes the code into both keys of the node, or deletes the value from both when the code is
// below 1. True when the device key was written.
bool WriteInterval(DeviceControl &control, const DeviceNode &node, int code);
// Adds the filter to the node's LowerFilters or removes every entry of it.
bool SetLowerFilter(const DeviceNode &node, bool on);
// 0 healthy, kRestartFailed, or kRolledBack when the node did not come back healthy.
int RestartDevice(DeviceControl &control, const DeviceNode &node);
// True when the node is started without a problem within 10 s.
bool WaitDeviceHealthy(DeviceControl &control, const std::string &instanceId);
// 0, kNoController, kWriteFailed, kRestartFailed or kRolledBack. 250 Hz or less means stock.
int ApplyRate(DeviceControl &control, platform::ServiceControl &services, int hz);
Measurement MeasureRate(DeviceControl &control, int hz);
// Tries every candidate and settles on the lowest rate within 5 % of the best new-sample rate;
// returns the rate now set, or kNoController / kRestartFailed / an error of the final apply.
int AutoTune(DeviceControl &control, platform::ServiceControl &services);
// The choice alone: the first stable record within 5 % of the best, else stock.
int ChooseRate(const std::vector<TuneSample> &samples, float *best);

}  // namespace orvane::usboc
