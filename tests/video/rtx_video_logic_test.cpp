/*
 * Unit tests for the platform-free decisions behind the RTX Video bridge. They cover the input
 * colour space picked from a stream's colour description, the vendor check and its log line, and
 * which preparation step a configuration change needs. They also cover the extension data blocks,
 * the fence values each blit takes, and the pixel comparison and summary line of the self-test.
 * Each function is called directly on plain values, with no GPU involved.
 */
#include "client/video/rtx_video_logic.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/client_log_capture.h"

namespace orvane::rtx_video {
namespace {

using post_chain::RtxConfig;

// Each row gives matrix, transfer, range flag and the expected space; the streamed triple
// identifies a failing row.
TEST(RtxVideoColour, InputSpaceFromTheColourDescription) {
  struct Case {
    std::uint8_t matrix, transfer, fullRange;
    std::uint32_t space;
  };
  const Case cases[] = {
      {9, 16, 0, 13}, {9, 16, 1, 13},  // PQ: studio BT.2020 whatever the range flag
      {1, 16, 1, 13},                  // PQ wins over the matrix
      {5, 6, 0, 6},   {6, 1, 1, 7},    // BT.601
      {9, 14, 0, 10}, {10, 1, 1, 11},  // BT.2020
      {1, 1, 0, 8},   {1, 1, 1, 9},    // BT.709
      {0, 1, 0, 8},   {2, 2, 1, 9},    // identity or unspecified: BT.709
  };
  for (const Case& c : cases) {
    RtxConfig config;
    config.matrix = c.matrix;
    config.transfer = c.transfer;
    config.fullRange = c.fullRange;
    EXPECT_EQ(InputColorSpace(config), c.space) << int(c.matrix) << "/" << int(c.transfer) << "/" << int(c.fullRange);
  }
  EXPECT_EQ(OutputColorSpace(true), 12u);
  EXPECT_EQ(OutputColorSpace(false), 0u);
  EXPECT_EQ(OutputFormat(true), 24u);
  EXPECT_EQ(OutputFormat(false), 28u);
  EXPECT_EQ(InputFormat(false), 103u);
  EXPECT_EQ(InputFormat(true), 104u);
}

// A missing description returns false without logging. Each non-matching vendor logs the exact
// line once, so two calls give a count of 2. The matching vendor adds no further "RTX Video" line,
// which is why the total stays at 2.
TEST(RtxVideoInit, OnlyAnNvidiaAdapterGoesOn) {
  testsupport::ClientLogCapture log;
  EXPECT_FALSE(VendorCheck(std::nullopt));  // no adapter description: silently unavailable
  EXPECT_EQ(log.Count("RTX Video"), 0);
  EXPECT_FALSE(VendorCheck(0x10005));  // Mesa's software device, this machine's
  EXPECT_FALSE(VendorCheck(0x1002));   // AMD
  EXPECT_EQ(log.CountExact("RTX Video: not an NVIDIA GPU - unavailable"), 2);
  EXPECT_TRUE(VendorCheck(0x10DE));
  EXPECT_EQ(log.Count("RTX Video"), 2);
}

// The stored baseline: 1280x720 into 1920x1080 with super resolution on. The expected set-up and
// extension lines below take their sizes from it.
RtxConfig Config() {
  RtxConfig c;
  c.sourceWidth = 1280;
  c.sourceHeight = 720;
  c.bitDepth = 8;
  c.matrix = 1;
  c.transfer = 1;
  c.primaries = 1;
  c.outputWidth = 1920;
  c.outputHeight = 1080;
  c.superResolution = 1;
  return c;
}

// NotReady wins over everything, and an unprepared bridge recreates even with an unchanged
// configuration. Switches and colour description only reapply extensions, while any size, output
// HDR or 10-bit change recreates.
TEST(RtxVideoPrepare, WhatEachChangeRequires) {
  const RtxConfig stored = Config();
  struct Case {
    const char* what;
    bool ready, prepared;
    void (*change)(RtxConfig&);
    PrepareStep step;
  };
  const Case cases[] = {
      {"not ready", false, true, [](RtxConfig&) {}, PrepareStep::NotReady},
      {"unchanged", true, true, [](RtxConfig&) {}, PrepareStep::Nothing},
      {"nothing prepared yet", true, false, [](RtxConfig&) {}, PrepareStep::Recreate},
      {"super resolution off", true, true, [](RtxConfig& c) { c.superResolution = 0; }, PrepareStep::ReapplyExtensions},
      {"rtx hdr on", true, true, [](RtxConfig& c) { c.rtxHdr = 1; }, PrepareStep::ReapplyExtensions},
      {"colour description", true, true, [](RtxConfig& c) { c.matrix = 9; c.primaries = 9; },
       PrepareStep::ReapplyExtensions},
      {"swap chain to hdr10: output format", true, true, [](RtxConfig& c) { c.outputHdr = 1; }, PrepareStep::Recreate},
      {"source width", true, true, [](RtxConfig& c) { c.sourceWidth = 1920; }, PrepareStep::Recreate},
      {"source height", true, true, [](RtxConfig& c) { c.sourceHeight = 1080; }, PrepareStep::Recreate},
      {"10-bit pool", true, true, [](RtxConfig& c) { c.tenBit = 1; }, PrepareStep::Recreate},
      {"window resized", true, true, [](RtxConfig& c) { c.outputWidth = 2560; }, PrepareStep::Recreate},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes never accumulate across rows.
    RtxConfig next = stored;
    c.change(next);
    EXPECT_EQ(DecidePrepare(c.ready, c.prepared, stored, next), c.step) << c.what;
  }
  RtxConfig empty = stored;
  EXPECT_TRUE(HasAllSizes(empty));
  // One zero size is enough to fail, and the failure line prints the sizes as given, zero
  // included.
  empty.outputHeight = 0;
  EXPECT_FALSE(HasAllSizes(empty));
  EXPECT_EQ(SetupFailedLine(empty), "RTX Video: could not set up 1280x720 -> 1920x0");
}

TEST(RtxVideoExtensions, BlocksAndLogLine) {
  EXPECT_EQ(SuperResolutionData(true), (std::array<std::uint8_t, 12>{1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(SuperResolutionData(false), (std::array<std::uint8_t, 12>{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(RtxHdrData(true), (std::array<std::uint8_t, 12>{4, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(kSuperResolutionExtension.data1, 0xD43CE1B3u);
  EXPECT_EQ(kRtxHdrExtension.data4[7], 0xB3);

  RtxConfig c = Config();
  // outputHdr selects "HDR10" in the line, and each status prints as eight hex digits next to its
  // switch state.
  c.outputHdr = 1;
  EXPECT_EQ(ExtensionsLine(c, 0, 0x80070057u),
            "RTX Video: 1280x720 -> 1920x1080 HDR10, super resolution on (0x00000000), RTX HDR off (0x80070057)");
}

// Each call takes the next two values from the shared counter: from 0 the first pair is 1 and 2,
// the second 3 and 4, and the counter ends at the last value handed out.
TEST(RtxVideoBlit, FenceValuesOnlyGrow) {
  std::uint64_t value = 0;
  const BlitFences first = NextBlitFences(value);
  const BlitFences second = NextBlitFences(value);
  EXPECT_EQ(first.inputReady, 1u);
  EXPECT_EQ(first.outputReady, 2u);
  EXPECT_EQ(second.inputReady, 3u);
  EXPECT_EQ(second.outputReady, 4u);
  EXPECT_EQ(value, 4u);
}

TEST(RtxVideoSelfTest, ChangedPixelsAndMeanLevels) {
  // 8-bit: 4 pixels; one differs by 2 in red (changed), one by 1 in each channel (not changed).
  const std::vector<std::uint32_t> a8 = {0xFF102030, 0xFF102030, 0xFF102030, 0xFF102030};
  const std::vector<std::uint32_t> b8 = {0xFF102030, 0xFF102032, 0xFF112131, 0x00102030};
  // Trace: only pixel 1 differs by 2, so 1 of 4 pixels changed (25%). Level differences sum to 2 +
  // 1 + 1 + 1 = 5 over 4 pixels times 3 channels.
  PixelComparison r = ComparePixels(a8, b8, kFormatR8G8B8A8);
  EXPECT_FLOAT_EQ(r.changedPercent, 25.0f);
  EXPECT_FLOAT_EQ(r.meanLevels, 5.0f / 12.0f);  // alpha is not compared

  // 10-bit: the upper 8 bits of each channel. A step of 3 in the low two bits is no change; 4 is
  // one level; 8 is two levels (changed).
  auto word = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | (g << 10) | (b << 20); };
  const std::vector<std::uint32_t> a10 = {word(400, 400, 400), word(400, 400, 400), word(400, 400, 400)};
  const std::vector<std::uint32_t> b10 = {word(403, 400, 400), word(404, 400, 400), word(400, 408, 400)};
  // Levels are each channel shifted right by 2: 403 and 400 both give 100, 404 gives 101, and 408
  // gives 102. That is one changed pixel of three, and 0 + 1 + 2 = 3 levels over 9 channels.
  r = ComparePixels(a10, b10, kFormatR10G10B10A2);
  EXPECT_NEAR(r.changedPercent, 100.0f / 3.0f, 1e-4);
  EXPECT_FLOAT_EQ(r.meanLevels, 3.0f / 9.0f);

  EXPECT_EQ(ComparePixels({}, {}, kFormatR8G8B8A8).changedPercent, 0.0f);  // no pixels, no division

  // The line shows the changed percentage with one decimal (3.25 prints as 3.2), the mean with
  // two, and the off and on blit times with three. At 0.5% changed it reports NOT active.
  SelfTestResult result{true, 0.42f, 3.25f, 1.5f, 2.25f};
  EXPECT_EQ(SelfTestLine(result),
            "RTX VSR self-test: ACTIVE - 3.2% of pixels changed (mean 0.42 levels), blit 1.500 ms off / 2.250 ms on");
  result.changedPercent = 0.5f;
  EXPECT_EQ(SelfTestLine(result).substr(0, 30), "RTX VSR self-test: NOT active ");
}

}  // namespace
}  // namespace orvane::rtx_video
