// ctest: LABELS video_codec TIMEOUT 300
// The test encoder's steps on a stand-in encoder, its failure lines, and the streams its libx264 /
// libx265 backend makes.
#include "client/video/test_encoder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "../support/client_log_capture.h"
#include "fake_encoder.h"
#include "fake_nvidia.h"
#include "picture_support.h"

namespace pf = orvane::platform;
using orvane::TestEncoder;
using picturetest::MakePicture;

namespace {

// Wraps a FakeEncoder in a TestEncoder by way of a factory lambda that captures the record by
// reference. The record must therefore outlive the encoder and every Open that runs the factory,
// and each FakeEncoder it makes writes into that same record.
TestEncoder FakeTestEncoder(fakenv::EncoderRecord& record) {
  return TestEncoder([&record] { return std::make_unique<fakenv::FakeEncoder>(record); });
}

// Format numbers 0 to 3 map to a codec, a bit depth and a colour description. Formats 2 and 3 are
// both 10-bit HEVC and differ only in the primaries, transfer and matrix triple.
TEST(TestEncoder, ConfiguresEachFormatAsTheConsoleStreams) {
  struct Case {
    int format;
    pf::EncodeCodec codec;
    bool tenBit;
    std::uint8_t primaries, transfer, matrix;
  };
  const Case cases[] = {
      {0, pf::EncodeCodec::H264, false, 1, 1, 1},
      {1, pf::EncodeCodec::Hevc, false, 1, 1, 1},
      {2, pf::EncodeCodec::Hevc, true, 9, 16, 9},
      {3, pf::EncodeCodec::Hevc, true, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    fakenv::EncoderRecord record;
    TestEncoder encoder = FakeTestEncoder(record);
    ASSERT_TRUE(encoder.Open(c.format, 320, 180));
    // The exact call sequence is compared, so reordering device, session, preset, initialise or
    // the two buffer creations breaks this check.
    EXPECT_EQ(record.calls, (std::vector<std::string>{"CreateDevice", "OpenSession", "GetPresetConfig", "Initialize",
                                                      "CreateInputBuffer", "CreateBitstreamBuffer"}));
    const pf::EncodeInitParams& init = record.init;
    EXPECT_EQ(init.codec, c.codec);
    EXPECT_EQ(init.preset, pf::EncodePreset::P3);
    EXPECT_EQ(init.tuning, pf::EncodeTuning::UltraLowLatency);
    EXPECT_EQ(init.encodeWidth, 320u);
    EXPECT_EQ(init.encodeHeight, 180u);
    EXPECT_EQ(init.darWidth, 320u);
    EXPECT_EQ(init.darHeight, 180u);
    EXPECT_EQ(init.frameRateNum, 60u);
    EXPECT_EQ(init.frameRateDen, 1u);
    EXPECT_FALSE(init.enableEncodeAsync);
    EXPECT_TRUE(init.enablePTD);
    const pf::EncodeConfig& config = init.config;
    // The GOP length and the IDR period both use kInfiniteGopLength, so key frames come only from
    // the first picture and forced ones, as the next test checks.
    EXPECT_EQ(config.gopLength, pf::kInfiniteGopLength);
    EXPECT_EQ(config.frameIntervalP, 1u);
    EXPECT_EQ(config.rcParams.rateControlMode, pf::RateControlMode::Cbr);
    EXPECT_EQ(config.rcParams.averageBitRate, 30'000'000u);
    EXPECT_EQ(config.rcParams.vbvBufferSize, 1'000'000u);
    EXPECT_TRUE(config.rcParams.zeroReorderDelay);
    EXPECT_TRUE(config.repeatSPSPPS);
    EXPECT_EQ(config.idrPeriod, pf::kInfiniteGopLength);
    EXPECT_EQ(config.chromaFormatIDC, 1u);
    // tenBit switches the profile flag and both bit depths together: 10 for formats 2 and 3, 8
    // otherwise.
    EXPECT_EQ(config.main10Profile, c.tenBit);
    EXPECT_EQ(config.inputBitDepth, c.tenBit ? 10u : 8u);
    EXPECT_EQ(config.outputBitDepth, c.tenBit ? 10u : 8u);
    EXPECT_TRUE(config.vui.videoSignalTypePresentFlag);
    EXPECT_EQ(config.vui.videoFormat, 5u);
    EXPECT_FALSE(config.vui.videoFullRangeFlag);
    EXPECT_TRUE(config.vui.colourDescriptionPresentFlag);
    EXPECT_EQ(config.vui.colourPrimaries, c.primaries);
    EXPECT_EQ(config.vui.transferCharacteristics, c.transfer);
    EXPECT_EQ(config.vui.colourMatrix, c.matrix);
  }
}

TEST(TestEncoder, KeyFramesComeFirstAndWhenForcedAndAccessUnitsAppend) {
  fakenv::EncoderRecord record;
  TestEncoder encoder = FakeTestEncoder(record);
  // Format 2 is 10-bit, and the odd height of 33 exercises the chroma row count worked out below.
  ASSERT_TRUE(encoder.Open(2, 64, 33));
  picturetest::Picture p = MakePicture(64, 33, true, 0);
  std::vector<std::uint8_t> out;
  // With forces of false, false, true, false, the flags come out as IDR, 0, IDR, 0. Picture 0 is a
  // key frame because it is first, and picture 2 because it is forced.
  for (bool force : {false, false, true, false})
    ASSERT_TRUE(encoder.Encode(p.luma.data(), p.Pitch(), p.chroma.data(), p.Pitch(), force, out));
  ASSERT_EQ(record.pictures.size(), 4u);
  const std::uint32_t idr = pf::kEncodeForceIntra | pf::kEncodeForceIdr;
  const std::uint32_t expected[] = {idr, 0, idr, 0};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const pf::EncodePicParams& picture = record.pictures[i];
    EXPECT_EQ(picture.encodePicFlags, expected[i]) << i;
    // The frame index and the timestamp both count from 0 within one open stream.
    EXPECT_EQ(picture.frameIdx, i);
    EXPECT_EQ(picture.inputTimeStamp, i);
    EXPECT_EQ(picture.inputWidth, 64u);
    EXPECT_EQ(picture.inputHeight, 33u);
    EXPECT_EQ(picture.inputPitch, 256u);
    EXPECT_EQ(picture.bufferFmt, pf::EncodeBufferFormat::Yuv420_10bit);
  }
  // Encode appends to out rather than replacing it. Each of the four pictures added four bytes
  // holding its index, most significant byte first.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
  // Rows land at the buffer's pitch: luma rows, then height / 2 chroma rows after height rows.
  const std::vector<std::uint8_t>& buffer = record.lastLuma;
  // Source rows are 128 bytes apart and buffer rows 256 apart (inputPitch), so luma row 5 is read
  // from byte 640 and must land at byte 1280.
  EXPECT_TRUE(std::equal(p.luma.begin() + 128 * 5, p.luma.begin() + 128 * 6, buffer.begin() + 256 * 5));
  // Chroma starts after all 33 luma rows, so chroma row 15 lands at 256 × 48 = 12288. The buffer
  // named lastLuma holds both planes.
  EXPECT_TRUE(std::equal(p.chroma.begin() + 128 * 15, p.chroma.begin() + 128 * 16, buffer.begin() + 256 * (33 + 15)));

  // Reopening starts a new stream whose first picture is a key frame again.
  ASSERT_TRUE(encoder.Open(0, 64, 32));
  picturetest::Picture q = MakePicture(64, 32, false, 0);
  ASSERT_TRUE(encoder.Encode(q.luma.data(), q.Pitch(), q.chroma.data(), q.Pitch(), false, out));
  // The frame index restarts at 0 along with the IDR flag, which shows Open resets the per-stream
  // counter.
  EXPECT_EQ(record.pictures.back().encodePicFlags, idr);
  EXPECT_EQ(record.pictures.back().frameIdx, 0u);
}

TEST(TestEncoder, WithoutTheNvidiaEncoderOpenLogsOnceAndFails) {
  // When the library is present Open would succeed and the expected failure lines would not
  // appear, so the test is skipped.
  if (fakenv::DriverLibraryPresent(pf::kNvencLibrary)) GTEST_SKIP() << "the NVIDIA driver is installed";
  testsupport::ClientLogCapture log;
  // The default constructor uses the real driver library rather than an injected factory.
  TestEncoder encoder;  // the driver's library: not on this machine
  testing::internal::CaptureStderr();
  EXPECT_FALSE(encoder.Open(0, 320, 180));
  // The loader writes its own line to stderr, and the encoder adds one error line to the client
  // log.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot load libnvidia-encode.so.1\n");
  EXPECT_EQ(log.AllLeveled(), "error Test encoder: no NVIDIA encoder on this PC\n");
  std::vector<std::uint8_t> out;
  std::uint8_t plane[16] = {};
  // Encode after a failed Open returns false and leaves out untouched, and Close may be called
  // twice.
  EXPECT_FALSE(encoder.Encode(plane, 4, plane, 4, false, out));
  EXPECT_TRUE(out.empty());
  encoder.Close();
  encoder.Close();
}

// The driver's encoder through its loader and parameter blocks, on the stand-in driver library.
TEST(TestEncoder, NvidiaSessionsCarryTheSettingsInTheDriverBlocks) {
  // The library is opened here as well so the test can read its report and session count through
  // dlsym. LoadNvencEncoder receives the same path for both of its arguments.
  void* driver = dlopen(FAKE_DRIVER_FULL, RTLD_NOW);
  ASSERT_NE(driver, nullptr);
  auto report = reinterpret_cast<const char* (*)()>(dlsym(driver, "fake_nvenc_report"));
  auto sessions = reinterpret_cast<int (*)()>(dlsym(driver, "fake_nvenc_sessions_open"));
  ASSERT_TRUE(report && sessions);
  struct Case {
    int format;
    const char* setUp;
  };
  const char* common = "tuning 3 64x32 dar 64x32 60/1 async 0 ptd 1";
  const std::string rc = " gop 4294967295 p 1 rc 2 30000000 1000000 zero 1 repeat 1 idr 4294967295";
  const Case cases[] = {
      {0, "h264 p3 "},
      {1, "hevc p3 "},
      {2, "hevc p3 "},
      {3, "hevc p3 "},
  };
  // Indexed by format. Only formats 2 and 3 report main10, and only format 2 reports the 9/16/9
  // colour triple, matching the first test's cases.
  const std::string tails[] = {
      " profile ?" + rc + " chroma 0 depth 0/0 vui 1 5 0 1 1 1 1 preset kept 1",
      " profile ?" + rc + " chroma 1 depth 1/1 vui 1 5 0 1 1 1 1 preset kept 1",
      " profile main10" + rc + " chroma 1 depth 2/2 vui 1 5 0 1 9 16 9 preset kept 1",
      " profile main10" + rc + " chroma 1 depth 2/2 vui 1 5 0 1 1 1 1 preset kept 1",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TestEncoder encoder([] { return pf::LoadNvencEncoder(FAKE_DRIVER_FULL, FAKE_DRIVER_FULL); });
    ASSERT_TRUE(encoder.Open(c.format, 64, 32));
    EXPECT_EQ(report(), std::string(c.setUp) + common + tails[c.format]);
    bool tenBit = c.format >= 2;
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 3; ++i) {
      picturetest::Picture p = MakePicture(64, 32, tenBit, i);
      // i == 2 forces a key frame, so picture 1 is the only one without the intra and IDR flags.
      ASSERT_TRUE(encoder.Encode(p.luma.data(), p.Pitch(), p.chroma.data(), p.Pitch(), i == 2, out));
      // Index, flags (intra and IDR on the first and the forced picture), the input's first byte.
      const std::uint8_t flags = i == 1 ? 0 : pf::kEncodeForceIntra | pf::kEncodeForceIdr;
      // Each picture appends six bytes: a four-byte index, the flags byte, and the first luma byte
      // of the input.
      const std::vector<std::uint8_t> expected = {0, 0, 0, static_cast<std::uint8_t>(i), flags, p.luma[0]};
      EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 6, out.end()), expected) << "picture " << i;
    }
    // Three pictures of six bytes each give 18, which shows out accumulates across calls and
    // nothing else is appended.
    EXPECT_EQ(out.size(), 18u);
    EXPECT_EQ(sessions(), 1);
    encoder.Close();
    // Close ends the session, and the report must not mention leftover buffers, so both buffers
    // were destroyed.
    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(std::string(report()).find("buffers left"), std::string::npos);
  }
  dlclose(driver);
}

// A failure at each stage logs its status code, but nothing is torn down at that point. Close
// destroys whatever was created, newest first, then unloads, and a second Close adds no calls.
TEST(TestEncoder, FailuresLogTheirStatusAndLeaveCleanUpToClose) {
  struct Case {
    const char* what;
    void (*arrange)(fakenv::EncoderRecord&);
    bool opens;
    const char* line;
    std::vector<std::string> cleanUp;  // calls after the failing one, at Close
  };
  // A missing device logs nothing. A session failure reports 2 with the driver hint, a setup
  // failure reports 8, and an encoding failure reports 20. The cleanup lists grow with each stage
  // that succeeded before the failure.
  const Case cases[] = {
      {"no device", [](fakenv::EncoderRecord& r) { r.device = false; }, false, "", {"unload"}},
      {"session",
       [](fakenv::EncoderRecord& r) { r.openSession = 2; },
       false,
       "error Test encoder: could not open a session (2) - the graphics driver may be too old\n",
       {"unload"}},
      {"setup",
       [](fakenv::EncoderRecord& r) { r.initialize = 8; },
       false,
       "error Test encoder: setup failed (8)\n",
       {"DestroyEncoder", "unload"}},
      {"encoding",
       [](fakenv::EncoderRecord& r) { r.encodePicture = 20; },
       true,
       "error Test encoder: encoding failed (20)\n",
       {"DestroyInputBuffer", "DestroyBitstreamBuffer", "DestroyEncoder", "unload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakenv::EncoderRecord record;
    c.arrange(record);
    testsupport::ClientLogCapture log;
    TestEncoder encoder = FakeTestEncoder(record);
    // Only the encoding case opens; every other case fails inside Open.
    EXPECT_EQ(encoder.Open(1, 64, 32), c.opens);
    if (c.opens) {
      picturetest::Picture p = MakePicture(64, 32, false, 0);
      std::vector<std::uint8_t> out;
      EXPECT_FALSE(encoder.Encode(p.luma.data(), p.Pitch(), p.chroma.data(), p.Pitch(), false, out));
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(log.AllLeveled(), c.line);
    // The call count is taken after the failure, so the slice compared below holds only what the
    // two Close calls did.
    std::size_t before = record.calls.size();
    encoder.Close();
    encoder.Close();
    EXPECT_EQ(std::vector<std::string>(record.calls.begin() + static_cast<long>(before), record.calls.end()),
              c.cleanUp);
  }
}

// The libx264 / libx265 backend: the stream has the console's shape.
TEST(TestEncoder, SoftwareStreamsHaveOneKeyFrameUnlessForcedWithParameterSetsRepeated) {
  struct Case {
    int format;
    bool hevc;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
    SCOPED_TRACE(c.format);
    auto encoder = picturetest::SoftwareEncoder(c.format, 64, 48);
    // 300 frames lets a default periodic key frame show up as an unexpected IDR.
    const int kFrames = 300;  // far beyond any default key-frame interval
    for (int i = 0; i < kFrames; ++i) {
      std::vector<std::uint8_t> au = picturetest::Encode(*encoder, MakePicture(64, 48, c.format == 2, i), i == 200);
      ASSERT_FALSE(au.empty());
      std::vector<int> types = picturetest::NalTypes(au, c.hevc);
      bool idr = false;
      bool sps = false;
      for (int type : types) {
        // H.264 IDR slices are NAL type 5 and its SPS is type 7. HEVC IDR pictures are types 19
        // and 20 and its SPS is type 33.
        idr = idr || (c.hevc ? type == 19 || type == 20 : type == 5);
        sps = sps || type == (c.hevc ? 33 : 7);
      }
      // Key frames are expected only at 0 and at the forced frame 200. Because SPS presence must
      // match exactly, parameter sets must come with every key frame and with no other frame.
      bool keyExpected = i == 0 || i == 200;
      ASSERT_EQ(idr, keyExpected) << "picture " << i;
      ASSERT_EQ(sps, keyExpected) << "picture " << i;
    }
  }
}

}  // namespace
