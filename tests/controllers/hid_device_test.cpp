// hidraw device discovery against a made-up /sys/class/hidraw tree, and reads through a FIFO
// standing in for a device node.
#include "platform/hid_device_hidraw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using orvane::platform::HidBusType;
using orvane::platform::HidDeviceInfo;
using orvane::platform::HidrawSystem;
using orvane::platform::TopLevelUsage;

namespace {

namespace fs = std::filesystem;

// Creates a unique directory under the system temp path with mkdtemp and deletes it, with
// everything inside, when the object goes out of scope; each test here builds its fake tree inside
// one.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer, which the
    // non-const data() of a std::string provides.
    std::string pattern = (fs::temp_directory_path() / "quillon-hid-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates any missing parent directories, then writes the bytes in binary mode so descriptor bytes
// reach the file unchanged; the temporary stream flushes and closes at the end of the statement.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Narrows each int to char, so values above 0x7F can be written as single descriptor bytes.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The start of a game pad's descriptor: Usage Page (Generic Desktop), Usage (Game Pad), Collection.
const std::string kGamePad = Bytes({0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0xC0});

}  // namespace

TEST(HidDescriptor, TopLevelUsageOfTheFirstCollection) {
  struct Case {
    const char* what;
    std::string descriptor;
    bool found;
    std::uint16_t page, usage;
  } cases[] = {
      {"game pad", kGamePad, true, 1, 5},
      {"two-byte vendor page", Bytes({0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01}), true, 0xFF00, 1},
      {"extended usage carries its page", Bytes({0x0B, 0x05, 0x00, 0x01, 0x00, 0xA1, 0x01}), true, 1, 5},
      {"long item skipped", Bytes({0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x01, 0x09, 0x04, 0xA1, 0x01}), true, 1, 4},
      {"later items ignored", kGamePad + Bytes({0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01}), true, 1, 5},
      {"no usage before the collection", Bytes({0x05, 0x01, 0xA1, 0x01}), false, 0, 0},
      {"no collection", Bytes({0x05, 0x01, 0x09, 0x05}), false, 0, 0},
      {"truncated item", Bytes({0x05, 0x01, 0x0A, 0x05}), false, 0, 0},
      {"truncated long item", Bytes({0xFE}), false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Both outputs start at 0xEEEE, which no case expects, so a found result must overwrite each
    // of them.
    std::uint16_t page = 0xEEEE, usage = 0xEEEE;
    bool found = TopLevelUsage(reinterpret_cast<const std::uint8_t*>(c.descriptor.data()), c.descriptor.size(),
                               &page, &usage);
    EXPECT_EQ(found, c.found) << c.what;
    // When nothing is found only the return value is checked; page and usage are not asserted.
    if (c.found) {
      EXPECT_EQ(page, c.page) << c.what;
      EXPECT_EQ(usage, c.usage) << c.what;
    }
  }
}

TEST(Hidraw, EnumeratesByVendorAndProductFromTheDeviceTree) {
  TempDir dir;
  fs::path cls = dir.path() / "class";
  // The tree holds six entries: two with vendor 0x054C on different buses, one from another
  // vendor, one with an unparsable HID_ID, one whose vendor field is wider than 16 bits, and one
  // with no device folder at all. Only the first three are expected in any listing.
  WriteFile(cls / "hidraw0" / "device" / "uevent",
            "DRIVER=playstation\nHID_ID=0003:0000054C:00000CE6\nHID_NAME=Sony Interactive Entertainment\n");
  WriteFile(cls / "hidraw0" / "device" / "report_descriptor", kGamePad);
  WriteFile(cls / "hidraw1" / "device" / "uevent", "HID_ID=0005:0000054C:00000DF2\n");  // no descriptor
  WriteFile(cls / "hidraw2" / "device" / "uevent", "HID_ID=0003:0000046D:0000C31C\n");
  WriteFile(cls / "hidraw2" / "device" / "report_descriptor", Bytes({0x05, 0x01, 0x09, 0x06, 0xA1, 0x01}));
  WriteFile(cls / "hidraw3" / "device" / "uevent", "HID_ID=garbage\n");
  WriteFile(cls / "hidraw4" / "device" / "uevent", "HID_ID=0018:00012345:00000001\n");  // vendor beyond 16 bits
  fs::create_directories(cls / "hidraw5");  // no device folder at all

  // The first path is scanned for entries; each reported device path joins the second path with
  // the entry name, as the next asserts show.
  HidrawSystem hid(cls, dir.path() / "dev");
  // A product of 0 matches any product of the vendor; the test expects hidraw0 before hidraw1.
  std::vector<HidDeviceInfo> sony = hid.Enumerate(0x054C, 0);
  ASSERT_EQ(sony.size(), 2u);
  EXPECT_EQ(sony[0].path, (dir.path() / "dev" / "hidraw0").string());
  EXPECT_EQ(sony[0].productId, 0x0CE6);
  // The bus field of HID_ID maps 0003 to Usb here and 0005 to Bluetooth for hidraw1.
  EXPECT_EQ(sony[0].bus, HidBusType::Usb);
  EXPECT_EQ(sony[0].usagePage, 1);
  EXPECT_EQ(sony[0].usage, 5);
  EXPECT_EQ(sony[1].productId, 0x0DF2);
  EXPECT_EQ(sony[1].bus, HidBusType::Bluetooth);
  EXPECT_EQ(sony[1].usagePage, 0);  // not reported

  // Vendor 0 matches all vendors, so hidraw0, hidraw1 and hidraw2 are counted while the malformed,
  // oversized and folderless entries are not.
  EXPECT_EQ(hid.Enumerate(0, 0).size(), 3u);
  ASSERT_EQ(hid.Enumerate(0x054C, 0x0DF2).size(), 1u);
  EXPECT_TRUE(hid.Enumerate(0x054C, 0x09CC).empty());
  // A class directory that does not exist yields an empty list.
  EXPECT_TRUE(HidrawSystem(dir.path() / "missing", dir.path()).Enumerate(0, 0).empty());
}

TEST(Hidraw, ReadsWithATimeOutAndRefusesWhatANodeCannotDo) {
  TempDir dir;
  fs::path node = dir.path() / "hidraw0";
  // A FIFO stands in for the node: bytes written to it come back on the next read, so ReadTimeout
  // can be driven without hardware.
  ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
  HidrawSystem hid(dir.path(), dir.path());
  EXPECT_EQ(hid.Open((dir.path() / "missing").string()), nullptr);
  auto device = hid.Open(node.string());
  ASSERT_NE(device, nullptr);

  std::uint8_t buf[128];
  // Nothing has been written yet, so the 20 ms wait expires and ReadTimeout returns 0.
  EXPECT_EQ(device->ReadTimeout(buf, sizeof buf, 20), 0);
  // The three bytes go into the FIFO and are what the following read returns.
  EXPECT_EQ(device->WriteOutputReport(reinterpret_cast<const std::uint8_t*>("\x01\x02\x03"), 3), 3);
  ASSERT_EQ(device->ReadTimeout(buf, sizeof buf, 1000), 3);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[2], 3);

  // A FIFO has no feature reports: the request fails rather than pretending.
  buf[0] = 5;
  EXPECT_EQ(device->GetFeatureReport(buf, 41), -1);
  EXPECT_EQ(device->SendFeatureReport(buf, 41), -1);
  // A zero-length request fails as well.
  EXPECT_EQ(device->GetFeatureReport(buf, 0), -1);
}
