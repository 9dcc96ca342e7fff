/*
 * Checks the helpers that build the overlay's status texts and decide when frame generation
 * pauses. The name helpers give "?" for modes outside their range, and the codec, HDR path and
 * upscaler texts follow from a few flags. The frame generation line is built from the setting, a
 * FrameGenStatus and the average frame interval. ApplyFrameGenPause writes the pause end and
 * reason into that same status and returns a log line only when a pause begins.
 */
#include "client/overlay/status_texts.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(StatusTexts, Names) {
  EXPECT_STREQ(CleanupModeName(1), "deband");
  EXPECT_STREQ(CleanupModeName(3), "?");
  EXPECT_STREQ(SharpeningModeName(2), "CAS");
  EXPECT_STREQ(SharpeningModeName(-1), "?");
  EXPECT_STREQ(CodecText(true, true, 10), "HEVC Main10");
  EXPECT_STREQ(CodecText(true, true, 8), "HEVC");
  EXPECT_STREQ(CodecText(true, false, 10), "HEVC");  // no picture yet
  EXPECT_STREQ(CodecText(false, true, 10), "H.264");
  EXPECT_TRUE(IsHdrPicture(true, 16));
  EXPECT_TRUE(IsHdrPicture(true, 18));
  EXPECT_FALSE(IsHdrPicture(true, 1));
  EXPECT_FALSE(IsHdrPicture(false, 16));
  // Each case gives the RTX flag, whether the stream is HDR and whether the output is HDR, with
  // the text expected for that combination.
  struct Case {
    bool rtx, stream, output;
    const char* text;
  } paths[] = {{true, true, true, "RTX Video HDR -> HDR10"},    {false, true, true, "HDR10 passthrough"},
               {false, true, false, "HDR10 -> SDR (BT.2390 tonemap)"}, {false, false, true, "SDR (on HDR10 output)"},
               {false, false, false, "SDR"}};
  for (const Case& c : paths) EXPECT_STREQ(HdrPathText(c.rtx, c.stream, c.output), c.text);
  // "(fallback)" is added only when the active mode differs from the chosen one and the last flag
  // is false; the plain name shows when the flag is true or the two modes match.
  EXPECT_EQ(UpscalerStatusText("AMD FSR 1", UpscalerMode::Fsr1, UpscalerMode::RtxVsr, false), "AMD FSR 1 (fallback)");
  EXPECT_EQ(UpscalerStatusText("AMD FSR 1", UpscalerMode::Fsr1, UpscalerMode::RtxVsr, true), "AMD FSR 1");
  EXPECT_EQ(UpscalerStatusText("AMD FSR 1", UpscalerMode::Fsr1, UpscalerMode::Fsr1, false), "AMD FSR 1");
}

TEST(StatusTexts, FrameGeneration) {
  FrameGenStatus status;
  status.multiplier = 2;
  status.generatedMs = 1.234f;
  // An interval of 1000/60 ms reads as 60 fps, and the multiplier of 2 makes 120 fps; 1.234 ms is
  // printed with two decimals as 1.23.
  FrameGenTextInput in{FrameGenMode::FlowInterp, false, 100, &status, 1000.0 / 60, false};
  EXPECT_EQ(FrameGenStatusText(in), "interpolation 2x (60 -> 120 fps), motion: GPU shaders, 1.23 ms/frame");
  status.extrapolating = true;
  status.generatedMs = -1;
  in.hardwareFlow = true;
  in.averageIntervalMs = 60;  // slower than 20 fps counts as 20
  EXPECT_EQ(FrameGenStatusText(in), "extrapolation 2x (20 -> 40 fps), motion: NVIDIA optical flow HW, 0.00 ms/frame");
  in.compareRaw = true;
  EXPECT_EQ(FrameGenStatusText(in), "off");
  in.compareRaw = false;
  // The pause runs while now (100) is before pausedUntil (200); once now reaches 200 the pause is
  // over, and a multiplier of 0 reads as "starting".
  status.pausedUntil = 200;
  status.pauseReason = "packet loss";
  EXPECT_EQ(FrameGenStatusText(in), "paused (packet loss)");
  in.now = 200;
  status.multiplier = 0;
  EXPECT_EQ(FrameGenStatusText(in), "starting");
  in.setting = FrameGenMode::Off;
  EXPECT_EQ(FrameGenStatusText(in), "off");
  EXPECT_DOUBLE_EQ(RealFrameRate(2), 1000.0 / 6);
}

TEST(StatusTexts, PauseRule) {
  const std::int64_t second = 1000;
  // A loss of 3.1% is above the 2% limit, so the pause runs from now (10 s) to 13 s, and one log
  // line is returned.
  FrameGenPauseInput in{true, FrameGenMode::FlowInterp, true, 3.1f, 0, 10 * second, second};
  FrameGenStatus status;
  EXPECT_EQ(ApplyFrameGenPause(in, status), "Frame generation paused: packet loss 3.1%, 0 stalls in 0.5 s");
  EXPECT_EQ(status.pausedUntil, 13 * second);
  EXPECT_EQ(status.pauseReason, "packet loss");
  in.now += second / 2;  // still lossy: extended without a second line
  EXPECT_EQ(ApplyFrameGenPause(in, status), "");
  // A repeated pause only moves the end to the new now plus 3 s: 10.5 + 3 = 13.5 s.
  EXPECT_EQ(status.pausedUntil, in.now + 3 * second);

  struct Case {
    float loss;
    int stalls;
    bool connected, option;
    FrameGenMode setting;
    bool pauses;
    const char* reason;
  } cases[] = {
      {1.0f, 1, true, true, FrameGenMode::FlowInterp, false, ""},
      {0.0f, 2, true, true, FrameGenMode::FlowInterp, true, "stream stalling"},
      {2.0f, 0, true, true, FrameGenMode::FlowInterp, false, ""},  // exactly 2 % is not above
      {5.0f, 3, false, true, FrameGenMode::FlowInterp, false, ""},
      {5.0f, 3, true, false, FrameGenMode::FlowInterp, false, ""},
      {5.0f, 3, true, true, FrameGenMode::Off, false, ""},
  };
  // Each case starts from a fresh status at 50 s. A pause shows three ways: a log line, a
  // pausedUntil above zero and the reason. Two stalls pause but one does not. Being disconnected,
  // having the option off or having frame generation off never pauses, even at 5% loss and 3
  // stalls.
  for (const Case& c : cases) {
    FrameGenStatus s;
    FrameGenPauseInput i{c.connected, c.setting, c.option, c.loss, c.stalls, 50 * second, second};
    bool logged = !ApplyFrameGenPause(i, s).empty();
    EXPECT_EQ(logged, c.pauses) << c.loss << " " << c.stalls;
    EXPECT_EQ(s.pausedUntil > 0, c.pauses);
    EXPECT_EQ(s.pauseReason, c.reason);
  }
}

}  // namespace
}  // namespace orvane
