/*
 * Tests how decode capabilities are probed and which decoder is then chosen. ProbeDecodeCaps takes
 * an adapter's vendor id and LUID, and optionally a pair of loaders. These tests pass lambdas as
 * the CUDA and NVDEC loaders, returning either fake function tables or null, so the NVDEC path
 * runs with no driver installed. A fakenv::FakeDriver sets what each fake entry point answers and
 * counts its calls, so a test can see whether cuInit ran. ChooseDecoder turns the resulting
 * capabilities and a setting into a named decoder.
 */
#include "client/video/decoder_probes.h"

#include <gtest/gtest.h>

#include "client/app/decoder_choice.h"
#include "fake_nvidia.h"

using orvane::DecodeCaps;
using orvane::NvidiaDecodeLoaders;

namespace {

const orvane::platform::AdapterLuid kAdapter{1, 2, 3, 4, 5, 6, 7, 8};

// Each loader returns a fake table when its flag is set, and null otherwise, which stands for a
// library that did not load.
NvidiaDecodeLoaders FakeLoaders(bool cuda = true, bool nvdec = true) {
  NvidiaDecodeLoaders loaders;
  loaders.cuda = [cuda] { return cuda ? fakenv::MakeCudaFunctions() : nullptr; };
  loaders.nvdec = [nvdec] { return nvdec ? fakenv::MakeNvdecFunctions() : nullptr; };
  return loaders;
}

TEST(DecoderProbes, ThisMachineDecodesBothCodecsOnTheCpuOnly) {
  // This test asserts that nothing is hardware-decoded, which holds only on a machine without the
  // real driver library, so it skips where that library is found.
  if (fakenv::DriverLibraryPresent(orvane::platform::kCudaLibrary)) GTEST_SKIP() << "the NVIDIA driver is installed";
  // Captures stderr around the probe and discards it, so the probe's output stays out of the test
  // log.
  testing::internal::CaptureStderr();
  DecodeCaps caps = orvane::ProbeDecodeCaps(orvane::kNvidiaVendorId, kAdapter);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(caps.nvdec) << "no NVIDIA driver libraries here";
  EXPECT_TRUE(caps.h264);
  EXPECT_TRUE(caps.hevc);
  EXPECT_FALSE(caps.h264Hardware);
  EXPECT_FALSE(caps.hevcHardware);
  EXPECT_FALSE(caps.hevcMain10Hardware);
  EXPECT_TRUE(orvane::MediaFoundationAvailable());
  // With no hardware decode found, every setting from 0 to 4 falls back to the CPU decoder.
  for (std::uint32_t setting : {0u, 1u, 2u, 3u, 4u})
    EXPECT_STREQ(orvane::ChooseDecoder(caps, setting).name, "cpu") << "setting " << setting;
}

TEST(DecoderProbes, NvdecNeedsBothTablesAndAWorkingDriver) {
  struct Case {
    bool cuda, nvdec;
    int cuInitResult;
    bool expected;
    int cuInitCalls;
  };
  // cuInit runs once only when both tables load. A nonzero cuInit result, such as 100, turns the
  // answer to false even though both tables are present.
  const Case cases[] = {
      {true, true, 0, true, 1},
      {true, true, 100, false, 1},  // no device
      {true, false, 0, false, 0},
      {false, true, 0, false, 0},
  };
  for (const Case& c : cases) {
    fakenv::FakeDriver fake;
    fake.SetResult("cuInit", c.cuInitResult);
    EXPECT_EQ(orvane::ProbeNvdec(FakeLoaders(c.cuda, c.nvdec)), c.expected);
    EXPECT_EQ(fake.Count("cuInit"), c.cuInitCalls);
  }
}

TEST(DecoderProbes, AnotherVendorsAdapterTouchesNoNvidiaLibrary) {
  int loads = 0;
  NvidiaDecodeLoaders loaders;
  loaders.cuda = [&] {
    ++loads;
    return nullptr;
  };
  loaders.nvdec = [&] {
    ++loads;
    return nullptr;
  };
  // The vendor id is not kNvidiaVendorId, so the probe must decide before it calls either loader;
  // the counter stays at 0 and software H.264 is still reported.
  DecodeCaps caps = orvane::ProbeDecodeCaps(0x1002, kAdapter, loaders);
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(caps.nvdec);
  EXPECT_TRUE(caps.h264);
}

TEST(DecoderProbes, AnNvidiaAdapterWithAWorkingDriverChoosesNvdec) {
  fakenv::FakeDriver fake;
  DecodeCaps caps = orvane::ProbeDecodeCaps(orvane::kNvidiaVendorId, kAdapter, FakeLoaders());
  EXPECT_TRUE(caps.nvdec);
  EXPECT_STREQ(orvane::ChooseDecoder(caps, 0).name, "nvdec");
}

}  // namespace
