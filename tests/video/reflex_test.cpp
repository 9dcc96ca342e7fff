/*
 * Checks how Reflex drives NVAPI by handing it the fakenv fake driver's function table. Each test
 * creates a FakeDriver and may set a result code for one named driver call. It then checks what
 * the fake recorded (sleep modes, markers, struct versions, device pointers, call counts) and what
 * Reflex logged.
 */
#include "client/video/reflex.h"

#include <gtest/gtest.h>

#include "../support/client_log_capture.h"
#include "fake_nvidia.h"

namespace pf = orvane::platform;
using orvane::LatencyMarker;
using orvane::Reflex;

namespace {

// Only its address matters: the fake records every device pointer it receives, and those are
// compared with it.
int kDevice;  // stands for the presenter's device

Reflex FakeReflex() {
  return Reflex([] { return fakenv::MakeNvapiFunctions(); });
}

TEST(Reflex, WithoutNvapiEverythingStaysOffAndQuiet) {
  // Skipped where the real driver exists, since the default Reflex would then load it.
  if (fakenv::DriverLibraryPresent(pf::kNvapiLibrary)) GTEST_SKIP() << "the NVIDIA driver is installed";
  testsupport::ClientLogCapture log;
  Reflex reflex;  // the driver library: not on this machine
  EXPECT_FALSE(reflex.Init(&kDevice));
  EXPECT_EQ(log.AllLeveled(), "info Reflex: NVAPI not available (non-NVIDIA GPU?)\n");
  log.Clear();
  // After a failed Init, SetLowLatency and Marker change nothing and log nothing.
  reflex.SetLowLatency(true);
  reflex.Marker(LatencyMarker::kSimulationStart, 1);
  EXPECT_FALSE(reflex.lowLatency());
  EXPECT_EQ(log.All(), "");
}

TEST(Reflex, AFailedInitialiseIsTheSameAsNoLibrary) {
  fakenv::FakeDriver fake;
  // A nonzero initialise result fails Init with the missing-library message and stops before any
  // sleep-status query.
  fake.SetResult("NvAPI_Initialize", -1);
  testsupport::ClientLogCapture log;
  Reflex reflex = FakeReflex();
  EXPECT_FALSE(reflex.Init(&kDevice));
  EXPECT_EQ(log.Count("Reflex: NVAPI not available (non-NVIDIA GPU?)"), 1);
  EXPECT_EQ(fake.Count("NvAPI_D3D_GetSleepStatus"), 0);
}

TEST(Reflex, ADriverWithoutSleepStatusIsUnsupported) {
  fakenv::FakeDriver fake;
  // A refused sleep-status query fails Init, and later SetLowLatency sends no mode.
  fake.SetResult("NvAPI_D3D_GetSleepStatus", -104);
  testsupport::ClientLogCapture log;
  Reflex reflex = FakeReflex();
  EXPECT_FALSE(reflex.Init(&kDevice));
  EXPECT_TRUE(log.Has(spdlog::level::info, "Reflex: not supported by this driver"));
  reflex.SetLowLatency(true);
  EXPECT_EQ(fake.Count("NvAPI_D3D_SetSleepMode"), 0);
}

TEST(Reflex, TheModeIsSetOnlyWhenItChanges) {
  fakenv::FakeDriver fake;
  testsupport::ClientLogCapture log;
  Reflex reflex = FakeReflex();
  ASSERT_TRUE(reflex.Init(&kDevice));
  EXPECT_TRUE(log.Has(spdlog::level::info, "Reflex: available"));
  ASSERT_EQ(fake.sleepStatusVersions.size(), 1u);
  EXPECT_EQ(fake.sleepStatusVersions[0], 0x10088u);

  // Ten identical requests send one mode record. "On" sets low latency, boost and marker
  // optimisation together, with no minimum interval.
  for (int frame = 0; frame < 10; ++frame) reflex.SetLowLatency(true);
  ASSERT_EQ(fake.sleepModes.size(), 1u);
  const pf::NvapiSleepModeParams& on = fake.sleepModes[0];
  EXPECT_EQ(on.version, 0x1002Cu);
  EXPECT_EQ(on.lowLatencyMode, 1);
  EXPECT_EQ(on.lowLatencyBoost, 1);
  EXPECT_EQ(on.useMarkersToOptimize, 1);
  EXPECT_EQ(on.minimumIntervalUs, 0u);
  EXPECT_EQ(log.Count("Reflex low latency + boost on"), 1);

  // Turning off twice sends one more record with all three flags cleared and logs once.
  reflex.SetLowLatency(false);
  reflex.SetLowLatency(false);
  ASSERT_EQ(fake.sleepModes.size(), 2u);
  EXPECT_EQ(fake.sleepModes[1].lowLatencyMode, 0);
  EXPECT_EQ(fake.sleepModes[1].lowLatencyBoost, 0);
  EXPECT_EQ(fake.sleepModes[1].useMarkersToOptimize, 0);
  EXPECT_EQ(log.Count("Reflex low latency + boost off"), 1);
  for (void* device : fake.devices) EXPECT_EQ(device, &kDevice);
}

TEST(Reflex, ARefusedModeIsTriedAgainOnTheNextCall) {
  fakenv::FakeDriver fake;
  testsupport::ClientLogCapture log;
  Reflex reflex = FakeReflex();
  ASSERT_TRUE(reflex.Init(&kDevice));
  // A refused mode leaves lowLatency false and logs nothing, so the next identical request is sent
  // again instead of being skipped.
  fake.SetResult("NvAPI_D3D_SetSleepMode", -1);
  reflex.SetLowLatency(true);
  EXPECT_FALSE(reflex.lowLatency());
  EXPECT_EQ(log.Count("Reflex low latency"), 0);
  fake.SetResult("NvAPI_D3D_SetSleepMode", 0);
  reflex.SetLowLatency(true);
  EXPECT_TRUE(reflex.lowLatency());
  EXPECT_EQ(fake.Count("NvAPI_D3D_SetSleepMode"), 2);
}

TEST(Reflex, MarkersGoOutOnlyWhileTheModeIsOnAndMapTheirType) {
  fakenv::FakeDriver fake;
  Reflex reflex = FakeReflex();
  ASSERT_TRUE(reflex.Init(&kDevice));
  reflex.Marker(LatencyMarker::kSimulationEnd, 41);
  EXPECT_TRUE(fake.markers.empty()) << "the driver supports Reflex but the mode is off";

  reflex.SetLowLatency(true);
  struct Case {
    int type;
    std::uint32_t sent;
  };
  // Types 0..5 pass through unchanged; 6, 7 and -1 go out as 0. Frame ids are sent as given.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 0}, {7, 0}, {-1, 0}};
  std::uint64_t id = 100;
  for (const Case& c : cases) reflex.Marker(static_cast<LatencyMarker>(c.type), id++);
  ASSERT_EQ(fake.markers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fake.markers[i].markerType, cases[i].sent) << "type " << cases[i].type;
    EXPECT_EQ(fake.markers[i].frameId, 100 + i);
    EXPECT_EQ(fake.markers[i].version, 0x10058u);
  }
  // The one extra expected record is the refused marker, which is still attempted; the marker sent
  // after the mode goes off is not.
  fake.SetResult("NvAPI_D3D_SetLatencyMarker", -1);
  reflex.Marker(LatencyMarker::kRenderSubmitStart, 200);  // a refused marker is ignored
  reflex.SetLowLatency(false);
  reflex.Marker(LatencyMarker::kRenderSubmitStart, 201);
  EXPECT_EQ(fake.markers.size(), std::size(cases) + 1);
}

}  // namespace
