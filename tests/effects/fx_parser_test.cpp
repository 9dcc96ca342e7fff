// The effect parser and the HLSL generator on small inputs: the module it builds (textures,
// samplers, uniforms, techniques and their states), pragmas, and every error with its position.
#include "client/fxkit/fx_parser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "client/fxkit/fx_codegen.h"
#include "client/fxkit/fx_preprocessor.h"

namespace fxkit {
namespace {

class recording_codegen : public codegen_hlsl {
 public:
  recording_codegen() : codegen_hlsl(51, false, false) {}
  void emit_pragma(const std::string& text) override {
    seen.push_back(text);
    codegen_hlsl::emit_pragma(text);
  }
  std::vector<std::string> seen;
};

const char kVs[] =
    "void VS(in uint id : SV_VertexID, out float4 p : SV_Position, out float2 uv : TEXCOORD)\n"
    "{ uv = float2((id << 1) & 2, id & 2); p = float4(uv * float2(2, -2) + float2(-1, 1), 0, 1); }\n";

// Runs the preprocessor and then the parser, the way an effect is loaded, with BUFFER_WIDTH and
// BUFFER_HEIGHT predefined; if preprocessing fails the parser never runs and `errors` holds the
// preprocessor's messages instead.
bool Parse(const std::string& text, recording_codegen& gen, std::string& errors) {
  preprocessor pp;
  pp.add_macro_definition("BUFFER_WIDTH", "1920");
  pp.add_macro_definition("BUFFER_HEIGHT", "1080");
  // "p.fx" is the file name that every expected error message below begins with.
  if (!pp.append_string(text, "p.fx")) {
    errors = pp.errors();
    return false;
  }
  parser p;
  // The parser reads the preprocessed output, so macros such as BUFFER_WIDTH are already replaced
  // by their values when it sees them.
  const bool ok = p.parse(pp.output(), gen);
  errors = p.errors();
  return ok;
}

TEST(Parser, BuildsTheModule) {
  const std::string text = std::string(kVs) + R"(
#pragma reshade skipoptimization
namespace Lib {
  texture Tex < source = "a.png"; pooled = true; > { Width = BUFFER_WIDTH / 2; Height = 64 * 2; Format = RG16F; MipLevels = 1; };
  sampler Samp { Texture = Tex; AddressU = WRAP; AddressV = MIRROR; AddressW = BORDER; MinFilter = POINT; MagFilter = LINEAR; MipFilter = POINT; MinLOD = 1; MaxLOD = 4.5; MipLODBias = -0.5; };
}
texture Color : COLOR;
sampler ColorSamp { Texture = Color; };
sampler Aniso { Texture = Color; MinFilter = ANISOTROPIC; };
uniform int2 Counts < ui_min = -3; ui_max = 7u; float weight = 0.5; string text = "a" "b"; > = 5;
uniform bool Flag = 1 > 0;
uniform uint Big = 0xFFFFFFFF;
uniform float3 Col = { 0.25, 0.5, 0.75 };
static const float kScale = 2.0 / 8.0;
uniform float Scaled = kScale * 4;
float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return tex2D(Lib::Samp, uv) + tex2D(ColorSamp, uv); }
float4 PS2(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return tex2D(Aniso, uv); }
technique One < ui_label = "First"; >
{
  pass P0 { VertexShader = VS; PixelShader = PS; RenderTarget0 = Lib::Tex; RenderTarget3 = Lib::Tex; ClearRenderTargets = true;
            BlendEnable = true; SrcBlend = SRCALPHA; DestBlend = INVSRCALPHA; BlendOp = REVSUBTRACT; SrcBlendAlpha1 = DESTCOLOR;
            BlendOpAlpha = MAX; RenderTargetWriteMask = 0x3; PrimitiveTopology = LINESTRIP; VertexCount = 4; }
  pass { VertexShader = VS; PixelShader = PS2; }
}
technique Two { pass { VertexShader = VS; PixelShader = PS; } }
)";
  recording_codegen gen;
  std::string errors;
  // On failure the collected messages are streamed out, so a broken case shows why it failed.
  ASSERT_TRUE(Parse(text, gen, errors)) << errors;
  EXPECT_EQ(gen.seen, std::vector<std::string>{"reshade skipoptimization"});
  const module& m = gen.module();

  ASSERT_EQ(m.textures.size(), 2u);
  const texture_info& tex = m.textures[0];
  // Names declared inside a namespace are kept qualified.
  EXPECT_EQ(tex.unique_name, "Lib::Tex");
  // Sizes are folded as constant expressions: BUFFER_WIDTH / 2 = 1920 / 2 = 960, and 64 * 2 = 128.
  EXPECT_EQ(tex.width, 960u);
  EXPECT_EQ(tex.height, 128u);
  EXPECT_EQ(tex.format, 34u);  // R16G16_FLOAT
  // Marked as a render target because pass P0 writes to it, while Color, which has a semantic and
  // is never written, is not.
  EXPECT_TRUE(tex.render_target);
  ASSERT_EQ(tex.annotations.size(), 2u);
  EXPECT_EQ(tex.annotations[0].name, "source");
  EXPECT_EQ(tex.annotations[0].value.string_data, "a.png");
  // `pooled = true` becomes a bool annotation, and annotations keep their declaration order.
  EXPECT_EQ(tex.annotations[1].type.base, type::t_bool);
  EXPECT_EQ(m.textures[1].semantic, "COLOR");
  EXPECT_FALSE(m.textures[1].render_target);

  ASSERT_EQ(m.samplers.size(), 3u);
  const sampler_info& s = m.samplers[0];
  EXPECT_EQ(s.texture_name, "Lib::Tex");
  // WRAP, MIRROR and BORDER give 1, 2 and 4, while ColorSamp, which names no address mode, gets 3.
  EXPECT_EQ(s.address_u, 1u);
  EXPECT_EQ(s.address_v, 2u);
  EXPECT_EQ(s.address_w, 4u);
  EXPECT_EQ(s.filter, 0x4u);  // min point, mag linear, mip point
  EXPECT_EQ(s.min_lod, 1.0f);
  EXPECT_EQ(s.max_lod, 4.5f);
  EXPECT_EQ(s.lod_bias, -0.5f);
  // 0x15 is what a sampler with no filter states gets, and ANISOTROPIC as MinFilter gives 0x55
  // instead.
  EXPECT_EQ(m.samplers[1].filter, 0x15u);
  EXPECT_EQ(m.samplers[1].address_u, 3u);
  EXPECT_EQ(m.samplers[2].filter, 0x55u);

  // `kScale` is static const and so is not a uniform, which leaves five.
  ASSERT_EQ(m.uniforms.size(), 5u);
  const uniform_info& counts = m.uniforms[0];
  EXPECT_EQ(counts.type.base, type::t_int);
  EXPECT_EQ(counts.type.cols, 2u);
  EXPECT_TRUE(counts.has_initializer_value);
  EXPECT_EQ(counts.initializer_value.as_int[0], 5);
  EXPECT_EQ(counts.initializer_value.as_int[1], 5);  // a scalar fills every component
  ASSERT_EQ(counts.annotations.size(), 4u);
  // Each annotation takes the type of its literal: -3 is int, 7u is uint, a `float`-typed
  // annotation is float, and the adjacent strings "a" "b" join into "ab".
  EXPECT_EQ(counts.annotations[0].type.base, type::t_int);
  EXPECT_EQ(counts.annotations[0].value.as_int[0], -3);
  EXPECT_EQ(counts.annotations[1].type.base, type::t_uint);
  EXPECT_EQ(counts.annotations[1].value.as_uint[0], 7u);
  EXPECT_EQ(counts.annotations[2].value.as_float[0], 0.5f);
  EXPECT_EQ(counts.annotations[3].value.string_data, "ab");
  // `1 > 0` is folded to true and stored as 1.
  EXPECT_EQ(m.uniforms[1].initializer_value.as_uint[0], 1u);
  EXPECT_EQ(m.uniforms[2].initializer_value.as_uint[0], 0xFFFFFFFFu);
  EXPECT_EQ(m.uniforms[3].initializer_value.as_float[2], 0.75f);
  EXPECT_EQ(m.uniforms[4].name, "Scaled");
  // The static const is folded into the initializer: 2.0 / 8.0 = 0.25, times 4 = 1.0.
  EXPECT_EQ(m.uniforms[4].initializer_value.as_float[0], 1.0f);
  // The layout traced from the checks: Counts takes bytes 0 to 7, Flag and Big take 8 to 15, Col
  // starts register c1 at byte 16 and ends at 28, so Scaled sits at 28 and the total is 32.
  EXPECT_EQ(m.uniforms[4].offset, 28u);
  EXPECT_EQ(m.total_uniform_size, 32u);

  ASSERT_EQ(m.techniques.size(), 2u);
  EXPECT_EQ(m.techniques[0].name, "One");
  EXPECT_EQ(m.techniques[0].annotations[0].value.string_data, "First");
  const pass_info& p = m.techniques[0].passes[0];
  EXPECT_EQ(p.name, "P0");
  // Targets are set by slot, so RenderTarget3 fills slot 3 and leaves slot 1 empty.
  EXPECT_EQ(p.render_target_names[0], "Lib::Tex");
  EXPECT_EQ(p.render_target_names[3], "Lib::Tex");
  EXPECT_TRUE(p.render_target_names[1].empty());
  EXPECT_TRUE(p.clear_render_targets);
  // A state without a slot number, such as BlendEnable, applies to all eight targets, so slot 7 is
  // set as well.
  EXPECT_EQ(p.blend_enable[7], 1);
  EXPECT_EQ(p.src_blend[0], 6);
  EXPECT_EQ(p.dest_blend[5], 7);
  EXPECT_EQ(p.blend_op[2], 3);
  // SrcBlendAlpha1 sets only slot 1, so slot 0 keeps its default of 1.
  EXPECT_EQ(p.src_blend_alpha[1], 4);
  EXPECT_EQ(p.src_blend_alpha[0], 1);
  EXPECT_EQ(p.blend_op_alpha[0], 5);
  // RenderTargetWriteMask without a slot number reaches every slot, slot 4 included.
  EXPECT_EQ(p.render_target_write_mask[4], 3);
  EXPECT_EQ(p.topology, 3u);
  EXPECT_EQ(p.num_vertices, 4u);
  ASSERT_EQ(p.texture_bindings.size(), 2u);  // Lib::Samp (0) and ColorSamp (1)
  // ColorSamp is the second sampler PS reads, so both its texture and its sampler land in binding
  // 1.
  EXPECT_EQ(p.texture_bindings[1].index, 1u);
  EXPECT_EQ(p.texture_bindings[1].binding, 1u);
  EXPECT_EQ(p.sampler_bindings[0].binding, 0u);
  EXPECT_EQ(p.sampler_bindings[1].binding, 1u);
  const pass_info& p2 = m.techniques[0].passes[1];
  // A pass that sets none of these states gets 4 as the topology, 3 vertices and a full write mask
  // of 0xF.
  EXPECT_EQ(p2.topology, 4u);
  EXPECT_EQ(p2.num_vertices, 3u);
  EXPECT_EQ(p2.render_target_write_mask[0], 0xF);
  ASSERT_EQ(p2.sampler_bindings.size(), 1u);
  // Aniso is the only sampler PS2 reads, yet it gets binding 2 rather than 0, so sampler bindings
  // are numbered across the whole module and do not restart in each pass.
  EXPECT_EQ(p2.sampler_bindings[0].binding, 2u);

  // Each function used as a shader appears once, even though PS is used in both techniques.
  ASSERT_EQ(m.entry_points.size(), 3u);
  EXPECT_EQ(m.entry_points[0].name, "VS");
  EXPECT_EQ(m.entry_points[0].type, shader_type::vertex);
  EXPECT_EQ(m.entry_points[1].name, "PS");
  EXPECT_EQ(m.entry_points[1].type, shader_type::pixel);
  EXPECT_EQ(m.entry_points[2].name, "PS2");

  std::string hlsl;
  // entry_hlsl gives the HLSL of one entry point, with textures and samplers renamed `__tN` and
  // `__sN` by their binding and the uniforms packed by packoffset; a name that is not an entry
  // point returns false.
  ASSERT_TRUE(gen.entry_hlsl("PS", hlsl));
  EXPECT_NE(hlsl.find("__t0.Sample(__s0, uv)"), std::string::npos) << hlsl;
  EXPECT_NE(hlsl.find("__t1.Sample(__s1, uv)"), std::string::npos) << hlsl;
  EXPECT_EQ(hlsl.find("PS2"), std::string::npos) << "only what the entry point reaches";
  EXPECT_NE(hlsl.find("int2 Counts : packoffset(c0.x);"), std::string::npos) << hlsl;
  EXPECT_NE(hlsl.find("float3 Col : packoffset(c1.x);"), std::string::npos) << hlsl;
  EXPECT_FALSE(gen.entry_hlsl("Nothing", hlsl));
}

// `message` is the one line the parser must report, without its trailing newline.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* message;
};

TEST(Parser, ReportsEachErrorWithItsPosition) {
  const std::string vs = kVs;  // two lines
  const ErrorCase cases[] = {
      {"unknown type", "\n  foo x;", "p.fx(2, 3): error: 'foo' is not a type"},
      {"missing semicolon", "static const float a = 1\nstatic const float b = 2;", "p.fx(2, 1): error: expected ';' but found 'static'"},
      {"undeclared", "float f() { return y; }", "p.fx(1, 20): error: undeclared identifier 'y'"},
      {"redefinition", "static const int a = 1;\nstatic const int a = 2;", "p.fx(2, 18): error: redefinition of 'a'"},
      {"uniform not constant", "float g() { return 1; }\nuniform float u = g();", "p.fx(2, 19): error: the initial value of uniform 'u' must be a constant expression"},
      {"uniform type", "struct S { float a; };\nuniform S s;", "p.fx(2, 11): error: uniform 's' must have a numeric type"},
      {"unknown format", "texture t { Format = RGBA7; };", "p.fx(1, 13): error: unknown texture format 'RGBA7'"},
      {"unknown texture property", "texture t { Colour = 1; };", "p.fx(1, 13): error: unknown texture property 'Colour'"},
      {"texture too large", "texture t { Width = 16385; };", "p.fx(1, 9): error: texture 't' is larger than 16384 x 16384"},
      {"negative size", "texture t { Width = -1; };", "p.fx(1, 21): error: texture Width must be a non-negative integer"},
      {"sampler without texture", "sampler s { AddressU = WRAP; };", "p.fx(1, 9): error: sampler 's' has no texture"},
      {"sampler of non-texture", "static const int x = 1;\nsampler s { Texture = x; };", "p.fx(2, 23): error: 'x' is not a texture"},
      {"bad address", "texture t;\nsampler s { Texture = t; AddressU = 9; };", "p.fx(2, 26): error: invalid address mode"},
      {"unknown sampler property", "texture t;\nsampler s { Texture = t; Colour = 1; };", "p.fx(2, 26): error: unknown sampler property 'Colour'"},
      {"texture read directly", "texture t;\nfloat4 f() { return t; }", "p.fx(2, 21): error: texture 't' can only be read through a sampler"},
      {"pass without shaders", vs + "technique T { pass { VertexShader = VS; } }", "p.fx(3, 15): error: pass needs a VertexShader and a PixelShader"},
      {"unknown state", vs + "technique T { pass { Foo = 1; } }", "p.fx(3, 22): error: unknown pass state 'Foo'"},
      {"shader is not a function", vs + "technique T { pass { VertexShader = Nope; } }", "p.fx(3, 37): error: 'Nope' is not a function (vertex shader)"},
      {"bad blend factor", vs + "technique T { pass { SrcBlend = 12; } }", "p.fx(3, 22): error: invalid blend factor"},
      {"bad topology", vs + "technique T { pass { PrimitiveTopology = 0; } }", "p.fx(3, 22): error: invalid primitive topology"},
      {"render target with semantic", vs + "texture C : COLOR;\nfloat4 PS() : SV_Target { return 0; }\n"
                                           "technique T { pass { VertexShader = VS; PixelShader = PS; RenderTarget = C; } }",
       "p.fx(5, 11): error: texture 'C' has a semantic and cannot be a render target"},
      {"two kinds of shader", vs + "technique T { pass { VertexShader = VS; PixelShader = VS; } }",
       "p.fx(3, 11): error: function 'VS' is used as two kinds of shader"},
      {"missing pass", "technique T { foo }", "p.fx(1, 15): error: expected 'pass' but found 'foo'"},
      {"unterminated block", "float f() { return 1;", "p.fx(1, 22): error: expected '}' but found end of file"},
      {"double", "double d;", "p.fx(1, 1): error: 'double' is not supported"},
      {"string in code", "float f() { return \"x\"; }", "p.fx(1, 20): error: strings can only be used in annotations"},
      {"bad number", "static const int x = 09;", "p.fx(1, 22): error: invalid number '09'"},
      {"array size", "static const float a[0] = { 1 };", "p.fx(1, 22): error: array size must be 1 to 65536"},
      {"annotation string", "uniform float u < ui_label = 3; string s = 4; >;", "p.fx(1, 44): error: expected a string for annotation 's'"},
      {"methods", "float f(float2 v) { return v.Length(); }", "p.fx(1, 36): error: methods are not supported"},
      {"storage parameter", "float f(texture t) { return 0; }", "p.fx(1, 9): error: textures and storages cannot be parameters"},
      {"many sampler states", "texture t;\nsampler s0 { Texture = t; MinLOD = 0; };\nsampler s1 { Texture = t; MinLOD = 1; };\n"
                              "sampler s2 { Texture = t; MinLOD = 2; };\nsampler s3 { Texture = t; MinLOD = 3; };\n"
                              "sampler s4 { Texture = t; MinLOD = 4; };\nsampler s5 { Texture = t; MinLOD = 5; };\n"
                              "sampler s6 { Texture = t; MinLOD = 6; };\nsampler s7 { Texture = t; MinLOD = 7; };\n"
                              "sampler s8 { Texture = t; MinLOD = 8; };",
       "p.fx(10, 9): error: more than 8 different sampler states"},
      {"deep nesting", "static const float x = " + std::string(300, '(') + "1" + std::string(300, ')') + ";",
       "p.fx(1, 152): error: nested more than 128 deep"},
      {"invalid character", "float f() { return 1 @ 2; }", "p.fx(1, 22): error: expected ';' but found '@'"},
  };
  // Every case gets a fresh generator, so nothing declared in one case is visible to the next.
  for (const ErrorCase& c : cases) {
    recording_codegen gen;
    std::string errors;
    EXPECT_FALSE(Parse(c.text, gen, errors)) << c.name;
    // For "deep nesting", the prefix takes columns 1 to 23 and the parentheses start at column 24,
    // so column 152 is the 129th parenthesis, one past the limit of 128.
    EXPECT_EQ(errors, std::string(c.message) + "\n") << c.name;
  }
}

TEST(Parser, PositionsFollowIncludedFiles) {
  // "#line" markers of the preprocessed text name the file and line of each part.
  recording_codegen gen;
  parser p;
  EXPECT_FALSE(p.parse("#line 1 \"a.fxh\"\nstatic const int a = 1;\n#line 40 \"b.fx\"\n\n  bad here;", gen));
  EXPECT_EQ(p.errors(), "b.fx(41, 3): error: 'bad' is not a type\n");
}

}  // namespace
}  // namespace fxkit
