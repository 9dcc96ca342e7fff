// A made-up sysfs USB tree in a temporary folder for the controller tests, installed as the
// current device tree on request and removed with the object.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/device_tree.h"

namespace ctrltest {

// `mkdtemp` replaces the XXXXXX in `tmpl`'s own buffer, so the returned path names the created
// folder. On failure the test is marked failed and the unfilled template comes back.
inline std::filesystem::path MakeTempFolder(const char *stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

class FakeUsbSysfs {
 public:
  // The USB devices folder is created at once, so `Devices()` exists even before any node is
  // added.
  explicit FakeUsbSysfs(const char *stem = "quillon-devices") : root_(MakeTempFolder(stem)) {
    std::filesystem::create_directories(Devices());
  }
  // The tree is uninstalled before its folder goes. Owner permissions are restored so `remove_all`
  // can enter folders a test made unreadable, and the error code keeps the destructor from
  // throwing.
  ~FakeUsbSysfs() {
    orvane::platform::SetDeviceTree(nullptr);
    std::error_code error;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, error);
    std::filesystem::remove_all(root_, error);
  }
  FakeUsbSysfs(const FakeUsbSysfs &) = delete;
  FakeUsbSysfs &operator=(const FakeUsbSysfs &) = delete;

  std::filesystem::path Devices() const { return root_ / "sys" / "bus" / "usb" / "devices"; }
  std::filesystem::path Properties() const { return root_ / "properties"; }

  // Each attribute file holds the text plus a newline, as sysfs files do.
  void Device(const std::string &name, const char *vendor, const char *product, const std::string &driver) {
    Write(name, "idVendor", vendor);
    Write(name, "idProduct", product);
    Bind(name, driver);
  }
  void Interface(const std::string &name, const char *number, const std::string &driver) {
    Write(name, "bInterfaceNumber", number);
    Bind(name, driver);
  }
  // The DualSense as Linux shows it: three audio interfaces and the HID one.
  void DualSense(const std::string &name, const char *product = "0ce6") {
    // Interface nodes are named after the device with ":1.N" appended, each bound to its driver by
    // name.
    Device(name, "054c", product, "usb");
    Interface(name + ":1.0", "00", "snd-usb-audio");
    Interface(name + ":1.1", "01", "snd-usb-audio");
    Interface(name + ":1.2", "02", "snd-usb-audio");
    Interface(name + ":1.3", "03", "usbhid");
  }
  void Bus() {
    Device("usb1", "1d6b", "0002", "usb");
    Interface("1-0:1.0", "00", "hub");
  }

  // The installed tree reads `root/sys` and the properties folder and stays current until the
  // destructor or another `SetDeviceTree` replaces it. The `const_cast` lets a test change it.
  orvane::platform::DeviceTree &Install() {
    orvane::platform::SetDeviceTree(std::make_unique<orvane::platform::DeviceTree>(root_ / "sys", Properties()));
    return const_cast<orvane::platform::DeviceTree &>(orvane::platform::CurrentDeviceTree());
  }

 private:
  // Creates the node folder if needed and overwrites the file on every call.
  void Write(const std::string &node, const char *file, const char *text) {
    std::filesystem::create_directories(Devices() / node);
    std::ofstream(Devices() / node / file) << text << "\n";
  }
  // The relative link resolves to `root/sys/bus/usb/drivers/<driver>`, which nothing here creates.
  // An empty driver makes no link, and binding the same node twice throws because the link already
  // exists.
  void Bind(const std::string &node, const std::string &driver) {
    std::filesystem::create_directories(Devices() / node);
    if (!driver.empty())
      std::filesystem::create_symlink("../../../../bus/usb/drivers/" + driver, Devices() / node / "driver");
  }

  std::filesystem::path root_;
};

}  // namespace ctrltest
