// Frame generation's quality and cost. For each test sequence, pictures 0, 1, 2, ... go through
// the surface pool and the post chain as decoded pictures do; every even picture is pushed into
// frame generation and the middle picture between it and the previous even one is generated at
// phase 0.5 and held against the true odd picture, next to two baselines from the same run:
// repeating the previous picture and blending the two neighbours. All pictures are read back from
// the back buffer the output pass drew, so every side carries the same conversion and rounding.
// Counters per sequence:
//   psnr_generated_db, psnr_repeat_db, psnr_blend_db  PSNR of the mean squared error over the pairs
//   gain_db            generated minus the better baseline (goal: 3 dB or more on motion, never
//                      below 0 on the fade and the cut)
// GPU times are the fastest of the run's samples: the CPU driver shares the machine, and the
// fastest sample is the one least disturbed by other work.
//   gpu_generate_ms    GPU time of one generated picture (time stamps 10 -> 11)
//   gpu_push_ms        GPU time of one push: copies, static mask, pyramid, both flows, scene test
//   gpu_lanczos_ms     one Lanczos-3 scale into a picture of the same size (2/3 of it scaled up)
//   generate_over_lanczos  the ratio, which holds across devices (lavapipe's times do not)
// The "bench picture" sequence is the frame-generation bench's known 1920 x 1080 picture (a
// scrolling field, a square and a bar, fixed panels) at the quality mode's steps; it also runs the
// quality measure of frame generation itself and prints its report line by tile class.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/video/frame_gen.h"
#include "client/video/frame_gen_bench_picture.h"
#include "client/video/frame_gen_quality_report.h"
#include "client/video/post_chain.h"
#include "client/video/presenter.h"
#include "client/video/video_surface_pool.h"
#include "tests/support/fake_display_info.h"

namespace {

using namespace orvane;
using namespace orvane::platform;

// Luma rows (width bytes each) of picture n of a sequence; chroma is flat.
using Sequence = std::function<void(std::uint64_t n, std::uint32_t width, std::uint32_t height, std::uint8_t *luma)>;

// Smooth detail on an 8-pixel lattice with a finer octave: what block matching can lock on to.
double Field(double x, double y) {
    auto lattice = [](int ix, int iy) {
        std::uint32_t h = std::uint32_t(ix) * 374761393u + std::uint32_t(iy) * 668265263u;
        h = (h ^ (h >> 13)) * 1274126177u;
        return double((h ^ (h >> 16)) & 0xFF) / 255.0;
    };
    auto smooth = [&](double u, double v) {
        const int ix = int(std::floor(u)), iy = int(std::floor(v));
        const double fx = u - ix, fy = v - iy;
        return (lattice(ix, iy) * (1 - fx) + lattice(ix + 1, iy) * fx) * (1 - fy) +
               (lattice(ix, iy + 1) * (1 - fx) + lattice(ix + 1, iy + 1) * fx) * fy;
    };
    return 0.7 * smooth(x / 8, y / 8) + 0.3 * smooth(x / 3 + 100, y / 3 + 100);
}

std::uint8_t Code(double v) { return static_cast<std::uint8_t>(std::clamp(16 + 219 * v, 16.0, 235.0)); }

const Sequence kTranslation = [](std::uint64_t n, std::uint32_t w, std::uint32_t h, std::uint8_t *luma) {
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            luma[y * w + x] = Code(Field(x + 3.0 * n, y + 1.0 * n));
};

const Sequence kParallax = [](std::uint64_t n, std::uint32_t w, std::uint32_t h, std::uint8_t *luma) {
    const double fx = w * 0.2 + 5.0 * n, fy = h * 0.3 + 2.0 * n;
    const double size = h * 0.35;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool front = x >= fx && x < fx + size && y >= fy && y < fy + size;
            luma[y * w + x] =
                front ? Code(0.2 + 0.8 * Field(x - fx + 500, y - fy + 500)) : Code(0.6 * Field(x + 1.0 * n, y));
        }
};

const Sequence kFade = [](std::uint64_t n, std::uint32_t w, std::uint32_t h, std::uint8_t *luma) {
    const double gain = std::max(0.1, 1.0 - 0.04 * double(n));
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            luma[y * w + x] = Code(gain * Field(x, y));
};

// A cut right after every pushed picture: the true middle picture already shows the next scene.
const Sequence kCut = [](std::uint64_t n, std::uint32_t w, std::uint32_t h, std::uint8_t *luma) {
    const std::uint64_t scene = (n + 1) / 2;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            luma[y * w + x] =
                Code(scene % 2 ? 0.3 + 0.7 * Field(x + 900.0 * scene, y) : 0.6 * Field(x, y + 400.0 * scene));
};

const Sequence kBenchPicture = [](std::uint64_t n, std::uint32_t w, std::uint32_t h, std::uint8_t *luma) {
    static const FrameGenBenchPicture picture;
    static std::vector<std::uint8_t> chroma(FrameGenBenchPicture::kWidth * FrameGenBenchPicture::kHeight / 2);
    if (w != FrameGenBenchPicture::kWidth || h != FrameGenBenchPicture::kHeight)
        return;
    picture.Draw(n, luma, w, chroma.data(), w);
};

// The presenter at the picture size, the post chain, a surface pool and frame generation.
struct Rig {
    Rig(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
        presenter = std::make_unique<Presenter>(std::make_shared<testsupport::FakeDisplayInfo>());
        ok = presenter->Create({nullptr, std::make_shared<GpuOffscreenOutput>()}, w, h) && chain.Create(*presenter) &&
             pool.Init(*presenter->device()) && frameGen.Create(chain);
        pool.Ensure(w, h, false);
        GpuDevice &device = *presenter->device();
        device.CreateCommandAllocator(allocator);
        device.CreateCommandList(list);
        device.CreateFence(0, fence);
    }
    ~Rig() {
        if (presenter)
            presenter->WaitForGpu();
        frameGen.Release();
        chain.Release();
        pool.Release();
        list.reset();
        allocator.reset();
        fence.reset();
        presenter.reset();
    }

    void Upload(GpuResource &texture, const std::uint8_t *bytes, std::uint32_t bytesPerTexel) {
        GpuFootprint fp;
        const std::uint64_t size = GpuCopyableFootprints(texture.Desc(), 0, 1, 0, &fp);
        std::unique_ptr<GpuResource> buffer;
        presenter->device()->CreateBuffer(GpuHeapType::kUpload, size, kGpuResourceNone, kGpuStateGenericRead, buffer);
        for (std::uint32_t y = 0; y < fp.height; ++y) {
            std::memcpy(static_cast<std::uint8_t *>(buffer->Mapped()) + fp.offset + std::size_t{y} * fp.rowPitch,
                        bytes + std::size_t{y} * fp.width * bytesPerTexel, std::size_t{fp.width} * bytesPerTexel);
        }
        allocator->Reset();
        list->Reset(*allocator, nullptr);
        list->CopyBufferToTexture(texture, 0, *buffer, fp);
        list->Close();
        presenter->queue()->Execute(*list);
        presenter->queue()->Signal(*fence, ++fenceValue);
        fence->Wait(fenceValue, -1);
    }

    // Picture n of the sequence into the next pool slot.
    DecodedFrame Put(const Sequence &sequence, std::uint64_t n) {
        DecodedFrame frame;
        frame.slot = std::uint32_t(n % VideoSurfacePool::kSlotCount);
        frame.sequence = n + 1;
        frame.width = width;
        frame.height = height;
        std::vector<std::uint8_t> luma(std::size_t{width} * height);
        std::vector<std::uint8_t> chroma(std::size_t{(width + 1) / 2} * ((height + 1) / 2) * 2, 128);
        for (std::size_t i = 0; i < chroma.size(); i += 2)
            chroma[i] = 110, chroma[i + 1] = 150;
        sequence(n, width, height, luma.data());
        Upload(*pool.slot(frame.slot).y, luma.data(), 1);
        Upload(*pool.slot(frame.slot).uv, chroma.data(), 2);
        return frame;
    }

    // What a loop iteration does with the picture besides showing it.
    enum Show : unsigned { kJustShow = 0, kPush = 1, kGenerate = 2, kTruth = 4, kEvaluate = 8 };
    // One loop iteration with the picture; returns the shown picture's RGB bytes (8-bit, 4 per pixel).
    std::vector<std::uint8_t> Frame(const DecodedFrame &frame, unsigned show) {
        PostChain::FrameParams params;
        params.keepWorking = 1;
        const PostChain::PoolView view = PostChain::ViewOf(pool);
        presenter->WaitForFrameLatency();
        const float clear[4] = {0, 0, 0, 1};
        GpuCommandList *frameList = presenter->BeginFrame(clear);
        const std::uint32_t buffer = presenter->backBufferIndex();
        presenter->MarkTimestamp(GpuMark::kFrameStart);
        chain.Plan(view, PostChain::FrameOf(frame), params);
        chain.Render(frameList, view, PostChain::FrameOf(frame), false);
        presenter->MarkTimestamp(GpuMark::kUnused);
        if (show & kTruth)
            frameGen.CaptureTruth(frameList);
        if (show & kPush)
            frameGen.PushFrame(frameList, pool, frame, true, false);
        const bool generated = (show & kGenerate) && frameGen.pairValid();
        if (generated)
            frameGen.Generate(frameList, 0.5f, false);
        if (show & kEvaluate)
            frameGen.EvaluateQuality(frameList);
        if (generated) {
            chain.OutputFrom(frameList, frameGen.OutputDescriptor());
        } else {
            chain.OutputWorking(frameList);
        }
        presenter->MarkTimestamp(GpuMark::kOverlayEnd);
        presenter->Present(false, nullptr, frame.sequence);
        presenter->WaitForGpu();
        return ReadBack(*presenter->swapChain()->Buffer(buffer));
    }

    std::vector<std::uint8_t> ReadBack(GpuResource &texture) {
        GpuFootprint fp;
        const std::uint64_t bytes = GpuCopyableFootprints(texture.Desc(), 0, 1, 0, &fp);
        std::unique_ptr<GpuResource> buffer;
        presenter->device()->CreateBuffer(GpuHeapType::kReadback, bytes, kGpuResourceNone, kGpuStateCopyDest, buffer);
        allocator->Reset();
        list->Reset(*allocator, nullptr);
        list->ResourceBarrier(GpuBarrier::Transition(&texture, kGpuStateCommon, kGpuStateCopySource));
        list->CopyTextureToBuffer(*buffer, fp, texture, 0);
        list->ResourceBarrier(GpuBarrier::Transition(&texture, kGpuStateCopySource, kGpuStateCommon));
        list->Close();
        presenter->queue()->Execute(*list);
        presenter->queue()->Signal(*fence, ++fenceValue);
        fence->Wait(fenceValue, -1);
        std::vector<std::uint8_t> pixels(std::size_t{fp.width} * fp.height * 4);
        for (std::uint32_t y = 0; y < fp.height; ++y) {
            std::memcpy(&pixels[std::size_t{y} * fp.width * 4],
                        static_cast<const std::uint8_t *>(buffer->Mapped()) + std::size_t{y} * fp.rowPitch,
                        std::size_t{fp.width} * 4);
        }
        return pixels;
    }

    std::uint32_t width, height;
    bool ok = false;
    std::unique_ptr<Presenter> presenter;
    PostChain chain;
    VideoSurfacePool pool;
    FrameGen frameGen;
    std::unique_ptr<GpuCommandAllocator> allocator;
    std::unique_ptr<GpuCommandList> list;
    std::unique_ptr<GpuFence> fence;
    std::uint64_t fenceValue = 0;
};

// Mean squared RGB error, full white = 1 (the alpha byte is left out; 8-bit RGBA or BGRA alike).
double SquaredError(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = (double(a[i]) - double(b[i])) / 255.0;
        sum += d * d;
    }
    return sum / (double(a.size()) * 3 / 4);
}

double BlendError(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b,
                  const std::vector<std::uint8_t> &truth) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = ((double(a[i]) + double(b[i])) / 2 - double(truth[i])) / 255.0;
        sum += d * d;
    }
    return sum / (double(truth.size()) * 3 / 4);
}

// GPU milliseconds of one Lanczos-3 scale into a w x h picture from one 2/3 its size.
double LanczosMs(std::uint32_t w, std::uint32_t h) {
    Rig rig(w, h);
    const std::uint32_t sw = w * 2 / 3, sh = h * 2 / 3;
    rig.pool.Ensure(sw, sh, false);
    PostChain::FrameParams params;
    params.upscaler = post_chain::kUpscalerLanczos;
    double best = -1;
    for (std::uint64_t n = 0; n < 12; ++n) {
        DecodedFrame frame;
        frame.slot = 0;
        frame.sequence = n + 1;
        frame.width = sw;
        frame.height = sh;
        const PostChain::PoolView view = PostChain::ViewOf(rig.pool);
        rig.presenter->WaitForFrameLatency();
        const float clear[4] = {0, 0, 0, 1};
        GpuCommandList *list = rig.presenter->BeginFrame(clear);
        rig.chain.Plan(view, PostChain::FrameOf(frame), params);
        rig.chain.Render(list, view, PostChain::FrameOf(frame), true);
        rig.presenter->Present(false, nullptr, frame.sequence);
        rig.presenter->WaitForGpu();
        // The time stamps read back are those of the frame drawn three frames ago; the first two
        // frames also pay for the driver compiling the programs.
        const float ms = rig.presenter->TimestampMs(GpuMark::kConverted, GpuMark::kScaled);
        if (n >= 5 && ms >= 0)
            best = best < 0 ? ms : std::min(best, double(ms));
    }
    return best;
}

void RunSequence(benchmark::State &state, const Sequence &sequence, std::uint32_t w, std::uint32_t h, bool quality) {
    Rig rig(w, h);
    if (!rig.ok) {
        state.SkipWithError("no GPU");
        return;
    }
    double generated = 0, repeat = 0, blend = 0, generateMs = -1, pushMs = -1;
    int pairs = 0;
    std::array<double, 576> tiles{};
    int measured = 0;
    std::uint64_t n = 0;
    std::vector<std::uint8_t> previous = rig.Frame(rig.Put(sequence, n), Rig::kPush);
    for (auto _ : state) {
        // Three frames per pair, so the time stamps collected at the third are the last pair's.
        const std::vector<std::uint8_t> truth =
            rig.Frame(rig.Put(sequence, n + 1), quality ? Rig::kTruth : Rig::kJustShow);
        const DecodedFrame next = rig.Put(sequence, n + 2);
        const std::vector<std::uint8_t> current = rig.Frame(next, Rig::kJustShow);
        const std::vector<std::uint8_t> middle =
            rig.Frame(next, Rig::kPush | Rig::kGenerate | (quality ? Rig::kEvaluate : 0u));
        const float g = rig.presenter->TimestampMs(GpuMark::kGenerateStart, GpuMark::kGenerateEnd),
                    p = rig.presenter->TimestampMs(GpuMark::kUnused, GpuMark::kFlowDone);
        // Those of the previous pair; the first pair also paid for compiling the programs.
        if (pairs > 1 && g >= 0 && p >= 0) {
            generateMs = generateMs < 0 ? g : std::min(generateMs, double(g));
            pushMs = pushMs < 0 ? p : std::min(pushMs, double(p));
        }
        std::array<float, FrameGen::kQualityTiles> errors{};
        if (quality && rig.frameGen.ReadQuality(errors)) {
            for (std::size_t i = 0; i < errors.size(); ++i)
                tiles[i] += errors[i];
            ++measured;
        }
        generated += SquaredError(middle, truth);
        repeat += SquaredError(previous, truth);
        blend += BlendError(previous, current, truth);
        ++pairs;
        previous = current;
        n += 2;
    }
    const double lanczos = LanczosMs(w, h);
    auto psnr = [&](double sum) { return FrameGenPsnr(sum / pairs); };
    state.counters["psnr_generated_db"] = psnr(generated);
    state.counters["psnr_repeat_db"] = psnr(repeat);
    state.counters["psnr_blend_db"] = psnr(blend);
    state.counters["gain_db"] = psnr(generated) - std::max(psnr(repeat), psnr(blend));
    state.counters["gpu_generate_ms"] = generateMs;
    state.counters["gpu_push_ms"] = pushMs;
    state.counters["gpu_lanczos_ms"] = lanczos;
    state.counters["generate_over_lanczos"] = generateMs > 0 && lanczos > 0 ? generateMs / lanczos : -1;
    if (quality && measured > 0) {
        std::printf("%s\n", FormatFrameGenQuality(MakeFrameGenQualityReport(tiles, measured)).c_str());
    }
}

void BM_FrameGen(benchmark::State &state, const Sequence *sequence, std::uint32_t w, std::uint32_t h, bool quality) {
    RunSequence(state, *sequence, w, h, quality);
}

BENCHMARK_CAPTURE(BM_FrameGen, translation_320x180, &kTranslation, 320, 180, false)->Iterations(8);
BENCHMARK_CAPTURE(BM_FrameGen, parallax_320x180, &kParallax, 320, 180, false)->Iterations(8);
BENCHMARK_CAPTURE(BM_FrameGen, fade_320x180, &kFade, 320, 180, false)->Iterations(8);
BENCHMARK_CAPTURE(BM_FrameGen, cut_320x180, &kCut, 320, 180, false)->Iterations(8);
BENCHMARK_CAPTURE(BM_FrameGen, translation_1920x1080, &kTranslation, 1920, 1080, false)->Iterations(4);
BENCHMARK_CAPTURE(BM_FrameGen, bench_picture_1920x1080, &kBenchPicture, 1920, 1080, true)->Iterations(4);

}  // namespace
