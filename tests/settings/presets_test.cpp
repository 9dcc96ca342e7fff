/*
 * Checks that applying a preset rewrites exactly its own group of settings, that a later preset
 * keeps whatever it leaves alone, and that preset titles, keys and key parsing agree. Each
 * ApplyPreset case starts from Unusual(), where every field holds a value no preset writes. A
 * whole-struct comparison then shows both a stray write and a missed one.
 */
#include <gtest/gtest.h>

#include "client/settings/presets.h"
#include "settings_test_util.h"

namespace orvane {
namespace {

// Every field a preset may write, set to values no preset uses, so that a write shows.
Settings Unusual() {
  Settings s;
  s.preset = Preset::Custom;
  s.stream.resolution = 1440;
  s.stream.jitter = JitterMode::Smooth;
  s.post.cleanup = CleanupMode::Deblock;
  s.post.upscaler = UpscalerMode::Lanczos;
  s.post.sharpening = SharpeningMode::Cas;
  s.post.sharpness = 0.9f;
  s.post.frameGen = FrameGenMode::Extrapolation;
  // No preset writes 7, so the test tables below use 7 where a preset must leave the multiplier as
  // it was.
  s.post.frameGenMultiplier = 7;
  s.display.allowTearing = false;
  s.display.vrrPacing = VrrPacing::Smoothest;
  s.display.lowLatency = LowLatencyMode::Reflex;
  // Fields outside every group.
  s.post.cleanupStrength = 0.8f;
  s.post.rtxVsrQuality = 2;
  s.post.frameGenTargetFps = 90.0f;
  s.post.frameGenHwFlow = false;
  s.post.hdr = HdrMode::RtxHdr;
  s.post.hdrContentPeakNits = 600.0f;
  s.stream.codec = Codec::H264;
  s.stream.bitrateKbps = 12345;
  s.display.windowMode = WindowMode::Windowed;
  s.effects.enabled = true;
  return s;
}

// A case that differs from the table in any single field, in or out of the group, fails on the
// whole-struct EXPECT_EQ.
TEST(ApplyPreset, EachPresetSetsExactlyItsGroup) {
  struct Case {
    Preset preset;
    int resolution;
    JitterMode jitter;
    UpscalerMode upscaler;
    SharpeningMode sharpening;
    float sharpness;  // 0.9 where the preset leaves it unchanged
    FrameGenMode frameGen;
    int multiplier;  // 7 where the preset leaves it unchanged
    VrrPacing vrr;
  };
  // Only the fields that vary between presets are listed here. Cleanup Off, tearing allowed and
  // low latency Auto are the same for all five, so the loop sets them directly.
  const Case cases[] = {
      {Preset::Turbo, 720, JitterMode::Off, UpscalerMode::Fsr1, SharpeningMode::Rcas, 0.25f, FrameGenMode::Off, 7,
       VrrPacing::LowestLatency},
      {Preset::Competitive, 1080, JitterMode::Off, UpscalerMode::Fsr1, SharpeningMode::Rcas, 0.25f, FrameGenMode::Off,
       7, VrrPacing::LowestLatency},
      {Preset::Balanced, 1080, JitterMode::Adaptive, UpscalerMode::RtxVsr, SharpeningMode::Off, 0.9f,
       FrameGenMode::Off, 7, VrrPacing::Balanced},
      {Preset::Story, 1080, JitterMode::Adaptive, UpscalerMode::RtxVsr, SharpeningMode::Rcas, 0.2f,
       FrameGenMode::Off, 7, VrrPacing::Balanced},
      {Preset::Smooth, 1080, JitterMode::Smooth, UpscalerMode::RtxVsr, SharpeningMode::Off, 0.9f,
       FrameGenMode::FlowInterp, 2, VrrPacing::Smoothest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PresetKey(c.preset));
    // Expected starts from Unusual(), so every field outside the group must still hold its unusual
    // value afterwards, for example bitrateKbps 12345 and codec H264.
    Settings expected = Unusual();
    expected.preset = c.preset;
    expected.stream.resolution = c.resolution;
    expected.stream.jitter = c.jitter;
    expected.post.cleanup = CleanupMode::Off;
    expected.post.upscaler = c.upscaler;
    expected.post.sharpening = c.sharpening;
    expected.post.sharpness = c.sharpness;
    expected.post.frameGen = c.frameGen;
    expected.post.frameGenMultiplier = c.multiplier;
    expected.display.allowTearing = true;
    expected.display.vrrPacing = c.vrr;
    expected.display.lowLatency = LowLatencyMode::Auto;

    Settings s = Unusual();
    ApplyPreset(s, c.preset);
    EXPECT_EQ(s, expected);
  }
}

TEST(ApplyPreset, CustomAndUnknownValuesChangeNothingElse) {
  // 9 is not a named preset. Like Custom, it only records the preset value and leaves every other
  // field as Unusual() set it.
  for (Preset p : {Preset::Custom, static_cast<Preset>(9)}) {
    Settings s = Unusual();
    // Setting Turbo first shows that the preset field itself is overwritten even when nothing else
    // changes.
    s.preset = Preset::Turbo;
    ApplyPreset(s, p);
    Settings expected = Unusual();
    expected.preset = p;
    EXPECT_EQ(s, expected);
  }
}

TEST(ApplyPreset, SequencesKeepWhatTheLaterPresetLeavesAlone) {
  Settings s;
  ApplyPreset(s, Preset::Smooth);
  // Smooth sets the multiplier to 2 and Story turns frame generation off without touching the
  // multiplier, so the 2 survives.
  ApplyPreset(s, Preset::Story);
  EXPECT_EQ(s.post.frameGenMultiplier, 2);
  EXPECT_EQ(s.post.frameGen, FrameGenMode::Off);

  ApplyPreset(s, Preset::Turbo);
  // Turbo sets sharpness to 0.25 and Balanced turns sharpening off without writing sharpness, so
  // the 0.25 remains.
  ApplyPreset(s, Preset::Balanced);
  EXPECT_EQ(s.post.sharpness, 0.25f);
  EXPECT_EQ(s.post.sharpening, SharpeningMode::Off);

  Settings turbo;
  ApplyPreset(turbo, Preset::Turbo);
  // According to the table, Competitive differs from Turbo only in the preset field and in
  // resolution 1080, so patching those two fields on a Turbo copy must give the same result.
  Settings competitive = turbo;
  ApplyPreset(competitive, Preset::Competitive);
  turbo.preset = Preset::Competitive;
  turbo.stream.resolution = 1080;
  EXPECT_EQ(competitive, turbo);
}

TEST(PresetNames, TitlesKeysAndParsing) {
  struct Case {
    Preset preset;
    const char* title;
    const char* key;
  };
  const Case cases[] = {
      {Preset::Turbo, "Turbo", "turbo"},          {Preset::Competitive, "Competitive", "competitive"},
      {Preset::Balanced, "Balanced", "balanced"}, {Preset::Story, "Story", "story"},
      {Preset::Smooth, "Smooth", "smooth"},       {Preset::Custom, "Custom", "custom"},
      {static_cast<Preset>(9), "?", "custom"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PresetDisplayName(c.preset), c.title);
    EXPECT_EQ(PresetKey(c.preset), c.key);
    // The out-of-range value is skipped here: its key "custom" parses back to Custom, not to 9.
    if (static_cast<int>(c.preset) <= 5) {
      // Starting from -1 means a match cannot come from the variable's initial value.
      Preset parsed = static_cast<Preset>(-1);
      EXPECT_TRUE(ParsePresetKey(c.key, parsed));
      EXPECT_EQ(parsed, c.preset);
    }
  }
  // Parsing is exact and case-sensitive: no trimming, no capitals, no empty key, and no key
  // outside the table.
  for (const char* refused : {"Turbo", " turbo", "turbo ", "max_quality", "max_smoothness", ""}) {
    // Story acts as a sentinel to show that a refused key leaves the output untouched.
    Preset untouched = Preset::Story;
    EXPECT_FALSE(ParsePresetKey(refused, untouched)) << refused;
    EXPECT_EQ(untouched, Preset::Story);
  }
}

}  // namespace
}  // namespace orvane
