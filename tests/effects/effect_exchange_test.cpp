// The effect's module as the shader compiler program answers it: read back as it was written, and
// an answer whose counts claim more items than its bytes hold refused before memory is taken for
// them (the memory a read takes is counted by this program's own operator new).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "client/effects/bytecode_exchange.h"
#include "client/effects/effect_front_end.h"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocated = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) allocated += size;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvane {
namespace {

// Reads `answer` as a module; `bytes` is what the read allocated on the way.
bool Take(const std::string& answer, fxkit::module& module, std::size_t& bytes) {
  std::string_view in = answer;
  allocated = 0;
  counting = true;
  const bool ok = TakeExchangeModule(in, module);
  counting = false;
  bytes = allocated;
  return ok && in.empty();
}

// A module holds a few times the bytes of its answer (an empty text is four bytes there and a
// whole string here): no read may take more than this many times the answer's size.
constexpr std::size_t kMostMemoryPerByte = 8;

TEST(EffectExchange, AModuleIsReadBackAsItWasWritten) {
  fxkit::module m;
  fxkit::annotation note;
  note.type.base = fxkit::type::t_float;
  note.type.rows = 1;
  note.name = "ui_label";
  note.value.as_float[0] = 0.5f;
  note.value.string_data = "Strength";
  fxkit::texture_info texture;
  texture.unique_name = "Overlay";
  texture.width = 640;
  texture.format = fxkit::texture_format::r8;
  texture.render_target = true;
  texture.annotations = {note, note};
  m.textures = {texture};
  fxkit::sampler_info sampler;
  sampler.unique_name = "OverlaySampler";
  sampler.texture_name = "Overlay";
  sampler.lod_bias = -1.5f;
  sampler.srgb = true;
  sampler.annotations = {note};
  m.samplers = {sampler, sampler};
  m.storages = {{"Out", "Overlay", 2}};
  fxkit::uniform_info uniform;
  uniform.name = "Strength";
  uniform.type = note.type;
  uniform.size = 4;
  uniform.offset = 16;
  uniform.annotations = {note};
  uniform.has_initializer_value = true;
  uniform.initializer_value.as_float[0] = 0.25f;
  m.uniforms = {uniform};
  m.spec_constants = {uniform, uniform};
  fxkit::pass_info pass;
  pass.name = "Blend";
  pass.render_target_names[1] = "Overlay";
  pass.vs_entry_point = "FullscreenVS";
  pass.ps_entry_point = "OverlayPS";
  pass.blend_enable[3] = 1;
  pass.dispatch_size[2] = 7;
  pass.texture_bindings = {{1, 2}};
  pass.sampler_bindings = {{3, 4}, {5, 6}};
  m.techniques = {{"Overlay", {pass, pass}, {note}}};
  m.entry_points = {{"FullscreenVS", fxkit::shader_type::vertex}, {"OverlayPS", fxkit::shader_type::pixel}};
  m.total_uniform_size = 32;

  std::string answer;
  PutExchangeModule(answer, m);
  fxkit::module back;
  std::size_t bytes = 0;
  ASSERT_TRUE(Take(answer, back, bytes));
  std::string again;
  PutExchangeModule(again, back);
  EXPECT_EQ(again, answer);  // every field read back
  EXPECT_EQ(back.techniques[0].passes[1].sampler_bindings[1].binding, 6u);
}

TEST(EffectExchange, CountsTheAnswerCannotHoldAreRefusedBeforeTheirMemoryIsTaken) {
  // Each case: what comes before a count, which then claims as many items as the rest of the
  // answer could hold at four bytes an item (2^18, in 1 MiB of zeros).
  auto numbers = [](std::initializer_list<std::uint32_t> list) {
    std::string out;
    for (std::uint32_t v : list) PutExchangeNumber(out, v);
    return out;
  };
  struct Case {
    const char* count;
    std::string before;
  };
  const Case cases[] = {
      {"textures", ""},
      // One texture: two empty names, its size, levels, format and flag.
      {"a texture's annotations", numbers({1, 0, 0, 8, 8, 1, 28, 0})},
      // No textures, samplers, storages, uniforms or constants; one technique, no name, no annotations.
      {"a technique's passes", numbers({0, 0, 0, 0, 0, 1, 0, 0})},
      {"entry points", numbers({0, 0, 0, 0, 0, 0})},
  };
  constexpr std::uint32_t kClaimed = 1u << 18;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string answer = c.before + numbers({kClaimed}) + std::string(std::size_t{kClaimed} * 4, '\0');
    fxkit::module m;
    std::size_t bytes = 0;
    EXPECT_FALSE(Take(answer, m, bytes));
    EXPECT_LE(bytes, kMostMemoryPerByte * answer.size());
  }

  // An honest answer of the items whose memory is largest beside their least bytes (techniques
  // without name, annotations or passes): read whole, within the same bound.
  fxkit::module many;
  many.techniques.resize(100000);
  std::string answer;
  PutExchangeModule(answer, many);
  fxkit::module m;
  std::size_t bytes = 0;
  ASSERT_TRUE(Take(answer, m, bytes));
  EXPECT_EQ(m.techniques.size(), 100000u);
  EXPECT_LE(bytes, kMostMemoryPerByte * answer.size());
}

}  // namespace
}  // namespace orvane
