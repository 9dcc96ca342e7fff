// ctest: LABELS gpu TIMEOUT 120
// The NVIDIA decoder and the optical flow over stand-in driver tables (a scripted parser that calls
// the decoder's callbacks as NVDEC's does), writing records into a real surface pool; and their
// "unavailable" paths on this machine, which has no NVIDIA driver.
#include "client/video/nvdec_decoder.h"

#include <gtest/gtest.h>

#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"
#include "tests/video/fake_nvidia.h"

namespace {

using namespace orvane;
using namespace orvane::platform;
using fakenv::FakeDriver;
using testsupport::ClientLogCapture;

// Open succeeds against the fake driver with this adapter id; the "other adapter" case below
// changes the fake's first LUID byte to 9, so no CUDA device matches any more.
const AdapterLuid kLuid{1, 2, 3, 4, 5, 6, 7, 8};

// The parser: on each parse it announces the queued sequence headers, then decodes one picture.
struct ScriptedParser {
  // The fake driver entries are captureless lambdas, so they reach the live parser through this
  // function-local pointer. A newer parser replaces an older one, and destroying either sets it to
  // null, so the newest parser must be the one the driver calls.
  static ScriptedParser*& Current() {
    static ScriptedParser* current = nullptr;
    return current;
  }
  ScriptedParser() { Current() = this; }
  ~ScriptedParser() { Current() = nullptr; }

  // Copied from cuvidCreateVideoParser; it holds the decoder's callbacks and user data, which the
  // scripted parse uses to call back into the decoder.
  NvdecParserParams params{};
  // Headers to announce on the next parse; each parse clears the list, so every header is
  // announced exactly once.
  std::vector<NvdecVideoFormat> headers;
  // What the decoder's sequence callback returned for each header, in order; for a header asking
  // for one surface it returns 2.
  std::vector<int> sequenceResults;
  // One entry for each cuvidCreateDecoder call, so a count above one means the decoder object was
  // rebuilt.
  std::vector<NvdecDecoderCreateInfo> created;
  // Two entries for each delivered picture, luma first and then chroma.
  std::vector<CudaMemcpy2D> copies;
  // Fence values the decoder's stream waited on before it wrote into a slot.
  std::vector<std::uint64_t> waits;
  // Picture counter; the parse passes it modulo 2, so CurrPicIdx alternates 0, 1, 0, ...
  int nextPicture = 0;
};

// Coded sizes are rounded up to a multiple of 16: width 100 gives (100 + 15) & ~15 = 112, and
// height 58 gives 64. The display area keeps the real size.
NvdecVideoFormat Format(unsigned width, unsigned height, bool tenBit, unsigned char minSurfaces) {
  NvdecVideoFormat f{};
  f.codec = kNvdecCodecH264;
  f.coded_width = (width + 15) & ~15u;
  f.coded_height = (height + 15) & ~15u;
  f.display_area = {0, 0, static_cast<int>(width), static_cast<int>(height)};
  f.chroma_format = kNvdecChroma420;
  // Ten-bit headers carry BT.2020/PQ descriptors (9, 16, 9); eight-bit headers carry 1, 1, 1. The
  // decoder's records echo these values back.
  f.bit_depth_luma_minus8 = tenBit ? 2 : 0;
  f.min_num_decode_surfaces = minSurfaces;
  f.video_signal_description.video_full_range_flag = 0;
  f.video_signal_description.color_primaries = tenBit ? 9 : 1;
  f.video_signal_description.transfer_characteristics = tenBit ? 16 : 1;
  f.video_signal_description.matrix_coefficients = tenBit ? 9 : 1;
  return f;
}

// Each overridden entry records into the current parser and then forwards to Fake().Call. The call
// is therefore still counted, and any result set with SetResult is still returned.
NvidiaDecodeLoaders FakeLoaders() {
  NvidiaDecodeLoaders loaders;
  loaders.cuda = [] {
    auto t = fakenv::MakeCudaFunctions();
    t->cuMemcpy2DAsync = [](const CudaMemcpy2D* copy, CUstream) {
      ScriptedParser::Current()->copies.push_back(*copy);
      return fakenv::Fake().Call("cuMemcpy2DAsync");
    };
    t->cuWaitExternalSemaphoresAsync = [](const CUexternalSemaphore*, const CudaExternalSemaphoreWaitParams* p,
                                          unsigned, CUstream) {
      ScriptedParser::Current()->waits.push_back(p->params.fence.value);
      return fakenv::Fake().Call("cuWaitExternalSemaphoresAsync");
    };
    return t;
  };
  loaders.nvdec = [] {
    auto t = fakenv::MakeNvdecFunctions();
    t->cuvidCreateVideoParser = [](CUvideoparser* parser, NvdecParserParams* params) {
      ScriptedParser::Current()->params = *params;
      return fakenv::HandleOut("cuvidCreateVideoParser", parser);
    };
    t->cuvidCreateDecoder = [](CUvideodecoder* decoder, NvdecDecoderCreateInfo* info) {
      ScriptedParser::Current()->created.push_back(*info);
      return fakenv::HandleOut("cuvidCreateDecoder", decoder);
    };
    t->cuvidParseVideoData = [](CUvideoparser, NvdecSourcePacket*) {
      // The scripted result is fetched first, but the callbacks below run whatever it is. A
      // failing parse still announces its headers and decodes its picture.
      int result = fakenv::Fake().Call("cuvidParseVideoData");
      ScriptedParser& p = *ScriptedParser::Current();
      for (NvdecVideoFormat& f : p.headers)
        p.sequenceResults.push_back(p.params.pfnSequenceCallback(p.params.pUserData, &f));
      p.headers.clear();
      NvdecPictureParams picture{};
      picture.CurrPicIdx = p.nextPicture++ % 2;
      p.params.pfnDecodePicture(p.params.pUserData, &picture);
      return result;
    };
    return t;
  };
  return loaders;
}

// A loader that supplies the fake optical-flow runtime. MissingFlowRuntimeMeansUnavailable swaps
// in one that returns an empty pointer.
OpticalFlow::Loader FakeFlow() {
  return [] { return fakenv::MakeOpticalFlowRuntime(); };
}

// The pool is initialised once for each test. fake_ is declared before parser_, so the fake driver
// outlives the parser during teardown.
class Nvdec : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_EQ(CreateGpuFactory(factory_), kGpuOk);
    ASSERT_EQ(factory_->CreateDevice(0, device_), kGpuOk);
    ASSERT_TRUE(pool_.Init(*device_));
  }
  void TearDown() override {
    pool_.Release();
    GpuTest::TearDown();
  }

  // The bytes themselves do not matter, because the scripted parser ignores the packet. The
  // timestamp 77 comes back as each record's sourceTimestamp.
  bool Decode(NvdecDecoder& decoder) {
    std::uint8_t unit[8] = {0, 0, 0, 1, 0x65};
    return decoder.Decode(unit, sizeof(unit), 77);
  }

  ClientLogCapture log_;
  std::unique_ptr<GpuFactory> factory_;
  std::unique_ptr<GpuDevice> device_;
  VideoSurfacePool pool_;
  FakeDriver fake_;
  ScriptedParser parser_;
};

// Each case builds its own FakeDriver and ScriptedParser, so call counts start at zero for every
// case. The inner scope makes the decoder's destructor run before the balance checks.
TEST_F(Nvdec, OpenFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(NvidiaDecodeLoaders&)> setUp;
    const char* line;
  };
  const Case cases[] = {
      {"no libraries", [](NvidiaDecodeLoaders& l) { l.nvdec = [] { return nullptr; }; },
       "NVDEC: NVIDIA driver libraries not found"},
      {"cuInit", [](NvidiaDecodeLoaders&) { fakenv::Fake().SetResult("cuInit", 100); },
       "NVDEC: cuInit failed: CUDA_ERROR_FAKE (100)"},
      {"other adapter", [](NvidiaDecodeLoaders&) { fakenv::Fake().luid[0] = 9; },
       "NVDEC: no CUDA device matches the render adapter"},
      {"semaphore", [](NvidiaDecodeLoaders&) { fakenv::Fake().SetResult("cuImportExternalSemaphore", 1); },
       "NVDEC: cuImportExternalSemaphore failed: CUDA_ERROR_FAKE (1)"},
      {"parser", [](NvidiaDecodeLoaders&) { fakenv::Fake().SetResult("cuvidCreateVideoParser", 2); },
       "NVDEC: cuvidCreateVideoParser failed: CUDA_ERROR_FAKE (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver fake;
    ScriptedParser parser;
    log_.Clear();
    NvidiaDecodeLoaders loaders = FakeLoaders();
    c.setUp(loaders);
    {
      NvdecDecoder decoder(loaders, FakeFlow());
      EXPECT_FALSE(decoder.Open(pool_, kLuid, 0));
      EXPECT_EQ(log_.CountExact(c.line), 1) << log_.All();
      // After a failed Open, Decode must fail, and two Close calls in a row must be tolerated.
      EXPECT_FALSE(Decode(decoder));
      decoder.Close();
      decoder.Close();
    }
    // The context, when retained, is released once; every push has its pop.
    EXPECT_EQ(fake.Count("cuDevicePrimaryCtxRelease"), fake.Count("cuDevicePrimaryCtxRetain"));
    EXPECT_EQ(fake.Count("cuCtxPushCurrent"), fake.Count("cuCtxPopCurrent"));
    // In the semaphore case the failed import is counted but yields nothing to destroy, so one
    // destroy fewer is expected.
    EXPECT_EQ(fake.Count("cuDestroyExternalSemaphore"), fake.Count("cuImportExternalSemaphore") -
                                                            (std::string(c.name) == "semaphore" ? 1 : 0));
  }
}

// A default-constructed decoder uses the real loaders. On a machine without the driver, Open fails
// on the missing libraries and optical flow reports off.
TEST_F(Nvdec, RealDriverMissingHere) {
  if (fakenv::DriverLibraryPresent(kCudaLibrary)) GTEST_SKIP() << "an NVIDIA driver is installed";
  NvdecDecoder decoder;
  EXPECT_FALSE(decoder.Open(pool_, kLuid, 1));
  EXPECT_EQ(log_.CountExact("NVDEC: NVIDIA driver libraries not found"), 1) << log_.All();
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowOff);
}

TEST_F(Nvdec, PicturesGoIntoTheSlotsInTurn) {
  NvdecDecoder decoder(FakeLoaders(), FakeFlow());
  ASSERT_TRUE(decoder.Open(pool_, kLuid, 0));
  EXPECT_EQ(log_.CountExact("NVDEC ready on Fake GPU (H.264)"), 1) << log_.All();
  // A display delay of zero means the parser hands each picture over in the same parse call.
  EXPECT_EQ(parser_.params.ulMaxDisplayDelay, 0u);
  EXPECT_EQ(parser_.params.CodecType, kNvdecCodecH264);

  // The decoder asks for at least two surfaces even when the header needs one, so the sequence
  // callback returns 2 and the decoder is created with 2 surfaces.
  parser_.headers = {Format(100, 58, false, 1)};  // at least two surfaces
  ASSERT_TRUE(Decode(decoder));
  EXPECT_EQ(parser_.sequenceResults, std::vector<int>{2});
  ASSERT_EQ(parser_.created.size(), 1u);
  EXPECT_EQ(parser_.created[0].ulNumDecodeSurfaces, 2u);
  // ulWidth is the coded width, 112, while the target width is the displayed 100. The pool is
  // sized to the displayed width.
  EXPECT_EQ(parser_.created[0].ulWidth, 112u);
  EXPECT_EQ(parser_.created[0].ulTargetWidth, 100u);
  EXPECT_EQ(parser_.created[0].OutputFormat, kNvdecSurfaceNv12);
  EXPECT_EQ(log_.CountExact("NVDEC stream: 100x58 8-bit, matrix 1, transfer 1, 2 surfaces"), 1);
  EXPECT_EQ(pool_.width(), 100u);
  EXPECT_EQ(fake_.Count("cuImportExternalMemory"), 24);  // 4 slots x 6 textures

  // A repeated header keeps everything; a larger surface need makes a new decoder object, not new imports.
  parser_.headers = {Format(100, 58, false, 2)};
  ASSERT_TRUE(Decode(decoder));
  parser_.headers = {Format(100, 58, false, 5)};
  ASSERT_TRUE(Decode(decoder));
  // The header needing 2 surfaces matched the existing decoder, so only the header needing 5
  // created a second one. The imports and the pool generation stay the same because the picture
  // size did not change.
  EXPECT_EQ(parser_.created.size(), 2u);
  EXPECT_EQ(fake_.Count("cuvidDestroyDecoder"), 1);
  EXPECT_EQ(fake_.Count("cuImportExternalMemory"), 24);
  EXPECT_EQ(pool_.generation(), 1u);

  // Four more pictures: slots 3, 0, 1, 2; the renderer holds slot 0 behind release value 9.
  pool_.slot(0).releaseValue.store(9);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Decode(decoder));
  // Only slot 0 carried a release value, so only its reuse made the stream wait, and it waited on
  // exactly 9.
  EXPECT_EQ(parser_.waits, std::vector<std::uint64_t>{9});
  std::vector<std::uint32_t> slots;
  std::vector<std::uint64_t> fences;
  DecodedFrame f;
  // f keeps the last record that PopOldest returned, here the seventh picture with sequence 7.
  while (pool_.PopOldest(f)) {
    slots.push_back(f.slot);
    fences.push_back(f.decodeFenceValue);
  }
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{1, 2}));  // the queue keeps the newest two
  // Decode fence values run one per picture, so the sixth and seventh pictures carry 6 and 7.
  EXPECT_EQ(fences, (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(f.sequence, 7u);
  EXPECT_EQ(f.sourceTimestamp, 77u);
  EXPECT_EQ(f.flowFenceValue, 0u);
  EXPECT_EQ(decoder.FramesDecoded(), 7u);
  // Each picture: luma width bytes x height rows, chroma rows below lumaRows rows of the mapped frame.
  ASSERT_EQ(parser_.copies.size(), 14u);
  EXPECT_EQ(parser_.copies[0].WidthInBytes, 100u);
  EXPECT_EQ(parser_.copies[0].Height, 58u);
  EXPECT_EQ(parser_.copies[1].WidthInBytes, 100u);
  EXPECT_EQ(parser_.copies[1].Height, 29u);
  EXPECT_EQ(parser_.copies[1].srcDevice, parser_.copies[0].srcDevice + 256u * 58u);
  // Every mapped frame is unmapped again, one unmap for each of the 7 pictures.
  EXPECT_EQ(fake_.Count("cuvidUnmapVideoFrame64"), 7);

  decoder.Close();
  // Close frees all 24 imports and their mipmapped arrays and releases the primary context once.
  EXPECT_EQ(fake_.Count("cuDestroyExternalMemory"), 24);
  EXPECT_EQ(fake_.Count("cuMipmappedArrayDestroy"), 24);
  EXPECT_EQ(fake_.Count("cuDevicePrimaryCtxRelease"), 1);
  EXPECT_EQ(fake_.Count("cuCtxPushCurrent"), fake_.Count("cuCtxPopCurrent"));
}

TEST_F(Nvdec, TenBitPicturesAndAFailedDecodeOrMap) {
  NvdecDecoder decoder(FakeLoaders(), FakeFlow());
  ASSERT_TRUE(decoder.Open(pool_, kLuid, 1));
  decoder.SetOpticalFlowEnabled(true);
  parser_.headers = {Format(65, 37, true, 4)};
  ASSERT_TRUE(Decode(decoder));
  // A ten-bit stream decodes to P016, and the pool switches to ten-bit slots.
  EXPECT_EQ(parser_.created.at(0).OutputFormat, kNvdecSurfaceP016);
  EXPECT_TRUE(pool_.tenBit());
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowNotFor10Bit);
  EXPECT_EQ(parser_.copies.at(0).WidthInBytes, 130u);  // two bytes a sample
  // Width 65 rounds up to 66 for chroma, at 2 bytes a sample 132 bytes; height 37 gives (37 + 1) /
  // 2 = 19 chroma rows.
  EXPECT_EQ(parser_.copies.at(1).WidthInBytes, 132u);  // chroma rounded up to even
  EXPECT_EQ(parser_.copies.at(1).Height, 19u);
  DecodedFrame f;
  ASSERT_TRUE(pool_.TakeLatest(f));
  EXPECT_EQ(f.bitDepth, 10);
  EXPECT_EQ(f.matrix, 9);
  EXPECT_EQ(f.transfer, 16);
  EXPECT_EQ(f.primaries, 9);

  // A picture the hardware refuses is lost alone; the parse itself succeeds.
  fake_.SetResult("cuvidMapVideoFrame64", 3);
  // A failed map loses that picture but still returns true. A failed parse returns false.
  EXPECT_TRUE(Decode(decoder));
  EXPECT_EQ(log_.CountExact("NVDEC: cuvidMapVideoFrame failed: CUDA_ERROR_FAKE (3)"), 1) << log_.All();
  fake_.SetResult("cuvidMapVideoFrame64", 0);
  fake_.SetResult("cuvidParseVideoData", 4);
  EXPECT_FALSE(Decode(decoder));
  EXPECT_EQ(decoder.FramesDecoded(), 2u);
}

TEST_F(Nvdec, HardwareFlowFromTheSecondPictureAndOffForGoodAfterAFailure) {
  NvdecDecoder decoder(FakeLoaders(), FakeFlow());
  ASSERT_TRUE(decoder.Open(pool_, kLuid, 0));
  parser_.headers = {Format(64, 36, false, 2)};
  ASSERT_TRUE(Decode(decoder));
  // Flow stays off until it is switched on, even though the stream is already running.
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowOff);

  decoder.SetOpticalFlowEnabled(true);
  DecodedFrame f;
  std::vector<std::uint64_t> flowValues;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Decode(decoder));
    ASSERT_TRUE(pool_.TakeLatest(f));
    // The difference is 0 when the record has no flow, otherwise the flow fence value minus the
    // picture's decode fence value.
    flowValues.push_back(f.flowFenceValue == 0 ? 0 : f.flowFenceValue - f.decodeFenceValue);
  }
  // The first picture after switching on has no flow; the flow's value follows the picture's own.
  EXPECT_EQ(flowValues, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowActive);
  // The vector grid is half the picture in each direction: 64x36 gives 32x18.
  EXPECT_EQ(log_.CountExact("NVIDIA Optical Flow: 64x36 -> 32x18 vectors (hardware, fast)"), 1);

  // Switched off the history goes; on again, the first picture has no flow once more.
  decoder.SetOpticalFlowEnabled(false);
  ASSERT_TRUE(Decode(decoder));
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowOff);
  decoder.SetOpticalFlowEnabled(true);
  ASSERT_TRUE(Decode(decoder));
  ASSERT_TRUE(pool_.TakeLatest(f));
  EXPECT_EQ(f.flowFenceValue, 0u);

  // One failed execute turns flow off for the rest of the decoder's life. It is logged once, and
  // later pictures carry no flow fence value.
  fake_.SetResult("nvOFExecute", 1);
  ASSERT_TRUE(Decode(decoder));
  EXPECT_EQ(
      log_.CountExact("NVIDIA Optical Flow: execute failed - frame generation uses shader motion estimation"), 1);
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowUnavailable);
  fake_.SetResult("nvOFExecute", 0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Decode(decoder));
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowUnavailable) << "stays off for the decoder's life";
  ASSERT_TRUE(pool_.TakeLatest(f));
  EXPECT_EQ(f.flowFenceValue, 0u);
}

// Two rounds on one object: after DestroyInPlace the same decoder must open again. The fake's
// counts add up across both rounds, so every creation must still be matched by a release.
TEST_F(Nvdec, DestroyInPlaceReleasesEverythingAndLeavesTheObjectUsable) {
  NvdecDecoder decoder(FakeLoaders(), FakeFlow());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(decoder.Open(pool_, kLuid, 0));
    decoder.SetOpticalFlowEnabled(true);
    parser_.headers = {Format(64, 36, false, 2)};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Decode(decoder));
    ASSERT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowActive);
    decoder.DestroyInPlace();
    decoder.DestroyInPlace();
    struct Pair {
      const char* made;
      const char* released;
    };
    for (Pair p : {Pair{"cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRelease"},
                   Pair{"cuImportExternalMemory", "cuDestroyExternalMemory"},
                   Pair{"cuExternalMemoryGetMappedMipmappedArray", "cuMipmappedArrayDestroy"},
                   Pair{"cuImportExternalSemaphore", "cuDestroyExternalSemaphore"},
                   Pair{"cuStreamCreate", "cuStreamDestroy"}, Pair{"cuvidCreateVideoParser", "cuvidDestroyVideoParser"},
                   Pair{"cuvidCreateDecoder", "cuvidDestroyDecoder"}, Pair{"nvCreateOpticalFlowCuda", "nvOFDestroy"},
                   Pair{"nvOFCreateGPUBufferCuda", "nvOFDestroyGPUBufferCuda"}}) {
      EXPECT_GT(fake_.Count(p.made), 0) << p.made;
      EXPECT_EQ(fake_.Count(p.released), fake_.Count(p.made)) << p.released;
    }
    // After the teardown, Decode fails and the width reads 0 until the next Open.
    EXPECT_FALSE(Decode(decoder));
    EXPECT_EQ(decoder.width(), 0u);
  }
}

TEST_F(Nvdec, MissingFlowRuntimeMeansUnavailable) {
  // An empty runtime pointer makes flow unavailable, but pictures keep decoding.
  NvdecDecoder decoder(FakeLoaders(), [] { return std::unique_ptr<OpticalFlowRuntime>(); });
  ASSERT_TRUE(decoder.Open(pool_, kLuid, 0));
  decoder.SetOpticalFlowEnabled(true);
  parser_.headers = {Format(64, 36, false, 2)};
  ASSERT_TRUE(Decode(decoder));
  ASSERT_TRUE(Decode(decoder));
  EXPECT_EQ(decoder.OpticalFlowStatus(), VideoDecoder::kFlowUnavailable);
  EXPECT_EQ(log_.CountExact("NVIDIA Optical Flow: runtime not available in this driver"), 1) << log_.All();
  EXPECT_EQ(decoder.FramesDecoded(), 2u) << "decoding goes on";
}

TEST(OpticalFlow, GridHistoryAndFailures) {
  FakeDriver fake;
  auto cuda = fakenv::MakeCudaFunctions();
  ClientLogCapture log;
  {
    OpticalFlow flow([] { return fakenv::MakeOpticalFlowRuntime(); });
    // Odd sizes round up when halved: (1921 + 1) / 2 = 961 and (1081 + 1) / 2 = 541.
    ASSERT_TRUE(flow.Create(cuda.get(), nullptr, nullptr, 1921, 1081));
    EXPECT_EQ(flow.gridWidth(), 961u);
    EXPECT_EQ(flow.gridHeight(), 541u);
    CUarray a = fake.NewHandle<CUarray>();
    // Flow needs two uploaded pictures. With none or one, ExecuteBoth fails without calling
    // nvOFExecute.
    EXPECT_FALSE(flow.ExecuteBoth(a, a, a, a));  // no picture yet
    ASSERT_TRUE(flow.UploadFrame(0x1000, 2048));
    EXPECT_FALSE(flow.ExecuteBoth(a, a, a, a));  // one picture
    EXPECT_EQ(fake.Count("nvOFExecute"), 0);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(flow.UploadFrame(0x1000, 2048));
    // Three uploads leave two frames, so only the latest pair is kept.
    EXPECT_EQ(flow.frames(), 2u);
    EXPECT_TRUE(flow.ExecuteBoth(a, a, a, a));
    // One successful ExecuteBoth makes two nvOFExecute calls.
    EXPECT_EQ(fake.Count("nvOFExecute"), 2);
    fake.SetResult("nvOFExecute", 1);
    EXPECT_FALSE(flow.ExecuteBoth(a, a, a, a));
    EXPECT_EQ(fake.Count("nvOFExecute"), 3) << "a failed forward pass skips the backward one";
  }
  // These counts are read after the scope closes, so they reflect what the flow's destructor
  // freed.
  EXPECT_EQ(fake.Count("nvOFDestroy"), 2);
  EXPECT_EQ(fake.Count("nvOFDestroyGPUBufferCuda"), 8);

  struct Case {
    const char* entry;
    const char* line;
  };
  // Each entry fails in turn on a fresh fake. A failure in nvOFSetIOCudaStreams must log nothing
  // at all.
  for (Case c : {Case{"nvCreateOpticalFlowCuda", "NVIDIA Optical Flow: no hardware optical flow on this GPU"},
                 Case{"nvOFInit", "NVIDIA Optical Flow: init failed (fake optical flow error)"},
                 Case{"NvOFAPICreateInstanceCuda", "NVIDIA Optical Flow: runtime not available in this driver"},
                 Case{"nvOFSetIOCudaStreams", nullptr}}) {
    SCOPED_TRACE(c.entry);
    FakeDriver failing;
    failing.SetResult(c.entry, 1);
    log.Clear();
    OpticalFlow flow([] { return fakenv::MakeOpticalFlowRuntime(); });
    EXPECT_FALSE(flow.Create(cuda.get(), nullptr, nullptr, 64, 36));
    EXPECT_FALSE(flow.Exists());
    if (c.line != nullptr) {
      EXPECT_EQ(log.CountExact(c.line), 1) << log.All();
    } else {
      EXPECT_EQ(log.All(), "");
    }
    // Whatever was made is freed again.
    EXPECT_EQ(failing.Count("nvOFDestroy"), failing.Count("nvCreateOpticalFlowCuda") -
                                                (std::string(c.entry) == "nvCreateOpticalFlowCuda" ? 1 : 0));
  }
}

}  // namespace
