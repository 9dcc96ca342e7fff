// One frame's uniform values: the chain's sources, the user's values, initial values and the
// conversions to the uniform's type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/effects/effect_chain.h"
#include "client/fxkit/fx_parser.h"
#include "client/fxkit/fx_preprocessor.h"
#include "platform/qpc_clock.h"

namespace orvane {

class EffectChainTestAccess {
 public:
  static void SetFrame(EffectChain& c, std::uint64_t frames, float frameTimeMs, std::int64_t startTicks) {
    c.frameCount_ = frames;
    c.frameTimeMs_ = frameTimeMs;
    c.startTicks_ = startTicks;
  }
};

namespace {

const char kUniforms[] = R"(
uniform float3 Col = float3(0.1, 0.2, 0.3);
uniform float3 NoInit;
uniform int I;
uniform int J;
uniform bool B;
uniform uint U = 9;
uniform float2 Ping < source = "pingpong"; min = 0; max = 1; step = 1; >;
uniform bool FcB < source = "framecount"; >;
uniform float FcF < source = "framecount"; >;
uniform float Ft < source = "frametime"; >;
uniform int R < source = "random"; min = 5; max = 5; >;
uniform float4 D < source = "date"; >;
uniform float Other < source = "nonsense"; > = 3;
uniform float3x3 M = float3x3(1, 2, 3, 4, 5, 6, 7, 8, 9);
uniform float2x2 N;
uniform float A[3] = { 1.5, 2.5, 3.5 };
uniform int K[2];
uniform float Outside[64];
)";

struct Fixture {
  EffectChain chain;
  EffectChain::EffectRecord record;
  std::vector<std::uint8_t> slice;
  const fxkit::uniform_info* Find(const std::string& name) const {
    for (const auto& u : record.compiled->module.uniforms) {
      if (u.name == name) return &u;
    }
    return nullptr;
  }
  template <typename T>
  T Word(const std::string& name, int i = 0) const {
    T v;
    std::memcpy(&v, slice.data() + Find(name)->offset + i * 4, 4);
    return v;
  }
};

void Load(Fixture& f) {
  fxkit::preprocessor pp;
  ASSERT_TRUE(pp.append_string(kUniforms, "u.fx"));
  fxkit::codegen_hlsl gen(51, false, false);
  fxkit::parser parser;
  ASSERT_TRUE(parser.parse(pp.output(), gen)) << parser.errors();
  f.record.compiled = std::make_shared<EffectChain::Compiled>();
  f.record.compiled->module = gen.module();
  f.record.sliceSize = 512;
  f.slice.assign(512, 0xCD);
}

// The "random" source's bounds come from the file as floats of any size.
TEST(EffectUniforms, RandomBoundsBeyondTheIntRangeAreHeldToIt) {
  struct Case {
    const char* bounds;
    std::int64_t lo, hi;
  } cases[] = {
      {"min = 1; max = 1e19;", 1, INT32_MAX},
      {"min = -1e19; max = -1;", INT32_MIN, -1},
      {"min = 1e30; max = 1e30;", INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    fxkit::preprocessor pp;
    ASSERT_TRUE(pp.append_string(std::string("uniform int R < source = \"random\"; ") + c.bounds + " >;\n", "r.fx"));
    fxkit::codegen_hlsl gen(51, false, false);
    fxkit::parser parser;
    ASSERT_TRUE(parser.parse(pp.output(), gen)) << parser.errors();
    Fixture f;
    f.record.compiled = std::make_shared<EffectChain::Compiled>();
    f.record.compiled->module = gen.module();
    f.record.sliceSize = 16;
    f.slice.assign(16, 0xCD);
    for (int i = 0; i < 20; ++i) {
      f.chain.FillUniforms(f.record, {}, f.slice.data());
      EXPECT_GE(f.Word<std::int32_t>("R"), c.lo) << c.bounds;
      EXPECT_LE(f.Word<std::int32_t>("R"), c.hi) << c.bounds;
    }
  }
}

// The ping-pong source (min 0, max 1, step 1) follows the clock: it reads it as the uniforms are
// filled, which a busy machine may do long after the test set the frame's start. Whether `value` is
// one it takes at some moment `fromMs`..`toMs` after that start, and, where the moments lie in one
// half of its period, `direction` that half's (1 rising, -1 falling).
::testing::AssertionResult PingPongBetween(float value, float direction, double fromMs, double toMs) {
  const auto at = [](double s) {
    const double t = std::fmod(s, 2.0);
    return t < 1 ? t : 2 - t;
  };
  const double from = fromMs / 1000, to = toMs / 1000;
  double low = std::min(at(from), at(to)), high = std::max(at(from), at(to));
  const bool turns = std::floor(from) != std::floor(to);
  if (turns && static_cast<long>(std::floor(to)) % 2 == 1) high = 1;  // passed the top
  if (turns && static_cast<long>(std::floor(to)) % 2 == 0) low = 0;   // passed the bottom
  if (std::floor(to) - std::floor(from) >= 2) low = 0, high = 1;      // passed both
  if (value < low - 1e-3 || value > high + 1e-3) {
    return ::testing::AssertionFailure() << value << " is not between " << low << " and " << high << " (" << fromMs
                                         << ".." << toMs << " ms after the frame's start)";
  }
  const float half = std::fmod(from, 2.0) < 1 ? 1.0f : -1.0f;
  if (!turns && direction != half) return ::testing::AssertionFailure() << "direction " << direction << ", not " << half;
  return ::testing::AssertionSuccess();
}

TEST(EffectUniforms, SourcesValuesAndInitialValues) {
  Fixture f;
  Load(f);
  std::int64_t now = platform::QpcNow();
  EffectChainTestAccess::SetFrame(f.chain, 16777217, 12.5f, now - platform::MsToQpcTicks(250));
  const std::map<std::string, std::vector<float>> values = {
      {"Col", {1, 2}}, {"NoInit", {1, 2}}, {"I", {2.5f}}, {"J", {-2.5f}}, {"B", {0.5f}}, {"U", {7}}, {"Ft", {99}},
      {"N", {1, 2, 3, 4}}, {"K", {2.6f, -7}}};
  f.chain.FillUniforms(f.record, values, f.slice.data());
  const double filledMs = 250 + platform::QpcTicksToMs(platform::QpcNow() - now);

  EXPECT_FLOAT_EQ(f.Word<float>("Col", 0), 0.1f);  // two numbers for three components: the initial value
  EXPECT_FLOAT_EQ(f.Word<float>("Col", 2), 0.3f);
  EXPECT_EQ(f.Word<float>("NoInit", 1), 0.0f);
  EXPECT_EQ(f.Word<std::int32_t>("I"), 3);
  EXPECT_EQ(f.Word<std::int32_t>("J"), -3);
  EXPECT_EQ(f.Word<std::uint32_t>("B"), 1u);
  EXPECT_EQ(f.Word<std::uint32_t>("U"), 7u);
  EXPECT_TRUE(PingPongBetween(f.Word<float>("Ping", 0), f.Word<float>("Ping", 1), 250, filledMs));  // rising
  EXPECT_EQ(f.Word<std::uint32_t>("FcB"), 0u);  // odd frame count
  EXPECT_EQ(f.Word<float>("FcF"), 1.0f);        // low 24 bits
  EXPECT_EQ(f.Word<float>("Ft"), 12.5f);        // a source wins over saved values
  EXPECT_EQ(f.Word<std::int32_t>("R"), 5);
  EXPECT_GE(f.Word<float>("D", 0), 2024.0f);
  EXPECT_GE(f.Word<float>("D", 1), 1.0f);
  EXPECT_LE(f.Word<float>("D", 3), 86400.0f);
  EXPECT_EQ(f.Word<float>("Other"), 0.0f);  // an unknown source is zero, not the initial value
  // Matrix rows and array elements each start a register of their own: initial and saved values
  // land there, not packed behind each other.
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) EXPECT_EQ(f.Word<float>("M", row * 4 + col), row * 3 + col + 1.0f) << row << col;
  }
  EXPECT_EQ(f.Word<float>("N", 0), 1.0f);
  EXPECT_EQ(f.Word<float>("N", 1), 2.0f);
  EXPECT_EQ(f.Word<float>("N", 4), 3.0f);
  EXPECT_EQ(f.Word<float>("N", 5), 4.0f);
  for (int e = 0; e < 3; ++e) EXPECT_EQ(f.Word<float>("A", e * 4), 1.5f + e) << e;
  EXPECT_EQ(f.Word<std::int32_t>("K", 0), 3);
  EXPECT_EQ(f.Word<std::int32_t>("K", 4), -7);
  // Everything outside the uniforms, and the array past the slice, stays zero.
  for (std::size_t i = f.Find("Outside")->offset; i < f.slice.size(); ++i) EXPECT_EQ(f.slice[i], 0) << i;

  // Falling half of the ping-pong, and an even frame count.
  now = platform::QpcNow();
  EffectChainTestAccess::SetFrame(f.chain, 16777216, 12.5f, now - platform::MsToQpcTicks(1250));
  f.chain.FillUniforms(f.record, {}, f.slice.data());
  EXPECT_TRUE(PingPongBetween(f.Word<float>("Ping", 0), f.Word<float>("Ping", 1), 1250,
                              1250 + platform::QpcTicksToMs(platform::QpcNow() - now)));
  EXPECT_EQ(f.Word<std::uint32_t>("FcB"), 1u);
  EXPECT_EQ(f.Word<float>("FcF"), 0.0f);
  EXPECT_EQ(f.Word<std::uint32_t>("U"), 9u);  // no saved value: the initial one
}

}  // namespace
}  // namespace orvane
