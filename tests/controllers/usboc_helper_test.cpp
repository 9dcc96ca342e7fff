/*
 * Covers the elevated helper. HelperMain parses the --usboc arguments, and EnsureDriver checks the
 * bundled driver file against the expected digest and a signature, copies it into the system
 * drivers folder, then registers and test-starts the kernel service before any device rate is
 * written. Each fixture test builds one HelperContext from fake devices, services and files over a
 * fresh temp folder, and captures log lines so a test can count exact messages. The cases show
 * that a bad or blocked driver leaves device keys and restarts untouched.
 */
#include <gtest/gtest.h>

#include <functional>

#include <climits>
#include <fstream>
#include <set>

#include "client/controllers/usboc_helper.h"
#include "controller_test_support.h"
#include "usboc_test_support.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using usboctest::FakeDevices;
using usboctest::FakeServices;
using usboctest::FakeUsb;

// The digest HashFile returns for a file holding the bytes abc, as the first test checks;
// GoodSource writes that content so the digest check passes.
constexpr const char *kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Returns fixed folders and calls a file signed only when its path is in signedFiles; onVerify
// lets a test change the file during the signature check.
class FakeFiles : public usboc::DriverFiles {
 public:
  fs::path exe, system;
  std::set<fs::path> signedFiles;
  fs::path ExeFolder() override { return exe; }
  fs::path SystemFolder() override { return system; }
  bool VerifySignature(const fs::path& file) override {
    if (onVerify) onVerify(file);
    return signedFiles.count(file) > 0;
  }
  std::function<void(const fs::path&)> onVerify;  // runs while the check looks at the file
};

struct HelperFixture : ::testing::Test {
  fs::path root = usboctest::MakeTempFolder("quillon-helper");
  FakeDevices devices;
  FakeServices services;
  FakeFiles files;
  usboc::HelperContext context{devices, services, files, kAbcDigest};
  // Count is used with whole level-prefixed lines and with fragments alike, so it matches text
  // inside a line.
  ctrltest::LogCapture log;

  HelperFixture() {
    files.exe = root / "app";
    files.system = root / "system";
    fs::create_directories(files.exe / "drivers");
  }
  ~HelperFixture() override {
    std::error_code error;
    fs::remove_all(root, error);
  }
  fs::path Source() const { return files.exe / "drivers" / "ratefilt.sys"; }
  fs::path Installed() const { return files.system / "drivers" / "ratefilt.sys"; }
  static void WriteFile(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void GoodSource() {
    WriteFile(Source(), "abc");
    files.signedFiles.insert(Source());
  }
  // args is taken by value so data() gives writable char pointers; they stay valid because args
  // outlives the HelperMain call.
  int Run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    return usboc::HelperMain(static_cast<int>(argv.size()), argv.data(), context);
  }
};

TEST(UsbocHelperText, HashAndPathsAndRates) {
  fs::path root = usboctest::MakeTempFolder("quillon-hash");
  std::ofstream(root / "abc", std::ios::binary) << "abc";
  EXPECT_EQ(usboc::HashFile(root / "abc"), kAbcDigest);
  // A missing file gives an empty string rather than a digest.
  EXPECT_EQ(usboc::HashFile(root / "missing"), "");
  fs::remove_all(root);

  struct PathCase {
    const char *path;
    const char *parent;
  };
  // Both separator kinds are accepted. The final name is dropped along with the run of separators
  // before it, while separators further in stay as written; a bare name has no parent.
  const PathCase paths[] = {{"C:\\Quillon\\Quillon.exe", "C:\\Quillon"},
                            {"/opt/quillon//Quillon", "/opt/quillon"},
                            {"/opt\\/quillon\\\\/Quillon", "/opt\\/quillon"},
                            {"Quillon", ""}};
  for (const PathCase &c : paths) EXPECT_EQ(usboc::ParentOfModulePath(c.path), c.parent) << c.path;

  struct RateCase {
    const char *text;
    int rate;
  };
  // Leading spaces and a sign are accepted and parsing stops at the first non-digit. Text without
  // digits gives 0, and values beyond int clamp to INT_MAX or INT_MIN.
  const RateCase rates[] = {{"1000", 1000}, {"  2000Hz", 2000}, {"-5", -5}, {"+300", 300}, {"fast", 0},
                            {"", 0},        {"99999999999", INT_MAX},        {"-99999999999", INT_MIN}};
  for (const RateCase &c : rates) EXPECT_EQ(usboc::ParseRate(c.text), c.rate) << c.text;
}

TEST_F(HelperFixture, RequestsThatAreRefused) {
  FakeUsb usb;
  GoodSource();
  struct Case {
    std::vector<std::string> args;
    bool ensures;  // the driver is installed before the request is refused
  };
  // Op names are case-sensitive, and a missing op or an unknown flag is refused. Apply without a
  // rate is also refused with kBadRequest, but only after the driver has been ensured, as the
  // ensures column records.
  const Case cases[] = {
      {{"Quillon", "--usboc"}, false},
      {{"Quillon", "--usboc", "Apply", "1000"}, false},
      {{"Quillon", "--usboc", "applyx", "1000"}, false},
      {{"Quillon", "--usboc", "--install", "x"}, false},
      {{"Quillon", "--usboc", "apply"}, true},
  };
  for (const Case &c : cases) {
    // Emptying the service set before each case makes ServiceExists show whether this run created
    // the service.
    services.services.clear();
    EXPECT_EQ(Run(c.args), usboc::kBadRequest) << c.args.back();
    EXPECT_EQ(services.ServiceExists("ratefilt"), c.ensures) << c.args.back();
    EXPECT_TRUE(devices.restarts.empty());
  }
}

TEST_F(HelperFixture, ClearNeedsNoDriverFile) {
  FakeUsb usb;
  usb.SetFilters(usboctest::kParentId, {"ratefilt"});
  // Clear empties the usbccgp filter list without any driver file present and registers no
  // service.
  EXPECT_EQ(Run({"Quillon", "--usboc", "clear"}), usboc::kDone);
  EXPECT_EQ(usb.Filters("usbccgp"), std::vector<std::string>{});
  EXPECT_TRUE(services.created.empty());
}

TEST_F(HelperFixture, ApplyInstallsTheDriverThenSetsTheRate) {
  FakeUsb usb;
  GoodSource();
  EXPECT_EQ(Run({"Quillon", "--usboc", "apply", "1000"}), usboc::kDone);
  EXPECT_EQ(ReadFile(Installed()), "abc");
  ASSERT_EQ(services.created.size(), 1u);
  EXPECT_EQ(services.created[0].name, "ratefilt");
  EXPECT_EQ(services.created[0].displayName, "USB Polling Rate Lower Filter");
  EXPECT_EQ(services.created[0].imagePath, "System32\\drivers\\ratefilt.sys");
  EXPECT_EQ(log.Count("info ratefilt service installed"), 1);
  EXPECT_TRUE(devices.Has(usboctest::kParentId, usboc::KeyKind::Driver));
  // Once installed, the service is reused.
  EXPECT_EQ(Run({"Quillon", "--usboc", "apply", "2000"}), usboc::kDone);
  EXPECT_EQ(services.created.size(), 1u);
}

TEST_F(HelperFixture, Verify) {
  struct Case {
    const char *content;
    bool isSigned;
    int code;
    const char *line;
  };
  // verify returns 0 only when the hash matches and the signature is valid, and 2 otherwise,
  // logging one line per outcome. A missing file fails both checks, and nothing is ever installed.
  const Case cases[] = {
      {"abc", true, 0, "hash OK, signature valid"},
      {"abd", true, 2, "hash MISMATCH, signature valid"},
      {"abc", false, 2, "hash OK, signature INVALID"},
      {nullptr, false, 2, "hash MISMATCH, signature INVALID"},
  };
  for (const Case &c : cases) {
    std::error_code error;
    // Each case starts with no source file and nothing marked signed.
    fs::remove(Source(), error);
    files.signedFiles.clear();
    if (c.content)
      WriteFile(Source(), c.content);
    if (c.isSigned)
      files.signedFiles.insert(Source());
    EXPECT_EQ(Run({"Quillon", "--usboc", "verify"}), c.code) << c.line;
    EXPECT_EQ(log.Count(c.line), 1) << c.line;
  }
  EXPECT_FALSE(fs::exists(Installed()));
  EXPECT_TRUE(services.created.empty());
}

// A driver swapped for another file between the check and the copy: what is installed is what
// was checked.
TEST_F(HelperFixture, TheCheckedDriverIsTheOneInstalled) {
  GoodSource();
  // The source is rewritten while its signature is checked, yet the installed file still holds
  // abc, so what gets copied is the checked content rather than what is on disk afterwards.
  files.onVerify = [this](const fs::path& file) {
    if (file == Source()) WriteFile(Source(), "swapped in");
  };
  EXPECT_EQ(usboc::EnsureDriver(context), usboc::kDone);
  EXPECT_EQ(ReadFile(Installed()), "abc");
}

TEST_F(HelperFixture, DriverFileChecksAndCopy) {
  // A bad source stops everything.
  WriteFile(Source(), "abd");
  files.signedFiles.insert(Source());
  EXPECT_EQ(usboc::EnsureDriver(context), usboc::kDriverFileBad);
  EXPECT_EQ(log.Count("error Bundled driver missing, modified or not validly signed"), 1);
  EXPECT_TRUE(services.created.empty());

  GoodSource();
  // The expected build already installed: nothing copied, nothing logged about it.
  WriteFile(Installed(), "abc");
  // The unchanged timestamp shows a matching installed file is not rewritten.
  const auto stamp = fs::last_write_time(Installed());
  EXPECT_EQ(usboc::EnsureDriver(context), usboc::kDone);
  EXPECT_EQ(fs::last_write_time(Installed()), stamp);
  EXPECT_EQ(log.Count("Keeping the already installed"), 0);

  // A signed file of another build stays.
  WriteFile(Installed(), "other build");
  files.signedFiles.insert(Installed());
  EXPECT_EQ(usboc::EnsureDriver(context), usboc::kDone);
  EXPECT_EQ(ReadFile(Installed()), "other build");
  EXPECT_EQ(log.Count("info Keeping the already installed, signed ratefilt.sys"), 1);

  // An unsigned one is replaced.
  files.signedFiles.erase(Installed());
  EXPECT_EQ(usboc::EnsureDriver(context), usboc::kDone);
  EXPECT_EQ(ReadFile(Installed()), "abc");

  // A system folder that cannot take the file.
  fs::remove_all(files.system);
  // A regular file where the system folder should be makes the copy fail with kDriverCopyFailed.
  WriteFile(files.system, "not a folder");
  EXPECT_EQ(usboc::EnsureDriver(context), usboc::kDriverCopyFailed);
  EXPECT_EQ(log.Count("error Could not copy driver to"), 1);
}

TEST_F(HelperFixture, ServiceRegistrationAndTestStart) {
  GoodSource();
  struct Case {
    bool managerOpens;
    int createError;
    int start;
    int code;
    const char *line;
  };
  // A manager that will not open, or a CreateService error, gives kServiceFailed. Start results 0
  // and 1056 pass; 1275, 577, 193 and 1058 give kDriverBlocked; and another code such as 50 is
  // logged and ignored.
  const Case cases[] = {
      {false, 0, 0, usboc::kServiceFailed, nullptr},
      {true, 5, 0, usboc::kServiceFailed, "error CreateService failed: 5"},
      {true, 0, 0, usboc::kDone, nullptr},
      {true, 0, 1056, usboc::kDone, nullptr},
      {true, 0, 1275, usboc::kDriverBlocked, "error Windows refused to load the driver (error 1275)"},
      {true, 0, 577, usboc::kDriverBlocked, "(error 577)"},
      {true, 0, 193, usboc::kDriverBlocked, "(error 193)"},
      {true, 0, 1058, usboc::kDriverBlocked, "(error 1058)"},
      {true, 0, 50, usboc::kDone, "info Driver test start returned 50 (continuing)"},
  };
  for (const Case &c : cases) {
    // Emptying the services makes each case register again, so createError takes effect every
    // time.
    services.services.clear();
    services.managerOpens = c.managerOpens;
    services.createError = c.createError;
    services.startResult = c.start;
    EXPECT_EQ(usboc::EnsureDriver(context), c.code) << c.start;
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1) << c.line;
    }
  }
}

// The system's own stand-ins act on nothing: an apply through them ends as a refused driver, before
// any device is touched, never as a rate that was set.
TEST_F(HelperFixture, SystemStandInsNeverReportARateTheyDidNotSet) {
  FakeUsb usb;
  GoodSource();
  platform::FolderServiceControl folderServices(root / "services");
  usboc::HelperContext system{devices, folderServices, files, kAbcDigest};
  // Both ops stop at kDriverBlocked, logging the 1275 line once per run, with no device key
  // written and no restart made.
  for (const char *op : {"apply", "autotune"}) {
    std::vector<std::string> args{"Quillon", "--usboc", op, "1000"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    EXPECT_EQ(usboc::HelperMain(static_cast<int>(argv.size()), argv.data(), system), usboc::kDriverBlocked) << op;
  }
  EXPECT_EQ(log.Count("error Windows refused to load the driver (error 1275)"), 2);
  EXPECT_TRUE(devices.restarts.empty());
  EXPECT_TRUE(devices.keys.empty());
  EXPECT_EQ(log.Count("Controller rate set to"), 0);
}

TEST_F(HelperFixture, BlockedDriverLeavesTheControllerAlone) {
  FakeUsb usb;
  GoodSource();
  services.startResult = 1275;
  EXPECT_EQ(Run({"Quillon", "--usboc", "autotune"}), usboc::kDriverBlocked);
  EXPECT_TRUE(devices.restarts.empty());
  EXPECT_TRUE(devices.keys.empty());
}

}  // namespace

namespace {

// FolderServiceControl keeps service records under the folder it is given.
TEST(UsbocServiceRecords, RegisterStartAndRefuseNamesThatLeaveTheFolder) {
  const fs::path root = usboctest::MakeTempFolder("quillon-services");
  platform::FolderServiceControl control(root / "services");
  EXPECT_FALSE(control.ServiceKeyExists("ratefilt"));
  ASSERT_TRUE(control.OpenManager());
  EXPECT_EQ(control.CreateKernelService(
                {"ratefilt", "USB Polling Rate Lower Filter", "System32\\drivers\\ratefilt.sys"}),
            0);
  EXPECT_TRUE(control.ServiceKeyExists("ratefilt"));
  // No kernel driver of ours loads here: the start must say so, never pass for a loaded driver.
  EXPECT_EQ(control.StartService("ratefilt"), platform::ServiceControl::kDriverBlocked);
  bool running = true;
  // IsRunning succeeds and overwrites the preset true with false.
  EXPECT_TRUE(control.IsRunning("ratefilt", &running));
  EXPECT_FALSE(running);
  // Names with a separator, an empty name and a dot all fail to create and leave no service
  // behind.
  for (const char *name : {"../escape", "a/b", "", "."}) {
    EXPECT_NE(control.CreateKernelService({name, "x", "y"}), 0) << name;
    EXPECT_FALSE(control.ServiceExists(name)) << name;
  }
  // The ../escape name wrote nothing outside the services folder.
  EXPECT_FALSE(fs::exists(root / "escape"));
  fs::remove_all(root);
}

}  // namespace
