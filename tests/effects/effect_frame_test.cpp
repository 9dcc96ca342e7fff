// ctest: LABELS gpu TIMEOUT 300
// Effects run on a test picture on the GPU layer (lavapipe, validation layer watching): the
// picture is copied in, every pass of every effect drawn, the result copied back and held against
// a C++ reference; the launcher's values reach the shaders; set-up failures leave their texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "client/effects/bytecode_exchange.h"
#include "client/effects/effect_chain.h"
#include "client/effects/effect_image.h"
#include "client/video/presenter.h"
#include "tests/effects/made_png.h"
#include "tests/effects/many_scan_jpeg.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/fake_display_info.h"
#include "tests/support/gpu_test_env.h"

namespace orvane {

// The frame step on a picture of the test's own in place of the post chain's working texture.
class EffectChainTestAccess {
 public:
  static void Apply(EffectChain& chain, platform::GpuCommandList* list, platform::GpuResource& picture) {
    using namespace platform;
    chain.ApplyWith(
        list,
        [&](GpuResource& to) {
          list->ResourceBarrier(GpuBarrier::Transition(&picture, kGpuStateAllShaderResource, kGpuStateCopySource));
          list->CopyResource(to, picture);
          list->ResourceBarrier(GpuBarrier::Transition(&picture, kGpuStateCopySource, kGpuStateAllShaderResource));
        },
        [&](GpuResource& from) {
          list->ResourceBarrier(GpuBarrier::Transition(&picture, kGpuStateAllShaderResource, kGpuStateCopyDest));
          list->CopyResource(picture, from);
          list->ResourceBarrier(GpuBarrier::Transition(&picture, kGpuStateCopyDest, kGpuStateAllShaderResource));
        });
  }
  static const EffectChain::EffectRecord* Record(const EffectChain& chain, const std::string& name) {
    auto it = chain.records_.find(name);
    return it == chain.records_.end() ? nullptr : it->second.get();
  }
  static std::uint32_t DescriptorsUsed(const EffectChain& chain) { return chain.nextSrv_; }
  // Image loads whose thread still decodes or scales, the given-up ones included.
  static int DecodesRunning(const EffectChain& chain) {
    auto running = [](const std::unique_ptr<EffectChain::ImageLoad>& load) {
      return load && load->decoded.valid() && load->decoded.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    };
    int n = running(chain.imageLoad_) ? 1 : 0;
    for (const auto& load : chain.droppedLoads_) n += running(load) ? 1 : 0;
    return n;
  }
  // The bytes the chain holds for an effect's own textures. Their pixels were held twice once (an
  // upload buffer beside each image texture, kept after the copy); nothing but the textures is left.
  static std::uint64_t HeldTextureBytes(const EffectChain& chain, const std::string& name) {
    std::uint64_t bytes = 0;
    for (const EffectTexture& t : Record(chain, name)->textures) {
      if (t.resource) bytes += std::uint64_t{t.width} * t.height * platform::GpuBytesPerTexel(t.format);
    }
    return bytes;
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace pf = platform;

constexpr std::uint32_t kWidth = 32;
constexpr std::uint32_t kHeight = 24;
constexpr std::uint32_t kRgba8 = 28;

struct Rgba {
  int c[4];
  bool operator==(const Rgba&) const = default;
};
using Image = std::vector<Rgba>;  // kWidth x kHeight, row by row

Image TestPicture() {
  Image image(kWidth * kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      image[y * kWidth + x] = {{static_cast<int>((x * 37 + y * 11) & 255), static_cast<int>((x * 5 + y * 29 + 60) & 255),
                                static_cast<int>(((x ^ y) * 7) & 255), static_cast<int>(255 - x * 3)}};
    }
  }
  return image;
}

const Rgba& At(const Image& image, int x, int y) { return image[y * static_cast<int>(kWidth) + x]; }

// Applies `f` to every pixel of the test picture.
Image Map(const std::function<Rgba(int x, int y)>& f) {
  Image out(kWidth * kHeight);
  for (int y = 0; y < static_cast<int>(kHeight); ++y) {
    for (int x = 0; x < static_cast<int>(kWidth); ++x) out[y * kWidth + x] = f(x, y);
  }
  return out;
}

int Unorm(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// The blur effect: a 3-tap box across into an 8-bit texture, then a 3-tap box down, edges clamped.
Image BlurReference(const Image& in) {
  auto clampX = [](int x) { return std::clamp(x, 0, static_cast<int>(kWidth) - 1); };
  auto clampY = [](int y) { return std::clamp(y, 0, static_cast<int>(kHeight) - 1); };
  Image across = Map([&](int x, int y) {
    Rgba o{{0, 0, 0, 255}};
    for (int k = 0; k < 3; ++k) {
      o.c[k] = Unorm((At(in, clampX(x - 1), y).c[k] + At(in, x, y).c[k] + At(in, clampX(x + 1), y).c[k]) / 765.0);
    }
    return o;
  });
  return Map([&](int x, int y) {
    Rgba o{{0, 0, 0, 255}};
    for (int k = 0; k < 3; ++k) {
      o.c[k] = Unorm((At(across, x, clampY(y - 1)).c[k] + At(across, x, y).c[k] + At(across, x, clampY(y + 1)).c[k]) / 765.0);
    }
    return o;
  });
}

// Where a shifted read lands under each address mode; -1 outside (border).
int Address(int mode, int at, int size) {
  switch (mode) {
    case 0: return ((at % size) + size) % size;
    case 1: {
      int m = ((at % (2 * size)) + 2 * size) % (2 * size);
      return m < size ? m : 2 * size - 1 - m;
    }
    case 2: return std::clamp(at, 0, size - 1);
    default: return at < 0 || at >= size ? -1 : at;
  }
}

class EffectFrame : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    root_ = fs::temp_directory_path() /
            ("fx_frame_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "effects");
    fs::copy(fs::path(QUILLON_TEST_DATA_DIR) / "effects", root_ / "effects", fs::copy_options::recursive);
    presenter_ = std::make_unique<Presenter>(std::make_shared<testsupport::FakeDisplayInfo>());
    ASSERT_TRUE(presenter_->Create({nullptr, std::make_shared<pf::GpuOffscreenOutput>()}, 64, 48));
    ASSERT_TRUE(chain_.Init(presenter_.get(), {root_ / "effects"},
                            std::filesystem::path(QUILLON_CLIENT_PATH).parent_path() / kShaderCompilerProgram));
    device_ = presenter_->device();
    ASSERT_FALSE(pf::GpuFailed(device_->CreateCommandAllocator(allocator_)));
    ASSERT_FALSE(pf::GpuFailed(device_->CreateCommandList(list_)));
    ASSERT_FALSE(pf::GpuFailed(device_->CreateFence(0, fence_)));
    pf::GpuTextureDesc desc{kWidth, kHeight, pf::GpuFormat::kRgba8, pf::kGpuResourceNone};
    ASSERT_FALSE(pf::GpuFailed(device_->CreateTexture(desc, pf::kGpuStateAllShaderResource, picture_)));
  }
  void TearDown() override {
    if (device_) device_->WaitIdle();
    chain_.Release();
    picture_.reset();
    list_.reset();
    allocator_.reset();
    fence_.reset();
    presenter_.reset();
    fs::remove_all(root_);
    GpuTest::TearDown();
  }

  static EffectsSettings Settings(std::vector<EffectEntry> entries) {
    EffectsSettings s;
    s.enabled = true;
    s.chain = std::move(entries);
    return s;
  }

  bool Busy(const EffectsSettings& s) const {
    bool busy = false;
    for (const auto& st : chain_.Status(s)) busy |= st.text == "compiling";
    return busy;
  }

  // Compiles what the settings name (collect-only updates, as while the launcher shows).
  void Compile(const EffectsSettings& s) {
    for (int i = 0; i < 600 && Busy(s); ++i) {
      chain_.Update(s, kWidth, kHeight, 0);
      if (Busy(s)) std::this_thread::sleep_for(50ms);
    }
  }

  // Compiles, then builds the GPU objects and loads the effects' images, frame by frame; true when
  // effects are active.
  bool Prepare(const EffectsSettings& s) {
    Compile(s);
    bool active = chain_.Update(s, kWidth, kHeight, kRgba8);
    for (const auto end = std::chrono::steady_clock::now() + 60s; Busy(s) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
      active = chain_.Update(s, kWidth, kHeight, kRgba8);
    }
    return active;
  }

  // Uploads `in`, runs the frame step `frames` times and reads the picture back.
  Image Run(const Image& in, int frames = 1) {
    std::unique_ptr<pf::GpuResource> upload;
    pf::GpuFootprint fp;
    const std::uint64_t bytes = pf::GpuCopyableFootprints(picture_->Desc(), 0, 1, 0, &fp);
    EXPECT_FALSE(pf::GpuFailed(device_->CreateBuffer(pf::GpuHeapType::kUpload, bytes, pf::kGpuResourceNone,
                                                     pf::kGpuStateGenericRead, upload)));
    auto* mapped = static_cast<std::uint8_t*>(upload->Mapped());
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        for (int k = 0; k < 4; ++k) mapped[fp.offset + y * fp.rowPitch + x * 4 + k] = static_cast<std::uint8_t>(in[y * kWidth + x].c[k]);
      }
    }
    allocator_->Reset();
    list_->Reset(*allocator_, nullptr);
    list_->ResourceBarrier(pf::GpuBarrier::Transition(picture_.get(), pf::kGpuStateAllShaderResource, pf::kGpuStateCopyDest));
    list_->CopyBufferToTexture(*picture_, 0, *upload, fp);
    list_->ResourceBarrier(pf::GpuBarrier::Transition(picture_.get(), pf::kGpuStateCopyDest, pf::kGpuStateAllShaderResource));
    for (int i = 0; i < frames; ++i) EffectChainTestAccess::Apply(chain_, list_.get(), *picture_);
    list_->Close();
    device_->DirectQueue().Execute(*list_);
    device_->DirectQueue().Signal(*fence_, ++fenceValue_);
    fence_->Wait(fenceValue_, -1);
    const std::vector<std::uint8_t> pixels = testsupport::ReadBack(*device_, *picture_, pf::kGpuStateAllShaderResource);
    Image out(kWidth * kHeight);
    for (std::size_t i = 0; i < out.size() && i * 4 + 3 < pixels.size(); ++i) {
      for (int k = 0; k < 4; ++k) out[i].c[k] = pixels[i * 4 + k];
    }
    return out;
  }

  static void ExpectNear(const Image& got, const Image& want, int tolerance) {
    int worst = 0, wx = 0, wy = 0, wk = 0;
    for (std::uint32_t i = 0; i < got.size(); ++i) {
      for (int k = 0; k < 4; ++k) {
        const int d = std::abs(got[i].c[k] - want[i].c[k]);
        if (d > worst) {
          worst = d;
          wx = static_cast<int>(i % kWidth);
          wy = static_cast<int>(i / kWidth);
          wk = k;
        }
      }
    }
    const Rgba& g = got[wy * kWidth + wx];
    const Rgba& w = want[wy * kWidth + wx];
    EXPECT_LE(worst, tolerance) << "at (" << wx << ", " << wy << ") channel " << wk << ": got " << g.c[0] << " "
                                << g.c[1] << " " << g.c[2] << " " << g.c[3] << ", want " << w.c[0] << " " << w.c[1]
                                << " " << w.c[2] << " " << w.c[3];
  }

  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / "effects" / name) << text; }
  std::string Read(const std::string& name) const {
    std::ifstream in(root_ / "effects" / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path root_;
  std::unique_ptr<Presenter> presenter_;
  EffectChain chain_;
  pf::GpuDevice* device_ = nullptr;
  std::unique_ptr<pf::GpuCommandAllocator> allocator_;
  std::unique_ptr<pf::GpuCommandList> list_;
  std::unique_ptr<pf::GpuFence> fence_;
  std::uint64_t fenceValue_ = 0;
  std::unique_ptr<pf::GpuResource> picture_;
};

TEST_F(EffectFrame, EffectsMatchTheirReferences) {
  const Image in = TestPicture();
  auto invert = [&](int x, int y) {
    const Rgba& p = At(in, x, y);
    return Rgba{{255 - p.c[0], 255 - p.c[1], 255 - p.c[2], p.c[3]}};
  };
  struct Case {
    const char* what;
    std::vector<EffectEntry> chain;
    Image want;
    int tolerance;
  };
  const Case cases[] = {
      {"one pass", {{"invert.fx", true, {}}}, Map(invert), 1},
      // The second pass samples what the first drew onto the picture.
      {"two passes onto the picture", {{"invert_twice.fx", true, {}}}, in, 1},
      // The second pass samples the render target; the picture it draws onto is the input.
      {"two passes through a render target", {{"blur.fx", true, {}}}, BlurReference(in), 1},
      {"two render targets in one pass, then a write mask", {{"targets.fx", true, {}}},
       Map([&](int x, int y) {
         const Rgba& p = At(in, x, y);
         return Rgba{{p.c[2], 255 - p.c[1], p.c[2], p.c[3]}};
       }),
       1},
      // Additive blending; the depth texture reads as transparent black (alpha 0 replaces the picture's).
      {"blending and an unsupported texture", {{"blend.fx", true, {}}},
       Map([&](int x, int y) {
         const Rgba& p = At(in, x, y);
         return Rgba{{std::min(p.c[0] + 64, 255), std::min(p.c[1] + 64, 255), std::min(p.c[2] + 64, 255), 0}};
       }),
       1},
      // Each effect starts from the previous one's result; the launcher's values reach the shader
      // (a float and a float3), a switched-off entry is skipped.
      {"a chain with the launcher's values",
       {{"invert.fx", true, {}},
        {"blend.fx", false, {}},
        {"colour_matrix.fx", true, {{"Gain", {0.5f}}, {"Tint", {1.0f, 0.5f, 2.0f}}}}},
       Map([&](int x, int y) {
         const Rgba& p = At(in, x, y);
         return Rgba{{Unorm((255 - p.c[0]) / 255.0 * 0.5), Unorm((255 - p.c[1]) / 255.0 * 0.25),
                      Unorm((255 - p.c[2]) / 255.0 * 1.0), 255}};
       }),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EffectsSettings s = Settings(c.chain);
    ASSERT_TRUE(Prepare(s)) << (chain_.Status(s).empty() ? "" : chain_.Status(s)[0].text);
    for (const EffectStatus& st : chain_.Status(s)) {
      if (st.name != "blend.fx" || c.chain.size() == 1) {
        EXPECT_EQ(st.text, "ready") << st.name;
      }
    }
    ExpectNear(Run(in), c.want, c.tolerance);
  }
}

TEST_F(EffectFrame, SamplersAddressAsTheEffectSays) {
  const Image in = TestPicture();
  const char* const modes[] = {"wrap", "mirror", "clamp", "border"};
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(modes[mode]);
    // Shift and mode come from the launcher's values; the shift leaves the picture on both axes.
    const EffectsSettings s =
        Settings({{"address.fx", true, {{"Shift", {-5.0f, 7.0f}}, {"Mode", {static_cast<float>(mode)}}}}});
    ASSERT_TRUE(Prepare(s)) << chain_.Status(s)[0].text;
    const Image want = Map([&](int x, int y) {
      const int sx = Address(mode, x - 5, kWidth), sy = Address(mode, y + 7, kHeight);
      return sx < 0 || sy < 0 ? Rgba{{0, 0, 0, 0}} : At(in, sx, sy);
    });
    ExpectNear(Run(in), want, 0);
  }
}

TEST_F(EffectFrame, UniformsChangeFromFrameToFrame) {
  // A "framecount" bool alternates with every frame step: two steps of an effect that inverts
  // when it is set give one inversion and one copy in either order.
  Write("alternate.fx", R"(#include "include/common.fxh"
uniform bool Odd < source = "framecount"; >;
float4 AlternatePS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target
{
	float4 c = tex2D(BackBuffer, uv);
	return Odd ? float4(1.0 - c.rgb, c.a) : c;
}
technique Alternate { pass { VertexShader = FullscreenVS; PixelShader = AlternatePS; } }
)");
  const Image in = TestPicture();
  const EffectsSettings s = Settings({{"alternate.fx", true, {}}});
  ASSERT_TRUE(Prepare(s)) << chain_.Status(s)[0].text;
  const Image once = Run(in);
  const bool inverted = once[0].c[0] != in[0].c[0];
  ExpectNear(once, inverted ? Map([&](int x, int y) {
    const Rgba& p = At(in, x, y);
    return Rgba{{255 - p.c[0], 255 - p.c[1], 255 - p.c[2], p.c[3]}};
  }) : in, 0);
  // Two more steps in one list: each writes its own slice of the uniform buffer, so one of them
  // inverts and the other copies, whatever the first one did.
  ExpectNear(Run(in, 2), Map([&](int x, int y) {
               const Rgba& p = At(in, x, y);
               return Rgba{{255 - p.c[0], 255 - p.c[1], 255 - p.c[2], p.c[3]}};
             }),
             0);
}

TEST_F(EffectFrame, SetUpFailuresLeaveTheirTexts) {
  Write("wide_image.fx", R"(#include "include/common.fxh"
texture Picture < source = "overlay.png"; > { Width = 4; Height = 4; Format = RGBA16F; };
sampler PictureSampler { Texture = Picture; };
float4 ImagePS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target { return tex2D(PictureSampler, uv); }
technique T { pass { VertexShader = FullscreenVS; PixelShader = ImagePS; } }
)");
  std::string text = Read("wide_image.fx");
  text.replace(text.find("overlay.png"), 11, "../missing.png");
  text.replace(text.find("RGBA16F"), 7, "RGBA8");
  Write("missing_image.fx", text);

  const EffectsSettings s =
      Settings({{"wide_image.fx", true, {}}, {"missing_image.fx", true, {}}, {"image.fx", true, {}}});
  EXPECT_TRUE(Prepare(s));  // the good effect runs beside the failed ones
  const auto status = chain_.Status(s);
  EXPECT_EQ(status[0].text, "texture overlay.png has a format that is not supported");
  EXPECT_EQ(status[1].text, "texture ../missing.png not found or unreadable");
  EXPECT_EQ(status[2].text, "ready");
  EXPECT_EQ(status[2].ready, 1);
}

TEST_F(EffectFrame, ImagesAreCopiedInWhenBuiltAndHoldOnlyTheirTextures) {
  // overlay.png at its own size (4 x 4 RGBA8) and scaled to 3 x 5 in R8 (rows of 3 bytes in a
  // buffer whose rows lie 256 bytes apart), each drawn over the whole picture with point sampling.
  const char* const kDraw = R"(#include "include/common.fxh"
texture Image < source = "overlay.png"; > { Width = %W%; Height = %H%; Format = %F%; };
sampler ImageSampler { Texture = Image; MagFilter = POINT; MinFilter = POINT; MipFilter = POINT; };
float4 ImagePS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target { return %OUT%; }
technique T { pass { VertexShader = FullscreenVS; PixelShader = ImagePS; } }
)";
  struct Case {
    const char* file;
    std::uint32_t width, height;
    const char* format;
    const char* out;
    bool red;
  } cases[] = {
      {"image_rgba.fx", 4, 4, "RGBA8", "tex2D(ImageSampler, uv)", false},
      {"image_red.fx", 3, 5, "R8", "float4(tex2D(ImageSampler, uv).r, 0, 0, 1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = kDraw;
    auto put = [&](const std::string& key, const std::string& value) {
      text.replace(text.find(key), key.size(), value);
    };
    put("%W%", std::to_string(c.width));
    put("%H%", std::to_string(c.height));
    put("%F%", c.format);
    put("%OUT%", c.out);
    Write(c.file, text);
    const EffectsSettings s = Settings({{c.file, true, {}}});
    ASSERT_TRUE(Prepare(s)) << chain_.Status(s)[0].text;
    // Set up and not yet drawn: what the effect holds is what the texture budget counted.
    const auto* record = EffectChainTestAccess::Record(chain_, c.file);
    ASSERT_NE(record, nullptr);
    const std::uint64_t budgeted = record->compiled->textureBytes;
    EXPECT_EQ(budgeted, std::uint64_t{c.width} * c.height * (c.red ? 1 : 4));
    EXPECT_EQ(EffectChainTestAccess::HeldTextureBytes(chain_, c.file), budgeted);

    std::vector<std::uint8_t> image;
    ASSERT_TRUE(LoadImageRgba(root_ / "effects" / "overlay.png", c.width, c.height, image));
    const Image want = Map([&](int x, int y) {
      const std::size_t tx = static_cast<std::size_t>((x + 0.5) / kWidth * c.width);
      const std::size_t ty = static_cast<std::size_t>((y + 0.5) / kHeight * c.height);
      const std::uint8_t* p = &image[(ty * c.width + tx) * 4];
      return c.red ? Rgba{{p[0], 0, 0, 255}} : Rgba{{p[0], p[1], p[2], p[3]}};
    });
    ExpectNear(Run(TestPicture()), want, 0);
    EXPECT_EQ(EffectChainTestAccess::HeldTextureBytes(chain_, c.file), budgeted);
  }
}

TEST_F(EffectFrame, ImagesLoadBesideTheFramesAndFailAlone) {
  // A file that looks like a PNG and is not one fails only once its thread has read it.
  std::ofstream(root_ / "effects" / "broken.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "garbage";
  std::string text = Read("image.fx");
  text.replace(text.find("overlay.png"), 11, "broken.png");
  Write("broken_image.fx", text);
  const EffectsSettings s = Settings({{"broken_image.fx", true, {}}, {"image.fx", true, {}}});
  Compile(s);
  ASSERT_EQ(chain_.Status(s)[1].text, "ready");  // compiled, not yet built

  // The frame that builds the effects does not wait for their images: they are still loading.
  EXPECT_FALSE(chain_.Update(s, kWidth, kHeight, kRgba8));
  for (const auto& st : chain_.Status(s)) {
    EXPECT_EQ(st.text, "compiling") << st.name;
    EXPECT_EQ(st.ready, 0) << st.name;
  }
  const Image picture = TestPicture();
  ExpectNear(Run(picture), picture, 0);  // nothing drawn meanwhile

  EXPECT_TRUE(Prepare(s));
  const auto status = chain_.Status(s);
  EXPECT_EQ(status[0].text, "texture broken.png not found or unreadable");
  EXPECT_EQ(status[0].ready, 0);
  EXPECT_EQ(status[1].text, "ready");
  EXPECT_EQ(status[1].ready, 1);
  EXPECT_NE(Run(picture), picture);
}

TEST_F(EffectFrame, AnImageBeingDecodedIsLetGoOnRebuildAndRelease) {
  // 4 x 4 scaled to 1024 x 1024: long enough in the making that the rebuild and the release below
  // come while its thread still writes into the upload buffer.
  std::string text = Read("image.fx");
  text.replace(text.find("Width = 4; Height = 4"), 21, "Width = 1024; Height = 1024");
  Write("big_image.fx", text);
  const EffectsSettings s = Settings({{"big_image.fx", true, {}}});
  Compile(s);
  EXPECT_FALSE(chain_.Update(s, kWidth, kHeight, kRgba8));
  constexpr std::uint32_t kBgra8 = 87;
  EXPECT_FALSE(chain_.Update(s, kWidth, kHeight, kBgra8));  // a new format: everything is built again
  EXPECT_EQ(chain_.Status(s)[0].text, "compiling");
  bool active = false;
  for (const auto end = std::chrono::steady_clock::now() + 60s; !active && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    active = chain_.Update(s, kWidth, kHeight, kBgra8);
  }
  EXPECT_TRUE(active) << chain_.Status(s)[0].text;
  EXPECT_EQ(EffectChainTestAccess::HeldTextureBytes(chain_, "big_image.fx"), 1024u * 1024u * 4u);

  EXPECT_FALSE(chain_.Update(s, kWidth, kHeight, kRgba8));  // built again, its image loading
  chain_.Release();
}

TEST_F(EffectFrame, ImageDecodesGoOneAtATimeAndReleaseGivesThemUp) {
  // A picture of 4096 x 4096 with as many scans as a JPEG may have: long in the decoding, though
  // nothing in it is refused. A file past the bound is refused before its first needless scan.
  const fs::path heavy = root_ / "effects" / "heavy.jpg";
  const auto jpeg = many_scan_jpeg::Make(4096, 4096, kMaxJpegScans);
  std::ofstream(heavy, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.bytes.data()),
                                               static_cast<std::streamsize>(jpeg.bytes.size()));
  const auto endless = many_scan_jpeg::Make(64, 64, 5000);
  std::ofstream(root_ / "effects" / "endless.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(endless.bytes.data()), static_cast<std::streamsize>(endless.bytes.size()));
  std::string text = Read("image.fx");
  text.replace(text.find("overlay.png"), 11, "heavy.jpg");
  Write("heavy_image.fx", text);
  text.replace(text.find("heavy.jpg"), 9, "endless.jpg");
  Write("endless_image.fx", text);

  // What one decoding takes here with nothing else running.
  auto start = std::chrono::steady_clock::now();
  {
    DecodedImage image;
    ASSERT_TRUE(DecodeImageFile(heavy, image));
    std::vector<std::uint8_t> rows(4 * 4 * 4);
    WriteImageRows(image, 4, 4, ImageRows{rows.data(), 16, 4});
  }
  const auto alone = std::chrono::steady_clock::now() - start;

  testsupport::ClientLogCapture log;
  const EffectsSettings s = Settings({{"endless_image.fx", true, {}}, {"heavy_image.fx", true, {}}});
  Compile(s);
  EXPECT_FALSE(chain_.Update(s, kWidth, kHeight, kRgba8));
  // Rebuilds while the picture decodes (a window being resized): the decoding given up ends
  // before the next one starts.
  constexpr std::uint32_t kBgra8 = 87;
  int most = 0;
  for (int i = 0; i < 40; ++i) {
    chain_.Update(s, kWidth, kHeight, i % 2 == 0 && i < 12 ? kBgra8 : kRgba8);
    most = std::max(most, EffectChainTestAccess::DecodesRunning(chain_));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(most, 1);
  EXPECT_EQ(chain_.Status(s)[0].text, "texture endless.jpg not found or unreadable");
  EXPECT_EQ(log.Count("texture endless.jpg ("), 1);
  EXPECT_EQ(log.Count("endless.jpg) has more scans than a JPEG file needs"), 1);

  // The client ends while the picture decodes: the decoding stops rather than being waited for.
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       EffectChainTestAccess::DecodesRunning(chain_) == 0 && chain_.Status(s)[1].text == "compiling" &&
       std::chrono::steady_clock::now() < end;) {
    chain_.Update(s, kWidth, kHeight, kRgba8);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(EffectChainTestAccess::DecodesRunning(chain_), 1) << "the decoding ended before the release";
  start = std::chrono::steady_clock::now();
  chain_.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - start, alone / 2);
}

TEST_F(EffectFrame, ReleaseGivesUpAPngBeingDecoded) {
  // A picture slow in the decoding (4096 x 4096, 16 bits, interlaced, a gamma to take to sRGB):
  // the client ends while it decodes, and the decoding stops within a row rather than being
  // waited for (or, when the end comes before the rows, within a piece of the file's reading or a
  // band of the picture's memory: those took a tenth of a decode and more on a loaded machine). The texture is large enough that its scaling, were the release to come then,
  // also stops within a few source rows.
  const fs::path heavy = root_ / "effects" / "heavy.png";
  const auto png = made_png::Make({4096, 4096, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false, 1.0, 1});
  std::ofstream(heavy, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::string text = Read("image.fx");
  text.replace(text.find("overlay.png"), 11, "heavy.png");
  text.replace(text.find("Width = 4; Height = 4"), 21, "Width = 256; Height = 256");
  Write("heavy_image.fx", text);

  // What one decoding takes here with nothing else running.
  auto start = std::chrono::steady_clock::now();
  {
    DecodedImage image;
    ASSERT_TRUE(DecodeImageFile(heavy, image));
  }
  const auto alone = std::chrono::steady_clock::now() - start;

  const EffectsSettings s = Settings({{"heavy_image.fx", true, {}}});
  Compile(s);
  for (const auto end = std::chrono::steady_clock::now() + 60s; EffectChainTestAccess::DecodesRunning(chain_) == 0 &&
                                                                 chain_.Status(s)[0].ready == 0 &&
                                                                 std::chrono::steady_clock::now() < end;) {
    chain_.Update(s, kWidth, kHeight, kRgba8);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(EffectChainTestAccess::DecodesRunning(chain_), 1) << "the decoding ended before the release";
  start = std::chrono::steady_clock::now();
  chain_.Release();
  const auto release = std::chrono::steady_clock::now() - start;
  // A release that waited for the decoding would take about a whole decoding, as the release comes
  // as soon as it starts; half of one leaves room for a loaded machine (a release of 335 ms against
  // a decoding of 1066 ms measured in a quieter moment was seen pinned to two busy cores).
  EXPECT_LT(release, alone / 2);
  std::printf("one decoding alone: %.0f ms; the release: %.1f ms\n",
              std::chrono::duration<double, std::milli>(alone).count(),
              std::chrono::duration<double, std::milli>(release).count());
}

TEST_F(EffectFrame, UniformBufferSlicesAndDescriptorLimit) {
  // No uniforms: the smallest slice; the colour matrix's block rounds up to whole 256 bytes.
  const EffectsSettings s = Settings({{"invert.fx", true, {}}, {"colour_matrix.fx", true, {}}});
  ASSERT_TRUE(Prepare(s));
  const auto* invert = EffectChainTestAccess::Record(chain_, "invert.fx");
  const auto* matrix = EffectChainTestAccess::Record(chain_, "colour_matrix.fx");
  ASSERT_TRUE(invert && matrix);
  EXPECT_EQ(invert->sliceSize, 256u);
  EXPECT_EQ(invert->uniformBuffer->Size(), 1024u);
  const std::uint32_t block = matrix->compiled->module.total_uniform_size;
  EXPECT_EQ(matrix->sliceSize, (block + 255) / 256 * 256);

  // An effect whose passes need more than the heap holds (34 passes of 32 texture slots) fails
  // and says that its own passes are the cause; the effects built before it run.
  auto wide = [](int count) {
    std::string passes;
    for (int i = 0; i < count; ++i) passes += " pass { VertexShader = FullscreenVS; PixelShader = WidePS; }\n";
    std::string samplers, sum;
    for (int i = 0; i < 31; ++i) {  // with the picture's sampler, the kit's limit of 32
      samplers += "sampler S" + std::to_string(i) + " { Texture = BackBufferTex; };\n";
      sum += " + tex2D(S" + std::to_string(i) + ", uv)";
    }
    return "#include \"include/common.fxh\"\n" + samplers +
           "float4 WidePS(float4 pos : SV_Position, float2 uv : TEXCOORD) : SV_Target { return 0" + sum +
           "; }\ntechnique T {\n" + passes + "}\n";
  };
  testsupport::ClientLogCapture log;
  Write("wide.fx", wide(34));
  const EffectsSettings more = Settings({{"invert.fx", true, {}}, {"wide.fx", true, {}}});
  ASSERT_TRUE(Prepare(more));
  const auto status = chain_.Status(more);
  EXPECT_EQ(status[0].text, "ready");
  EXPECT_EQ(status[1].text, "could not be set up on the GPU");
  EXPECT_LE(EffectChainTestAccess::DescriptorsUsed(chain_), 1024u);
  EXPECT_EQ(log.Count("Effect wide.fx: its own passes need more texture slots than there are"), 1) << log.All();
  EXPECT_EQ(log.Count("already use every texture slot"), 0) << log.All();

  // The slots a failed effect's first passes took are given back; an effect that fits alone but
  // not after the others (built in name order: 64 slots, then 992) is told that they are the cause.
  Write("wide_31.fx", wide(31));
  Write("wide_2.fx", wide(2));
  testsupport::ClientLogCapture crowdedLog;
  const EffectsSettings crowded = Settings({{"wide.fx", true, {}}, {"wide_2.fx", true, {}}, {"wide_31.fx", true, {}}});
  ASSERT_TRUE(Prepare(crowded));
  const auto crowdedStatus = chain_.Status(crowded);
  EXPECT_EQ(crowdedStatus[0].text, "could not be set up on the GPU");
  EXPECT_EQ(crowdedStatus[1].text, "ready");
  EXPECT_EQ(crowdedStatus[2].text, "could not be set up on the GPU");
  EXPECT_GE(crowdedLog.Count("Effect wide.fx: its own passes need more texture slots than there are"), 1)
      << crowdedLog.All();
  EXPECT_GE(crowdedLog.Count("Effect wide_31.fx: the effects before it already use every texture slot"), 1)
      << crowdedLog.All();
  EXPECT_EQ(crowdedLog.Count("wide_2.fx: "), 0) << crowdedLog.All();
}

}  // namespace
}  // namespace orvane
