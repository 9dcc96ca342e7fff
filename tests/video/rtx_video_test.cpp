// ctest: LABELS gpu TIMEOUT 300
// The RTX Video bridge: on this machine's GPU (not NVIDIA's) it ends at the vendor check and the
// post chain serves RTX VSR with FSR 1; on a fake video processor (an NVIDIA adapter as far as the
// bridge can tell) its set-up, re-use, colour spaces, shared-fence steps, failures and self-test,
// and the post chain's RTX path end to end.
#include <gtest/gtest.h>

#include "tests/video/fake_video_processor.h"
#include "tests/video/post_chain_support.h"

namespace rtxtest {
namespace {

using namespace orvane::post_chain;
using orvane::GpuMark;
using orvane::RtxVideo;
using postchaintest::PostChainGpuTest;
namespace ref = orvane::reference;

pf::GpuAdapterDesc NvidiaAdapter() {
  pf::GpuAdapterDesc desc;
  desc.description = "NVIDIA GeForce RTX (fake)";
  desc.vendorId = 0x10DE;
  return desc;
}

RtxConfig Config(std::uint32_t sw, std::uint32_t sh, std::uint32_t ow, std::uint32_t oh) {
  RtxConfig c;
  c.sourceWidth = sw;
  c.sourceHeight = sh;
  c.outputWidth = ow;
  c.outputHeight = oh;
  c.superResolution = 1;
  return c;
}

class RtxVideoTest : public PostChainGpuTest {
 protected:
  void SetUp() override {
    PostChainGpuTest::SetUp();
    Create(64, 48);
  }
  RtxVideo::Opener FakeOpener() {
    return [this](const pf::AdapterLuid&) -> std::unique_ptr<pf::VideoProcessorDevice> {
      ++opened_;
      if (!deviceAvailable_) return nullptr;
      return std::make_unique<FakeVideoProcessor>(state_);
    };
  }
  std::shared_ptr<FakeVideoState> state_ = std::make_shared<FakeVideoState>();
  bool deviceAvailable_ = true;
  int opened_ = 0;
};

TEST_F(RtxVideoTest, ThisMachinesGpuIsNotNvidiasSoRtxVsrRunsFsr1) {
  // The fixture's post chain was made on lavapipe with the system's video processor.
  EXPECT_TRUE(log_.Has(spdlog::level::info, "RTX Video: not an NVIDIA GPU - unavailable")) << log_.All();
  EXPECT_TRUE(log_.Has(spdlog::level::info, "PostChain: RTX Video unavailable - RTX VSR falls back to FSR 1"));
  EXPECT_FALSE(chain_.rtxAvailable());
  SetPicture(picturetest::MakePicture(32, 24, false, 0));
  FrameParams params;
  params.upscaler = kUpscalerRtxVsr;
  DrawFrame(params);
  EXPECT_FALSE(chain_.plan().rtxPath);
  EXPECT_EQ(chain_.plan().params.upscaler, kUpscalerFsr1);
  EXPECT_EQ(chain_.plan().params.sharpening, kSharpeningRcas);
  EXPECT_FLOAT_EQ(chain_.plan().params.sharpness, 0.25f);
}

TEST_F(RtxVideoTest, InitEndsAtTheFirstStepThatFails) {
  pf::GpuDevice& device = *presenter_->device();
  {
    RtxVideo rtx(FakeOpener());
    pf::GpuAdapterDesc other = NvidiaAdapter();
    other.vendorId = 0x1002;
    EXPECT_FALSE(rtx.Init(device, other));
    EXPECT_EQ(opened_, 0);  // the vendor check comes first
  }
  {
    deviceAvailable_ = false;
    RtxVideo rtx(FakeOpener());
    EXPECT_FALSE(rtx.Init(device, NvidiaAdapter()));
    EXPECT_TRUE(log_.Has(spdlog::level::warn, "RTX Video: D3D11 video device unavailable"));
    deviceAvailable_ = true;
  }
  {
    state_->fenceStatus = 0x887A0005;
    RtxVideo rtx(FakeOpener());
    EXPECT_FALSE(rtx.Init(device, NvidiaAdapter()));
    EXPECT_FALSE(rtx.ready());
    EXPECT_TRUE(log_.Has(spdlog::level::warn, "RTX Video: could not share a fence with D3D11 (0x887a0005)"))
        << log_.All();
    state_->fenceStatus = pf::kGpuOk;
  }
  RtxVideo rtx(FakeOpener());
  EXPECT_TRUE(rtx.Init(device, NvidiaAdapter()));
  EXPECT_TRUE(rtx.ready());
  EXPECT_EQ(state_->priorityRaised, 2);  // also by the attempt whose fence failed
  EXPECT_TRUE(log_.Has(spdlog::level::info, "RTX Video: D3D11 video processor bridge ready"));
  rtx.Release();
  EXPECT_FALSE(rtx.ready());
  EXPECT_EQ(state_->stateCleared, 1);
}

TEST_F(RtxVideoTest, PrepareCreatesOnlyWhatTheConfigurationNeeds) {
  RtxVideo rtx(FakeOpener());
  EXPECT_FALSE(rtx.Prepare(Config(32, 24, 64, 48)));  // not ready
  ASSERT_TRUE(rtx.Init(*presenter_->device(), NvidiaAdapter()));

  RtxConfig c = Config(32, 24, 64, 48);
  ASSERT_TRUE(rtx.Prepare(c));
  EXPECT_EQ(state_->inputsCreated, 1);
  EXPECT_EQ(state_->inputFormat, pf::GpuFormat::kNv12);
  EXPECT_EQ(rtx.outputFormat(), pf::GpuFormat::kRgba8);
  ASSERT_NE(rtx.output(), nullptr);
  EXPECT_EQ(rtx.output()->Desc().width, 64u);
  EXPECT_EQ(state_->processorSize[3], 48u);
  EXPECT_EQ(state_->inputColorSpace, 8u);  // limited BT.709
  EXPECT_EQ(state_->outputColorSpace, 0u);
  EXPECT_TRUE(log_.Has(spdlog::level::info,
                       "RTX Video: 32x24 -> 64x48 SDR, super resolution on (0x00000000), RTX HDR off (0x00000000)"))
      << log_.All();

  // The same configuration: nothing happens.
  log_.Clear();
  ASSERT_TRUE(rtx.Prepare(c));
  EXPECT_EQ(log_.All(), "");

  // Only colour or switches: the extensions again, no new textures; a refused extension shows
  // only in the line.
  state_->rtxHdrStatus = 0x80070057;
  c.superResolution = 0;
  c.rtxHdr = 1;
  c.fullRange = 1;
  ASSERT_TRUE(rtx.Prepare(c));
  EXPECT_EQ(state_->inputsCreated, 1);
  EXPECT_EQ(state_->inputColorSpace, 9u);  // full BT.709
  EXPECT_TRUE(log_.Has(spdlog::level::info,
                       "RTX Video: 32x24 -> 64x48 SDR, super resolution off (0x00000000), RTX HDR on (0x80070057)"));

  // The colour spaces of the table.
  const struct {
    std::uint8_t matrix, transfer, full;
    std::uint32_t space;
  } spaces[] = {{9, 16, 1, 13}, {1, 16, 0, 13}, {6, 1, 0, 6}, {5, 1, 1, 7}, {9, 1, 0, 10}, {10, 1, 1, 11}, {2, 1, 0, 8}};
  for (const auto& s : spaces) {
    c.matrix = s.matrix;
    c.transfer = s.transfer;
    c.fullRange = s.full;
    ASSERT_TRUE(rtx.Prepare(c));
    EXPECT_EQ(state_->inputColorSpace, s.space) << int(s.matrix) << " " << int(s.transfer);
  }

  // The swap chain switched to HDR10: a new output in the 10-bit format.
  c.outputHdr = 1;
  ASSERT_TRUE(rtx.Prepare(c));
  EXPECT_EQ(state_->inputsCreated, 2);
  EXPECT_EQ(rtx.outputFormat(), pf::GpuFormat::kRgb10a2);
  EXPECT_EQ(state_->outputColorSpace, 12u);
  // A 10-bit pool: P010 input.
  c.tenBit = 1;
  ASSERT_TRUE(rtx.Prepare(c));
  EXPECT_EQ(state_->inputFormat, pf::GpuFormat::kP010);

  // An output size of 0: the error line and no per-size objects.
  const RtxConfig zero = Config(1920, 1080, 0, 0);
  EXPECT_FALSE(rtx.Prepare(zero));
  EXPECT_TRUE(log_.Has(spdlog::level::err, "RTX Video: could not set up 1920x1080 -> 0x0")) << log_.All();
  EXPECT_FALSE(rtx.prepared());
  EXPECT_EQ(rtx.output(), nullptr);
  // A processor the device cannot make: the same.
  state_->processorStatus = pf::kGpuFail;
  EXPECT_FALSE(rtx.Prepare(Config(32, 24, 64, 48)));
  EXPECT_EQ(rtx.output(), nullptr);
  EXPECT_TRUE(log_.Has(spdlog::level::err, "RTX Video: could not set up 32x24 -> 64x48"));
}

TEST_F(RtxVideoTest, BlitStepsTheSharedFenceTwiceEvenWhenItFails) {
  RtxVideo rtx(FakeOpener());
  ASSERT_TRUE(rtx.Init(*presenter_->device(), NvidiaAdapter()));
  pf::GpuQueue& queue = *presenter_->queue();
  EXPECT_FALSE(rtx.Blit(queue));  // nothing prepared
  ASSERT_TRUE(rtx.Prepare(Config(32, 24, 64, 48)));
  EXPECT_TRUE(rtx.Blit(queue));
  EXPECT_EQ(state_->waits, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(state_->signals, (std::vector<std::uint64_t>{2}));
  state_->blitStatus = 0x887A0006;
  EXPECT_FALSE(rtx.Blit(queue));
  EXPECT_TRUE(log_.Has(spdlog::level::warn, "RTX Video: VideoProcessorBlt failed (0x887a0006)")) << log_.All();
  EXPECT_EQ(state_->waits, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(state_->signals, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(rtx.fenceValue(), 4u);
  presenter_->WaitForGpu();
}

TEST_F(RtxVideoTest, SelfTestComparesBlitsWithSuperResolutionOffAndOn) {
  RtxVideo rtx(FakeOpener());
  ASSERT_TRUE(rtx.Init(*presenter_->device(), NvidiaAdapter()));
  RtxVideo::SelfTestResult none = rtx.SelfTest();  // not prepared
  EXPECT_FALSE(none.ran);
  EXPECT_EQ(state_->scratchBlits, 0);

  ASSERT_TRUE(rtx.Prepare(Config(8, 8, 10, 10)));
  state_->scratchOff.assign(100, 0x00808080u);
  state_->scratchOn = state_->scratchOff;
  for (int i = 0; i < 10; ++i) state_->scratchOn[i * 10] = 0x00808085u;  // red 5 levels up on 10 %
  state_->scratchOn[5] = 0x00808081u;                                      // one level: not changed
  state_->extensionCalls.clear();
  log_.Clear();
  RtxVideo::SelfTestResult r = rtx.SelfTest();
  EXPECT_TRUE(r.ran);
  EXPECT_FLOAT_EQ(r.changedPercent, 10.0f);
  EXPECT_NEAR(r.meanLevels, 51.0 / 300.0, 1e-6);
  EXPECT_EQ(state_->scratchBlits, 8);  // a warm-up and three timed blits per setting
  EXPECT_EQ(state_->scratchReleased, 1);
  // Off, on, then both extensions back as configured (super resolution on).
  EXPECT_EQ(state_->extensionCalls, (std::vector<std::string>{"sr 0", "sr 1", "sr 1", "hdr 0"}));
  EXPECT_EQ(log_.Count("RTX Video: 8x8 -> 10x10 SDR"), 1);
  EXPECT_EQ(log_.Count("RTX VSR self-test: ACTIVE - 10.0% of pixels changed (mean 0.17 levels), blit "), 1)
      << log_.All();

  // A scratch target the device cannot make: nothing ran, nothing logged.
  state_->scratchStatus = pf::kGpuFail;
  log_.Clear();
  EXPECT_FALSE(rtx.SelfTest().ran);
  EXPECT_EQ(log_.Count("self-test"), 0);
}

class RtxPostChainTest : public RtxVideoTest {
 protected:
  // A post chain of its own whose bridge sees an NVIDIA adapter and the fake processor.
  void MakeChain() {
    chain_.Release();
    rtxChain_ = std::make_unique<orvane::PostChain>(FakeOpener());
    ASSERT_TRUE(rtxChain_->Create(*presenter_, NvidiaAdapter()));
    ASSERT_TRUE(rtxChain_->rtxAvailable());
  }
  std::vector<std::uint8_t> Draw(const FrameParams& params) {
    presenter_->WaitForFrameLatency();
    pf::GpuCommandList* list = presenter_->BeginFrame(clear_);
    const std::uint32_t buffer = presenter_->backBufferIndex();
    rtxChain_->Plan(pool_, frame_, params);
    rtxChain_->Render(list, pool_, frame_, true);
    presenter_->Present(false, nullptr, frame_.sequence);
    presenter_->WaitForGpu();
    return testsupport::ReadBack(*presenter_->device(), *presenter_->swapChain()->Buffer(buffer),
                                 pf::kGpuStateCommon);
  }
  void TearDown() override {
    if (rtxChain_) rtxChain_->Release();
    rtxChain_.reset();
    RtxVideoTest::TearDown();
  }
  std::unique_ptr<orvane::PostChain> rtxChain_;
};

// 32 x 24 into 64 x 48: RTX VSR scales to the letterbox and the output pass shows the bridge's
// output; a repeated frame blits nothing more.
TEST_F(RtxPostChainTest, RtxVsrFramesShowTheBridgesOutput) {
  MakeChain();
  SetPicture(picturetest::MakePicture(32, 24, false, 0));
  FrameParams params;
  params.upscaler = kUpscalerMaxineVsr;  // served by RTX Video
  std::vector<std::uint8_t> pixels = Draw(params);
  const orvane::post_chain::Plan& plan = rtxChain_->plan();
  EXPECT_TRUE(plan.rtxPath);
  EXPECT_TRUE(plan.rtxVsr);
  EXPECT_FALSE(plan.scalerPass);
  EXPECT_EQ(state_->processorSize[2], 64u);
  EXPECT_EQ(state_->blits, 1);
  EXPECT_EQ(rtxChain_->outputSlot(), static_cast<std::int32_t>(orvane::PostChain::kSlotRtxOutput));
  EXPECT_EQ(At(pixels, 10, 10), (ref::Rgb{0, 1, 0}));

  Draw(params);
  EXPECT_FALSE(rtxChain_->needsRender());
  EXPECT_EQ(state_->blits, 1);
  // Marks 6 to 8 around the bridge's copy and blit (times are collected three frames later).
  for (int i = 0; i < 6; ++i) {
    ++frame_.sequence;
    Draw(params);
  }
  EXPECT_GE(presenter_->TimestampMs(GpuMark::kRtxStart, GpuMark::kRtxDone), 0.0f);
}

TEST_F(RtxPostChainTest, ABridgeThatFailsIsGivenUpForTheSession) {
  MakeChain();
  SetPicture(picturetest::MakePicture(32, 24, false, 0));
  FrameParams params;
  params.upscaler = kUpscalerRtxVsr;
  state_->blitStatus = pf::kGpuFail;
  std::vector<std::uint8_t> pixels = Draw(params);
  EXPECT_TRUE(log_.Has(spdlog::level::warn, "RTX Video: VideoProcessorBlt failed (0x80004005)")) << log_.All();
  // Planned again without the bridge: FSR 1 with a light RCAS, the picture itself shown.
  EXPECT_FALSE(rtxChain_->plan().rtxPath);
  EXPECT_EQ(rtxChain_->plan().params.upscaler, kUpscalerFsr1);
  EXPECT_FALSE(rtxChain_->rtxAvailable());
  EXPECT_NE(At(pixels, 10, 10), (ref::Rgb{0, 1, 0}));
  state_->blitStatus = pf::kGpuOk;
  ++frame_.sequence;
  Draw(params);
  EXPECT_EQ(state_->blits, 1);  // not tried again

  // A set-up failure takes the same way, with its own line.
  MakeChain();
  state_->processorStatus = pf::kGpuFail;
  ++frame_.sequence;
  Draw(params);
  EXPECT_TRUE(log_.Has(spdlog::level::err, "RTX Video setup failed - using FSR 1 / shader path for this session"));
  EXPECT_EQ(rtxChain_->plan().params.upscaler, kUpscalerFsr1);
}

// RTX HDR on an HDR10 swap chain: the bridge expands SDR pictures to HDR10 at the source size and
// the picture counts as PQ content from there on.
TEST_F(RtxPostChainTest, RtxHdrMakesSdrPicturesHdrContent) {
  output_->hdr10 = true;
  ASSERT_TRUE(presenter_->SetHdr(true));
  MakeChain();
  SetPicture(picturetest::MakePicture(32, 24, false, 0));
  FrameParams params;
  params.rtxHdr = 1;
  params.upscaler = kUpscalerLanczos;
  Draw(params);
  const orvane::post_chain::Plan& plan = rtxChain_->plan();
  EXPECT_TRUE(plan.rtxHdrActive);
  EXPECT_TRUE(plan.hdrContent);
  EXPECT_FALSE(plan.rtxVsr);
  EXPECT_TRUE(plan.scalerPass);  // Lanczos-3 scales the bridge's HDR10 output
  EXPECT_EQ(state_->processorSize[2], 32u);
  EXPECT_TRUE(state_->rtxHdr);
  EXPECT_EQ(state_->outputColorSpace, 12u);
  EXPECT_EQ(rtxChain_->outputSlot(), static_cast<std::int32_t>(orvane::PostChain::kSlotScaled));
}

}  // namespace
}  // namespace rtxtest
