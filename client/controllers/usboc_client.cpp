/*
 * Runs the elevated polling-rate helper off the calling thread and turns its exit code into a
 * Result for the user. It also reads the filter's install state without elevation and grades a
 * live controller's report stream. RunElevated builds the arguments with HelperArguments, waits up
 * to kHelperWaitMs and passes the exit code to MapExitCode. QueryStatus asks the service layer
 * first, then reads two device nodes through ReadNode.
 */
#include "client/controllers/usboc_client.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "client/controllers/device_search.h"
#include "client/controllers/usboc_rate.h"
#include "driver/ratefilt_registry.h"

namespace orvane::usboc {

namespace {

Result Failure(std::string message) { return Result{false, 0, std::move(message)}; }

// The filter's rate on a node found with this service, when the filter is in its LowerFilters.
void ReadNode(DeviceControl &devices, std::string_view service, Status &status) {
  DeviceNode node;
  if (!FindController(node, service))
    return;
  status.controllerFound = true;
  if (!node.devInfo || !HasLowerFilter(ReadLowerFilters(*node.devInfo, node.devInfoData)))
    return;
  status.filterInstalled = true;
  uint32_t code = 0;
  // A missing interval value reads as code 0, which IntervalToHz turns into 0 Hz.
  if (!devices.ReadDword(node.instanceId, KeyKind::Driver, ratefilt::kIntervalValueName, &code))
    code = 0;
  status.hz = IntervalToHz(code);
}

}  // namespace

std::vector<std::string> HelperArguments(Op op, int hz) {
  if (op == Op::Apply)
    return {"--usboc", "apply", std::to_string(hz)};
  if (op == Op::Clear)
    return {"--usboc", "clear"};
  return {"--usboc", "autotune"};
}

Result MapExitCode(Op op, int hz, int32_t code) {
  // Exit codes 125..8000 are an auto-tune's chosen rate, not an error. 125..250 means the tune
  // settled on stock; anything higher is reported as the rate itself, so 1000 gives ok with hz
  // 1000. The codes 0 and 2..9 fall outside this range.
  if (code >= 125 && code <= 250)
    return Result{true, code, "No stable overclock found - controller kept at stock 250 Hz."};
  if (code >= 251 && code <= 8000)
    return Result{true, code,
                  "Auto overclock chose " + std::to_string(code) + " Hz (the controller's best stable rate)."};
  switch (code) {
    case 0:
      // Code 0 reports 250 for a clear and the requested hz for any other op.
      if (op == Op::Clear)
        return Result{true, 250, "Overclock removed - controller back to stock."};
      return Result{true, hz, "Controller set to " + std::to_string(hz) + " Hz."};
    case 2:
      return Failure("The bundled driver file is missing or failed its signature check - reinstall Quillon.");
    case 3:
      return Failure("Could not install the driver file.");
    case 4:
      return Failure("Could not register the driver service.");
    case 5:
      return Failure(
          "Windows blocked the driver from loading (security policy). Nothing on your controller was changed.");
    case 6:
      return Failure("No DualSense found on USB - plug it in with a cable.");
    case 7:
      return Failure("Could not apply the setting to the controller.");
    case 8:
      return Failure("Windows needs a restart to apply the new rate.");
    case 9:
      return Failure("The controller didn't accept the setting - it was rolled back to stock automatically.");
    default:
      return Failure("Overclock helper failed (code " + std::to_string(code) + ").");
  }
}

std::future<Result> RunElevated(Op op, int hz, platform::Elevation &elevation) {
  return std::async(std::launch::async, [op, hz, &elevation] {
    // A default Result has ok false and hz 0, so each early return below is a failure that carries
    // only a message.
    Result result;
    const std::string path = elevation.ExecutablePath();
    // An empty executable path skips the launch and uses a default-constructed ElevatedRun
    // instead.
    const platform::ElevatedRun run =
        path.empty() ? platform::ElevatedRun{} : elevation.Run(path, HelperArguments(op, hz), kHelperWaitMs);
    if (!run.started) {
      result.message = run.declined ? "Admin permission was declined - nothing was changed."
                                    : "Could not start the setup helper.";
      return result;
    }
    if (!run.finished) {
      // The helper may still be changing the controller: say so rather than guess an outcome.
      spdlog::warn("The overclock helper did not finish within {} s", kHelperWaitMs / 1000);
      result.message = "The setup helper did not finish in time - check the controller's rate again shortly.";
      return result;
    }
    return MapExitCode(op, hz, run.exitCode);
  });
}

std::future<Result> RunElevated(Op op, int hz) { return RunElevated(op, hz, platform::SystemElevation()); }

Status QueryStatus(DeviceControl &devices, platform::ServiceControl &services) {
  Status status;
  status.serviceInstalled = services.ServiceKeyExists(ratefilt::kServiceName);
  ReadNode(devices, ratefilt::kCompositeParentService, status);
  // The HID node is read after the composite parent, so when both carry the filter the HID node's
  // rate is the one that stays in status.hz.
  ReadNode(devices, ratefilt::kHidService, status);
  return status;
}

Status QueryStatus() { return QueryStatus(SystemDeviceControl(), platform::SystemServiceControl()); }

int RateHealth(const ControllerStatus &status) {
  if (!status.connected)
    return 0;
  const double r = status.reportRateHz;
  if (r <= 0)
    return 0;
  // Below 160 reports/s the controller is graded as having fallen to about 125 Hz, whatever its
  // gaps.
  if (r < 160)
    return 4;
  // A gap counts as too long when it exceeds both 6 ms and four report periods. At 1000 Hz the
  // limit is max(6, 4) = 6 ms; at 250 Hz it is 16 ms.
  if (status.largestIntervalMs > std::max(6.0, 4000.0 / r))
    return 3;
  return r > 300 ? 2 : 1;
}

const char *RateHealthName(int health) {
  switch (health) {
    case 0:
      return "waiting for controller reports";
    case 1:
      return "stock rate";
    case 2:
      return "overclocked and stable";
    case 3:
      return "UNSTABLE - large gaps between reports";
    case 4:
      return "dropped to ~125 Hz";
    default:
      return "?";
  }
}

}  // namespace orvane::usboc
