/*
 * Carries out the elevated helper run. HelperMain parses the operation, and EnsureDriver checks
 * the bundled filter driver against the expected SHA-256 digest and the DriverFiles trust check.
 * EnsureDriver copies the driver into the system folder when needed and registers and starts its
 * kernel service. The device work then goes to ApplyRate or AutoTune. DriverFiles decides where
 * files live and whether they pass, so a HelperContext can supply other folders, services and
 * digests. The module-path and rate parsers and the file hash are exported next to it.
 */
#include "client/controllers/usboc_helper.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "driver/ratefilt_registry.h"

namespace orvane::usboc {

namespace fs = std::filesystem;

// Follows the driver build that is shipped; no shipped build yet, so no file matches it.
const char kExpectedDriverDigest[] = "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

constexpr const char *kDriverFileName = "ratefilt.sys";
constexpr const char *kDisplayName = "USB Polling Rate Lower Filter";
constexpr int kBadExeFormat = 193;
constexpr int kInvalidImageHash = 577;
constexpr int kServiceDisabled = 1058;
constexpr int kDriverBlockedError = 1275;

class SystemFiles : public DriverFiles {
 public:
  fs::path ExeFolder() override { return usboc::ExeFolder(); }
  fs::path SystemFolder() override { return platform::SystemStateFolder(); }
  // The check here is ownership: a regular file owned by uid 0 with neither group nor other write
  // bits. stat follows symbolic links, so a link is judged by its target.
  bool VerifySignature(const fs::path &file) override {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return false;
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
};

fs::path SourceDriver(HelperContext &context) { return context.files.ExeFolder() / "drivers" / kDriverFileName; }
fs::path InstalledDriver(HelperContext &context) {
  return context.files.SystemFolder() / "drivers" / kDriverFileName;
}

}  // namespace

DriverFiles &SystemDriverFiles() {
  static SystemFiles files;
  return files;
}

namespace {

// The whole file, read once; nothing when it cannot be read.
bool ReadBytes(const fs::path& file, std::vector<char>& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // Reaching the end sets eofbit, so only badbit counts as a failed read.
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string HashBytes(const std::vector<char>& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  // A digest failure or a length other than 32 yields an empty string. Otherwise each byte becomes
  // two lower-case hex digits, high nibble first, giving 64 characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Writes `bytes` beside `file` and moves them over it, so the file is never half written.
bool WriteReplacing(const fs::path& file, const std::vector<char>& bytes, std::error_code& error) {
  fs::path temp = file;
  // The temporary file sits beside the target, so the rename swaps it in within the same folder.
  // On any failure the temporary is removed, and error carries the reason.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      error = std::make_error_code(std::errc::io_error);
      return false;
    }
  }
  fs::rename(temp, file, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return !error;
}

}  // namespace

std::string HashFile(const fs::path& file) {
  std::vector<char> bytes;
  return ReadBytes(file, bytes) ? HashBytes(bytes) : std::string();
}

std::string ParentOfModulePath(const std::string &path) {
  size_t end = path.find_last_of("\\/");
  if (end == std::string::npos)
    return {};
  while (end > 0 && (path[end - 1] == '\\' || path[end - 1] == '/')) --end;
  return path.substr(0, end);
}

fs::path ExeFolder() {
  std::error_code error;
  // /proc/self/exe links to the running binary. If the link cannot be read, the result is an empty
  // path.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return {};
  return ParentOfModulePath(self.string());
}

int ParseRate(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Once the digits pass INT_MAX, value is pinned at INT_MAX + 1 so the sign step saturates.
    // "99999999999" gives INT_MAX, "-2147483648" gives INT_MIN, and "12ab" gives 12.
    if (value > INT_MAX) {
      value = static_cast<long long>(INT_MAX) + 1;
      break;
    }
  }
  if (negative)
    return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int EnsureDriver(HelperContext &context) {
  // The bytes that are checked are the bytes that are installed: the file is read once, so one
  // swapped in after the check is never what gets copied.
  const fs::path source = SourceDriver(context);
  std::vector<char> driver;
  if (!ReadBytes(source, driver) || HashBytes(driver) != context.expectedDigest ||
      !context.files.VerifySignature(source)) {
    spdlog::error("Bundled driver missing, modified or not validly signed: {}", source.string());
    return kDriverFileBad;
  }
  const fs::path installed = InstalledDriver(context);
  std::error_code error;
  // The installed copy is left alone when its digest already matches. It is also kept when it
  // exists and passes VerifySignature, even with a different digest. Otherwise the checked bytes
  // in `driver` are written over it.
  if (HashFile(installed) != context.expectedDigest) {
    if (fs::exists(installed, error) && context.files.VerifySignature(installed)) {
      spdlog::info("Keeping the already installed, signed ratefilt.sys");
    } else {
      fs::create_directories(installed.parent_path(), error);
      if (!error) WriteReplacing(installed, driver, error);
      if (error) {
        spdlog::error("Could not copy driver to {} (error {})", installed.string(), error.value());
        return kDriverCopyFailed;
      }
    }
  }
  platform::ServiceControl &services = context.services;
  if (!services.OpenManager())
    return kServiceFailed;
  if (!services.ServiceExists(ratefilt::kServiceName)) {
    platform::KernelServiceEntry entry{std::string(ratefilt::kServiceName), kDisplayName,
                                     std::string(ratefilt::kServiceImagePath)};
    if (int failure = services.CreateKernelService(entry)) {
      spdlog::error("CreateService failed: {}", failure);
      return kServiceFailed;
    }
    spdlog::info("ratefilt service installed");
  }
  // Zero and kAlreadyRunning are success. The four named load-refusal codes become kDriverBlocked,
  // and any other start result is only logged and still returns kDone, so the device work goes
  // ahead.
  const int started = services.StartService(ratefilt::kServiceName);
  if (started == 0 || started == platform::ServiceControl::kAlreadyRunning)
    return kDone;
  if (started == kBadExeFormat || started == kInvalidImageHash || started == kServiceDisabled ||
      started == kDriverBlockedError) {
    spdlog::error("Windows refused to load the driver (error {})", started);
    return kDriverBlocked;
  }
  spdlog::info("Driver test start returned {} (continuing)", started);
  return kDone;
}

int HelperMain(int argc, char **argv, HelperContext &context) {
  if (argc < 3 || !argv || !argv[2])
    return kBadRequest;
  const std::string op = argv[2];
  if (op == "verify") {
    const fs::path source = SourceDriver(context);
    const std::string hash = HashFile(source);
    // verify only reports and installs nothing. A hash of any length other than 64, including the
    // empty result of an unreadable file, fails it.
    const bool hashOk = hash.size() == 64 && hash == context.expectedDigest;
    const bool signatureOk = context.files.VerifySignature(source);
    spdlog::info("Bundled driver {}: hash {}, signature {}", source.string(), hashOk ? "OK" : "MISMATCH",
                 signatureOk ? "valid" : "INVALID");
    return hashOk && signatureOk ? kDone : kDriverFileBad;
  }
  if (op == "clear")
    return ApplyRate(context.devices, context.services, kStockHz);
  // An operation this helper does not know changes nothing, the driver installation included.
  if (op != "autotune" && op != "apply")
    return kBadRequest;
  if (int ensured = EnsureDriver(context))
    return ensured;
  if (op == "autotune")
    return AutoTune(context.devices, context.services);
  // An apply without a rate argument returns kBadRequest, but only after EnsureDriver has already
  // run.
  if (op == "apply" && argc >= 4 && argv[3])
    return ApplyRate(context.devices, context.services, ParseRate(argv[3]));
  return kBadRequest;
}

int HelperMain(int argc, char **argv) {
  HelperContext context{SystemDeviceControl(), platform::SystemServiceControl(), SystemDriverFiles()};
  return HelperMain(argc, argv, context);
}

}  // namespace orvane::usboc
