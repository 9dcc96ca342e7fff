// ctest: LABELS video_codec TIMEOUT 300
// The libavcodec decoder transform on real streams from the test encoder (libx264 / libx265):
// round trips, the type and stream-change rules the Windows decoder relies on, low delay, and
// corrupt input.
#include "platform/decoder_transform.h"

#include <gtest/gtest.h>

#include <random>

#include "../support/video_fixtures.h"
#include "picture_support.h"

namespace pf = orvane::platform;
using picturetest::Decoded;
using picturetest::MakePicture;
using picturetest::Picture;
using picturetest::TransformRunner;

namespace {

TEST(DecoderTransform, RegistryAnswersForBothCodecs) {
  EXPECT_TRUE(pf::DecoderTransformsAvailable());
  EXPECT_TRUE(pf::HasDecoderTransform(pf::VideoSubtype::H264));
  EXPECT_TRUE(pf::HasDecoderTransform(pf::VideoSubtype::Hevc));
  EXPECT_FALSE(pf::HasDecoderTransform(pf::VideoSubtype::Nv12));
  auto transform = pf::CreateDecoderTransform(pf::VideoSubtype::H264);
  ASSERT_TRUE(transform);
  int manager = 0;
  // The transform refuses any device manager, so the caller has to keep decoded pictures in system
  // memory.
  EXPECT_FALSE(transform->SetDeviceManager(&manager)) << "it never decodes into GPU textures";
}

// Every format of the test encoder through the transform, one picture out per access unit in.
TEST(DecoderTransform, RoundTripsKeepEveryPlaneAndTheColourDescription) {
  struct Case {
    int format;
    pf::VideoSubtype subtype;
    std::uint32_t matrix, transfer, primaries;
  };
  const Case cases[] = {
      {0, pf::VideoSubtype::Nv12, pf::kMatrixBt709, pf::kTransfer709, pf::kPrimariesBt709},
      {1, pf::VideoSubtype::Nv12, pf::kMatrixBt709, pf::kTransfer709, pf::kPrimariesBt709},
      {2, pf::VideoSubtype::P010, pf::kMatrixBt2020_10, pf::kTransfer2084, pf::kPrimariesBt2020},
      {3, pf::VideoSubtype::P010, pf::kMatrixBt709, pf::kTransfer709, pf::kPrimariesBt709},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    bool tenBit = c.subtype == pf::VideoSubtype::P010;
    auto encoder = picturetest::SoftwareEncoder(c.format, 320, 180);
    // The flag is true for HEVC: format 0 is the H.264 stream and formats 1 to 3 are HEVC, two of
    // which are 10-bit and come out as P010.
    TransformRunner runner(c.format != 0);
    for (int i = 0; i < 6; ++i) {
      Picture source = MakePicture(320, 180, tenBit, i);
      std::vector<Decoded> out;
      ASSERT_EQ(runner.Feed(picturetest::Encode(*encoder, source, false), out), pf::TransformResult::Ok);
      ASSERT_EQ(out.size(), 1u) << "picture " << i << ": low delay gives each picture at once";
      const Decoded& d = out[0];
      EXPECT_EQ(d.type.subtype, c.subtype);
      EXPECT_EQ(d.type.yuvMatrix, c.matrix);
      EXPECT_EQ(d.type.transferFunction, c.transfer);
      EXPECT_EQ(d.type.primaries, c.primaries);
      EXPECT_EQ(d.type.nominalRange, pf::kRange16_235);
      // Sample times step by 166667 per picture, so picture 3 carries 500001.
      EXPECT_EQ(d.sample.sampleTime, i * 166667);
      picturetest::ExpectPsnrAbove(source, d.Displayed(), 35.0, "picture " + std::to_string(i));
      if (tenBit) {
        const auto* samples = reinterpret_cast<const std::uint16_t*>(d.sample.data.data());
        std::size_t count = d.sample.data.size() / 2;
        std::uint16_t low = 0;
        // ORs the low 6 bits of every 16-bit sample together. They must all be zero, because each
        // 10-bit value is shifted into the top of its 16 bits.
        for (std::size_t s = 0; s < count; ++s) low |= samples[s] & 0x3F;
        EXPECT_EQ(low, 0) << "the 10 bits sit high";
      }
    }
    // Each case has its own runner, so exactly one stream change is expected per format, however
    // many pictures follow it.
    EXPECT_EQ(runner.streamChanges, 1) << "one stream change, before the first picture";
  }
}

// H.264 codes in whole 16-line macroblocks, so 1080 lines become 1088. The true picture comes back
// as a minimum display aperture rather than as a smaller frame height.
TEST(DecoderTransform, A1080LinePictureIsCoded1088HighWithItsAperture) {
  auto encoder = picturetest::SoftwareEncoder(0, 1920, 1080);
  TransformRunner runner(false);
  Picture source = MakePicture(1920, 1080, false, 3);
  std::vector<Decoded> out;
  ASSERT_EQ(runner.Feed(picturetest::Encode(*encoder, source, false), out), pf::TransformResult::Ok);
  ASSERT_EQ(out.size(), 1u);
  const pf::VideoMediaType& type = out[0].type;
  EXPECT_EQ(type.frameWidth, 1920u);
  EXPECT_EQ(type.frameHeight, 1088u);
  ASSERT_TRUE(type.minimumDisplayAperture);
  EXPECT_EQ(*type.minimumDisplayAperture, (pf::VideoArea{0, 0, 1920, 1080}));
  ASSERT_TRUE(type.defaultStride);
  EXPECT_GE(*type.defaultStride, 1920);
  // NV12 holds 1088 luma rows plus 544 chroma rows, half as many. At the default stride that gives
  // stride × 1632 bytes.
  EXPECT_EQ(out[0].sample.data.size(), static_cast<std::size_t>(*type.defaultStride) * (1088 + 544));
  picturetest::ExpectPsnrAbove(source, out[0].Displayed(), 35.0, "1080p");
}

// The caller's buffer takes the picture at the buffer's pitch when it holds it, and is passed over
// (the picture going into the sample's own memory) when it does not: the picture is the same.
TEST(DecoderTransform, ACallersBufferTakesThePictureAtItsPitchWhenItHoldsIt) {
  struct Case {
    const char* what;
    int format;
    std::int32_t pitch;
    std::size_t missing;  // bytes the buffer lacks for the whole picture
    bool taken;
  };
  // H.264 codes 320 x 180 in 192 lines, HEVC in fewer: 288 rows with the chroma hold either.
  const Case cases[] = {
      {"8-bit, wider pitch", 0, 512, 0, true},
      {"10-bit, wider pitch", 2, 1024, 0, true},
      {"8-bit, exact pitch", 0, 320, 0, true},
      {"pitch narrower than a row", 0, 256, 0, false},
      {"10-bit, pitch of the 8-bit row", 2, 320, 0, false},
      {"one byte short", 0, 512, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool hevc = c.format != 0;
    auto encoder = picturetest::SoftwareEncoder(c.format, 320, 180);
    TransformRunner plain(hevc), into(hevc);
    into.callerPitch = c.pitch;
    // Filled with a mark, so that a picture read from the wrong place shows.
    into.callerBuffer.assign(static_cast<std::size_t>(c.pitch) * 288 - c.missing, 0xA5);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> au = picturetest::Encode(*encoder, MakePicture(320, 180, c.format == 2, i), false);
      std::vector<Decoded> expected, got;
      ASSERT_EQ(plain.Feed(au, expected), pf::TransformResult::Ok);
      ASSERT_EQ(into.Feed(au, got), pf::TransformResult::Ok);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(expected.size(), 1u);
      // When the buffer is taken, the picture goes only into the caller's memory, the sample's own
      // data stays empty, and the reported pitch is the caller's. Otherwise the sample looks just
      // like the plain runner's output.
      EXPECT_EQ(got[0].sample.inBuffer, c.taken);
      EXPECT_EQ(got[0].sample.data.empty(), c.taken) << "the sample's own memory is left alone";
      EXPECT_EQ(got[0].sample.pitch, c.taken ? c.pitch : expected[0].sample.pitch);
      // Comparing only the displayed pictures lets a different pitch pass, while any bytes read
      // from the wrong place would still show.
      const Picture a = expected[0].Displayed(), b = got[0].Displayed();
      EXPECT_EQ(a.luma, b.luma) << "picture " << i;
      EXPECT_EQ(a.chroma, b.chroma) << "picture " << i;
    }
  }
}

TEST(DecoderTransform, OutputWaitingBlocksInputAndTheFirstPictureBringsAStreamChange) {
  auto encoder = picturetest::SoftwareEncoder(0, 160, 96);
  std::vector<std::uint8_t> first = picturetest::Encode(*encoder, MakePicture(160, 96, false, 0), false);
  std::vector<std::uint8_t> second = picturetest::Encode(*encoder, MakePicture(160, 96, false, 1), false);
  TransformRunner runner(false);
  pf::DecoderTransform& t = *runner.transform;

  pf::VideoMediaType placeholder;
  // Before the first picture is decoded, the current output type only echoes the input's size,
  // 1920 wide, not the stream's.
  ASSERT_TRUE(t.GetOutputCurrentType(&placeholder));
  EXPECT_EQ(placeholder.frameWidth, 1920u) << "before any picture the input's size stands";
  pf::VideoSample sample;
  EXPECT_EQ(t.ProcessOutput(&sample), pf::TransformResult::NeedMoreInput);
  ASSERT_EQ(t.ProcessInput(first.data(), first.size(), 0, 166667), pf::TransformResult::Ok);
  // The first picture's output has not been collected yet, so further input is refused rather than
  // queued.
  EXPECT_EQ(t.ProcessInput(second.data(), second.size(), 166667, 166667), pf::TransformResult::NotAccepting);
  // The first ProcessOutput only reports the new type. After that, output stays at TypeNotSet
  // until the caller sets an output type.
  EXPECT_EQ(t.ProcessOutput(&sample), pf::TransformResult::StreamChange);
  EXPECT_EQ(t.ProcessOutput(&sample), pf::TransformResult::TypeNotSet);
  pf::VideoMediaType offered;
  ASSERT_TRUE(t.GetOutputAvailableType(0, &offered));
  // Only index 0 exists, and it carries the stream's true size, 160 × 96.
  EXPECT_FALSE(t.GetOutputAvailableType(1, &offered)) << "only the stream's own format is offered";
  EXPECT_EQ(offered.frameWidth, 160u);
  EXPECT_EQ(offered.frameHeight, 96u);
  pf::VideoMediaType p010 = offered;
  p010.subtype = pf::VideoSubtype::P010;
  // The output type has to match the offered format: asking for P010 from an 8-bit stream is
  // refused.
  EXPECT_FALSE(t.SetOutputType(p010));
  ASSERT_TRUE(t.SetOutputType(offered));
  EXPECT_EQ(t.ProcessOutput(&sample), pf::TransformResult::Ok);
  EXPECT_EQ(t.ProcessOutput(&sample), pf::TransformResult::NeedMoreInput);
  ASSERT_EQ(t.ProcessInput(second.data(), second.size(), 166667, 166667), pf::TransformResult::Ok);
  // The second picture has the same type, so it is delivered directly, with no new stream change.
  EXPECT_EQ(t.ProcessOutput(&sample), pf::TransformResult::Ok) << "same type: no second stream change";
}

TEST(DecoderTransform, AResolutionChangeMidStreamIsAStreamChange) {
  TransformRunner runner(true);
  std::vector<Decoded> out;
  auto encoder = picturetest::SoftwareEncoder(1, 320, 180);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(runner.Feed(picturetest::Encode(*encoder, MakePicture(320, 180, false, i), false), out),
              pf::TransformResult::Ok);
  // Reopening the encoder at format 2 switches to 10-bit HEVC at 256 × 144 on the same transform.
  // That gives a second stream change, and the remaining pictures come out as P010 at the new
  // size.
  ASSERT_TRUE(encoder->Open(2, 256, 144));  // the console restarts the stream at another size and depth
  std::vector<Picture> sources;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(MakePicture(256, 144, true, i));
    ASSERT_EQ(runner.Feed(picturetest::Encode(*encoder, sources.back(), false), out), pf::TransformResult::Ok);
  }
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(runner.streamChanges, 2);
  for (int i = 3; i < 6; ++i) {
    EXPECT_EQ(out[i].type.subtype, pf::VideoSubtype::P010);
    EXPECT_EQ(out[i].type.frameWidth, 256u);
    picturetest::ExpectPsnrAbove(sources[i - 3], out[i].Displayed(), 35.0, "after the change");
  }
}

// H.264: an SPS with 16384 x 16384 pictures, followed by the real stream's PPS and IDR slice.
std::vector<std::uint8_t> AbsurdSizeAccessUnit(const std::vector<std::uint8_t>& idr) {
  video_fixtures::BitWriter sps;
  // A width and height in macroblocks of 1023 + 1 = 1024 give 1024 × 16 = 16384 pixels on each
  // side.
  sps.U(8, 66);     // profile_idc: baseline
  sps.U(8, 0);      // constraint flags
  sps.U(8, 51);     // level_idc
  sps.Ue(0);        // seq_parameter_set_id
  sps.Ue(0);        // log2_max_frame_num_minus4
  sps.Ue(2);        // pic_order_cnt_type
  sps.Ue(1);        // max_num_ref_frames
  sps.Flag(false);  // gaps_in_frame_num_value_allowed_flag
  sps.Ue(1023);     // pic_width_in_mbs_minus1
  sps.Ue(1023);     // pic_height_in_map_units_minus1
  sps.Flag(true);   // frame_mbs_only_flag
  sps.Flag(true);   // direct_8x8_inference_flag
  sps.Flag(false);  // frame_cropping_flag
  sps.Flag(false);  // vui_parameters_present_flag
  sps.TrailingBits();
  // The invented SPS goes first, under the SPS NAL header byte 0x67.
  std::vector<std::uint8_t> au = video_fixtures::NalUnit({0x67}, sps.Bytes());
  // Everything of the real access unit from its PPS on.
  for (std::size_t i = 0; i + 4 < idr.size(); ++i) {
    // Looks for a three-byte start code followed by NAL type 8, a PPS. The i + 4 bound keeps idr[i
    // + 3] in range. If no PPS is found, only the SPS is returned.
    if (idr[i] == 0 && idr[i + 1] == 0 && idr[i + 2] == 1 && (idr[i + 3] & 0x1F) == 8) {
      au.insert(au.end(), idr.begin() + static_cast<long>(i), idr.end());
      break;
    }
  }
  return au;
}

TEST(DecoderTransform, CorruptAccessUnitsDoNotCrashAndTheNextIdrDecodes) {
  struct Corruption {
    const char* name;
    std::vector<std::uint8_t> (*apply)(std::vector<std::uint8_t> au, const std::vector<std::uint8_t>& idr);
    bool h264Only;
  };
  const Corruption corruptions[] = {
      {"bit flips",
       [](std::vector<std::uint8_t> au, const std::vector<std::uint8_t>&) {
         // Fixed seeds make the corruption the same on every run. Flips start at byte 6 and jump 1
         // to 40 bytes at a time, so the start code at the front stays intact.
         std::mt19937 random(7);
         for (std::size_t i = 6; i < au.size(); i += 1 + random() % 40)
           au[i] ^= static_cast<std::uint8_t>(1 << (random() % 8));
         return au;
       },
       false},
      {"truncated",
       [](std::vector<std::uint8_t> au, const std::vector<std::uint8_t>&) {
         au.resize(au.size() / 3);
         return au;
       },
       false},
      {"garbage",
       [](std::vector<std::uint8_t> au, const std::vector<std::uint8_t>&) {
         // Overwrites everything after the first four bytes, leaving only those bytes as they
         // were.
         std::mt19937 random(11);
         for (std::size_t i = 4; i < au.size(); ++i) au[i] = static_cast<std::uint8_t>(random());
         return au;
       },
       false},
      {"absurd size",
       [](std::vector<std::uint8_t>, const std::vector<std::uint8_t>& idr) { return AbsurdSizeAccessUnit(idr); }, true},
  };
  for (bool hevc : {false, true}) {
    for (const Corruption& corruption : corruptions) {
      if (hevc && corruption.h264Only) continue;
      SCOPED_TRACE(std::string(hevc ? "HEVC " : "H.264 ") + corruption.name);
      auto encoder = picturetest::SoftwareEncoder(hevc ? 1 : 0, 192, 108);
      TransformRunner runner(hevc);
      std::vector<Decoded> out;
      std::vector<std::uint8_t> idr = picturetest::Encode(*encoder, MakePicture(192, 108, false, 0), false);
      ASSERT_EQ(runner.Feed(idr, out), pf::TransformResult::Ok);
      for (int i = 1; i < 4; ++i) {
        std::vector<std::uint8_t> au = picturetest::Encode(*encoder, MakePicture(192, 108, false, i), false);
        // The result is ignored on purpose: the transform may refuse the access unit or conceal
        // errors in it, and either way the test only requires that it does not crash.
        runner.Feed(corruption.apply(au, idr), out);  // refused or concealed: either way no crash
      }
      std::vector<Picture> sources = {MakePicture(192, 108, false, 4), MakePicture(192, 108, false, 5)};
      out.clear();
      // Passing true to Encode forces an IDR picture, which must decode cleanly whatever the
      // corrupt input left behind. The picture after it must decode cleanly too.
      ASSERT_EQ(runner.Feed(picturetest::Encode(*encoder, sources[0], true), out), pf::TransformResult::Ok);
      ASSERT_EQ(runner.Feed(picturetest::Encode(*encoder, sources[1], false), out), pf::TransformResult::Ok);
      // Only the last two outputs are checked. Any extra output is tolerated.
      ASSERT_GE(out.size(), 2u);
      picturetest::ExpectPsnrAbove(sources[0], out[out.size() - 2].Displayed(), 35.0, "the IDR picture");
      picturetest::ExpectPsnrAbove(sources[1], out.back().Displayed(), 35.0, "the picture after it");
      EXPECT_EQ(*out.back().type.frameWidth, 192u);
    }
  }
}

TEST(DecoderTransform, EmptyAndUntypedInputIsRefused) {
  auto transform = pf::CreateDecoderTransform(pf::VideoSubtype::Hevc);
  std::uint8_t byte = 0;
  // ProcessInput fails until an input type has been set.
  EXPECT_EQ(transform->ProcessInput(&byte, 1, 0, 0), pf::TransformResult::Failed) << "no input type yet";
  pf::VideoMediaType h264;
  h264.subtype = pf::VideoSubtype::H264;
  EXPECT_FALSE(transform->SetInputType(h264)) << "an HEVC transform takes HEVC only";
  TransformRunner runner(true);
  // An input of zero bytes is refused even on a typed transform.
  EXPECT_EQ(runner.transform->ProcessInput(&byte, 0, 0, 0), pf::TransformResult::Failed);
  // Inputs without a picture are kept for the next one, but not without bound.
  std::vector<std::uint8_t> sei(512 * 1024, 0x55);
  const std::uint8_t seiHeader[] = {0, 0, 0, 1, 0x4E, 0x01};
  std::copy(std::begin(seiHeader), std::end(seiHeader), sei.begin());
  EXPECT_EQ(runner.transform->ProcessInput(sei.data(), sei.size(), 0, 0), pf::TransformResult::Ok);
  EXPECT_EQ(runner.transform->ProcessInput(sei.data(), sei.size(), 0, 0), pf::TransformResult::Ok);
  EXPECT_EQ(runner.transform->ProcessInput(sei.data(), sei.size(), 0, 0), pf::TransformResult::Failed);
}

}  // namespace
