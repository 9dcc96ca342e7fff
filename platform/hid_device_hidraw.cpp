/*
 * Implements the HID system over Linux hidraw. Enumerate lists the class folder, reads each node's
 * uevent for bus, vendor and product, filters on the requested ids, and parses the report
 * descriptor for the top-level usage. Open opens the matching node under the device folder and
 * hands the descriptor to a HidrawDevice, which owns it and closes it on destruction. System()
 * returns one HidrawSystem over the real folders, built on first call.
 */
#include "platform/hid_device_hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvane::platform {

namespace {

// Bus numbers of the kernel's HID_ID line.
constexpr unsigned kBusUsb = 0x03;
constexpr unsigned kBusBluetooth = 0x05;

// The ioctl length field has 14 bits.
constexpr std::size_t kMaxIoctlReport = 0x3FFF;

class HidrawDevice : public HidDevice {
 public:
  // Takes ownership of fd; copying is deleted so that it is closed exactly once.
  explicit HidrawDevice(int fd) : fd_(fd) {}
  ~HidrawDevice() override { ::close(fd_); }
  HidrawDevice(const HidrawDevice&) = delete;
  HidrawDevice& operator=(const HidrawDevice&) = delete;

  int ReadTimeout(std::uint8_t* data, std::size_t size, int timeoutMs) override {
    pollfd pfd{fd_, POLLIN, 0};
    int ready;
    do {
      // A negative time-out becomes 0, so poll returns at once instead of waiting without end.
      ready = ::poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    if ((pfd.revents & POLLIN) == 0) return -1;  // hang-up or error without data: unplugged
    ssize_t got;
    do {
      got = ::read(fd_, data, size);
    } while (got < 0 && errno == EINTR);
    // The node is opened non-blocking, so a read with nothing waiting reports 0, like a time-out.
    if (got < 0) return errno == EAGAIN ? 0 : -1;
    if (got == 0) return -1;  // end of file: the node is gone
    return static_cast<int>(got);
  }

  int GetFeatureReport(std::uint8_t* data, std::size_t size) override {
    // The size is encoded into the ioctl request, so it must be 1 to 0x3FFF.
    if (size == 0 || size > kMaxIoctlReport) return -1;
    int got = ::ioctl(fd_, HIDIOCGFEATURE(size), data);
    return got < 0 ? -1 : got;
  }

  int SendFeatureReport(const std::uint8_t* data, std::size_t size) override {
    if (size == 0 || size > kMaxIoctlReport) return -1;
    int sent = ::ioctl(fd_, HIDIOCSFEATURE(size), data);
    return sent < 0 ? -1 : sent;
  }

  int WriteOutputReport(const std::uint8_t* data, std::size_t size) override {
    ssize_t sent;
    do {
      sent = ::write(fd_, data, size);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
  }

 private:
  int fd_;
};

bool ReadFile(const std::filesystem::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// "HID_ID=0003:0000054C:00000CE6" in the device's uevent.
bool ParseHidId(const std::string& uevent, unsigned* bus, unsigned* vendor, unsigned* product) {
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("HID_ID=", 0) != 0) continue;
    unsigned b = 0, v = 0, p = 0;
    // Skips the seven characters of "HID_ID="; "0003:0000054C:00000CE6" gives bus 3, vendor 0x54C,
    // product 0xCE6. Only the first HID_ID line is read, and a malformed one fails.
    if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &b, &v, &p) != 3) return false;
    // Ids above 16 bits are refused so the casts in Enumerate cannot cut them short.
    if (v > 0xFFFF || p > 0xFFFF) return false;
    *bus = b;
    *vendor = v;
    *product = p;
    return true;
  }
  return false;
}

}  // namespace

HidrawSystem::HidrawSystem(std::filesystem::path classDir, std::filesystem::path devDir)
    : classDir_(std::move(classDir)), devDir_(std::move(devDir)) {}

std::vector<HidDeviceInfo> HidrawSystem::Enumerate(std::uint16_t vendorId, std::uint16_t productId) {
  std::vector<HidDeviceInfo> found;
  std::error_code ec;
  std::vector<std::filesystem::path> nodes;
  // The error-code form means a missing or unreadable folder yields an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(classDir_, ec)) nodes.push_back(entry.path());
  std::sort(nodes.begin(), nodes.end());  // a stable order: hidraw0, hidraw1, ...
  for (const auto& node : nodes) {
    std::string uevent;
    unsigned bus = 0, vendor = 0, product = 0;
    // Nodes without a readable uevent or a valid HID_ID line are left out.
    if (!ReadFile(node / "device" / "uevent", &uevent) || !ParseHidId(uevent, &bus, &vendor, &product)) continue;
    if (vendorId != 0 && vendor != vendorId) continue;
    if (productId != 0 && product != productId) continue;
    HidDeviceInfo info;
    info.path = (devDir_ / node.filename()).string();
    info.vendorId = static_cast<std::uint16_t>(vendor);
    info.productId = static_cast<std::uint16_t>(product);
    info.bus = bus == kBusUsb ? HidBusType::Usb : bus == kBusBluetooth ? HidBusType::Bluetooth : HidBusType::Unknown;
    std::string descriptor;
    // A descriptor that cannot be read or parsed leaves usage page and usage at 0, but the device
    // is still listed.
    if (ReadFile(node / "device" / "report_descriptor", &descriptor)) {
      std::uint16_t page = 0, usage = 0;
      if (TopLevelUsage(reinterpret_cast<const std::uint8_t*>(descriptor.data()), descriptor.size(), &page, &usage)) {
        info.usagePage = page;
        info.usage = usage;
      }
    }
    found.push_back(std::move(info));
  }
  return found;
}

std::unique_ptr<HidDevice> HidrawSystem::Open(const std::string& path) {
  // Non-blocking, so a read after poll cannot hang; close-on-exec keeps the node out of child
  // processes.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_unique<HidrawDevice>(fd);
}

HidSystem& HidSystem::System() {
  static HidrawSystem system("/sys/class/hidraw", "/dev");
  return system;
}

}  // namespace orvane::platform
