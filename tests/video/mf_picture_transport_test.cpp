// ctest: LABELS gpu;video_codec TIMEOUT 300
// The Windows decoder writing into the surface pool through its GPU transport: pictures from the
// test encoder read back from the pool's slots the way the renderer reaches them (its queue waits
// on the decode fence, then signals the release fence), with the validation layer watching. The
// CPU mode's system-memory route on the platform's transform; the hardware modes' routes (shared
// texture, copy through memory) on a stand-in video device.
#include "client/video/mf_picture_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_video_device.h"
#include "picture_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"
#include "tests/video/failing_gpu_device.h"

namespace {

using namespace orvane;
using namespace orvane::platform;
using picturetest::Picture;
using testsupport::ClientLogCapture;

const AdapterLuid kAdapter{};

class MfTransport : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_EQ(CreateGpuFactory(factory_), kGpuOk);
    ASSERT_EQ(factory_->CreateDevice(0, device_), kGpuOk);
    failing_ = std::make_unique<testsupport::FailingGpuDevice>(*device_);
  }
  void TearDown() override {
    ReleaseAll();
    GpuTest::TearDown();
  }

  // Lets go of the decoder, its transport and the pool: at the end of a test, or before the next
  // case of a table opens them again.
  void ReleaseAll() {
    decoder_.reset();
    transport_.reset();
    if (device_) device_->WaitIdle();
    pool_.Release();
  }

  void Open(int codec, GpuDevice* device = nullptr) {
    ASSERT_TRUE(pool_.Init(device != nullptr ? *device : *device_));
    transport_ = std::make_unique<MfGpuPictureTransport>(pool_);
    decoder_ = std::make_unique<MfDecoder>(MfDecoder::kModeCpu, *transport_);
    ASSERT_TRUE(decoder_->Open(kAdapter, codec));
  }

  // What the renderer does with a record: its queue waits for the picture, reads the slot, and
  // signals the release fence, whose value the slot keeps.
  Picture Take(const DecodedFrame& frame) {
    GpuQueue& queue = device_->DirectQueue();
    queue.Wait(*pool_.decodeFence(), frame.decodeFenceValue);
    VideoSurfacePool::Slot& slot = pool_.slot(frame.slot);
    Picture p;
    p.width = frame.width;
    p.height = frame.height;
    p.tenBit = frame.bitDepth == 10;
    p.luma = testsupport::ReadBack(*device_, *slot.y, kGpuStateCommon);
    p.chroma = testsupport::ReadBack(*device_, *slot.uv, kGpuStateCommon);
    queue.Signal(*pool_.releaseFence(), ++releaseCounter_);
    slot.releaseValue.store(releaseCounter_);
    return p;
  }

  ClientLogCapture log_;
  std::unique_ptr<GpuFactory> factory_;
  std::unique_ptr<GpuDevice> device_;
  std::unique_ptr<testsupport::FailingGpuDevice> failing_;
  VideoSurfacePool pool_;
  std::unique_ptr<MfGpuPictureTransport> transport_;
  std::unique_ptr<MfDecoder> decoder_;
  std::uint64_t releaseCounter_ = 0;
};

TEST_F(MfTransport, PicturesReachThePoolSlotsInOrder) {
  struct Case {
    int format;
    std::uint32_t width, height;
    int pictures;
    std::uint8_t matrix, transfer, primaries;
  };
  const Case cases[] = {
      {0, 320, 180, 6, 1, 1, 1},    // x264, 8-bit BT.709; 180 lines coded as 192
      {2, 256, 144, 5, 9, 16, 9},   // x265 Main10, PQ / BT.2020
      {0, 1920, 1080, 2, 1, 1, 1},  // coded as 1088
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " " << c.width << "x" << c.height);
    Open(c.format == 0 ? 0 : 1);
    std::uint64_t generation = pool_.generation();
    auto encoder = picturetest::SoftwareEncoder(c.format, c.width, c.height);
    std::uint64_t lastFence = pool_.decodeFence()->CompletedValue();
    for (int i = 0; i < c.pictures; ++i) {
      Picture source = picturetest::MakePicture(c.width, c.height, c.format == 2, i);
      std::vector<std::uint8_t> au = picturetest::Encode(*encoder, source, false);
      ASSERT_TRUE(decoder_->Decode(au.data(), au.size(), 500 + i));
      DecodedFrame f;
      ASSERT_TRUE(pool_.TakeLatest(f)) << "the picture is handed over within its Decode call";
      EXPECT_EQ(f.slot, static_cast<std::uint32_t>(i % 4));
      EXPECT_EQ(f.sequence, static_cast<std::uint64_t>(i + 1));
      EXPECT_GT(f.decodeFenceValue, lastFence);
      lastFence = f.decodeFenceValue;
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
      EXPECT_EQ(f.bitDepth, c.format == 2 ? 10 : 8);
      EXPECT_EQ(f.fullRange, 0);
      EXPECT_EQ(f.matrix, c.matrix);
      EXPECT_EQ(f.transfer, c.transfer);
      EXPECT_EQ(f.primaries, c.primaries);
      EXPECT_EQ(f.sourceTimestamp, 500u + i);
      EXPECT_EQ(f.flowFenceValue, 0u);
      EXPECT_GT(f.decodeMs, 0.0f);
      Picture shown = Take(f);
      picturetest::ExpectPsnrAbove(source, shown, 35.0, "picture " + std::to_string(i));
      if (c.format == 2) {
        // The 10 bits sit high in each 16-bit sample.
        const auto* samples = reinterpret_cast<const std::uint16_t*>(shown.luma.data());
        for (std::size_t k = 0; k < shown.luma.size() / 2; k += 97) ASSERT_EQ(samples[k] & 0x3F, 0) << k;
      }
    }
    EXPECT_EQ(pool_.generation(), generation + 1);
    EXPECT_EQ(pool_.width(), c.width);
    EXPECT_EQ(decoder_->FramesDecoded(), static_cast<std::uint64_t>(c.pictures));
    EXPECT_GT(decoder_->LastDecodeMs(), 0.0f);
    EXPECT_EQ(pool_.dropped(), 0u);
    decoder_->Close();
    // Nothing handed out is left unsignalled.
    EXPECT_GE(pool_.decodeFence()->CompletedValue(), lastFence);
    ReleaseAll();
  }
}

TEST_F(MfTransport, ASizeChangeMakesNewSlotsAndNoStalePicture) {
  Open(0);
  std::uint32_t sizes[][2] = {{320, 180}, {192, 108}};
  int t = 0;
  for (auto [width, height] : sizes) {
    SCOPED_TRACE(width);
    auto encoder = picturetest::SoftwareEncoder(0, width, height);
    for (int i = 0; i < 3; ++i, ++t) {
      Picture source = picturetest::MakePicture(width, height, false, t);
      std::vector<std::uint8_t> au = picturetest::Encode(*encoder, source, false);
      ASSERT_TRUE(decoder_->Decode(au.data(), au.size(), t));
      DecodedFrame f;
      ASSERT_TRUE(pool_.TakeLatest(f));
      ASSERT_EQ(f.width, pool_.width()) << "a record always matches the pool's slots";
      picturetest::ExpectPsnrAbove(source, Take(f), 35.0, "picture " + std::to_string(t));
    }
  }
  EXPECT_EQ(pool_.generation(), 2u);
  EXPECT_EQ(log_.Count("Video surfaces: 192x108 8-bit, 4 slots"), 1);
}

TEST_F(MfTransport, AStalledCopyStopsTheDecoderOnce) {
  Open(0);
  auto encoder = picturetest::SoftwareEncoder(0, 128, 72);
  std::vector<std::uint8_t> first = picturetest::Encode(*encoder, picturetest::MakePicture(128, 72, false, 0), false);
  ASSERT_TRUE(decoder_->Decode(first.data(), first.size(), 0));
  DecodedFrame f;
  ASSERT_TRUE(pool_.TakeLatest(f));
  device_->WaitIdle();
  // The renderer holds slot 1 behind a release value it has not reached: the copy cannot start.
  pool_.slot(1).releaseValue.store(1000);
  std::vector<std::uint8_t> second = picturetest::Encode(*encoder, picturetest::MakePicture(128, 72, false, 1), false);
  EXPECT_TRUE(decoder_->Decode(second.data(), second.size(), 1));
  ASSERT_TRUE(pool_.TakeLatest(f)) << "the record is pushed before its copy is done";
  // The decoder never waits for the copy: the next picture is decoded, and dropped while the copy
  // may still finish.
  std::vector<std::uint8_t> third = picturetest::Encode(*encoder, picturetest::MakePicture(128, 72, false, 2), false);
  const std::uint64_t droppedBefore = pool_.dropped();
  EXPECT_TRUE(decoder_->Decode(third.data(), third.size(), 2));
  EXPECT_EQ(pool_.dropped(), droppedBefore + 1);
  EXPECT_EQ(log_.Count("decoding stops"), 0);
  // Once the copy has been unfinished for longer than it may be, the next picture stops the decoder.
  std::this_thread::sleep_for(std::chrono::milliseconds(MfGpuPictureTransport::kCopyWaitMs + 100));
  EXPECT_FALSE(decoder_->Decode(third.data(), third.size(), 3));
  EXPECT_EQ(log_.CountExact("System decoder: the graphics card did not finish copying a picture - decoding stops"),
            1)
      << log_.All();
  // A renderer waiting for that picture is let go.
  EXPECT_GE(pool_.decodeFence()->CompletedValue(), f.decodeFenceValue);
  EXPECT_FALSE(decoder_->Decode(third.data(), third.size(), 4));
  EXPECT_EQ(log_.Count("decoding stops"), 1);
  EXPECT_FALSE(pool_.TakeLatest(f));
  // The renderer lets go of the slot; the held copy finishes and the decoder closes cleanly.
  pool_.releaseFence()->Signal(1000);
  decoder_->Close();
}

TEST_F(MfTransport, MissingResourcesLosePicturesWithLimitedLines) {
  Open(0, failing_.get());
  auto encoder = picturetest::SoftwareEncoder(0, 64, 36);
  failing_->failBuffers = true;
  std::vector<std::uint8_t> au = picturetest::Encode(*encoder, picturetest::MakePicture(64, 36, false, 0), false);
  EXPECT_FALSE(decoder_->Decode(au.data(), au.size(), 0));
  EXPECT_EQ(log_.CountExact("System decoder: could not create the upload buffer"), 1) << log_.All();
  failing_->failBuffers = false;

  // A new size whose textures cannot be made: every picture lost, the line only five times.
  failing_->failTexture = [](const GpuTextureDesc& d) { return d.width == 96; };
  auto wide = picturetest::SoftwareEncoder(0, 96, 54);
  for (int i = 0; i < 7; ++i) {
    au = picturetest::Encode(*wide, picturetest::MakePicture(96, 54, false, i), false);
    EXPECT_FALSE(decoder_->Decode(au.data(), au.size(), i));
  }
  EXPECT_EQ(log_.CountExact("System decoder: the picture textures could not be created"), 5);
  EXPECT_EQ(pool_.width(), 0u);
  DecodedFrame f;
  EXPECT_FALSE(pool_.TakeLatest(f));

  // Once they can be made, pictures come through again.
  failing_->failTexture = nullptr;
  au = picturetest::Encode(*wide, picturetest::MakePicture(96, 54, false, 7), true);
  EXPECT_TRUE(decoder_->Decode(au.data(), au.size(), 7));
  ASSERT_TRUE(pool_.TakeLatest(f));
  picturetest::ExpectPsnrAbove(picturetest::MakePicture(96, 54, false, 7), Take(f), 35.0, "after recovery");
}

// The hardware modes on the stand-in video device: the transform's pictures sit in its textures.
class MfHardwareRoutes : public MfTransport {
 protected:
  void TearDown() override {
    decoder_.reset();  // before the video device's GPU objects go with the device
    MfTransport::TearDown();
  }

  void OpenHardware(int mode) {
    ASSERT_TRUE(pool_.Init(*device_));
    transport_ = std::make_unique<MfGpuPictureTransport>(pool_);
    decoder_ = std::make_unique<MfDecoder>(mode, *transport_);
    MfDecoder::Platform platform;
    platform.openVideoDevice = [this](const AdapterLuid&) {
      auto video = std::make_unique<fakevideo::VideoDevice>(record_, *device_);
      video_ = video.get();
      return video;
    };
    platform.createTransform = [this](VideoSubtype codec, int threads) {
      auto transform = std::make_unique<fakevideo::TextureTransform>(CreateDecoderTransform(codec, threads), *video_);
      transform_ = transform.get();
      return transform;
    };
    decoder_->SetPlatform(platform);
    ASSERT_TRUE(decoder_->Open(kAdapter, 0));
  }

  fakevideo::DeviceRecord record_;
  fakevideo::VideoDevice* video_ = nullptr;
  fakevideo::TextureTransform* transform_ = nullptr;
};

TEST_F(MfHardwareRoutes, EveryRouteBringsTheDecodedPictureIntoTheSlots) {
  const std::string sharedWarning =
      "System decoder: this driver cannot share a video texture between D3D11 and D3D12 - pictures go through "
      "system memory";
  struct Case {
    const char* what;
    int mode;
    int sharedTextureFailures;
    std::uint32_t fenceStatus;
    const char* name;
    std::vector<std::string> textures;
    std::string warning;
  };
  const Case cases[] = {
      {"shared texture", 0, 0, 0, "System hardware decoder", {"shared 128x72 rt 0"}, ""},
      {"shared only as a render target", 0, 1, 0, "System hardware decoder",
       {"shared 128x72 rt 0", "shared 128x72 rt 1"}, ""},
      {"no shared texture", 0, 2, 0, "System hardware decoder (copy through memory)",
       {"shared 128x72 rt 0", "shared 128x72 rt 1", "staging 128x72"}, sharedWarning},
      {"no shared fence", 0, 0, 0x887a0004, "System hardware decoder (copy through memory)", {"staging 128x72"},
       "System decoder: could not share a fence with D3D11 (0x887a0004) - pictures go through system memory"},
      {"copy through memory asked", 1, 0, 0, "System hardware decoder (copy through memory)", {"staging 128x72"},
       ""},
  };
  const int kPictures = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record_ = {};
    record_.sharedTextureFailures = c.sharedTextureFailures;
    record_.fenceStatus = c.fenceStatus;
    log_.Clear();
    OpenHardware(c.mode);
    auto encoder = picturetest::SoftwareEncoder(0, 128, 72);  // coded as 128x80
    std::uint64_t lastFence = 0;
    for (int i = 0; i < kPictures; ++i) {
      std::vector<std::uint8_t> au = picturetest::Encode(*encoder, picturetest::MakePicture(128, 72, false, i), false);
      ASSERT_TRUE(decoder_->Decode(au.data(), au.size(), i));
      DecodedFrame f;
      ASSERT_TRUE(pool_.TakeLatest(f));
      EXPECT_EQ(f.slot, static_cast<std::uint32_t>(i % 4));
      EXPECT_GT(f.decodeFenceValue, lastFence);
      lastFence = f.decodeFenceValue;
      ASSERT_EQ(f.width, 128u);
      ASSERT_EQ(f.height, 72u);
      Picture shown = Take(f);
      ASSERT_EQ(shown.luma, transform_->last.luma) << "picture " << i;
      ASSERT_EQ(shown.chroma, transform_->last.chroma) << "picture " << i;
    }
    EXPECT_STREQ(decoder_->Name(), c.name);
    EXPECT_EQ(record_.textures, c.textures) << "made once, kept for every picture";
    // Each picture: its displayed part (chroma rows in pairs) from the subresource it was decoded into.
    ASSERT_EQ(record_.copies, kPictures);
    for (int i = 0; i < kPictures; ++i) {
      EXPECT_EQ(record_.subresources[i], static_cast<std::uint32_t>(i % 3));
      const VideoBox& box = record_.boxes[i];
      EXPECT_EQ(std::vector<std::uint32_t>({box.left, box.top, box.right, box.bottom}),
                std::vector<std::uint32_t>({0, 0, 128, 72}));
    }
    bool shared = c.textures.back().starts_with("shared");
    EXPECT_EQ(record_.signals, shared ? kPictures : 0);
    EXPECT_EQ(record_.flushes, shared ? kPictures : 0);
    EXPECT_EQ(record_.maps, shared ? 0 : kPictures);
    EXPECT_EQ(log_.CountExact("System decoder: this driver cannot share a video texture between D3D11 and D3D12 - "
                              "pictures go through system memory") +
                  log_.Count("could not share a fence"),
              c.warning.empty() ? 0 : 1)
        << log_.All();
    if (!c.warning.empty()) {
      EXPECT_EQ(log_.CountExact(c.warning), 1) << log_.All();
    }
    decoder_->Close();
    EXPECT_GE(pool_.decodeFence()->CompletedValue(), lastFence);
    ReleaseAll();
  }
}

TEST_F(MfHardwareRoutes, AReadBackTextureThatCannotBeMadeLosesPicturesWithLimitedLines) {
  record_.stagingFails = true;
  OpenHardware(MfDecoder::kModeHardwareCopy);
  auto encoder = picturetest::SoftwareEncoder(0, 64, 36);
  for (int i = 0; i < 7; ++i) {
    std::vector<std::uint8_t> au = picturetest::Encode(*encoder, picturetest::MakePicture(64, 36, false, i), false);
    EXPECT_FALSE(decoder_->Decode(au.data(), au.size(), i));
  }
  EXPECT_EQ(log_.CountExact("System decoder: could not create the read-back texture"), 5) << log_.All();
  DecodedFrame f;
  EXPECT_FALSE(pool_.TakeLatest(f));
  // Once it can be made, pictures come through.
  record_.stagingFails = false;
  std::vector<std::uint8_t> au = picturetest::Encode(*encoder, picturetest::MakePicture(64, 36, false, 7), false);
  EXPECT_TRUE(decoder_->Decode(au.data(), au.size(), 7));
  ASSERT_TRUE(pool_.TakeLatest(f));
  Picture shown = Take(f);
  EXPECT_EQ(shown.luma, transform_->last.luma);
  EXPECT_EQ(shown.chroma, transform_->last.chroma);
}

}  // namespace
