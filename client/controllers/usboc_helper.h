// The elevated half of the polling-rate helper: the "--usboc" run of the client's own executable.
// It parses the operation, makes sure the filter driver is installed and registered, and hands
// the device work to ApplyRate or the auto-tune. Its only outputs are the exit code (ExitCode, or
// the rate an auto-tune set), the log and the system changes.
#pragma once

#include <filesystem>
#include <string>

#include "client/controllers/usboc_rate.h"
#include "platform/service_control.h"

namespace orvane::usboc {

// SHA-256 of the ratefilt.sys that ships with this build, as 64 lower-case hex digits.
extern const char kExpectedDriverDigest[];

// Where the driver file comes from and goes to, and the trust check it must pass.
class DriverFiles {
 public:
  virtual ~DriverFiles() = default;
  virtual std::filesystem::path ExeFolder() = 0;
  virtual std::filesystem::path SystemFolder() = 0;
  virtual bool VerifySignature(const std::filesystem::path &file) = 0;
};

// The system's: the running executable's folder; the system state folder; a file counts as signed
// when it is a regular file that only the administrator can have written (owned by root, not
// writable by group or others).
DriverFiles &SystemDriverFiles();

struct HelperContext {
  DeviceControl &devices;
  platform::ServiceControl &services;
  DriverFiles &files;
  std::string expectedDigest = kExpectedDriverDigest;
};

// argv[1] is "--usboc", argv[2] the operation ("verify", "clear", "apply", "autotune"), argv[3]
// the rate for apply.
int HelperMain(int argc, char **argv);
int HelperMain(int argc, char **argv, HelperContext &context);

// 0 or kDriverFileBad, kDriverCopyFailed, kServiceFailed, kDriverBlocked.
int EnsureDriver(HelperContext &context);

// SHA-256 of the whole file in lower-case hex; empty when the file cannot be read.
std::string HashFile(const std::filesystem::path &file);

// Everything before the last run of separators ("/" or "\") of a module path.
std::string ParentOfModulePath(const std::string &path);
// The running executable's folder.
std::filesystem::path ExeFolder();

// The rate argument as the helper reads it: optional blanks and sign, then the leading digits;
// text that is no number reads as 0. Clamped to the int range.
int ParseRate(const char *text);

}  // namespace orvane::usboc
