#include "platform/service_control.h"

#include <cerrno>
#include <fstream>
#include <system_error>


namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

// Service names are fixed by the caller; anything that could leave the folder is refused.
bool SafeName(std::string_view name) {
  if (name.empty() || name.size() > 256)
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

constexpr int kInvalidName = 123;

}  // namespace

FolderServiceControl::FolderServiceControl(fs::path folder) : folder_(std::move(folder)) {}

fs::path FolderServiceControl::RecordFile(std::string_view name) const { return folder_ / std::string(name); }

bool FolderServiceControl::ServiceKeyExists(std::string_view name) { return ServiceExists(name); }

bool FolderServiceControl::OpenManager() {
  std::error_code error;
  fs::create_directories(folder_, error);
  return !error && fs::is_directory(folder_, error);
}

bool FolderServiceControl::ServiceExists(std::string_view name) {
  std::error_code error;
  return SafeName(name) && fs::is_regular_file(RecordFile(name), error);
}

int FolderServiceControl::CreateKernelService(const KernelServiceEntry &entry) {
  if (!SafeName(entry.name))
    return kInvalidName;
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error)
    return error.value();
  const fs::path file = RecordFile(entry.name);
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "DisplayName=" << entry.displayName << "\n"
        << "Type=KernelDriver\nStart=Demand\nErrorControl=Normal\n"
        << "ImagePath=" << entry.imagePath << "\n";
    if (!out.flush())
      return EIO;
  }
  fs::rename(temporary, file, error);
  return error ? error.value() : 0;
}

// No kernel driver of ours can be loaded here, so a start is a refusal: reporting anything else
// would let the helper go on and announce a rate that nothing applies.
int FolderServiceControl::StartService(std::string_view name) {
  if (!ServiceExists(name))
    return kInvalidName;
  return kDriverBlocked;
}

bool FolderServiceControl::IsRunning(std::string_view name, bool *running) {
  if (!ServiceExists(name))
    return false;
  *running = false;
  return true;
}

fs::path SystemStateFolder() { return "/var/lib/quillon"; }

ServiceControl &SystemServiceControl() {
  static FolderServiceControl control(SystemStateFolder() / "services");
  return control;
}

}  // namespace orvane::platform
