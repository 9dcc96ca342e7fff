/*
 * Does the device work behind the polling-rate helper: writing the interval code into a node's
 * keys, switching the filter in its LowerFilters, restarting the node and waiting for it. It also
 * runs the auto-tune. ApplyRate calls WriteInterval, SetLowerFilter and RestartDevice in that
 * order, and undoes the first two when the restart does not end healthy. AutoTune applies each
 * candidate, measures it through a reader from DeviceControl, and applies the best. Keys,
 * restarts, sleeps and readers all go through DeviceControl, so the folder-backed one below or
 * another can serve.
 */
#include "client/controllers/usboc_rate.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <system_error>
#include <thread>

#include "client/controllers/dualsense_hid.h"
#include "driver/ratefilt_registry.h"
#include "platform/device_tree.h"
#include "client/settings/log_text.h"

namespace orvane::usboc {

namespace fs = std::filesystem;

namespace {

// The health wait polls 100 times, 100 ms apart, which is the 10 s named in RestartDevice's log.
// MeasureRate waits up to 50 × 100 ms to connect, settles for 1.2 s, then takes 3 samples about
// 1.05 s apart.
constexpr int kHealthAttempts = 100;
constexpr int kHealthStepMs = 100;
constexpr int kConnectAttempts = 50;
constexpr int kSettleMs = 1200;
constexpr int kSampleCount = 3;
constexpr int kSampleGapMs = 1050;

const char *KeyName(KeyKind kind) { return kind == KeyKind::Device ? "device" : "driver"; }

class HidRateReader : public RateReader {
 public:
  void Start() override { hid_.Start(PadStateSink{}); }
  void Stop() override { hid_.Stop(); }
  bool IsConnected() const override { return hid_.IsConnected(); }
  ControllerStatus GetStatus() const override { return hid_.GetStatus(); }

 private:
  DualSenseHid hid_;
};

// Device keys kept as files under the system state folder: one folder per node, named by the hex of its
// instance id so that no id can reach outside it, one file per key kind and value.
class FolderDeviceControl : public DeviceControl {
 public:
  explicit FolderDeviceControl(fs::path folder) : folder_(std::move(folder)) {}

  int OpenKey(const std::string &instanceId, KeyKind kind) override {
    std::error_code error;
    fs::create_directories(KeyFolder(instanceId, kind), error);
    return error ? error.value() : 0;
  }
  int SetDword(const std::string &instanceId, KeyKind kind, std::string_view name, uint32_t value) override {
    if (int error = OpenKey(instanceId, kind))
      return error;
    const fs::path file = KeyFolder(instanceId, kind) / std::string(name);
    // The value goes to a .tmp file beside it, which is then renamed over the value, so a reader
    // finds the old four bytes or the new ones. It is stored little-endian: 4 becomes 04 00 00 00.
    const fs::path temporary = file.string() + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
      out.write(reinterpret_cast<const char *>(bytes), 4);
      if (!out.flush())
        return EIO;
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    return error ? error.value() : 0;
  }
  int DeleteValue(const std::string &instanceId, KeyKind kind, std::string_view name) override {
    std::error_code error;
    // fs::remove returns false without an error when the file is absent. That case maps to
    // kNotFound, which WriteKey counts as success.
    if (!fs::remove(KeyFolder(instanceId, kind) / std::string(name), error))
      return error ? error.value() : kNotFound;
    return 0;
  }
  bool ReadDword(const std::string &instanceId, KeyKind kind, std::string_view name, uint32_t *value) override {
    std::ifstream in(KeyFolder(instanceId, kind) / std::string(name), std::ios::binary);
    uint8_t bytes[5] = {};
    // Asking for 5 bytes lets gcount catch a file longer than 4, so a shorter or longer file reads
    // as no value.
    in.read(reinterpret_cast<char *>(bytes), 5);
    if (in.gcount() != 4)
      return false;
    *value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
  }
  // This stand-in cannot rebuild a node's driver stack, so a restart is a failure, never a
  // success that would let the caller report a rate that was not applied.
  int Restart(const std::string &instanceId, bool *needRestart) override {
    *needRestart = false;
    uint32_t status = 0, problem = 0;
    // A node found in the tree gets kNotSupported and a missing one gets kNotFound. Both are
    // nonzero, so RestartDevice returns kRestartFailed for every call through this class.
    return NodeStatus(instanceId, &status, &problem) ? kNotSupported : kNotFound;
  }
  bool NodeStatus(const std::string &instanceId, uint32_t *status, uint32_t *problem) override {
    auto set = platform::CurrentDeviceTree().OpenPresent("USB");
    if (!set)
      return false;
    platform::DeviceInfo device;
    for (uint32_t i = 0; set->Enumerate(i, &device); ++i) {
      std::string id;
      // A node counts as started with no problem as soon as its instance id, compared
      // case-insensitively, is among the present USB devices.
      if (set->InstanceId(device, &id, 512) && ToUpper(id) == ToUpper(instanceId)) {
        *status = kNodeStarted;
        *problem = 0;
        return true;
      }
    }
    return false;
  }
  void SleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  std::unique_ptr<RateReader> MakeReader() override { return std::make_unique<HidRateReader>(); }

 private:
  fs::path KeyFolder(const std::string &instanceId, KeyKind kind) const {
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    // Each byte of the upper-cased id becomes two hex digits, so separators and dots cannot form
    // path components. For example, "AB" becomes the folder "4142".
    for (unsigned char c : ToUpper(instanceId)) {
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
    return folder_ / name / KeyName(kind);
  }

  fs::path folder_;
};

// One key: set or delete, with the warnings. True when the value is as asked.
bool WriteKey(DeviceControl &control, const std::string &id, KeyKind kind, int code) {
  if (int error = control.OpenKey(id, kind)) {
    spdlog::warn("Could not open {} key: {}", KeyName(kind), error);
    return false;
  }
  int error = 0;
  // Codes of 1 or more are written. Code 0 or less deletes the value, and a value that is already
  // absent counts as done.
  if (code >= 1) {
    error = control.SetDword(id, kind, ratefilt::kIntervalValueName, static_cast<uint32_t>(code));
  } else {
    error = control.DeleteValue(id, kind, ratefilt::kIntervalValueName);
    if (error == DeviceControl::kNotFound)
      error = 0;
  }
  if (error) {
    spdlog::warn("Writing bInterval to the {} key failed: {}", KeyName(kind), error);
    return false;
  }
  return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return ToUpper(a) == ToUpper(b); }

}  // namespace

int HzToInterval(int hz) {
  // Rates round down to the next listed step: 1000 Hz and 1500 Hz both map to 4, and anything
  // under 500 Hz maps to 6.
  if (hz >= 8000) return 1;
  if (hz >= 4000) return 2;
  if (hz >= 2000) return 3;
  if (hz >= 1000) return 4;
  if (hz >= 500) return 5;
  return 6;
}

int IntervalToHz(uint32_t code) {
  if (code < 1 || code > 16)
    return 0;
  // This inverts HzToInterval's steps: code 4 gives 8000 >> 3 = 1000 Hz and code 6 gives 250.
  // Codes 14..16 shift down to 0, and codes outside 1..16 give 0.
  return 8000 >> (code - 1);
}

std::unique_ptr<DeviceControl> MakeFolderDeviceControl(fs::path folder) {
  return std::make_unique<FolderDeviceControl>(std::move(folder));
}

DeviceControl &SystemDeviceControl() {
  static FolderDeviceControl control(platform::SystemStateFolder() / "device_keys");
  return control;
}

bool WriteInterval(DeviceControl &control, const DeviceNode &node, int code) {
  const bool device = WriteKey(control, node.instanceId, KeyKind::Device, code);
  WriteKey(control, node.instanceId, KeyKind::Driver, code);  // logged; does not fail the call
  return device;
}

bool SetLowerFilter(const DeviceNode &node, bool on) {
  if (!node.devInfo)
    return false;
  std::vector<std::string> filters = ReadLowerFilters(*node.devInfo, node.devInfoData);
  if (HasLowerFilter(filters) == on)
    return true;
  if (on) {
    filters.emplace_back(ratefilt::kServiceName);
  } else {
    filters.erase(std::remove_if(filters.begin(), filters.end(),
                                 [](const std::string &f) { return EqualNoCase(f, ratefilt::kServiceName); }),
                  filters.end());
  }
  // No entry left deletes the property: stored with no type and no data, it reads as absent.
  const bool written =
      filters.empty()
          ? platform::CurrentDeviceTree().WriteProperty(node.instanceId, platform::DeviceProperty::LowerFilters,
                                                        platform::PropertyType::None, {})
          : platform::CurrentDeviceTree().WriteProperty(node.instanceId, platform::DeviceProperty::LowerFilters,
                                                        platform::PropertyType::MultiString,
                                                        platform::MultiString(filters));
  if (!written) {
    spdlog::error("Setting LowerFilters failed: {}", errno);
    return false;
  }
  return true;
}

bool WaitDeviceHealthy(DeviceControl &control, const std::string &instanceId) {
  for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
    uint32_t status = 0, problem = 0;
    if (control.NodeStatus(instanceId, &status, &problem)) {
      if (problem != 0) {
        spdlog::error("Device {} reports problem code {}", LogText(instanceId), problem);
        return false;
      }
      if (status & kNodeStarted)
        return true;
    }
    control.SleepMs(kHealthStepMs);
  }
  return false;
}

int RestartDevice(DeviceControl &control, const DeviceNode &node) {
  bool needRestart = false;
  if (int error = control.Restart(node.instanceId, &needRestart)) {
    spdlog::error("Device restart failed: {}", error);
    return kRestartFailed;
  }
  if (needRestart)
    return kRestartFailed;
  if (WaitDeviceHealthy(control, node.instanceId))
    return kDone;
  spdlog::error("Controller did not come back healthy within 10 s");
  return kRolledBack;
}

int ApplyRate(DeviceControl &control, platform::ServiceControl &services, int hz) {
  DeviceNode hid, parent;
  const bool hidFound = FindController(hid, ratefilt::kHidService);
  const bool parentFound = FindController(parent, ratefilt::kCompositeParentService);
  if (!hidFound && !parentFound)
    return kNoController;
  // The composite parent is preferred when both nodes exist. The HID node is then cleared of the
  // filter and interval first, so that only the target carries them.
  const DeviceNode &target = parentFound ? parent : hid;
  const bool both = hidFound && parentFound;
  if (both) {
    SetLowerFilter(hid, false);
    WriteInterval(control, hid, 0);
  }
  // A rate above kStockHz writes HzToInterval's code and turns the filter on. Any other rate
  // writes code 0, which deletes the interval, and turns the filter off.
  const bool overclock = hz > kStockHz;
  const int code = overclock ? HzToInterval(hz) : 0;
  if (!WriteInterval(control, target, code))
    return kWriteFailed;
  if (!SetLowerFilter(target, overclock))
    return kWriteFailed;

  int r = RestartDevice(control, target);
  // A rollback happens when the target does not come back healthy, or when both nodes exist and
  // the HID node then fails its own wait. The rollback restores stock, restarts once more and
  // returns kRolledBack whatever that restart gives.
  bool rollBack = r == kRolledBack;
  if (r == kDone && both && !WaitDeviceHealthy(control, hid.instanceId))
    rollBack = true;
  if (rollBack) {
    SetLowerFilter(target, false);
    WriteInterval(control, target, 0);
    RestartDevice(control, target);
    return kRolledBack;
  }
  if (r != kDone)
    return r;

  LogDriverStack(target.instanceId, parentFound ? "Parent" : "HID");
  if (both)
    LogDriverStack(hid.instanceId, "HID interface");
  bool running = false;
  if (services.OpenManager() && services.IsRunning(ratefilt::kServiceName, &running))
    spdlog::info("ratefilt service state after restart: {}", running ? "RUNNING (loaded)" : "not running");
  control.SleepMs(1000);
  spdlog::info("Controller rate set to {} Hz (on the {} device)", overclock ? IntervalToHz(code) : kStockHz,
               parentFound ? "composite parent" : "HID");
  return kDone;
}

Measurement MeasureRate(DeviceControl &control, int hz) {
  Measurement result;
  std::unique_ptr<RateReader> reader = control.MakeReader();
  reader->Start();
  bool connected = reader->IsConnected();
  for (int attempt = 0; !connected && attempt < kConnectAttempts; ++attempt) {
    control.SleepMs(100);
    connected = reader->IsConnected();
  }
  if (!connected) {
    reader->Stop();
    return result;
  }
  control.SleepMs(kSettleMs);
  // A single failing sample marks the whole measurement unstable. The minimum rates over all
  // samples are what ChooseRate compares.
  result.stable = true;
  float minReport = 1e9f, minNew = 1e9f;
  const double rate = hz;
  for (int sample = 0; sample < kSampleCount; ++sample) {
    const ControllerStatus status = reader->GetStatus();
    // A sample passes when the report rate is within 12% of the target and the largest gap is
    // under max(2 ms, four periods). At 1000 Hz that means 880..1120 reports/s with gaps under 4
    // ms; at 250 Hz it means 220..280 reports/s with gaps under 16 ms.
    const bool onRate = status.connected && std::fabs(status.reportRateHz - rate) < 0.12 * rate;
    const bool gapFree = hz > 0 && status.largestIntervalMs < std::max(2.0, 4000.0 / rate);
    const bool ok = onRate && gapFree;
    spdlog::info("Auto-tune {} Hz: {:.0f} reports/s, {:.0f} new samples/s, max gap {:.2f} ms -> {}", hz,
                 status.reportRateHz, status.newSampleRateHz, status.largestIntervalMs, ok ? "stable" : "unstable");
    if (!ok)
      result.stable = false;
    minReport = std::min(minReport, status.reportRateHz);
    minNew = std::min(minNew, status.newSampleRateHz);
    control.SleepMs(kSampleGapMs);
  }
  reader->Stop();
  result.minReportHz = minReport;
  result.minNewSampleHz = minNew;
  return result;
}

int ChooseRate(const std::vector<TuneSample> &samples, float *best) {
  float top = 0.0f;
  for (const TuneSample &s : samples)
    if (s.measurement.stable)
      top = std::max(top, s.measurement.minNewSampleHz);
  *best = top;
  // The first stable sample, in tried order, that reaches 95% of the best stable new-sample rate
  // wins. With 1000 Hz at 990/s tried before 2000 Hz at 1000/s, 990 >= 950, so 1000 Hz is chosen.
  // With no stable sample the result is kStockHz.
  for (const TuneSample &s : samples)
    if (s.measurement.stable && s.measurement.minNewSampleHz >= 0.95f * top)
      return s.hz;
  return kStockHz;
}

int AutoTune(DeviceControl &control, platform::ServiceControl &services) {
  std::vector<TuneSample> samples;
  for (int candidate : kTuneCandidates) {
    const int r = ApplyRate(control, services, candidate);
    // A candidate that ends any other way, such as rolled back, is skipped and the tune goes on.
    // No controller or a failed restart ends the tune at once.
    if (r == kDone)
      samples.push_back(TuneSample{candidate, MeasureRate(control, candidate)});
    else if (r == kNoController || r == kRestartFailed)
      return r;
  }
  float best = 0.0f;
  const int chosen = ChooseRate(samples, &best);
  spdlog::info("Auto-tune: controller delivers up to {:.0f} new samples/s; choosing {} Hz", best, chosen);
  const int r = ApplyRate(control, services, chosen);
  // On success the exit code is the chosen rate itself, which MapExitCode reads as an auto-tune
  // result.
  return r != kDone ? r : chosen;
}

}  // namespace orvane::usboc
