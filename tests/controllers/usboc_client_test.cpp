/*
 * Covers the client side of the USB rate setting: the argument list built for the helper, the
 * mapping of a helper exit code to a Result with a rate and a message, and running the helper
 * through a platform::Elevation on its own thread. It also covers grading a measured report rate
 * and gap, and reading installed state through fake device and service interfaces. FakeElevation
 * records what Run received and can hold Run until Release, which lets a test observe that
 * RunElevated returns its future before the helper finishes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/controllers/usboc_client.h"
#include "controller_test_support.h"
#include "usboc_test_support.h"

namespace {

using namespace orvane;
using usboc::Op;
using usboctest::FakeDevices;
using usboctest::FakeServices;
using usboctest::FakeUsb;

TEST(UsbocClient, HelperArguments) {
  using Args = std::vector<std::string>;
  // Only Apply carries the rate, printed as given even when negative; an out-of-range op such as 7
  // falls to autotune.
  EXPECT_EQ(usboc::HelperArguments(Op::Apply, 1000), (Args{"--usboc", "apply", "1000"}));
  EXPECT_EQ(usboc::HelperArguments(Op::Apply, -3), (Args{"--usboc", "apply", "-3"}));
  EXPECT_EQ(usboc::HelperArguments(Op::Clear, 1000), (Args{"--usboc", "clear"}));
  EXPECT_EQ(usboc::HelperArguments(Op::Autotune, 0), (Args{"--usboc", "autotune"}));
  EXPECT_EQ(usboc::HelperArguments(static_cast<Op>(7), 0), (Args{"--usboc", "autotune"}));
}

TEST(UsbocClient, ExitCodeTable) {
  struct Case {
    Op op;
    int hz;
    int32_t code;
    bool ok;
    int resultHz;
    const char *message;
  };
  // Rate-like codes succeed. For Autotune, 125 and 250 report that no overclock was found, yet hz
  // still carries the code. 2000, and 8000 even for Apply, report the chosen rate. Code 0 means
  // Clear went back to 250 or Apply set the requested rate. Codes 2 to 9 have their own failure
  // texts, while 1, 124, 8001 and a negative code get the generic text with the code printed as a
  // signed number.
  const Case cases[] = {
      {Op::Autotune, 0, 250, true, 250, "No stable overclock found - controller kept at stock 250 Hz."},
      {Op::Autotune, 0, 125, true, 125, "No stable overclock found - controller kept at stock 250 Hz."},
      {Op::Autotune, 0, 2000, true, 2000, "Auto overclock chose 2000 Hz (the controller's best stable rate)."},
      {Op::Apply, 1000, 8000, true, 8000, "Auto overclock chose 8000 Hz (the controller's best stable rate)."},
      {Op::Clear, 1000, 0, true, 250, "Overclock removed - controller back to stock."},
      {Op::Apply, 3000, 0, true, 3000, "Controller set to 3000 Hz."},
      {Op::Apply, 1000, 1, false, 0, "Overclock helper failed (code 1)."},
      {Op::Apply, 1000, 2, false, 0,
       "The bundled driver file is missing or failed its signature check - reinstall Quillon."},
      {Op::Apply, 1000, 3, false, 0, "Could not install the driver file."},
      {Op::Apply, 1000, 4, false, 0, "Could not register the driver service."},
      {Op::Apply, 1000, 5, false, 0,
       "Windows blocked the driver from loading (security policy). Nothing on your controller was changed."},
      {Op::Apply, 1000, 6, false, 0, "No DualSense found on USB - plug it in with a cable."},
      {Op::Apply, 1000, 7, false, 0, "Could not apply the setting to the controller."},
      {Op::Apply, 1000, 8, false, 0, "Windows needs a restart to apply the new rate."},
      {Op::Apply, 1000, 9, false, 0,
       "The controller didn't accept the setting - it was rolled back to stock automatically."},
      {Op::Apply, 1000, 124, false, 0, "Overclock helper failed (code 124)."},
      {Op::Apply, 1000, 8001, false, 0, "Overclock helper failed (code 8001)."},
      {Op::Apply, 1000, static_cast<int32_t>(0xC0000005u), false, 0, "Overclock helper failed (code -1073741819)."},
  };
  for (const Case &c : cases) {
    const usboc::Result r = usboc::MapExitCode(c.op, c.hz, c.code);
    EXPECT_EQ(r.ok, c.ok) << c.code;
    EXPECT_EQ(r.hz, c.resultHz) << c.code;
    EXPECT_EQ(r.message, c.message) << c.code;
  }
  // A default Result reads as a failure with no rate and no message.
  const usboc::Result fresh;
  EXPECT_FALSE(fresh.ok);
  EXPECT_EQ(fresh.hz, 0);
  EXPECT_TRUE(fresh.message.empty());
}

class FakeElevation : public platform::Elevation {
 public:
  std::string path = "/opt/quillon/Quillon";
  platform::ElevatedRun outcome;
  std::mutex lock;
  std::condition_variable released;
  // While hold is true, Run waits on released; Release clears hold under the lock and wakes the
  // waiter, so a test decides how long the helper appears to run.
  bool hold = false;
  std::vector<std::string> seenArgs;
  std::string seenPath;
  int seenTimeout = 0;

  std::string ExecutablePath() override { return path; }
  platform::ElevatedRun Run(const std::string &p, const std::vector<std::string> &args, int timeoutMs) override {
    // The lock is held while the arguments are recorded; the wait releases it until Release sets
    // hold false, and only then is outcome returned.
    std::unique_lock<std::mutex> guard(lock);
    seenPath = p;
    seenArgs = args;
    seenTimeout = timeoutMs;
    released.wait(guard, [&] { return !hold; });
    return outcome;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    hold = false;
    released.notify_all();
  }
};

TEST(UsbocClient, ConsentedRunReturnsTheHelpersOutcome) {
  FakeElevation elevation;
  elevation.hold = true;
  // A run that started and finished with exit code 2000, which MapExitCode turns into a chosen
  // 2000 Hz for Autotune.
  elevation.outcome = platform::ElevatedRun{true, false, true, 2000};
  std::future<usboc::Result> future = usboc::RunElevated(Op::Autotune, 0, elevation);
  // The call returns at once; the helper's run is on a thread of its own.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  elevation.Release();
  const usboc::Result r = future.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.hz, 2000);
  EXPECT_EQ(elevation.seenPath, "/opt/quillon/Quillon");
  EXPECT_EQ(elevation.seenArgs, (std::vector<std::string>{"--usboc", "autotune"}));
  // RunElevated gives the helper 180000 ms, three minutes.
  EXPECT_EQ(elevation.seenTimeout, 180000);
}

TEST(UsbocClient, RunsThatDoNotReachAnExitCode) {
  struct Case {
    platform::ElevatedRun run;
    std::string path;
    const char *message;
  };
  // The second field set alone means the prompt was declined. An empty executable path reads as a
  // failed start even though the run says it started and finished. A run that started but did not
  // finish is the timeout case, and every case returns hz 0.
  const Case cases[] = {
      {{false, true, false, 0}, "/q", "Admin permission was declined - nothing was changed."},
      {{false, false, false, 0}, "/q", "Could not start the setup helper."},
      {{true, false, true, 0}, "", "Could not start the setup helper."},
      {{true, false, false, 0}, "/q",
       "The setup helper did not finish in time - check the controller's rate again shortly."},
  };
  for (const Case &c : cases) {
    FakeElevation elevation;
    elevation.outcome = c.run;
    elevation.path = c.path;
    const usboc::Result r = usboc::RunElevated(Op::Apply, 1000, elevation).get();
    EXPECT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.hz, 0);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(UsbocClient, RealElevationRunsTheProgramWithItsArgumentsAsGiven) {
  // Runs as the test's user: through pkexec when not root, which is not for a test to answer.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run without a prompt";
  platform::Elevation &elevation = platform::SystemElevation();
  EXPECT_FALSE(elevation.ExecutablePath().empty());
  // The exit code of the started program comes back unchanged.
  platform::ElevatedRun run = elevation.Run("/bin/sh", {"-c", "exit 42"}, 10000);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 42);
  // Nothing is handed to a shell: a path with shell text is just a missing program.
  run = elevation.Run("/bin/true; exit 3", {}, 10000);
  EXPECT_FALSE(run.started);
}

TEST(UsbocClient, RateHealthTable) {
  struct Case {
    bool connected;
    float rate;
    float gap;
    int health;
  };
  // Not connected, or a rate at or below 0, gives 0. Below 160 Hz the result is 4 whatever the
  // gap. From 160 to 300 Hz it is 1 while the gap stays small, with 16 ms passing at 250 Hz and
  // 16.1 ms giving 3. Above 300 Hz it is 2 up to a 6 ms gap and 3 beyond it.
  const Case cases[] = {
      {false, 1000, 1, 0}, {true, 0, 0, 0},       {true, -1, 0, 0},      {true, 159.9f, 1, 4},
      {true, 159.9f, 100, 4}, {true, 160, 6, 1},  {true, 300, 13.3f, 1}, {true, 300.5f, 1, 2},
      {true, 1000, 6, 2},  {true, 1000, 6.1f, 3}, {true, 250, 16, 1},    {true, 250, 16.1f, 3},
  };
  for (const Case &c : cases) {
    ControllerStatus s;
    s.connected = c.connected;
    s.reportRateHz = c.rate;
    s.largestIntervalMs = c.gap;
    EXPECT_EQ(usboc::RateHealth(s), c.health) << c.rate << " " << c.gap;
  }
  EXPECT_STREQ(usboc::RateHealthName(0), "waiting for controller reports");
  EXPECT_STREQ(usboc::RateHealthName(1), "stock rate");
  EXPECT_STREQ(usboc::RateHealthName(2), "overclocked and stable");
  EXPECT_STREQ(usboc::RateHealthName(3), "UNSTABLE - large gaps between reports");
  EXPECT_STREQ(usboc::RateHealthName(4), "dropped to ~125 Hz");
  EXPECT_STREQ(usboc::RateHealthName(5), "?");
  EXPECT_STREQ(usboc::RateHealthName(-1), "?");
}

TEST(UsbocClient, QueryStatus) {
  FakeDevices devices;
  FakeServices services;
  {
    // With FakeUsb built from false, no controller is found and every flag stays false.
    FakeUsb usb(false);
    const usboc::Status s = usboc::QueryStatus(devices, services);
    EXPECT_FALSE(s.serviceInstalled || s.filterInstalled || s.controllerFound);
    EXPECT_EQ(s.hz, 0);
  }
  {
    FakeUsb usb;
    // Registering the name in the fake service set is enough for serviceInstalled.
    services.services.insert("ratefilt");
    // The value alone, without the filter, sets nothing.
    devices.keys[FakeDevices::Key(usboctest::kParentId, usboc::KeyKind::Driver)]["bInterval"] = 4;
    usboc::Status s = usboc::QueryStatus(devices, services);
    EXPECT_TRUE(s.serviceInstalled);
    EXPECT_TRUE(s.controllerFound);
    EXPECT_FALSE(s.filterInstalled);
    EXPECT_EQ(s.hz, 0);

    // Filter names match regardless of case. With the filter on the parent, its bInterval of 4 now
    // reads as 1000 Hz, and the HID node's 2 below reads as 4000 Hz. Both fit an interval of
    // 2^(bInterval-1) steps of 125 µs.
    usb.SetFilters(usboctest::kParentId, {"RATEFILT"});
    s = usboc::QueryStatus(devices, services);
    EXPECT_TRUE(s.filterInstalled);
    EXPECT_EQ(s.hz, 1000);

    // With the filter on both nodes the HID node's rate counts.
    usb.SetFilters(usboctest::kHidId, {"ratefilt"});
    devices.keys[FakeDevices::Key(usboctest::kHidId, usboc::KeyKind::Driver)]["bInterval"] = 2;
    EXPECT_EQ(usboc::QueryStatus(devices, services).hz, 4000);
    // An unreadable value on the filtered HID node reads as 0 Hz.
    devices.keys.erase(FakeDevices::Key(usboctest::kHidId, usboc::KeyKind::Driver));
    EXPECT_EQ(usboc::QueryStatus(devices, services).hz, 0);
  }
}

}  // namespace
