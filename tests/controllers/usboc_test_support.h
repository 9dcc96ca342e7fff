// Shared by the polling-rate helper tests: a made-up USB tree with a DualSense, device keys and a
// service registry in memory, and a controller reader whose figures follow the rate that is set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/controllers/device_search.h"
#include "client/controllers/usboc_rate.h"
#include "platform/device_tree.h"
#include "platform/service_control.h"
#include "tests/controllers/fake_usb_sysfs.h"

namespace usboctest {

namespace fs = std::filesystem;
using namespace orvane;

// The id the tests expect for the composite parent "1-2" that FakeUsb creates. The
// single-interface tree reports the same id.
inline constexpr const char *kParentId = "USB\\VID_054C&PID_0CE6\\1-2";
// The id the tests expect for the HID interface "1-2:1.3" in the composite tree.
inline constexpr const char *kHidId = "USB\\VID_054C&PID_0CE6&MI_03\\1-2:1.3";

using ctrltest::MakeTempFolder;

// A sysfs tree with an optional DualSense, installed as the current device tree.
class FakeUsb : public ctrltest::FakeUsbSysfs {
 public:
  // composite: the DualSense as Linux shows it (a composite parent and its HID interface);
  // otherwise a single-interface device whose node is its HID node.
  explicit FakeUsb(bool withController = true, bool composite = true) : FakeUsbSysfs("quillon-usboc") {
    // The bus is added before any device, and Install runs last, so the tree becomes current only
    // once it is complete.
    Bus();
    if (withController) {
      if (composite) {
        Device("1-2", "054c", "0ce6", "usb");
        Interface("1-2:1.0", "00", "snd-usb-audio");
        Interface("1-2:1.3", "03", "usbhid");
      } else {
        // The device has no driver of its own, and its only interface is bound to usbhid.
        Device("1-2", "054c", "0ce6", "");
        Interface("1-2:1.0", "00", "usbhid");
      }
    }
    Install();
  }

  void SetFilters(const std::string &id, const std::vector<std::string> &filters) {
    // A failed ASSERT here returns only from this helper, so the calling test goes on and reports
    // the failure itself.
    ASSERT_TRUE(platform::CurrentDeviceTree().WriteProperty(id, platform::DeviceProperty::LowerFilters,
                                                            platform::PropertyType::MultiString,
                                                            platform::MultiString(filters)));
  }
  std::vector<std::string> Filters(const std::string &service) {
    usboc::DeviceNode node;
    if (!usboc::FindController(node, service))
      return {"<no node>"};
    return usboc::ReadLowerFilters(*node.devInfo, node.devInfoData);
  }
  // Further property writes fail: the property folder becomes a plain file.
  void BreakProperties() {
    std::error_code error;
    // The property folder is replaced by a file at the same path, so later writes under it fail.
    fs::remove_all(Properties(), error);
    std::ofstream(Properties()) << "x";
  }
};

// What the reader reports while the controller runs at a rate.
struct RateFigures {
  float reportHz = 0;
  float newSampleHz = 0;
  float largestGapMs = 0;
  bool connected = true;
};

class FakeDevices : public usboc::DeviceControl {
 public:
  struct Node {
    bool present = true;
    uint32_t status = usboc::kNodeStarted;
    uint32_t problem = 0;
  };

  std::map<std::string, std::map<std::string, uint32_t>> keys;  // "<id>|device" or "<id>|driver"
  // For each kind listed here, OpenKey returns error 13.
  std::set<usboc::KeyKind> openFails;
  int restartError = 0;
  bool needRestart = false;
  // Ids in the order they were restarted, including rollback restarts.
  std::vector<std::string> restarts;
  // A node's state after its next restart; absent ids stay started.
  std::map<std::string, Node> afterRestart;
  // Current node states. Ids not listed read as present, started and without a problem.
  std::map<std::string, Node> nodes;
  int sleeps = 0;
  // Sleeps only add up here and never wait, so tests can check timeouts by the total.
  int sleptMs = 0;
  // Figures by the rate of the composite parent's driver key (250 when none).
  std::map<int, RateFigures> figures;
  int readersMade = 0;

  static std::string Key(const std::string &id, usboc::KeyKind kind) {
    return id + (kind == usboc::KeyKind::Device ? "|device" : "|driver");
  }
  // Only the bInterval value counts. A key that exists without it reads as absent.
  bool Has(const std::string &id, usboc::KeyKind kind, uint32_t *value = nullptr) {
    auto key = keys.find(Key(id, kind));
    if (key == keys.end() || !key->second.count("bInterval"))
      return false;
    if (value)
      *value = key->second["bInterval"];
    return true;
  }

  int OpenKey(const std::string &, usboc::KeyKind kind) override { return openFails.count(kind) ? 13 : 0; }
  int SetDword(const std::string &id, usboc::KeyKind kind, std::string_view name, uint32_t value) override {
    keys[Key(id, kind)][std::string(name)] = value;
    return 0;
  }
  int DeleteValue(const std::string &id, usboc::KeyKind kind, std::string_view name) override {
    // operator[] inserts an empty entry even when the value is missing, so checks that keys is
    // empty also catch any delete.
    return keys[Key(id, kind)].erase(std::string(name)) ? 0 : kNotFound;
  }
  bool ReadDword(const std::string &id, usboc::KeyKind kind, std::string_view name, uint32_t *value) override {
    auto key = keys.find(Key(id, kind));
    if (key == keys.end() || !key->second.count(std::string(name)))
      return false;
    *value = key->second[std::string(name)];
    return true;
  }
  // pending is set before the error check. On error, node states and afterRestart stay untouched,
  // and otherwise the afterRestart entry is used once.
  int Restart(const std::string &id, bool *pending) override {
    restarts.push_back(id);
    *pending = needRestart;
    if (restartError)
      return restartError;
    auto next = afterRestart.find(id);
    if (next != afterRestart.end()) {
      nodes[id] = next->second;
      afterRestart.erase(next);
    } else {
      nodes[id] = Node{};
    }
    return 0;
  }
  bool NodeStatus(const std::string &id, uint32_t *status, uint32_t *problem) override {
    auto node = nodes.find(id);
    Node state = node == nodes.end() ? Node{} : node->second;
    // A node that is not present returns false and leaves status and problem as they were.
    if (!state.present)
      return false;
    *status = state.status;
    *problem = state.problem;
    return true;
  }
  void SleepMs(int ms) override {
    ++sleeps;
    sleptMs += ms;
  }

  class Reader : public usboc::RateReader {
   public:
    explicit Reader(RateFigures f) : f_(f) {}
    void Start() override { started_ = true; }
    void Stop() override { started_ = false; }
    // Connected only between Start and Stop, and only if the figures say connected.
    bool IsConnected() const override { return started_ && f_.connected; }
    ControllerStatus GetStatus() const override {
      ControllerStatus s;
      s.connected = f_.connected;
      s.reportRateHz = f_.reportHz;
      s.newSampleRateHz = f_.newSampleHz;
      s.largestIntervalMs = f_.largestGapMs;
      return s;
    }

   private:
    RateFigures f_;
    bool started_ = false;
  };
  std::unique_ptr<usboc::RateReader> MakeReader() override {
    ++readersMade;
    uint32_t code = 0;
    // The rate comes from the parent's driver key, with 250 Hz when no code is written. A rate
    // without figures gives a disconnected reader with zero figures.
    int hz = Has(kParentId, usboc::KeyKind::Driver, &code) ? usboc::IntervalToHz(code) : 250;
    return std::make_unique<Reader>(figures.count(hz) ? figures[hz] : RateFigures{0, 0, 0, false});
  }
};

class FakeServices : public platform::ServiceControl {
 public:
  bool managerOpens = true;
  std::set<std::string> services;
  int createError = 0;
  int startResult = 0;
  bool running = false;
  std::vector<platform::KernelServiceEntry> created;

  // Both existence checks read the same set, so a created service appears to both.
  bool ServiceKeyExists(std::string_view name) override { return services.count(std::string(name)) > 0; }
  bool OpenManager() override { return managerOpens; }
  bool ServiceExists(std::string_view name) override { return services.count(std::string(name)) > 0; }
  int CreateKernelService(const platform::KernelServiceEntry &entry) override {
    if (createError)
      return createError;
    created.push_back(entry);
    services.insert(entry.name);
    return 0;
  }
  int StartService(std::string_view) override { return startResult; }
  // An unknown service returns false and leaves isRunning untouched.
  bool IsRunning(std::string_view name, bool *isRunning) override {
    if (!ServiceExists(name))
      return false;
    *isRunning = running;
    return true;
  }
};

}  // namespace usboctest
