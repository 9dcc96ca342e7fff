/*
 * Presents the USB devices Linux lists under sysfs in a Windows-like shape. ListUsb turns each
 * device, and each interface of a composite device, into a NodeEntry with an instance id, service
 * and bus driver, and DeviceSet hands these out by index. Other properties live in per-node record
 * files (one type byte, then the value) under a property folder. With an owning user set, records
 * are reached by walking that user's home one folder at a time. ReadDriverStack lists the devices
 * afresh on every call, and CurrentDeviceTree builds one shared tree on first use unless
 * SetDeviceTree has replaced it.
 */
#include "platform/device_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/data_folder.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char *kLowerFiltersFile = "LowerFilters";

// A record holds a filter list: a few bytes. Root reads the user's record with at most this many
// bytes (and one more, to know a larger file), so that no file of theirs can make it run out of memory.
constexpr size_t kMaxUserRecordBytes = 64 * 1024;

// Returns the first line of the file with leading and trailing whitespace removed, which drops the
// newline sysfs values end in; a missing or unreadable file gives an empty string.
std::string ReadLine(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  size_t first = 0;
  while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
  return line.substr(first);
}

// The bound driver is the last component of the node's "driver" link, e.g. a link ending in
// ".../drivers/usbhid" gives "usbhid"; a missing link or a failed read gives an empty string.
std::string DriverOf(const fs::path &node) {
  std::error_code error;
  const fs::path target = fs::read_symlink(node / "driver", error);
  return error ? std::string() : target.filename().string();
}

// The Linux driver under the name of the one that plays its part on a USB device stack.
std::string ServiceFor(const std::string &driver, bool compositeParent) {
  if (driver == "usb" && compositeParent)
    return "usbccgp";
  if (driver == "usbhid")
    return "HidUsb";
  return driver;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Vendor, product and interface numbers come from sysfs in lower case, e.g. "046d" becomes "046D".
std::string HexId(const std::string &text) { return UpperAscii(text); }

// Where a node's stored property lives: one folder per node, named after its instance id in
// upper case (ids are compared without regard to case) with the path separators replaced.
fs::path PropertyFile(const fs::path &folder, std::string_view instanceId, DeviceProperty property) {
  // Instance id "usb\vid_1&pid_2\x" becomes folder "USB#VID_1&PID_2#X", so ids that differ only in
  // case share one record.
  std::string key = UpperAscii(instanceId);
  std::replace(key.begin(), key.end(), '\\', '#');
  std::replace(key.begin(), key.end(), '/', '#');
  (void)property;  // only the lower filters are stored
  return folder / key / kLowerFiltersFile;
}

// Byte 0 of the file is the PropertyType and the rest is the value; an absent or empty file reads
// as no record. This is used when no owning user is set.
bool ReadStored(const fs::path &file, PropertyType *type, std::vector<uint8_t> *data) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty())
    return false;
  *type = static_cast<PropertyType>(bytes[0]);
  data->assign(bytes.begin() + 1, bytes.end());
  return true;
}

// [SECTION] The property folder kept for another user

class FolderFd {
 public:
  // Owns one open descriptor, -1 for none, and closes it on destruction.
  explicit FolderFd(int fd = -1) : fd_(fd) {}
  ~FolderFd() {
    if (fd_ >= 0)
      close(fd_);
  }
  FolderFd(FolderFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, whose destruction closes it, so `x = FolderFd()`
  // closes what `x` held.
  FolderFd &operator=(FolderFd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Accepts only a folder owned by the user or by root; any other owner, or anything that is not a
// folder, fails the walk.
bool OwnedByUserOrRoot(int fd, const CallingUser &user) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && (info.st_uid == user.uid || info.st_uid == 0);
}

// Opens `folder` (under the user's home) one name at a time from the home down, following no
// link, each folder the user's or root's; with `make`, missing folders are made (0700) and given
// to the user. Holding each folder open while the next is opened in it means a folder renamed or
// replaced meanwhile can only move the walk to another of the user's folders, never out of them.
FolderFd OpenUserFolder(const CallingUser &user, const fs::path &folder, bool make) {
  // Home "/home/a" and folder "/home/a/.local/x" give ".local/x"; a folder outside the home gives
  // a path starting with ".." or an empty path, and is refused.
  const fs::path relative = folder.lexically_normal().lexically_relative(user.home.lexically_normal());
  if (relative.empty() || *relative.begin() == "..")
    return FolderFd();
  FolderFd at(open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at || !OwnedByUserOrRoot(at.get(), user))
    return FolderFd();
  for (const fs::path &part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".")
      continue;
    // A ".." left after normalisation could climb out of the home, so it ends the walk.
    if (name == "..")
      return FolderFd();
    FolderFd next(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Only a missing name is created; any other failure, such as a link refused by O_NOFOLLOW or a
    // non-folder, falls through to the check below and fails.
    if (!next && errno == ENOENT && make) {
      // EEXIST means the folder appeared between the failed open and here; it is then opened like
      // any other.
      if (mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return FolderFd();
      next = FolderFd(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      // A folder this code has just made with root as owner is handed to the user; a folder that
      // already had an owner keeps it.
      if (next && fstat(next.get(), &info) == 0 && info.st_uid == 0 && fchown(next.get(), user.uid, user.gid) != 0)
        return FolderFd();
    }
    if (!next || !OwnedByUserOrRoot(next.get(), user))
      return FolderFd();
    at = std::move(next);
  }
  return at;
}

// The record, when it is a plain file of the user's with no other name and no larger than
// kMaxUserRecordBytes: a link (or a hard link to a file elsewhere) is never read, so root never
// reads a file for the user that they could not.
bool ReadUserStored(const CallingUser &user, const fs::path &file, PropertyType *type, std::vector<uint8_t> *data) {
  FolderFd folder = OpenUserFolder(user, file.parent_path(), false);
  if (!folder)
    return false;
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO; such a file then fails the
  // regular-file test below.
  FolderFd in(openat(folder.get(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // The owner must be the user alone, not root, and a hard link to a file elsewhere shows a link
  // count of 2 or more, so it is refused.
  if (!in || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user.uid || info.st_nlink != 1)
    return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  // Reads at most kMaxUserRecordBytes + 1 bytes. With 65536 bytes already read, `want` is 1, and
  // getting that byte marks the file as too large.
  while (bytes.size() <= kMaxUserRecordBytes) {
    const size_t want = std::min(sizeof chunk, kMaxUserRecordBytes + 1 - bytes.size());
    const ssize_t got = read(in.get(), chunk, want);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // As in ReadStored, an empty file has no type byte and so counts as no record.
  if (bytes.empty() || bytes.size() > kMaxUserRecordBytes) return false;
  *type = static_cast<PropertyType>(bytes[0]);
  data->assign(bytes.begin() + 1, bytes.end());
  return true;
}

// Writes a new file of the user's beside the record and renames it over the record: the rename
// replaces whatever name was there (a planted link included) instead of writing through it.
bool WriteUserStored(const CallingUser &user, const fs::path &file, PropertyType type,
                     const std::vector<uint8_t> &data) {
  FolderFd folder = OpenUserFolder(user, file.parent_path(), true);
  if (!folder)
    return false;
  const std::string name = file.filename().string();
  // The temporary file is, for example, "LowerFilters.tmp". One left over from an earlier failed
  // write is removed first, so that O_EXCL below can create it afresh.
  const std::string temporary = name + ".tmp";
  if (unlinkat(folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT)
    return false;
  // O_EXCL with O_NOFOLLOW makes the create fail instead of opening anything already at that name.
  FolderFd out(openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out)
    return false;
  // The file is given to the user; if that fails, the write is abandoned.
  bool written = fchown(out.get(), user.uid, user.gid) == 0;
  std::vector<uint8_t> bytes;
  bytes.reserve(data.size() + 1);
  bytes.push_back(static_cast<uint8_t>(type));
  bytes.insert(bytes.end(), data.begin(), data.end());
  // write may take fewer bytes than asked, so the loop resumes from `at`; a result of zero or an
  // error stops it.
  for (size_t at = 0; written && at < bytes.size();) {
    const ssize_t put = write(out.get(), bytes.data() + at, bytes.size() - at);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      written = false;
    else
      at += static_cast<size_t>(put);
  }
  // The data reaches the disk before the rename makes it the record.
  written = written && fsync(out.get()) == 0;
  // Closes the file, through the move assignment, before the rename.
  out = FolderFd();
  if (!written || renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    // On any failure the temporary is removed and the old record, if any, is left in place.
    unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

// With an owner, the record is read through the checked walk of the owner's home; without one, it
// is read straight from the path.
bool ReadRecord(const std::optional<CallingUser> &owner, const fs::path &file, PropertyType *type,
                std::vector<uint8_t> *data) {
  return owner ? ReadUserStored(*owner, file, type, data) : ReadStored(file, type, data);
}

// Always reports the type (when asked) and the size needed, so a null or short buffer tells the
// caller how much to allocate. Only a buffer of at least data.size() bytes is filled, and a null
// buffer fails even for empty data.
bool CopyOut(PropertyType actualType, const std::vector<uint8_t> &data, PropertyType *type, void *buffer,
             size_t bufferBytes, size_t *requiredBytes) {
  if (type)
    *type = actualType;
  *requiredBytes = data.size();
  if (!buffer || bufferBytes < data.size())
    return false;
  if (!data.empty())
    std::memcpy(buffer, data.data(), data.size());
  return true;
}

// "1-2.4" was enumerated by hub "1-2", "1-2" by bus 1's root hub. A hub's driver sits on its
// interface: "1-2:1.0", and "1-0:1.0" for the root hub.
std::string BusDriverOf(const fs::path &devices, const std::string &name) {
  // A name with neither a dot nor a dash, such as a root hub's own "usb1", has no parent hub and
  // gives an empty driver.
  std::string hub;
  if (size_t dot = name.rfind('.'); dot != std::string::npos)
    hub = name.substr(0, dot);
  else if (size_t dash = name.find('-'); dash != std::string::npos)
    hub = name.substr(0, dash) + "-0";
  else
    return {};
  return DriverOf(devices / (hub + ":1.0"));
}

}  // namespace

DeviceSet::DeviceSet(std::vector<NodeEntry> nodes, fs::path propertyFolder, std::optional<CallingUser> owner)
    : nodes_(std::move(nodes)), propertyFolder_(std::move(propertyFolder)), owner_(std::move(owner)) {}

// A DeviceInfo is only an index into this set's node list, so it means something only for this
// set.
bool DeviceSet::Enumerate(uint32_t index, DeviceInfo *out) const {
  if (index >= nodes_.size())
    return false;
  out->index = index;
  return true;
}

// maxChars counts a terminator, so a 20-character id needs maxChars of at least 21.
bool DeviceSet::InstanceId(const DeviceInfo &device, std::string *out, size_t maxChars) const {
  if (device.index >= nodes_.size() || nodes_[device.index].instanceId.size() + 1 > maxChars)
    return false;
  *out = nodes_[device.index].instanceId;
  return true;
}

bool DeviceSet::ReadProperty(const DeviceInfo &device, DeviceProperty property, PropertyType *type, void *buffer,
                             size_t bufferBytes, size_t *requiredBytes) const {
  *requiredBytes = 0;
  if (device.index >= nodes_.size())
    return false;
  const NodeEntry &node = nodes_[device.index];
  // The service is taken from the bound driver and returned NUL-terminated; a node with no driver
  // has no service.
  if (property == DeviceProperty::Service) {
    if (node.service.empty())
      return false;
    std::vector<uint8_t> data(node.service.begin(), node.service.end());
    data.push_back(0);
    return CopyOut(PropertyType::String, data, type, buffer, bufferBytes, requiredBytes);
  }
  PropertyType stored = PropertyType::None;
  std::vector<uint8_t> data;
  // Every other property reads the same per-node record, because PropertyFile ignores which
  // property is asked for.
  if (!ReadRecord(owner_, PropertyFile(propertyFolder_, node.instanceId, property), &stored, &data))
    return false;
  return CopyOut(stored, data, type, buffer, bufferBytes, requiredBytes);
}

DeviceTree::DeviceTree(fs::path sysfsRoot, fs::path propertyFolder, std::optional<CallingUser> owner)
    : sysfsRoot_(std::move(sysfsRoot)), propertyFolder_(std::move(propertyFolder)), owner_(std::move(owner)) {}

std::vector<NodeEntry> DeviceTree::ListUsb() const {
  const fs::path devices = sysfsRoot_ / "bus" / "usb" / "devices";
  std::vector<std::string> names;
  std::error_code error;
  // A listing error ends the scan with whatever names were read so far, possibly none.
  for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  // Sorting puts a device before its interfaces ("1-2" before "1-2:1.0") and gives the same order,
  // and so the same indexes, for the same devices.
  std::sort(names.begin(), names.end());

  std::vector<NodeEntry> nodes;
  for (const std::string &name : names) {
    const fs::path device = devices / name;
    // Interface entries contain ':', and entries without idVendor are skipped, so only devices
    // become parent nodes here.
    if (name.find(':') != std::string::npos || !fs::exists(device / "idVendor"))
      continue;
    const std::string hardware = "USB\\VID_" + HexId(ReadLine(device / "idVendor")) + "&PID_" +
                                 HexId(ReadLine(device / "idProduct"));
    std::string serial = ReadLine(device / "serial");
    // A device without a serial is told apart by its sysfs name, e.g. "1-2.4".
    const std::string suffix = serial.empty() ? name : serial;

    std::vector<std::string> interfaces;
    for (const std::string &other : names)
      if (other.rfind(name + ":", 0) == 0)
        interfaces.push_back(other);
    const bool composite = interfaces.size() > 1;
    const std::string busDriver = BusDriverOf(devices, name);

    NodeEntry parent{hardware + "\\" + suffix, ServiceFor(DriverOf(device), composite), busDriver};
    // A single-interface device takes its interface's driver as its service when the interface has
    // one (e.g. "HidUsb" for usbhid), so it appears as one node.
    if (!composite && !interfaces.empty()) {
      const std::string only = ServiceFor(DriverOf(devices / interfaces[0]), false);
      if (!only.empty())
        parent.service = only;
    }
    nodes.push_back(parent);
    if (!composite)
      continue;
    // Each interface of a composite device becomes a child node whose bus driver is the parent's
    // service. With bInterfaceNumber "00", the child's id is
    // "USB\VID_046D&PID_C52B&MI_00\1-2:1.0".
    for (const std::string &interface : interfaces) {
      const std::string number = HexId(ReadLine(devices / interface / "bInterfaceNumber"));
      nodes.push_back(NodeEntry{hardware + "&MI_" + number + "\\" + interface,
                                ServiceFor(DriverOf(devices / interface), false), parent.service});
    }
  }
  return nodes;
}

std::unique_ptr<DeviceSet> DeviceTree::OpenPresent(std::string_view enumerator) const {
  // Only the USB enumerator is known, in any case ("usb" too); any other enumerator gives no set.
  if (UpperAscii(enumerator) != "USB")
    return nullptr;
  std::error_code error;
  if (!fs::is_directory(sysfsRoot_ / "bus" / "usb" / "devices", error))
    return nullptr;
  // The set holds the nodes as listed now; devices that change afterwards are not reflected in it.
  return std::make_unique<DeviceSet>(ListUsb(), propertyFolder_, owner_);
}

bool DeviceTree::ReadDriverStack(std::string_view instanceId, void *buffer, size_t bufferBytes,
                                 size_t *requiredBytes) const {
  *requiredBytes = 0;
  const std::string wanted = UpperAscii(instanceId);
  // Lists the devices afresh on each call, and uses the first node whose id matches without regard
  // to case.
  for (const NodeEntry &node : ListUsb()) {
    if (UpperAscii(node.instanceId) != wanted)
      continue;
    std::vector<std::string> stack;
    // The stack runs from top to bottom: the node's service, then the stored lower filters in
    // stored order, then the bus driver.
    if (!node.service.empty())
      stack.push_back("\\Driver\\" + node.service);
    PropertyType type = PropertyType::None;
    std::vector<uint8_t> filters;
    // Only a MultiString record is used; a missing record, or one of any other type, adds no
    // filters.
    if (ReadRecord(owner_, PropertyFile(propertyFolder_, node.instanceId, DeviceProperty::LowerFilters), &type,
                   &filters) &&
        type == PropertyType::MultiString) {
      // Splits NUL-separated names until an empty name or the end of the data. The bytes
      // "a\0b\0\0" give "a" then "b", and a last name without its NUL runs to the end.
      for (size_t at = 0; at < filters.size() && filters[at] != 0;) {
        const auto end = std::find(filters.begin() + static_cast<long>(at), filters.end(), uint8_t{0});
        stack.push_back("\\Driver\\" + std::string(filters.begin() + static_cast<long>(at), end));
        at = static_cast<size_t>(end - filters.begin()) + 1;
      }
    }
    if (!node.busDriver.empty())
      stack.push_back("\\Driver\\" + node.busDriver);
    return CopyOut(PropertyType::MultiString, MultiString(stack), nullptr, buffer, bufferBytes, requiredBytes);
  }
  return false;
}

bool DeviceTree::WriteProperty(std::string_view instanceId, DeviceProperty property, PropertyType type,
                               const std::vector<uint8_t> &data) const {
  if (property != DeviceProperty::LowerFilters)
    return false;  // the service is the bound driver's, not a stored value
  const fs::path file = PropertyFile(propertyFolder_, instanceId, property);
  // With an owning user, the record is written through the checked walk of their home, and missing
  // folders are created.
  if (owner_)
    return WriteUserStored(*owner_, file, type, data);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error)
    return false;
  // The record is written next to its final name and then renamed over it, so the file at the
  // record's name is either the old one or the complete new one.
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(type));
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open or write shows up as a failed flush, and the record itself is left untouched.
    if (!out.flush())
      return false;
  }
  fs::rename(temporary, file, error);
  return !error;
}

// Each text is followed by a NUL, and then one more NUL ends the list: {"a","b"} gives "a\0b\0\0",
// and an empty list gives a single 0 byte.
std::vector<uint8_t> MultiString(const std::vector<std::string> &texts) {
  std::vector<uint8_t> out;
  for (const std::string &text : texts) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

namespace {

std::unique_ptr<DeviceTree> &TreeSlot() {
  // Starts out empty; CurrentDeviceTree fills it on its first call, and SetDeviceTree replaces it.
  static std::unique_ptr<DeviceTree> tree;
  return tree;
}

}  // namespace

const DeviceTree &CurrentDeviceTree() {
  std::unique_ptr<DeviceTree> &tree = TreeSlot();
  if (!tree) {
    // When PkexecCallingUser returns a user, the properties live in that user's data folder and
    // are reached through the owner checks.
    if (std::optional<CallingUser> caller = PkexecCallingUser()) {
      tree = std::make_unique<DeviceTree>("/sys", DataFolderOf(*caller) / "device-properties", caller);
      return *tree;
    }
    fs::path properties = "device-properties";
    // If DataFolder throws a filesystem error, the relative "device-properties" path is used as it
    // is.
    try {
      properties = DataFolder() / properties;
    } catch (const fs::filesystem_error &) {
    }
    tree = std::make_unique<DeviceTree>("/sys", properties);
  }
  return *tree;
}

// Replaces the shared tree, and a reference taken earlier from CurrentDeviceTree then names the
// destroyed tree. A null tree makes the next CurrentDeviceTree call build a new one.
void SetDeviceTree(std::unique_ptr<DeviceTree> tree) { TreeSlot() = std::move(tree); }

}  // namespace orvane::platform
