/*
 * Tests the controller polling-rate helpers: the mapping between rates in Hz and interval codes,
 * ApplyRate writing codes and lower filters and restarting the node, MeasureRate grading reader
 * figures, and AutoTune picking a rate. Each test builds a FakeUsb tree first, because the helpers
 * find the controller through the installed device tree. FakeDevices records key writes, restarts
 * and sleeps, and FakeServices stands in for the service registry. LogCapture counts logged lines
 * so that tests can check what was reported.
 */
#include <gtest/gtest.h>

#include "client/controllers/usboc_rate.h"
#include "controller_test_support.h"
#include "usboc_test_support.h"

namespace {

using namespace orvane;
using usboc::KeyKind;
using usboctest::FakeDevices;
using usboctest::FakeServices;
using usboctest::FakeUsb;
using usboctest::kHidId;
using usboctest::kParentId;
using Strings = std::vector<std::string>;

TEST(UsbocInterval, RateToCodeAndBack) {
  struct Case {
    int hz;
    int code;
  };
  // Each code covers one band: 8000 Hz and up gives 1, 4000-7999 gives 2, 2000-3999 gives 3,
  // 1000-1999 gives 4, 500-999 gives 5, and anything lower gives 6, including 0 and negative
  // rates.
  const Case cases[] = {{100000, 1}, {8000, 1}, {7999, 2}, {4000, 2}, {3999, 3}, {2000, 3}, {1999, 4},
                        {1000, 4},   {999, 5},  {500, 5},  {499, 6},  {251, 6},  {0, 6},    {-7, 6}};
  for (const Case &c : cases) EXPECT_EQ(usboc::HzToInterval(c.hz), c.code) << c.hz;

  struct Back {
    uint32_t code;
    int hz;
  };
  // Codes 1 to 6 give 8000 >> (code - 1), so 4 gives 8000 >> 3 = 1000. Code 0 and codes of 16 or
  // more give 0.
  const Back backs[] = {{0, 0}, {1, 8000}, {2, 4000}, {4, 1000}, {6, 250}, {16, 0}, {17, 0}, {0xffffffffu, 0}};
  for (const Back &b : backs) EXPECT_EQ(usboc::IntervalToHz(b.code), b.hz) << b.code;
  // 8000 >> 13 is 0, so code 14 is checked against the shift rule and also yields 0.
  EXPECT_EQ(usboc::IntervalToHz(14), 8000 >> 13);
}

struct ApplyFixture : ::testing::Test {
  FakeDevices devices;
  FakeServices services;
  ctrltest::LogCapture log;

  // Every apply in these tests goes through the fixture's fakes, which keeps its keys, restarts
  // and sleeps for inspection.
  int Apply(int hz) { return usboc::ApplyRate(devices, services, hz); }
};

TEST_F(ApplyFixture, OverclockGoesOnTheCompositeParentAndClearsTheHidNode) {
  FakeUsb usb;
  usb.SetFilters(kHidId, {"ratefilt"});
  devices.keys[FakeDevices::Key(kHidId, KeyKind::Device)]["bInterval"] = 3;
  devices.keys[FakeDevices::Key(kHidId, KeyKind::Driver)]["bInterval"] = 3;
  services.services.insert("ratefilt");
  services.running = true;

  // 300 Hz is below 500, so it takes code 6, which the log reports as 250 Hz.
  EXPECT_EQ(Apply(300), usboc::kDone);

  uint32_t device = 0, driver = 0;
  EXPECT_TRUE(devices.Has(kParentId, KeyKind::Device, &device));
  EXPECT_TRUE(devices.Has(kParentId, KeyKind::Driver, &driver));
  EXPECT_EQ(device, 6u);
  EXPECT_EQ(driver, 6u);
  EXPECT_EQ(usb.Filters("usbccgp"), Strings{"ratefilt"});
  EXPECT_EQ(usb.Filters("HidUsb"), Strings{});
  EXPECT_FALSE(devices.Has(kHidId, KeyKind::Device));
  EXPECT_FALSE(devices.Has(kHidId, KeyKind::Driver));
  EXPECT_EQ(devices.restarts, Strings{kParentId});
  EXPECT_EQ(log.Count("Controller rate set to 250 Hz (on the composite parent device)"), 1);
  // The state line appears only because ratefilt is registered in the fake services and reports
  // running.
  EXPECT_EQ(log.Count("ratefilt service state after restart: RUNNING (loaded)"), 1);
}

TEST_F(ApplyFixture, RatesAreRoundedDownToTheirIntervalInTheLog) {
  FakeUsb usb;
  // 3000 Hz falls in the 2000-3999 band, so code 3 is written and the log rounds down to 2000.
  EXPECT_EQ(Apply(3000), usboc::kDone);
  uint32_t code = 0;
  EXPECT_TRUE(devices.Has(kParentId, KeyKind::Driver, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(log.Count("Controller rate set to 2000 Hz"), 1);
  // Without a registered service there is no state line.
  EXPECT_EQ(log.Count("service state after restart"), 0);
}

TEST_F(ApplyFixture, StockRequestsRemoveFilterAndValueButKeepOtherFilters) {
  struct Case {
    int hz;
    Strings before;
    Strings after;
  };
  // A rate of 250 or lower counts as a stock request. Removal matches "RateFilt" as well as
  // "ratefilt", and the other filters keep their order.
  const Case cases[] = {
      {250, {"ratefilt"}, {}},
      {0, {"lower1", "RateFilt", "lower2", "ratefilt"}, {"lower1", "lower2"}},
      {-5, {"lower1"}, {"lower1"}},
  };
  for (const Case &c : cases) {
    FakeUsb usb;
    FakeDevices fresh;
    // A fresh device fake for each case keeps restarts down to this case's single entry.
    devices = fresh;
    usb.SetFilters(kParentId, c.before);
    devices.keys[FakeDevices::Key(kParentId, KeyKind::Device)]["bInterval"] = 4;
    devices.keys[FakeDevices::Key(kParentId, KeyKind::Driver)]["bInterval"] = 4;
    EXPECT_EQ(Apply(c.hz), usboc::kDone) << c.hz;
    EXPECT_EQ(usb.Filters("usbccgp"), c.after) << c.hz;
    EXPECT_FALSE(devices.Has(kParentId, KeyKind::Device)) << c.hz;
    EXPECT_FALSE(devices.Has(kParentId, KeyKind::Driver)) << c.hz;
    EXPECT_EQ(devices.restarts, Strings{kParentId}) << c.hz;
  }
  // The log reports stock for all three cases, the 0 and -5 Hz requests included.
  EXPECT_EQ(log.Count("Controller rate set to 250 Hz"), 3);
}

TEST_F(ApplyFixture, AddingKeepsOtherFiltersInPlaceAndAddsOnce) {
  FakeUsb usb;
  usb.SetFilters(kParentId, {"first", "second"});
  EXPECT_EQ(Apply(1000), usboc::kDone);
  // The filter is appended after the existing ones, and a second apply at another rate does not
  // add it again.
  EXPECT_EQ(usb.Filters("usbccgp"), (Strings{"first", "second", "ratefilt"}));
  EXPECT_EQ(Apply(2000), usboc::kDone);
  EXPECT_EQ(usb.Filters("usbccgp"), (Strings{"first", "second", "ratefilt"}));
}

TEST_F(ApplyFixture, WithoutAControllerNothingIsWritten) {
  for (int hz : {1000, 250}) {
    // A tree with no controller must give kNoController before any key is written or deleted.
    FakeUsb usb(false);
    EXPECT_EQ(Apply(hz), usboc::kNoController);
    EXPECT_TRUE(devices.keys.empty());
    EXPECT_TRUE(devices.restarts.empty());
  }
}

TEST_F(ApplyFixture, HidNodeAloneIsTheTarget) {
  FakeUsb usb(true, false);
  // In a single-interface tree the HID node has the parent's id, so the keys land on that id.
  const std::string node = "USB\\VID_054C&PID_0CE6\\1-2";
  EXPECT_EQ(Apply(500), usboc::kDone);
  EXPECT_EQ(usb.Filters("HidUsb"), Strings{"ratefilt"});
  EXPECT_TRUE(devices.Has(node, KeyKind::Driver));
  EXPECT_EQ(log.Count("Controller rate set to 500 Hz (on the HID device)"), 1);
}

TEST_F(ApplyFixture, DriverKeyFailureOnlyWarns) {
  FakeUsb usb;
  // OpenKey returns 13 for driver keys. The apply still finishes because the device key write
  // succeeds.
  devices.openFails = {KeyKind::Driver};
  EXPECT_EQ(Apply(1000), usboc::kDone);
  EXPECT_TRUE(devices.Has(kParentId, KeyKind::Device));
  EXPECT_EQ(log.Count("warning Could not open driver key: 13"), 2);  // HID node cleared, then the parent
}

// The system's device stand-in cannot restart a controller: the apply reports the failed restart
// (the written settings stay, as after any failed restart) and never a rate that was set.
TEST_F(ApplyFixture, SystemDeviceStandInReportsTheRestartItCannotDo) {
  FakeUsb usb;
  const std::filesystem::path keys = usboctest::MakeTempFolder("quillon-device-keys");
  {
    // The folder-backed control lives in a nested scope, so it is destroyed before the temporary
    // folder is removed.
    const std::unique_ptr<usboc::DeviceControl> folder = usboc::MakeFolderDeviceControl(keys);
    for (int hz : {1000, 250}) {
      // The first apply writes the code. The 250 Hz stock request then deletes it, and both report
      // the failed restart.
      EXPECT_EQ(usboc::ApplyRate(*folder, services, hz), usboc::kRestartFailed) << hz;
    }
    uint32_t code = 0;
    EXPECT_FALSE(folder->ReadDword(kParentId, KeyKind::Driver, "bInterval", &code)) << "the stock request deleted it";
  }
  EXPECT_EQ(log.Count("error Device restart failed: "), 2);
  EXPECT_EQ(log.Count("Controller rate set to"), 0);
  std::filesystem::remove_all(keys);
}

TEST_F(ApplyFixture, DeviceKeyFailureStopsBeforeAnyRestart) {
  FakeUsb usb;
  devices.openFails = {KeyKind::Device};
  // A failed device key stops the apply before the filter write, so no filter is added and no node
  // is restarted.
  EXPECT_EQ(Apply(1000), usboc::kWriteFailed);
  EXPECT_TRUE(devices.restarts.empty());
  EXPECT_EQ(usb.Filters("usbccgp"), Strings{});
}

TEST_F(ApplyFixture, LowerFiltersFailureKeepsTheWrittenValue) {
  FakeUsb usb;
  // The value is written before the filter write fails, so it stays, and no restart follows.
  usb.BreakProperties();
  EXPECT_EQ(Apply(1000), usboc::kWriteFailed);
  EXPECT_TRUE(devices.Has(kParentId, KeyKind::Device));
  EXPECT_TRUE(devices.restarts.empty());
  EXPECT_EQ(log.Count("error Setting LowerFilters failed"), 1);
}

TEST_F(ApplyFixture, PendingSystemRestartOrFailedRestartLeavesTheSettings) {
  for (bool pending : {true, false}) {
    FakeUsb usb;
    FakeDevices fresh;
    devices = fresh;
    devices.needRestart = pending;
    // The pending case restarts without an error but is flagged as needing a system restart. Only
    // the other case logs error 31.
    devices.restartError = pending ? 0 : 31;
    EXPECT_EQ(Apply(1000), usboc::kRestartFailed);
    EXPECT_EQ(usb.Filters("usbccgp"), Strings{"ratefilt"});
    EXPECT_TRUE(devices.Has(kParentId, KeyKind::Driver));
    EXPECT_EQ(devices.restarts.size(), 1u);
  }
  EXPECT_EQ(log.Count("error Device restart failed: 31"), 1);
}

TEST_F(ApplyFixture, ProblemCodeRollsBackAtOnce) {
  FakeUsb usb;
  // Problem code 10 on the parent makes the apply roll back at once. That needs a second restart
  // but no sleeps.
  devices.afterRestart[kParentId] = FakeDevices::Node{true, 0, 10};
  EXPECT_EQ(Apply(4000), usboc::kRolledBack);
  EXPECT_EQ(usb.Filters("usbccgp"), Strings{});
  EXPECT_FALSE(devices.Has(kParentId, KeyKind::Device));
  EXPECT_FALSE(devices.Has(kParentId, KeyKind::Driver));
  EXPECT_EQ(devices.restarts, (Strings{kParentId, kParentId}));
  EXPECT_EQ(devices.sleeps, 0);
  EXPECT_EQ(log.Count("reports problem code 10"), 1);
  EXPECT_EQ(log.Count("Controller did not come back healthy within 10 s"), 1);
}

TEST_F(ApplyFixture, NodeThatNeverStartsIsGivenTenSeconds) {
  FakeUsb usb;
  // A node that is not present is polled until 100 * 100 = 10000 ms have been slept, which matches
  // the "10 s" in the log.
  devices.afterRestart[kParentId] = FakeDevices::Node{false, 0, 0};
  EXPECT_EQ(Apply(1000), usboc::kRolledBack);
  EXPECT_EQ(devices.sleptMs, 100 * 100);
  EXPECT_EQ(usb.Filters("usbccgp"), Strings{});
}

TEST_F(ApplyFixture, HidInterfaceNotBackRollsBackToo) {
  FakeUsb usb;
  // Restart only resets the id it restarts, so the HID node keeps this unstarted state and holds
  // up the check.
  devices.nodes[kHidId] = FakeDevices::Node{true, 0, 0};  // present, never started
  EXPECT_EQ(Apply(1000), usboc::kRolledBack);
  EXPECT_EQ(devices.sleptMs, 100 * 100);
  EXPECT_FALSE(devices.Has(kParentId, KeyKind::Driver));
}

// The fixture keeps one tree installed for the whole tune test, so the controller stays findable
// between applies.
struct TuneFixture : ApplyFixture {
  FakeUsb usb;
};

TEST_F(TuneFixture, MeasureGradesEachSample) {
  struct Case {
    int hz;
    usboctest::RateFigures figures;
    bool stable;
  };
  const Case cases[] = {
      {1000, {990, 985, 3.9f}, true},    // within 12 %, gap below 4 ms
      {1000, {870, 870, 2}, false},      // 13 % off the rate
      {1000, {1000, 1000, 4.0f}, false}, // a gap of four periods
      {8000, {8000, 1000, 1.9f}, true},  // the gap limit is at least 2 ms
      {8000, {8000, 1000, 2.0f}, false},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Apply(c.hz), usboc::kDone);
    // The reader looks up figures by the rate decoded from the written code, so they are stored
    // under the rounded rate.
    devices.figures[usboc::IntervalToHz(usboc::HzToInterval(c.hz))] = c.figures;
    const usboc::Measurement m = usboc::MeasureRate(devices, c.hz);
    EXPECT_EQ(m.stable, c.stable) << c.hz << " " << c.figures.reportHz;
    EXPECT_FLOAT_EQ(m.minReportHz, c.figures.reportHz);
    EXPECT_FLOAT_EQ(m.minNewSampleHz, c.figures.newSampleHz);
  }
  // Grading is per sample, and the fake reader's figures never change, so the stable 1000 Hz case
  // logs the same line three times.
  EXPECT_EQ(log.Count("Auto-tune 1000 Hz: 990 reports/s, 985 new samples/s, max gap 3.90 ms -> stable"), 3);
}

TEST_F(TuneFixture, MeasureOfAnAbsentControllerGivesUp) {
  const int before = devices.sleptMs;
  const usboc::Measurement m = usboc::MeasureRate(devices, 1000);
  EXPECT_FALSE(m.stable);
  EXPECT_EQ(m.minReportHz, 0.0f);
  EXPECT_EQ(m.minNewSampleHz, 0.0f);
  // No apply has run, so the reader finds no figures for 250 Hz and never connects. MeasureRate
  // gives up after 50 * 100 = 5000 ms of sleeps.
  EXPECT_EQ(devices.sleptMs - before, 50 * 100);
}

TEST_F(TuneFixture, PicksTheLowestRateWithinFivePercentOfTheBest) {
  // 4000 and 8000 Hz miss their rate by far more than 12 %, so they are unstable. The best stable
  // count is 1000 new samples/s, so the threshold is 950. 1000 Hz (985) is the lowest rate that
  // meets it, and 500 Hz (490) falls short.
  devices.figures = {{500, {500, 490, 3}}, {1000, {1000, 985, 2}}, {2000, {2000, 1000, 1}},
                     {4000, {2500, 1000, 1}}, {8000, {4000, 1000, 3}}};
  EXPECT_EQ(usboc::AutoTune(devices, services), 1000);
  // One reader is made for each of the five candidates, and the winner's code 4 is left written.
  EXPECT_EQ(devices.readersMade, 5);
  uint32_t code = 0;
  EXPECT_TRUE(devices.Has(kParentId, KeyKind::Driver, &code));
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(log.Count("Auto-tune: controller delivers up to 1000 new samples/s; choosing 1000 Hz"), 1);
}

TEST_F(TuneFixture, NothingStableEndsAtStock) {
  devices.figures = {{500, {300, 300, 3}}, {1000, {300, 300, 3}}};
  // 300 reports/s is 40 % off 500 Hz and 70 % off 1000 Hz, so neither is stable and the stock
  // settings are restored.
  EXPECT_EQ(usboc::AutoTune(devices, services), 250);
  EXPECT_EQ(usb.Filters("usbccgp"), Strings{});
  EXPECT_FALSE(devices.Has(kParentId, KeyKind::Driver));
  EXPECT_EQ(log.Count("choosing 250 Hz"), 1);
}

TEST_F(TuneFixture, CandidatesThatDoNotTakeAreSkippedAndHardFailuresStop) {
  // 500 Hz is rolled back; the rest measure stable with the same samples: 1000 wins.
  devices.afterRestart[kParentId] = FakeDevices::Node{true, 0, 43};
  devices.figures = {{1000, {1000, 1000, 1}}, {2000, {2000, 1000, 1}}, {4000, {4000, 1000, 1}},
                     {8000, {8000, 1000, 1}}};
  EXPECT_EQ(usboc::AutoTune(devices, services), 1000);
  // The rolled-back candidate is never measured, so only four readers are made.
  EXPECT_EQ(devices.readersMade, 4);

  devices.needRestart = true;
  // A restart that leaves a system restart pending is a hard failure, so the tune stops and
  // returns kRestartFailed.
  EXPECT_EQ(usboc::AutoTune(devices, services), usboc::kRestartFailed);
}

TEST(UsbocTune, NoControllerStopsAtOnce) {
  FakeUsb usb(false);
  FakeDevices devices;
  FakeServices services;
  EXPECT_EQ(usboc::AutoTune(devices, services), usboc::kNoController);
  // With no controller, AutoTune stops before making any reader.
  EXPECT_EQ(devices.readersMade, 0);
}

}  // namespace
