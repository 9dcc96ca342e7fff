// ctest: LABELS gpu TIMEOUT 180
// The surface pool: its queue of records (newest wins, drops counted), the slots it creates on the
// GPU layer and their re-creation, and its failures, with the validation layer watching.
#include "client/video/video_surface_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"
#include "tests/video/failing_gpu_device.h"

namespace {

using namespace orvane;
using namespace orvane::platform;
using testsupport::ClientLogCapture;

DecodedFrame Frame(std::uint64_t sequence) {
  DecodedFrame f;
  f.sequence = sequence;
  f.slot = static_cast<std::uint32_t>((sequence - 1) % VideoSurfacePool::kSlotCount);
  f.decodeFenceValue = sequence;
  return f;
}

TEST(VideoSurfacePoolQueue, DefaultRecordIsStudioRangeBt709) {
  DecodedFrame f;
  EXPECT_EQ(f.bitDepth, 8);
  EXPECT_EQ(f.fullRange, 0);
  EXPECT_EQ(f.matrix, 1);
  EXPECT_EQ(f.transfer, 1);
  EXPECT_EQ(f.primaries, 1);
  EXPECT_EQ(f.flowFenceValue, 0u);
  // The colour bytes lie together in this order: consumers read them as one group.
  EXPECT_EQ(&f.fullRange - &f.bitDepth, 1);
  EXPECT_EQ(&f.matrix - &f.bitDepth, 2);
  EXPECT_EQ(&f.transfer - &f.bitDepth, 3);
}

TEST(VideoSurfacePoolQueue, NewestWinsAndDropsAreCounted) {
  VideoSurfacePool pool;
  DecodedFrame out = Frame(99);
  EXPECT_FALSE(pool.TakeLatest(out));
  EXPECT_FALSE(pool.PeekOldest(out));
  EXPECT_FALSE(pool.PopOldest(out));
  EXPECT_EQ(out.sequence, 99u);  // untouched

  for (std::uint64_t s = 1; s <= 3; ++s) pool.Push(Frame(s));
  EXPECT_EQ(pool.PendingCount(), 2u);
  EXPECT_EQ(pool.dropped(), 1u);
  ASSERT_TRUE(pool.PeekOldest(out));
  EXPECT_EQ(out.sequence, 2u);
  EXPECT_EQ(pool.PendingCount(), 2u);
  ASSERT_TRUE(pool.TakeLatest(out));
  EXPECT_EQ(out.sequence, 3u);
  EXPECT_EQ(pool.dropped(), 2u);
  EXPECT_EQ(pool.PendingCount(), 0u);

  pool.Push(Frame(4));
  pool.Push(Frame(5));
  ASSERT_TRUE(pool.PopOldest(out));
  EXPECT_EQ(out.sequence, 4u);
  ASSERT_TRUE(pool.PopOldest(out));
  EXPECT_EQ(out.sequence, 5u);
  EXPECT_EQ(pool.dropped(), 2u);  // popped records were seen

  pool.Push(Frame(6));
  pool.Push(Frame(7));
  pool.Clear();
  EXPECT_EQ(pool.PendingCount(), 0u);
  EXPECT_EQ(pool.dropped(), 2u);  // cleared records are not counted
}

// A producer pushing while the frame loop takes: every record is taken, dropped or still queued,
// the taken ones in order, and the loop is woken by the event.
TEST(VideoSurfacePoolQueue, ProducerAndConsumerAccountForEveryRecord) {
  VideoSurfacePool pool;
  constexpr std::uint64_t kFrames = 20000;
  std::thread producer([&] {
    for (std::uint64_t s = 1; s <= kFrames; ++s) pool.Push(Frame(s));
  });
  std::uint64_t taken = 0, last = 0;
  while (last < kFrames) {
    DecodedFrame f;
    if (!pool.TakeLatest(f)) continue;
    ASSERT_GT(f.sequence, last);
    last = f.sequence;
    ++taken;
  }
  producer.join();
  EXPECT_EQ(taken + pool.dropped() + pool.PendingCount(), kFrames);
}

class VideoSurfacePoolGpu : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_EQ(CreateGpuFactory(factory_), kGpuOk);
    ASSERT_EQ(factory_->CreateDevice(0, device_), kGpuOk);
    failing_ = std::make_unique<testsupport::FailingGpuDevice>(*device_);
  }
  void TearDown() override {
    pool_.Release();
    if (device_) device_->WaitIdle();
    GpuTest::TearDown();
  }

  static void ExpectTexture(GpuResource* texture, std::uint32_t width, std::uint32_t height, GpuFormat format) {
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->Desc().width, width);
    EXPECT_EQ(texture->Desc().height, height);
    EXPECT_EQ(texture->Desc().format, format);
  }

  ClientLogCapture log_;
  std::unique_ptr<GpuFactory> factory_;
  std::unique_ptr<GpuDevice> device_;
  std::unique_ptr<testsupport::FailingGpuDevice> failing_;
  VideoSurfacePool pool_;
};

TEST_F(VideoSurfacePoolGpu, SlotsFollowSizeAndDepth) {
  ASSERT_TRUE(pool_.Init(*device_));
  ASSERT_NE(pool_.decodeFence(), nullptr);
  ASSERT_NE(pool_.releaseFence(), nullptr);
  EXPECT_EQ(pool_.decodeFence()->CompletedValue(), 0u);
  EXPECT_EQ(pool_.generation(), 0u);

  struct Case {
    std::uint32_t width, height;
    bool tenBit;
    bool created;
    std::uint64_t generation;
    GpuFormat y, uv;
  };
  const Case cases[] = {
      {321, 181, false, true, 1, GpuFormat::kR8, GpuFormat::kRg8},    // halves round up
      {321, 181, false, false, 1, GpuFormat::kR8, GpuFormat::kRg8},   // unchanged
      {321, 181, true, true, 2, GpuFormat::kR16, GpuFormat::kRg16},   // depth alone changes
      {64, 36, true, true, 3, GpuFormat::kR16, GpuFormat::kRg16},     // size alone changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.tenBit ? " 10-bit" : " 8-bit"));
    log_.Clear();
    if (!c.created) pool_.slot(1).releaseValue.store(7);
    EXPECT_EQ(pool_.Ensure(c.width, c.height, c.tenBit), c.created);
    EXPECT_EQ(pool_.generation(), c.generation);
    EXPECT_EQ(pool_.width(), c.width);
    EXPECT_EQ(pool_.tenBit(), c.tenBit);
    std::string line = "Video surfaces: " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                       (c.tenBit ? " 10" : " 8") + "-bit, 4 slots";
    EXPECT_EQ(log_.CountExact(line), c.created ? 1 : 0) << log_.All();
    if (!c.created) {
      EXPECT_EQ(log_.All(), "");
    }
    std::uint32_t hw = (c.width + 1) / 2, hh = (c.height + 1) / 2;
    for (std::uint32_t i = 0; i < VideoSurfacePool::kSlotCount; ++i) {
      VideoSurfacePool::Slot& s = pool_.slot(i);
      ExpectTexture(s.y.get(), c.width, c.height, c.y);
      ExpectTexture(s.uv.get(), hw, hh, c.uv);
      for (int k = 0; k < 2; ++k) {
        ExpectTexture(s.flow[k].get(), hw, hh, GpuFormat::kRg16Sint);
        ExpectTexture(s.cost[k].get(), hw, hh, GpuFormat::kR8Uint);
      }
      // Every new generation starts with nothing to wait for; an unchanged one keeps its values.
      EXPECT_EQ(s.releaseValue.load(), !c.created && i == 1 ? 7u : 0u);
    }
  }
}

TEST_F(VideoSurfacePoolGpu, FailedCreationLeavesNoSizeAndIsTriedAgain) {
  ASSERT_TRUE(pool_.Init(*failing_));
  ASSERT_TRUE(pool_.Ensure(64, 36, false));

  // Luma or chroma missing: logged, size 0, generation kept.
  failing_->failTexture = [](const GpuTextureDesc& d) { return d.format == GpuFormat::kRg8; };
  EXPECT_FALSE(pool_.Ensure(128, 72, false));
  EXPECT_EQ(log_.CountExact("VideoSurfacePool: could not create 128x72 shared textures"), 1) << log_.All();
  EXPECT_EQ(pool_.width(), 0u);
  EXPECT_EQ(pool_.height(), 0u);
  EXPECT_EQ(pool_.generation(), 1u);
  // The same size again is a new attempt, not "unchanged".
  int before = failing_->texturesCreated;
  EXPECT_FALSE(pool_.Ensure(128, 72, false));
  EXPECT_GT(failing_->texturesCreated, before);
  EXPECT_EQ(log_.CountExact("VideoSurfacePool: could not create 128x72 shared textures"), 2);

  // A flow or cost texture missing fails without a line of its own.
  failing_->failTexture = [](const GpuTextureDesc& d) { return d.format == GpuFormat::kR8Uint; };
  log_.Clear();
  EXPECT_FALSE(pool_.Ensure(128, 72, false));
  EXPECT_EQ(pool_.width(), 0u);
  EXPECT_EQ(log_.All(), "");

  failing_->failTexture = nullptr;
  EXPECT_TRUE(pool_.Ensure(128, 72, false));
  EXPECT_EQ(pool_.generation(), 2u);
  EXPECT_EQ(pool_.width(), 128u);
}

TEST_F(VideoSurfacePoolGpu, FenceFailureFailsInit) {
  failing_->failFences = true;
  EXPECT_FALSE(pool_.Init(*failing_));
  EXPECT_EQ(log_.CountExact("VideoSurfacePool: could not create shared fences"), 1) << log_.All();
  EXPECT_EQ(pool_.decodeFence(), nullptr);
}

TEST_F(VideoSurfacePoolGpu, PushSetsTheFrameEventAndReleaseLetsGo) {
  ASSERT_TRUE(pool_.Init(*device_));
  WaitEvent* event = pool_.frameEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->TryWait());
  pool_.Push(Frame(1));
  EXPECT_TRUE(event->TryWait());
  EXPECT_FALSE(event->TryWait());  // auto-reset

  ASSERT_TRUE(pool_.Ensure(32, 18, false));
  pool_.Release();
  EXPECT_EQ(pool_.device(), nullptr);
  EXPECT_EQ(pool_.slot(0).y, nullptr);
  EXPECT_EQ(pool_.width(), 0u);
  EXPECT_FALSE(pool_.Ensure(32, 18, false));  // no device
  // Init again on the same device works as the first time.
  ASSERT_TRUE(pool_.Init(*device_));
  EXPECT_TRUE(pool_.Ensure(32, 18, false));
}

}  // namespace
