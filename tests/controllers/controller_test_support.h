// Shared by the controller tests: a log capture for the default logger, a HID system whose devices
// are made up by the test, and input reports built from the DualSense's report layout.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/controllers/pad_tracking.h"
#include "platform/hid_device.h"
#include "protocol/pad_state.h"
#include "tests/support/client_log_capture.h"

namespace ctrltest {

// Waits up to timeoutMs for pred, checking every 5 ms.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The controller tests look for "<level> <text>" (e.g. "info Controller connected: Pad A") in the
// default logger's debug-level lines.
class LogCapture {
 public:
  int Count(const std::string& text) { return capture_.CountLeveled(text); }
  bool WaitFor(const std::string& text, int count = 1, int timeoutMs = 30000) {
    return capture_.WaitForLeveled(text, count, std::chrono::milliseconds(timeoutMs));
  }

 private:
  testsupport::ClientLogCapture capture_{spdlog::level::debug};
};

// What one made-up HID device holds: reports waiting to be read, an optional report repeated every
// 2 ms while nothing waits, the calibration reply, and counters the tests look at.
struct FakeHidChannel {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> reports;
  std::vector<std::uint8_t> repeat;  // empty: no stream
  bool failNextRead = false;
  std::vector<std::uint8_t> feature;  // the feature reply, id byte first; empty: the request fails
  int opens = 0;
  int featureReads = 0;

  void Push(std::vector<std::uint8_t> report) {
    std::lock_guard<std::mutex> guard(lock);
    reports.push_back(std::move(report));
    changed.notify_all();
  }
  void Stream(std::vector<std::uint8_t> report) {
    std::lock_guard<std::mutex> guard(lock);
    repeat = std::move(report);
    changed.notify_all();
  }
  void FailNextRead() {
    std::lock_guard<std::mutex> guard(lock);
    failNextRead = true;
    changed.notify_all();
  }
  bool Drained() {
    std::lock_guard<std::mutex> guard(lock);
    return reports.empty();
  }
  int Opens() {
    std::lock_guard<std::mutex> guard(lock);
    return opens;
  }
  int FeatureReads() {
    std::lock_guard<std::mutex> guard(lock);
    return featureReads;
  }
};

class FakeHidDevice : public orvane::platform::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHidChannel> channel) : ch_(std::move(channel)) {}

  int ReadTimeout(std::uint8_t* data, std::size_t size, int timeoutMs) override {
    std::unique_lock<std::mutex> guard(ch_->lock);
    if (ch_->reports.empty() && !ch_->failNextRead && !ch_->repeat.empty()) {
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      guard.lock();
      if (ch_->reports.empty() && !ch_->failNextRead && !ch_->repeat.empty()) return Copy(ch_->repeat, data, size);
    }
    ch_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                          [&] { return !ch_->reports.empty() || ch_->failNextRead; });
    if (ch_->failNextRead) {
      ch_->failNextRead = false;
      return -1;
    }
    if (ch_->reports.empty()) return 0;
    std::vector<std::uint8_t> report = std::move(ch_->reports.front());
    ch_->reports.pop_front();
    return Copy(report, data, size);
  }

  int GetFeatureReport(std::uint8_t* data, std::size_t size) override {
    std::lock_guard<std::mutex> guard(ch_->lock);
    ++ch_->featureReads;
    if (ch_->feature.empty() || data[0] != ch_->feature[0]) return -1;
    return Copy(ch_->feature, data, size);
  }
  int SendFeatureReport(const std::uint8_t*, std::size_t size) override { return static_cast<int>(size); }
  int WriteOutputReport(const std::uint8_t*, std::size_t size) override { return static_cast<int>(size); }

 private:
  static int Copy(const std::vector<std::uint8_t>& from, std::uint8_t* data, std::size_t size) {
    std::size_t n = std::min(size, from.size());
    std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n), data);
    return static_cast<int>(n);
  }
  std::shared_ptr<FakeHidChannel> ch_;
};

class FakeHidSystem : public orvane::platform::HidSystem {
 public:
  // A device that can be opened, with its own channel.
  std::shared_ptr<FakeHidChannel> Add(orvane::platform::HidDeviceInfo info, bool opens = true) {
    std::lock_guard<std::mutex> guard(lock_);
    auto channel = std::make_shared<FakeHidChannel>();
    channels_[info.path] = opens ? channel : nullptr;
    devices_.push_back(std::move(info));
    return channel;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    devices_.clear();
    channels_.clear();
  }
  int Enumerations() {
    std::lock_guard<std::mutex> guard(lock_);
    return enumerations_;
  }

  bool Init() override { return true; }
  void Exit() override {}
  std::vector<orvane::platform::HidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++enumerations_;
    std::vector<orvane::platform::HidDeviceInfo> out;
    for (const auto& d : devices_) {
      if ((vendorId == 0 || d.vendorId == vendorId) && (productId == 0 || d.productId == productId)) out.push_back(d);
    }
    return out;
  }
  std::unique_ptr<orvane::platform::HidDevice> Open(const std::string& path) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = channels_.find(path);
    if (it == channels_.end() || it->second == nullptr) return nullptr;
    {
      std::lock_guard<std::mutex> chGuard(it->second->lock);
      ++it->second->opens;
    }
    return std::make_unique<FakeHidDevice>(it->second);
  }

 private:
  std::mutex lock_;
  std::vector<orvane::platform::HidDeviceInfo> devices_;
  std::map<std::string, std::shared_ptr<FakeHidChannel>> channels_;
  int enumerations_ = 0;
};

inline orvane::platform::HidDeviceInfo DualSenseInfo(std::string path, std::uint16_t product = 0x0CE6,
                                                     orvane::platform::HidBusType bus = orvane::platform::HidBusType::Usb,
                                                     std::uint16_t usagePage = 1, std::uint16_t usage = 5) {
  orvane::platform::HidDeviceInfo info;
  info.path = std::move(path);
  info.vendorId = 0x054C;
  info.productId = product;
  info.usagePage = usagePage;
  info.usage = usage;
  info.bus = bus;
  return info;
}

// The fields of a DualSense input report that the reader reads, at rest by default. Build() lays
// them out at the data offsets of the USB (id 0x01, 64 bytes, data from byte 1) or Bluetooth (id
// 0x31, 78 bytes, data from byte 2) report.
struct ReportFields {
  std::uint8_t lx = 0x80, ly = 0x80, rx = 0x80, ry = 0x80;
  std::uint8_t l2 = 0, r2 = 0;
  std::uint8_t buttons0 = 0x08;  // d-pad released
  std::uint8_t buttons1 = 0;
  std::uint8_t buttons2 = 0;
  std::int16_t gyro[3] = {0, 0, 0};
  std::int16_t accel[3] = {0, 8192, 0};
  std::uint32_t sensorTime = 0;
  std::uint8_t touch0[4] = {0x80, 0, 0, 0};
  std::uint8_t touch1[4] = {0x80, 0, 0, 0};

  std::vector<std::uint8_t> Build(bool bluetooth = false, std::size_t size = 0) const {
    std::size_t base = bluetooth ? 2 : 1;
    std::vector<std::uint8_t> r(size != 0 ? size : (bluetooth ? 78 : 64), 0);
    r[0] = bluetooth ? 0x31 : 0x01;
    auto at = [&](std::size_t offset) -> std::uint8_t& { return r.at(base + offset); };
    at(0) = lx;
    at(1) = ly;
    at(2) = rx;
    at(3) = ry;
    at(4) = l2;
    at(5) = r2;
    at(7) = buttons0;
    at(8) = buttons1;
    at(9) = buttons2;
    for (int i = 0; i < 3; ++i) {
      at(15 + 2 * i) = static_cast<std::uint8_t>(static_cast<std::uint16_t>(gyro[i]) & 0xFF);
      at(16 + 2 * i) = static_cast<std::uint8_t>(static_cast<std::uint16_t>(gyro[i]) >> 8);
      at(21 + 2 * i) = static_cast<std::uint8_t>(static_cast<std::uint16_t>(accel[i]) & 0xFF);
      at(22 + 2 * i) = static_cast<std::uint8_t>(static_cast<std::uint16_t>(accel[i]) >> 8);
    }
    for (int i = 0; i < 4; ++i) at(27 + i) = static_cast<std::uint8_t>(sensorTime >> (8 * i));
    for (int i = 0; i < 4; ++i) at(32 + i) = touch0[i];
    for (int i = 0; i < 4; ++i) at(36 + i) = touch1[i];
    return r;
  }
};

// Touch contact bytes for a finger down at x, y (12 bits each).
inline void TouchAt(std::uint8_t out[4], std::uint8_t id7, std::uint16_t x, std::uint16_t y) {
  out[0] = id7 & 0x7F;
  out[1] = static_cast<std::uint8_t>(x & 0xFF);
  out[2] = static_cast<std::uint8_t>(((x >> 8) & 0x0F) | ((y & 0x0F) << 4));
  out[3] = static_cast<std::uint8_t>(y >> 4);
}

// Keeps every pad state a sink is given.
class Collector {
 public:
  orvane::PadStateSink Sink() {
    return [this](const ove::PadState& s) {
      std::lock_guard<std::mutex> lock(lock_);
      states_.push_back(s);
    };
  }
  std::vector<ove::PadState> States() {
    std::lock_guard<std::mutex> lock(lock_);
    return states_;
  }
  std::size_t Size() { return States().size(); }
  ove::PadState Last() {
    std::lock_guard<std::mutex> lock(lock_);
    return states_.back();
  }
  // Waits for a published state that pred accepts, looking at the states from `from` on.
  bool WaitFor(const std::function<bool(const ove::PadState&)>& pred, std::size_t from = 0) {
    return WaitUntil([&] {
      std::vector<ove::PadState> all = States();
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(), pred);
    });
  }

 private:
  std::mutex lock_;
  std::vector<ove::PadState> states_;
};

}  // namespace ctrltest
