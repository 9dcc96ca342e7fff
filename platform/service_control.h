// The system's kernel-service registry, as far as the polling-rate helper installs and starts its
// filter driver: whether a service is registered, registering one, starting it and asking whether
// it runs. Error codes are the system's (0 success).
//
// On Linux no kernel driver of ours is loaded: a service is a record file in a folder of its own
// (one file per service, "key=value" lines), starting one always reports kDriverBlocked (the
// system refused to load it) and no service ever runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::platform {

struct KernelServiceEntry {
  std::string name;
  std::string displayName;
  std::string imagePath;  // relative to the system folder
};

class ServiceControl {
 public:
  static constexpr int kAlreadyRunning = 1056;
  static constexpr int kNotSupported = 50;
  // The system refused to load the driver.
  static constexpr int kDriverBlocked = 1275;

  virtual ~ServiceControl() = default;
  // The service's registry key exists (no rights needed).
  virtual bool ServiceKeyExists(std::string_view name) = 0;
  // The service manager can be opened with full rights.
  virtual bool OpenManager() = 0;
  virtual bool ServiceExists(std::string_view name) = 0;
  // Registers a demand-start kernel driver service; 0 or the error.
  virtual int CreateKernelService(const KernelServiceEntry &entry) = 0;
  // 0, kAlreadyRunning or the error.
  virtual int StartService(std::string_view name) = 0;
  // False when the service cannot be opened.
  virtual bool IsRunning(std::string_view name, bool *running) = 0;
};

// Service records under `folder`.
class FolderServiceControl : public ServiceControl {
 public:
  explicit FolderServiceControl(std::filesystem::path folder);
  bool ServiceKeyExists(std::string_view name) override;
  bool OpenManager() override;
  bool ServiceExists(std::string_view name) override;
  int CreateKernelService(const KernelServiceEntry &entry) override;
  int StartService(std::string_view name) override;
  bool IsRunning(std::string_view name, bool *running) override;

 private:
  std::filesystem::path RecordFile(std::string_view name) const;
  std::filesystem::path folder_;
};

// Where the stand-ins keep the machine-wide state an administrator changes (service records,
// device keys, installed driver files): one fixed folder, the same for the elevated helper and
// the user's client.
std::filesystem::path SystemStateFolder();

// The system's: records in the state folder's "services" folder.
ServiceControl &SystemServiceControl();

}  // namespace orvane::platform
