#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_folder.h"
#include "platform/device_tree.h"
#include "tests/controllers/fake_usb_sysfs.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// An unprivileged user that exists on every Debian system ("nobody"); the tests run as root.
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr const char* kNode = "USB\\VID_054C&PID_0CE6\\1-2";
constexpr const char* kNodeFolder = "USB#VID_054C&PID_0CE6#1-2";
const fs::path kPropertiesBelowHome = fs::path(".config") / "Quillon" / "device-properties";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Record(const std::vector<std::string>& filters) {
  const std::vector<uint8_t> data = MultiString(filters);
  return std::string(1, static_cast<char>(PropertyType::MultiString)) + std::string(data.begin(), data.end());
}

uid_t OwnerOf(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// A temporary folder with a home of the unprivileged user and a place outside it that only root
// may write: what a planted link aims at.
class UserHome {
 public:
  UserHome() : root_(ctrltest::MakeTempFolder("quillon-user-home")) {
    fs::create_directories(Home());
    EXPECT_EQ(chown(Home().c_str(), kUser, kUser), 0) << "the tests run as root";
    fs::create_directories(Outside());
  }
  ~UserHome() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  UserHome(const UserHome&) = delete;
  UserHome& operator=(const UserHome&) = delete;

  fs::path Root() const { return root_; }
  fs::path Home() const { return root_ / "home"; }
  fs::path Outside() const { return root_ / "outside"; }
  fs::path Properties() const { return Home() / kPropertiesBelowHome; }
  fs::path RecordFile() const { return Properties() / kNodeFolder / "LowerFilters"; }
  CallingUser User() const { return CallingUser{kUser, kUser, Home()}; }

  // Makes the folders from the home down to `below` (relative to the home), the user's.
  void UserFolders(const fs::path& below) const {
    fs::path at = Home();
    for (const fs::path& part : below) {
      at /= part;
      fs::create_directory(at);
      ASSERT_EQ(chown(at.c_str(), kUser, kUser), 0);
    }
  }

 private:
  fs::path root_;
};

// The helper as pkexec starts it for the user, in a child process whose password database (a
// file bind-mounted over /etc/passwd in a mount namespace of its own) gives the user `home`.
// Root's own HOME points elsewhere; the child stores one record through the current tree.
// Returns the child's exit code: 0 stored, 1 not stored, 77 the namespace could not be made.
int StoreAsPkexecHelper(const fs::path& scratch, const fs::path& home, const char* pkexecUid) {
  const fs::path passwd = scratch / "passwd";
  std::ofstream(passwd) << "root:x:0:0:root:" << (scratch / "root").string() << ":/bin/sh\n"
                        << "nobody:x:" << kUser << ":" << kUser << ":nobody:" << home.string()
                        << ":/usr/sbin/nologin\n";
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    setenv("HOME", (scratch / "root").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    if (pkexecUid)
      setenv("PKEXEC_UID", pkexecUid, 1);
    else
      unsetenv("PKEXEC_UID");
    SetDeviceTree(nullptr);
    const bool stored = CurrentDeviceTree().WriteProperty(kNode, DeviceProperty::LowerFilters,
                                                          PropertyType::MultiString, MultiString({"ratefilt"}));
    _exit(stored ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(PkexecHelperRecord, GoesToTheCallingUsersDataFolderAndIsTheirs) {
  struct Case {
    const char* pkexecUid;  // null: not set
    bool callersFolder;     // false: root's own data folder, as for any root run
  };
  const Case cases[] = {
      {"65534", true},       {nullptr, false}, {"0", false},  // root asked for itself
      {"65534x", false},                                      // not a user id
      {"+65534", false},                                      // not as pkexec writes it
      {"4294967296", false}, {"4242", false},                 // no such user
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkexecUid ? c.pkexecUid : "(unset)");
    UserHome home;
    const int code = StoreAsPkexecHelper(home.Root(), home.Home(), c.pkexecUid);
    if (code == 77) GTEST_SKIP() << "no mount namespace here to give the test user a home";
    ASSERT_EQ(code, 0);
    const fs::path rootsRecord = home.Root() / "root" / kPropertiesBelowHome / kNodeFolder / "LowerFilters";
    if (!c.callersFolder) {
      EXPECT_EQ(ReadAll(rootsRecord), Record({"ratefilt"}));
      EXPECT_FALSE(fs::exists(home.Home() / ".config"));
      continue;
    }
    EXPECT_EQ(ReadAll(home.RecordFile()), Record({"ratefilt"}));
    EXPECT_FALSE(fs::exists(home.Root() / "root"));
    for (fs::path at = home.RecordFile(); at != home.Home(); at = at.parent_path()) EXPECT_EQ(OwnerOf(at), kUser) << at;
  }
}

// Where the user plants something before the helper stores or reads their record.
enum class Plant { FolderLink, FileLink, HardLink, OthersFolder };

TEST(PkexecHelperRecord, NothingTheUserPlantsMakesRootWriteOutsideTheirFolder) {
  struct Case {
    fs::path at;  // below the home
    Plant plant;
    bool stored;  // whether the record is stored (as a plain file of the user's) anyway
  };
  const fs::path properties = kPropertiesBelowHome;
  const fs::path node = properties / kNodeFolder;
  const Case cases[] = {
      {".config", Plant::FolderLink, false},
      {".config/Quillon", Plant::FolderLink, false},
      {properties, Plant::FolderLink, false},
      {node, Plant::FolderLink, false},
      {node / "LowerFilters", Plant::FileLink, true},
      {node / "LowerFilters.tmp", Plant::FileLink, true},
      {node / "LowerFilters.tmp", Plant::HardLink, true},
      {".config/Quillon", Plant::OthersFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.string());
    UserHome home;
    home.UserFolders(c.at.parent_path());
    const fs::path victim = home.Outside() / "victim";
    if (c.plant == Plant::FolderLink) {
      fs::create_directory(victim);
      fs::create_directory_symlink(victim, home.Home() / c.at);
    } else if (c.plant == Plant::OthersFolder) {
      fs::create_directory(home.Home() / c.at);
      ASSERT_EQ(chown((home.Home() / c.at).c_str(), kOtherUser, kOtherUser), 0);
    } else {
      std::ofstream(victim) << "root's";
      if (c.plant == Plant::FileLink)
        fs::create_symlink(victim, home.Home() / c.at);
      else
        fs::create_hard_link(victim, home.Home() / c.at);
    }

    DeviceTree tree(home.Root() / "sys", home.Properties(), home.User());
    const bool stored =
        tree.WriteProperty(kNode, DeviceProperty::LowerFilters, PropertyType::MultiString, MultiString({"ratefilt"}));

    EXPECT_EQ(stored, c.stored);
    if (c.plant == Plant::FolderLink) {
      EXPECT_TRUE(fs::is_empty(victim));
    } else if (c.plant != Plant::OthersFolder) {
      EXPECT_EQ(ReadAll(victim), "root's");
      EXPECT_EQ(OwnerOf(victim), 0u);
    }
    if (c.stored) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.RecordFile())));
      EXPECT_EQ(OwnerOf(home.RecordFile()), kUser);
      EXPECT_EQ(ReadAll(home.RecordFile()), Record({"ratefilt"}));
    }
  }
}

TEST(PkexecHelperRecord, OnlyTheUsersOwnPlainRecordIsRead) {
  struct Case {
    const char* name;
    Plant plant;  // FolderLink: the node's folder; FileLink, HardLink: the record; OthersFolder: none
    bool read;
  };
  const Case cases[] = {
      {"the user's record", Plant::OthersFolder, true},
      {"node folder linked elsewhere", Plant::FolderLink, false},
      {"record linked to root's file", Plant::FileLink, false},
      {"record hard-linked to root's file", Plant::HardLink, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctrltest::FakeUsbSysfs sysfs;
    sysfs.Bus();
    sysfs.Device("1-2", "054c", "0ce6", "usb");
    sysfs.Interface("1-2:1.0", "00", "usbhid");
    UserHome home;
    home.UserFolders(kPropertiesBelowHome);
    const fs::path nodeFolder = home.Properties() / kNodeFolder;
    const fs::path elsewhere = home.Outside() / "elsewhere";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "LowerFilters") << Record({"secret"});
    if (c.plant == Plant::FolderLink) {
      fs::create_directory_symlink(elsewhere, nodeFolder);
    } else {
      home.UserFolders(kPropertiesBelowHome / kNodeFolder);
      if (c.plant == Plant::FileLink) {
        fs::create_symlink(elsewhere / "LowerFilters", home.RecordFile());
      } else if (c.plant == Plant::HardLink) {
        fs::create_hard_link(elsewhere / "LowerFilters", home.RecordFile());
      } else {
        std::ofstream(home.RecordFile()) << Record({"ratefilt"});
        ASSERT_EQ(chown(home.RecordFile().c_str(), kUser, kUser), 0);
      }
    }

    DeviceTree tree(sysfs.Devices().parent_path().parent_path().parent_path(), home.Properties(), home.User());
    std::vector<char> stack(512);
    size_t required = 0;
    ASSERT_TRUE(tree.ReadDriverStack(kNode, stack.data(), stack.size(), &required));
    const std::string text(stack.data(), required);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("ratefilt") != std::string::npos, c.read);
  }
}

// A filter list is a few bytes: root reads at most 64 KiB of the user's record and refuses a larger
// one, so that a huge (sparse) file of theirs cannot make it run out of memory.
TEST(PkexecHelperRecord, ALargerRecordThanAFilterListIsRefused) {
  constexpr off_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    off_t size;
    bool read;
  };
  const Case cases[] = {
      {"at the limit", kLimit, true},
      {"one byte more", kLimit + 1, false},
      {"6 GiB, sparse", off_t{6} << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctrltest::FakeUsbSysfs sysfs;
    sysfs.Bus();
    sysfs.Device("1-2", "054c", "0ce6", "usb");
    sysfs.Interface("1-2:1.0", "00", "usbhid");
    UserHome home;
    home.UserFolders(kPropertiesBelowHome / kNodeFolder);
    std::ofstream(home.RecordFile()) << Record({"ratefilt"});
    ASSERT_EQ(truncate(home.RecordFile().c_str(), c.size), 0);  // the rest reads as zeros
    ASSERT_EQ(chown(home.RecordFile().c_str(), kUser, kUser), 0);

    DeviceTree tree(sysfs.Devices().parent_path().parent_path().parent_path(), home.Properties(), home.User());
    std::vector<char> stack(512);
    size_t required = 0;
    ASSERT_TRUE(tree.ReadDriverStack(kNode, stack.data(), stack.size(), &required));
    EXPECT_EQ(std::string(stack.data(), required).find("ratefilt") != std::string::npos, c.read);
  }
}

}  // namespace
}  // namespace orvane::platform
