/*
 * Tests the pure text and choice helpers behind the picture settings section. These cover the
 * upscaler's cost lines, the frame-generation multiplier that matches the display, and the mapping
 * between combo indexes and modes. They also cover the explanation lines for HDR, motion
 * estimation, frame-generation statistics and the RTX VSR check. Each case states its inputs and
 * the exact text or style expected, so a changed wording breaks a test on purpose.
 */
#include "client/overlay/picture_section.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PictureSection, CostLines) {
  EXPECT_EQ(CostLine(1.234f, true), "1.23 ms");
  EXPECT_EQ(CostLine(0.0f, true), "0.00 ms");
  // A negative cost gives no line, and so does a missing session even with a valid cost.
  EXPECT_FALSE(CostLine(-1.0f, true));
  EXPECT_FALSE(CostLine(1.0f, false));  // without a session no cost lines
  // The two costs are summed, but a negative part is left out: 1 and -1 give 1, while -1 and 0.7
  // give 0.7.
  EXPECT_FLOAT_EQ(UpscaleCost(1.0f, 0.5f), 1.5f);
  EXPECT_FLOAT_EQ(UpscaleCost(1.0f, -1.0f), 1.0f);
  EXPECT_FLOAT_EQ(UpscaleCost(-1.0f, 0.7f), 0.7f);
  // A mode that is not among the combo's entries is named "?".
  EXPECT_STREQ(UpscalerComboName(UpscalerMode::MlStreamSr), "?");
  EXPECT_STREQ(UpscalerComboName(UpscalerMode::Off), "Off (bilinear, cheapest)");
  ASSERT_EQ(UpscalerEntries().size(), 5u);
  EXPECT_EQ(UpscalerEntries().front().mode, UpscalerMode::RtxVsr);
}

TEST(PictureSection, MatchDisplayMultiplier) {
  struct Case {
    double intervalMs;
    float refresh;
    int n;
    const char* label;
  } cases[] = {
      {1000.0 / 60, 60, 1, "Match display (1x, 60 fps)"},    // the display shows no more than the stream
      {1000.0 / 60, 120, 2, "Match display (2x, 120 fps)"},
      {1000.0 / 60, 144, 2, "Match display (2x, 120 fps)"},
      {1000.0 / 60, 240, 3, "Match display (3x, 180 fps)"},
      {60, 165, 6, "Match display (6x, 120 fps)"},           // 20 fps: floor(162 / 20) = 8, at most 6
      {1000.0 / 30, 60, 2, "Match display (2x, 60 fps)"},
      {1000.0 / 45, 60, 1, "Match display (1x, 45 fps)"},
  };
  // Each case pins both the count and its label. For example, 60 fps at 144 Hz gives 2, and the
  // label shows 120 fps, the stream rate times the multiplier.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchDisplayMultiplier(c.intervalMs, c.refresh), c.n) << c.refresh;
    EXPECT_EQ(MatchDisplayLabel(c.intervalMs, c.refresh), c.label);
  }
  struct Index {
    int multiplier, index;
  } indexes[] = {{0, 0}, {1, 0}, {-3, 0}, {2, 1}, {5, 4}, {6, 5}, {9, 5}};
  // Multipliers of 1 or less share index 0, 2 to 6 map to index n-1, and larger ones stay at index
  // 5. MultiplierFromCombo goes back with 0 for index 0 and index plus one otherwise.
  for (const Index& i : indexes) EXPECT_EQ(MultiplierComboIndex(i.multiplier), i.index) << i.multiplier;
  EXPECT_EQ(MultiplierFromCombo(0), 0);
  EXPECT_EQ(MultiplierFromCombo(1), 2);
  EXPECT_EQ(MultiplierFromCombo(5), 6);
  EXPECT_EQ(FrameGenComboIndex(FrameGenMode::RifeTensorRt), 1);
  // NvFruc is folded into FlowInterp, while other modes pass through unchanged.
  EXPECT_EQ(NormalizeFrameGenMode(FrameGenMode::NvFruc), FrameGenMode::FlowInterp);
  EXPECT_EQ(NormalizeFrameGenMode(FrameGenMode::Extrapolation), FrameGenMode::Extrapolation);
  EXPECT_EQ(FrameGenFromCombo(2), FrameGenMode::Extrapolation);
}

TEST(PictureSection, Explanations) {
  // Nits are cut, not rounded, so 1000.9 shows as 1000.
  EXPECT_EQ(DisplayHdrLine(true, 1000.9f, 240.2f), "Display: HDR on, peak 1000 nits, SDR white 240 nits");
  EXPECT_EQ(DisplayHdrLine(false, 1000, 240), "Display: HDR off");

  // The facts are given in the struct's member order. RtxHdr without an RTX card yields the
  // reason, then a warning-styled line, then a disabled one.
  HdrFacts rtx{HdrMode::RtxHdr, false, true, false, false, false, false};
  std::vector<PanelLine> lines = HdrLines(rtx);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "RTX Video HDR needs an NVIDIA RTX card: the picture stays SDR.");
  EXPECT_EQ(lines[1].style, LineStyle::Warning);
  EXPECT_EQ(lines[2].style, LineStyle::Disabled);
  HdrFacts noDecoder{HdrMode::SdrTonemap, true, false, true, true, true, true};
  lines = HdrLines(noDecoder);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].style, LineStyle::Warning);
  HdrFacts changes{HdrMode::Passthrough, true, true, true, true, true, false};
  lines = HdrLines(changes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "The stream's HDR setting changes on the next connect.");

  struct Case {
    MotionFacts facts;
    const char* text;
    LineStyle style;
  } motions[] = {
      {{true, true, true, false, 0, true}, "Optical flow hardware unavailable: using GPU shader motion instead.",
       LineStyle::Warning},
      {{true, true, true, true, 3, true}, "Optical flow hardware unavailable: using GPU shader motion instead.",
       LineStyle::Warning},
      {{true, true, true, true, 2, true}, "HDR (10-bit) stream: using GPU shader motion instead.", LineStyle::Warning},
      {{true, true, true, true, 1, true}, "Motion from the GPU's optical flow engine (runs beside the decoder).",
       LineStyle::Disabled},
      {{false, true, true, true, 1, false},
       "Motion estimation: GPU shaders (NVIDIA's optical flow hardware needs an NVIDIA card).", LineStyle::Disabled},
  };
  // Every one of these fact sets must give a line. Without an NVIDIA card, the shader path is a
  // plain disabled line rather than a warning.
  for (const Case& c : motions) {
    auto line = MotionLine(c.facts);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.text);
    EXPECT_EQ(line->style, c.style);
  }
  // Some fact sets give no motion line at all, which is why MotionLine returns an optional.
  EXPECT_FALSE(MotionLine({true, true, true, true, 0, true}));
  EXPECT_FALSE(MotionLine({true, false, true, true, 1, true}));

  EXPECT_EQ(FrameGenStatsLine(60, 2, 1.5f, 0.5f, false, 8.0),
            "60 -> 120 fps. Motion estimation 1.50 ms per real frame, 0.50 ms per generated frame, +9.5 ms latency.");
  // Negative costs print as 0.00, and with the flag set the added latency shows as +0.0 ms.
  EXPECT_EQ(FrameGenStatsLine(60, 2, -1, -1, true, 8.0),
            "60 -> 120 fps. Motion estimation 0.00 ms per real frame, 0.00 ms per generated frame, +0.0 ms latency.");
  EXPECT_EQ(VsrCheckLine({true, 2.5f, 0.4f, 1, 2}).style, LineStyle::Warning);
  EXPECT_EQ(VsrCheckLine({true, 2.5f, 37.0f, 1, 2}).text,
            "RTX VSR is WORKING: it changed 37% of the pixels (avg 2.5 levels). Cost 2.00 ms vs 1.00 ms plain.");
  EXPECT_EQ(AlternativesLine(0x1002), "Alternative: Lossless Scaling - keep this off when using it.");
  EXPECT_EQ(VsrLooksOffWarning(0.1f), "RTX VSR costs only 0.10 ms here - it is probably switched off in the NVIDIA App.");
}

}  // namespace
}  // namespace orvane
