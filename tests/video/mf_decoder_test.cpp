// ctest: LABELS video_codec TIMEOUT 300
// The Windows decoder over the libavcodec decoder transform, with a picture transport that keeps
// each picture in memory in place of the surface pool.
#include "client/video/mf_decoder.h"

#include <gtest/gtest.h>

#include "../support/client_log_capture.h"
#include "../support/video_fixtures.h"
#include "picture_support.h"

namespace pf = orvane::platform;
using orvane::MfDecoder;
using orvane::MfPictureState;
using picturetest::MakePicture;
using picturetest::Picture;

namespace {

const pf::AdapterLuid kAdapter{};

// Stands in for the pool and copy queue: every picture lands in `pictures`.
class MemoryTransport final : public orvane::MfPictureTransport {
 public:
  // Records the call so the tests can check the order of transport calls, and succeeds only while
  // queueWorks is set.
  bool CreateCopyQueue() override {
    calls.push_back("CreateCopyQueue");
    return queueWorks;
  }
  void StartFences() override { calls.push_back("StartFences"); }
  // Counts a rebuild only when the decoder has marked the surfaces dirty, then clears the flag. So
  // `rebuilds` counts dirty markings, not pictures.
  bool EnsureSurfaces(MfPictureState& state) override {
    if (state.surfacesDirty) ++rebuilds;
    state.surfacesDirty = false;
    return true;
  }
  // Keeps a tight copy of each picture. Luma has `height` rows and the interleaved chroma has
  // (height + 1) / 2 rows. Each row is read at the decoder's own pitch, but only p.Pitch() bytes
  // are copied, so padding is dropped; 180 lines give 90 chroma rows.
  bool UploadPlanes(MfPictureState& state, const std::uint8_t* luma, std::int64_t lumaPitch, const std::uint8_t* chroma,
                    std::int64_t chromaPitch) override {
    Picture p;
    p.width = state.width;
    p.height = state.height;
    p.tenBit = state.tenBit;
    for (std::uint32_t y = 0; y < p.height; ++y)
      p.luma.insert(p.luma.end(), luma + y * lumaPitch, luma + y * lumaPitch + p.Pitch());
    for (std::uint32_t y = 0; y < (p.height + 1) / 2; ++y)
      p.chroma.insert(p.chroma.end(), chroma + y * chromaPitch, chroma + y * chromaPitch + p.Pitch());
    pictures.push_back(std::move(p));
    // The transport, not the decoder, advances the decoded-frame counter, once per stored picture.
    state.framesDecoded.fetch_add(1);
    return true;
  }
  // Tests set `stopped` to make the decoder see a stopped transport.
  bool Stopped() const override { return stopped; }
  void Close() override { calls.push_back("Close"); }

  bool queueWorks = true;
  bool stopped = false;
  int rebuilds = 0;
  std::vector<std::string> calls;
  std::vector<Picture> pictures;
};

TEST(MfDecoder, CpuModeRoundTripsWithTheStreamsColourAndCrop) {
  struct Case {
    int format;
    std::uint32_t width, height, codedHeight;
    std::uint8_t matrix, transfer, primaries;
    const char* streamLine;
  };
  // Format 0 is 8-bit H.264 and format 2 is 10-bit HEVC, opened as codec 1. 180 lines are coded as
  // 192, the next multiple of 16, and the crop must bring the height back to 180.
  const Case cases[] = {
      {0, 320, 180, 192, 1, 1, 1,
       "System decoder stream: 320x180 (coded 320x192) 8-bit, matrix 1, transfer 1, on the CPU"},
      {2, 320, 180, 192, 9, 16, 9,
       "System decoder stream: 320x180 (coded 320x192) 10-bit, matrix 9, transfer 16, on the CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    testsupport::ClientLogCapture log;
    MemoryTransport transport;
    MfDecoder decoder(MfDecoder::kModeCpu, transport);
    ASSERT_TRUE(decoder.Open(kAdapter, c.format == 0 ? 0 : 1));
    EXPECT_STREQ(decoder.Name(), "System decoder (CPU)");
    EXPECT_TRUE(log.Has(spdlog::level::info,
                        std::string("System decoder (CPU) ready (") + (c.format == 0 ? "H.264" : "HEVC") + ")"));
    auto encoder = picturetest::SoftwareEncoder(c.format, c.width, c.height);
    std::vector<Picture> sources;
    for (int i = 0; i < 5; ++i) {
      sources.push_back(MakePicture(c.width, c.height, c.format == 2, i));
      std::vector<std::uint8_t> au = picturetest::Encode(*encoder, sources.back(), false);
      ASSERT_TRUE(decoder.Decode(au.data(), au.size(), 1000 + i));
      // Each access unit must yield its picture within its own Decode call, carrying the timestamp
      // passed in.
      ASSERT_EQ(transport.pictures.size(), static_cast<std::size_t>(i + 1)) << "one picture per access unit";
      EXPECT_EQ(decoder.state().currentTimestamp, 1000u + i);
    }
    EXPECT_EQ(decoder.FramesDecoded(), 5u);
    const MfPictureState& s = decoder.state();
    EXPECT_EQ(s.codedHeight, c.codedHeight);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.matrix, c.matrix);
    EXPECT_EQ(s.transfer, c.transfer);
    EXPECT_EQ(s.primaries, c.primaries);
    EXPECT_EQ(s.fullRange, 0);
    EXPECT_EQ(log.Count(c.streamLine), 1) << log.All();
    // One stream format means the surfaces are built once for all five pictures.
    EXPECT_EQ(transport.rebuilds, 1);
    for (std::size_t i = 0; i < sources.size(); ++i)
      picturetest::ExpectPsnrAbove(sources[i], transport.pictures[i], 35.0, "picture " + std::to_string(i));
    // Closing twice reaches the transport's Close only once, as the recorded calls show.
    decoder.Close();
    decoder.Close();
    EXPECT_EQ(transport.calls, (std::vector<std::string>{"CreateCopyQueue", "StartFences", "Close"}));
  }
}

TEST(MfDecoder, HardwareModesFallToTheCpuHereAndRefuseHevc) {
  // In both hardware modes, H.264 opens on the CPU path and reports the CPU name, while HEVC is
  // refused. Both decoders share one transport.
  for (int mode : {MfDecoder::kModeHardware, MfDecoder::kModeHardwareCopy}) {
    SCOPED_TRACE(mode);
    testsupport::ClientLogCapture log;
    MemoryTransport transport;
    MfDecoder h264(mode, transport);
    ASSERT_TRUE(h264.Open(kAdapter, 0));
    EXPECT_STREQ(h264.Name(), "System decoder (CPU)") << "the name follows what Open achieved";
    EXPECT_TRUE(log.Has(spdlog::level::warn,
                        "System decoder: no GPU video device in this build - decoding on the CPU with libavcodec"));
    MfDecoder hevc(mode, transport);
    EXPECT_FALSE(hevc.Open(kAdapter, 1));
    EXPECT_TRUE(log.Has(spdlog::level::warn, "System decoder: HEVC does not run on this graphics card"));
  }
}

TEST(MfDecoder, NoCopyQueueMeansNoDecoder) {
  testsupport::ClientLogCapture log;
  MemoryTransport transport;
  // With the copy queue failing, Open stops before StartFences but still closes the transport, and
  // later Decode calls fail.
  transport.queueWorks = false;
  MfDecoder decoder(MfDecoder::kModeCpu, transport);
  EXPECT_FALSE(decoder.Open(kAdapter, 0));
  EXPECT_TRUE(log.Has(spdlog::level::err, "System decoder: could not create its D3D12 copy queue"));
  EXPECT_EQ(transport.calls, (std::vector<std::string>{"CreateCopyQueue", "Close"}));
  std::uint8_t byte = 0;
  EXPECT_FALSE(decoder.Decode(&byte, 1, 0));
}

// Inputs that give no picture: an H.264 sequence parameter set alone.
std::vector<std::uint8_t> ParameterSetsOnly(const std::vector<std::uint8_t>& idr) {
  std::vector<std::uint8_t> au;
  // Keeping i + 4 < size keeps idr[i + 3] inside the buffer.
  for (std::size_t i = 0; i + 4 < idr.size(); ++i)
    if (idr[i] == 0 && idr[i + 1] == 0 && idr[i + 2] == 1 && (idr[i + 3] & 0x1F) == 5) {
      au.assign(idr.begin(), idr.begin() + static_cast<long>(i) - (i > 0 && idr[i - 1] == 0 ? 1 : 0));
      break;
    }
  return au;
}

TEST(MfDecoder, ThreeInputsInARowWithoutAPictureReportFailureUntilOneComesOut) {
  MemoryTransport transport;
  MfDecoder decoder(MfDecoder::kModeCpu, transport);
  ASSERT_TRUE(decoder.Open(kAdapter, 0));
  auto encoder = picturetest::SoftwareEncoder(0, 160, 96);
  std::vector<std::uint8_t> idr = picturetest::Encode(*encoder, MakePicture(160, 96, false, 0), false);
  std::vector<std::uint8_t> headers = ParameterSetsOnly(idr);
  ASSERT_FALSE(headers.empty());
  // Failure is reported once three inputs in a row have given no picture. The headers-only inputs
  // at 0 and 1 succeed; those at 2 and 3 fail.
  EXPECT_TRUE(decoder.Decode(headers.data(), headers.size(), 0));
  EXPECT_TRUE(decoder.Decode(headers.data(), headers.size(), 1));
  EXPECT_FALSE(decoder.Decode(headers.data(), headers.size(), 2));
  EXPECT_FALSE(decoder.Decode(headers.data(), headers.size(), 3));
  EXPECT_TRUE(transport.pictures.empty());
  EXPECT_TRUE(decoder.Decode(idr.data(), idr.size(), 4)) << "a picture resets the count";
  EXPECT_EQ(transport.pictures.size(), 1u);
  for (int i = 1; i < 4; ++i) {
    std::vector<std::uint8_t> au = picturetest::Encode(*encoder, MakePicture(160, 96, false, i), false);
    EXPECT_TRUE(decoder.Decode(au.data(), au.size(), 4 + i)) << "low delay never builds a lag";
  }
  // The input that gave the last picture counts as the first of the three.
  EXPECT_TRUE(decoder.Decode(headers.data(), headers.size(), 8));
  // After the picture at 7 the count is 1. The headers at 8 make it 2 and succeed; those at 9 make
  // it 3 and fail.
  EXPECT_FALSE(decoder.Decode(headers.data(), headers.size(), 9));
}

TEST(MfDecoder, OnlyTheFirstFiveErrorsAreLoggedUntilClose) {
  testsupport::ClientLogCapture log;
  MemoryTransport transport;
  MfDecoder decoder(MfDecoder::kModeCpu, transport);
  ASSERT_TRUE(decoder.Open(kAdapter, 0));
  // A slice that names a picture parameter set the stream never sent.
  const std::vector<std::uint8_t> bad = {0, 0, 0, 1, 0x41, 0xFF, 0xFF, 0xFF};
  // Eight refusals in a row produce only five log lines.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(decoder.Decode(bad.data(), bad.size(), i));
  EXPECT_EQ(log.Count("System decoder: frame refused (0x"), 5) << log.All();
  // An empty input fails without logging, so the count is still 5 before the reopen.
  EXPECT_FALSE(decoder.Decode(bad.data(), 0, 9)) << "nothing to decode";
  // Opening again restarts the count of logged errors, so the next refusal becomes the sixth line.
  ASSERT_TRUE(decoder.Open(kAdapter, 0));
  EXPECT_FALSE(decoder.Decode(bad.data(), bad.size(), 0));
  EXPECT_EQ(log.Count("System decoder: frame refused (0x"), 6);
}

TEST(MfDecoder, AStoppedTransportMakesEveryDecodeFailAtOnce) {
  MemoryTransport transport;
  MfDecoder decoder(MfDecoder::kModeCpu, transport);
  ASSERT_TRUE(decoder.Open(kAdapter, 0));
  auto encoder = picturetest::SoftwareEncoder(0, 160, 96);
  std::vector<std::uint8_t> au = picturetest::Encode(*encoder, MakePicture(160, 96, false, 0), false);
  // With the transport stopped, Decode fails before any picture reaches it. Clearing the flag lets
  // the same access unit decode.
  transport.stopped = true;
  EXPECT_FALSE(decoder.Decode(au.data(), au.size(), 0));
  EXPECT_TRUE(transport.pictures.empty());
  transport.stopped = false;  // what Close does
  EXPECT_TRUE(decoder.Decode(au.data(), au.size(), 0));
  EXPECT_EQ(transport.pictures.size(), 1u);
}

TEST(MfDecoder, AResolutionChangeRebuildsTheSurfaces) {
  testsupport::ClientLogCapture log;
  MemoryTransport transport;
  MfDecoder decoder(MfDecoder::kModeCpu, transport);
  ASSERT_TRUE(decoder.Open(kAdapter, 0));
  auto encoder = picturetest::SoftwareEncoder(0, 320, 180);
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint8_t> au = picturetest::Encode(*encoder, MakePicture(320, 180, false, i), false);
    ASSERT_TRUE(decoder.Decode(au.data(), au.size(), i));
  }
  // Reopening the encoder at 1920 x 1080 sends a new stream into the same decoder. 1080 lines are
  // coded as 1088, the next multiple of 16.
  ASSERT_TRUE(encoder->Open(0, 1920, 1080));
  Picture big = MakePicture(1920, 1080, false, 2);
  std::vector<std::uint8_t> au = picturetest::Encode(*encoder, big, false);
  ASSERT_TRUE(decoder.Decode(au.data(), au.size(), 2));
  // The size change marks the surfaces dirty once more and logs a second stream line, giving two
  // rebuilds in all.
  EXPECT_EQ(transport.rebuilds, 2);
  EXPECT_EQ(log.Count("System decoder stream: "), 2);
  EXPECT_EQ(log.Count("System decoder stream: 1920x1080 (coded 1920x1088) 8-bit"), 1);
  ASSERT_EQ(transport.pictures.size(), 3u);
  picturetest::ExpectPsnrAbove(big, transport.pictures[2], 35.0, "after the change");
}

}  // namespace
