// The unprivileged half of the polling-rate helper: starting the elevated helper and turning its
// exit code into a result for the user, the state that can be read without elevation, and the
// grading of a live controller's report stream.
#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "client/controllers/controller_status.h"
#include "platform/elevation.h"
#include "platform/service_control.h"

namespace orvane::usboc {

enum class Op : int32_t { Apply = 0, Clear = 1, Autotune = 2 };

struct Result {
  bool ok = false;
  int hz = 0;
  std::string message;
};

struct Status {
  bool serviceInstalled = false;
  bool filterInstalled = false;
  bool controllerFound = false;
  int hz = 0;
};

class DeviceControl;

inline constexpr int kHelperWaitMs = 180000;

// Starts the elevated helper on a thread of its own and returns at once; the future holds the
// outcome. `elevation` must outlive the task.
std::future<Result> RunElevated(Op op, int hz);
std::future<Result> RunElevated(Op op, int hz, platform::Elevation &elevation);

// The helper's arguments after the executable: "--usboc" and the operation (with the rate for
// apply). Any op other than apply and clear is an autotune.
std::vector<std::string> HelperArguments(Op op, int hz);
// The result for a helper that ended with this exit code.
Result MapExitCode(Op op, int hz, int32_t exitCode);

Status QueryStatus();
Status QueryStatus(DeviceControl &devices, platform::ServiceControl &services);

// 0 waiting, 1 stock, 2 overclocked and stable, 3 unstable, 4 dropped to ~125 Hz.
int RateHealth(const ControllerStatus &status);
const char *RateHealthName(int health);

}  // namespace orvane::usboc
