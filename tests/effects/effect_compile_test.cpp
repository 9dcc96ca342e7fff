// Compiling the test effects end to end (kit front end and libshaderc): results, the launcher
// data of uniforms, the refusals and the trimmed messages.
#include "client/effects/effect_chain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "client/effects/bytecode_exchange.h"
#include "client/effects/effect_bytecode.h"
#include "client/fxkit/fx_parser.h"
#include "client/fxkit/fx_preprocessor.h"
#include "tests/effects/hostile_effects.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

const fs::path kEffects = fs::path(QUILLON_TEST_DATA_DIR) / "effects";

// The shader compiler program beside the client compiles the shaders, as in the chain.
BytecodeCompiler Compiler() {
  BytecodeCompiler c;
  c.program = fs::path(QUILLON_CLIENT_PATH).parent_path() / kShaderCompilerProgram;
  return c;
}

std::shared_ptr<EffectChain::Compiled> CompileTestEffect(const std::string& name, std::uint32_t w = 64, std::uint32_t h = 48) {
  return EffectChain::Compile(kEffects / name, {kEffects, kEffects / "include"}, w, h, Compiler());
}

TEST(EffectCompile, TestEffectsCompileToEveryEntryPoint) {
  struct Case {
    const char* file;
    std::size_t entryPoints;
    std::size_t passes;
  };
  const Case cases[] = {{"sharpen.fx", 2, 1}, {"colour_matrix.fx", 2, 1}, {"blur.fx", 3, 2}, {"image.fx", 2, 1}, {"grammar.fx", 2, 1}};
  for (const Case& c : cases) {
    auto r = CompileTestEffect(c.file);
    ASSERT_TRUE(r->error.empty()) << c.file << ": " << r->error;
    EXPECT_EQ(r->bytecode.size(), c.entryPoints) << c.file;
    ASSERT_EQ(r->module.techniques.size(), 1u);
    EXPECT_EQ(r->module.techniques[0].passes.size(), c.passes) << c.file;
    for (const auto& [name, code] : r->bytecode) {
      ASSERT_GE(code.size(), 20u);
      std::uint32_t magic;
      std::memcpy(&magic, code.data(), 4);
      EXPECT_EQ(magic, 0x07230203u) << name;  // SPIR-V
    }
  }
}

TEST(EffectCompile, BlurHasItsRenderTargetAndBindings) {
  auto r = CompileTestEffect("blur.fx", 320, 200);
  ASSERT_TRUE(r->error.empty()) << r->error;
  const auto& m = r->module;
  ASSERT_EQ(m.textures.size(), 2u);
  EXPECT_EQ(m.textures[0].semantic, "COLOR");
  EXPECT_EQ(m.textures[1].unique_name, "BlurTex");
  EXPECT_EQ(m.textures[1].width, 320u);
  EXPECT_EQ(m.textures[1].height, 200u);
  EXPECT_EQ(m.textures[1].format, 28u);
  EXPECT_TRUE(m.textures[1].render_target);
  ASSERT_EQ(m.samplers.size(), 3u);
  EXPECT_EQ(m.samplers[1].filter, 0u);      // point everywhere
  EXPECT_EQ(m.samplers[0].filter, 0x15u);   // linear everywhere
  EXPECT_EQ(m.samplers[0].address_u, 3u);
  const auto& p0 = m.techniques[0].passes[0];
  const auto& p1 = m.techniques[0].passes[1];
  EXPECT_EQ(p0.render_target_names[0], "BlurTex");
  EXPECT_TRUE(p0.clear_render_targets);
  EXPECT_TRUE(p1.render_target_names[0].empty());
  // The first pass reads the picture through PointBack (sampler 2), the second BlurSampler (1).
  ASSERT_EQ(p0.texture_bindings.size(), 1u);
  EXPECT_EQ(p0.texture_bindings[0].index, 2u);
  EXPECT_EQ(p0.texture_bindings[0].binding, 2u);
  ASSERT_EQ(p0.sampler_bindings.size(), 1u);
  EXPECT_EQ(p0.sampler_bindings[0].binding, 1u);  // the point state's register
  ASSERT_EQ(p1.texture_bindings.size(), 1u);
  EXPECT_EQ(p1.texture_bindings[0].index, 1u);
}

TEST(EffectCompile, UniformLayoutMatchesTheCompiledBlock) {
  auto r = CompileTestEffect("colour_matrix.fx");
  ASSERT_TRUE(r->error.empty()) << r->error;
  struct Expect {
    const char* name;
    std::uint32_t offset;
    std::uint32_t size;
  };
  const Expect expected[] = {{"Matrix", 0, 44}, {"Tint", 48, 12}, {"Gain", 60, 4}, {"Mode", 64, 4}, {"Levels", 68, 4},
                             {"Enabled", 72, 4}, {"Toggle", 76, 4}, {"Offset", 80, 8}, {"Pad", 96, 16}, {"Timer", 112, 4},
                             {"Weights", 128, 20}};
  const auto& u = r->module.uniforms;
  ASSERT_EQ(u.size(), std::size(expected));
  for (std::size_t i = 0; i < u.size(); ++i) {
    EXPECT_EQ(u[i].name, expected[i].name);
    EXPECT_EQ(u[i].offset, expected[i].offset) << u[i].name;
    EXPECT_EQ(u[i].size, expected[i].size) << u[i].name;
  }
  EXPECT_EQ(r->module.total_uniform_size, 148u);
  // The compiled shader reads every member where the layout puts it.
  fxkit::preprocessor pp;
  pp.add_macro_definition("BUFFER_WIDTH", "64");
  pp.add_macro_definition("BUFFER_HEIGHT", "48");
  pp.add_include_path(kEffects);
  ASSERT_TRUE(pp.append_file(kEffects / "colour_matrix.fx")) << pp.errors();
  auto gen = create_bytecode_generator(51, false, false, 1);
  gen->compiler = Compiler();
  fxkit::parser parser;
  ASSERT_TRUE(parser.parse(pp.output(), *gen)) << parser.errors();
  std::string code, listing, messages;
  ASSERT_TRUE(gen->compile_entry("MatrixPS", code, listing, messages)) << messages;
  const std::string first = "OpMemberDecorate %";
  const std::size_t at = listing.find(first);
  ASSERT_NE(at, std::string::npos) << listing;
  const std::string id = listing.substr(at + first.size(), listing.find(' ', at + first.size()) - at - first.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    const std::string decoration = "OpMemberDecorate %" + id + " " + std::to_string(i) + " Offset " + std::to_string(u[i].offset) + "\n";
    EXPECT_NE(listing.find(decoration), std::string::npos) << decoration;
  }
}

TEST(EffectCompile, UniformUiFollowsTheAnnotations) {
  auto r = CompileTestEffect("colour_matrix.fx");
  ASSERT_TRUE(r->error.empty()) << r->error;
  // Matrix (hidden), Timer (source) and Weights (an array) are not shown.
  std::vector<std::string> names;
  for (const auto& ui : r->uniforms) names.push_back(ui.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Tint", "Gain", "Mode", "Levels", "Enabled", "Toggle", "Offset", "Pad"}));
  auto find = [&](const std::string& n) -> const UniformUi& {
    for (const auto& ui : r->uniforms) {
      if (ui.name == n) return ui;
    }
    throw std::runtime_error(n);
  };
  const UniformUi& tint = find("Tint");
  EXPECT_EQ(tint.label, "Tint");
  EXPECT_EQ(tint.tooltip, "Multiplies every channel");
  EXPECT_EQ(tint.type, "color");
  EXPECT_EQ(tint.components, 3u);
  EXPECT_EQ(tint.defaults, (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(tint.min, 0.0f);
  EXPECT_EQ(tint.max, 0.0f);  // neither bound given
  const UniformUi& gain = find("Gain");
  EXPECT_EQ(gain.label, "Gain");
  EXPECT_EQ(gain.type, "drag");
  EXPECT_EQ(gain.max, 4.0f);
  EXPECT_FLOAT_EQ(gain.step, 0.05f);
  const UniformUi& mode = find("Mode");
  EXPECT_EQ(mode.items, (std::vector<std::string>{"Normal", "Invert"}));
  EXPECT_EQ(mode.isInteger, 1);
  const UniformUi& levels = find("Levels");
  EXPECT_EQ(levels.type, "input");
  EXPECT_EQ(levels.min, 2.0f);
  EXPECT_EQ(levels.max, 1.0f);  // only "ui_min" given
  EXPECT_EQ(levels.defaults, (std::vector<float>{256}));
  const UniformUi& enabled = find("Enabled");
  EXPECT_EQ(enabled.label, "On");
  EXPECT_EQ(enabled.type, "bool");
  EXPECT_EQ(enabled.isBool, 1);
  EXPECT_EQ(enabled.defaults, (std::vector<float>{1}));
  EXPECT_EQ(find("Toggle").type, "combo");
  EXPECT_EQ(find("Pad").defaults, (std::vector<float>{0, 0, 0, 0}));
}

class CompileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("fx_compile_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::copy(kEffects / "include", root_ / "include");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::shared_ptr<EffectChain::Compiled> CompileText(const std::string& text, BytecodeCompiler compiler = Compiler()) {
    std::ofstream(root_ / "t.fx", std::ios::binary) << text;
    return EffectChain::Compile(root_ / "t.fx", {root_, root_ / "include"}, 64, 48, compiler);
  }
  fs::path root_;
};

TEST_F(CompileFiles, RefusalsAndErrorsHaveTheirTexts) {
  const std::string vs = "#include \"common.fxh\"\n";
  const std::string ps = "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return tex2D(BackBuffer, uv); }\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // exact, or the start of it when it ends in "..."
  };
  const std::string file = (root_ / "t.fx").string();
  const Case cases[] = {
      {"no technique", vs + ps, "has no technique"},
      {"compute pass",
       vs + "[numthreads(8, 8, 1)] void CS(uint3 id : SV_DispatchThreadID) { }\n"
            "technique T { pass { ComputeShader = CS<8, 8>; DispatchSizeX = 1; DispatchSizeY = 1; } }\n",
       "uses compute passes, which are not supported"},
      {"syntax error", vs + "float4 PS() : SV_Target\n{\n  return float4(1, 2, 3;\n}\n",
       file + "(4, 24): error: expected ')' but found ';'"},
      {"preprocessor error", "\n#if\n#endif\n", file + "(2, 2): preprocessor error: #if without an expression"},
      {"missing include", "#include \"nothere.fxh\"\n",
       file + "(1, 10): preprocessor error: could not find include file 'nothere.fxh'"},
      {"huge texture",
       vs + ps +
           "texture Big { Width = 65536; Height = 65536; };\ntechnique T { pass { VertexShader = FullscreenVS; "
           "PixelShader = PS; } }\n",
       file + "(3, 9): error: texture 'Big' is larger than 16384 x 16384"},
      {"texture memory",
       vs + ps +
           "texture Big { Width = 16384; Height = 16384; Format = RGBA32F; };\n"
           "texture Small { Width = 16; Height = 16; Format = R8; };\n"
           "technique T { pass { VertexShader = FullscreenVS; PixelShader = PS; } }\n",
       "its textures need 4096 MiB, more than the 1024 MiB one effect may use"},
  };
  for (const Case& c : cases) {
    auto r = CompileText(c.text);
    EXPECT_EQ(r->error, c.error) << c.name;
    EXPECT_TRUE(r->uniforms.empty());
  }
  // A thousand render targets.
  std::string many = vs + ps;
  for (int i = 0; i < 1000; ++i) many += "texture T" + std::to_string(i) + " { Width = 16; Height = 16; };\n";
  auto r = CompileText(many);
  EXPECT_NE(r->error.find("error: more than 128 textures"), std::string::npos) << r->error;
  // 10,000 nested parentheses.
  auto deep = CompileText(vs + "static const float x = " + std::string(10000, '(') + "1" + std::string(10000, ')') + ";\n");
  EXPECT_NE(deep->error.find("nested more than 128 deep"), std::string::npos) << deep->error;
}

// Repeats `unit` n times.
std::string Times(const std::string& unit, int n) {
  std::string s;
  s.reserve(unit.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Effect packs are downloads: each of these once overflowed the stack, in the kit (building,
// folding, printing or freeing the tree) or in the bytecode compiler after it.
TEST_F(CompileFiles, HostileFilesEndInAnErrorNotACrash) {
  const std::string vs = "#include \"common.fxh\"\n";
  const std::string tech = "technique T { pass { VertexShader = FullscreenVS; PixelShader = PS; } }\n";
  auto ps = [&](const std::string& body) {
    return vs + "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { float4 v = 1; " + body + " }\n" +
           tech;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // a part of the message
  };
  const Case cases[] = {
      {"constant sum", vs + "static const float k = 1" + Times("+1", 20000) + ";\n",
       "expression more than 256 operations deep"},
      {"sum in a body", ps("return v" + Times("+v", 100000) + ";"), "expression more than 256 operations deep"},
      {"member chain", ps("return v" + Times(".x", 20000) + ";"), "expression more than 256 operations deep"},
      {"index chain", ps("return v" + Times("[0]", 20000) + ";"), "expression more than 256 operations deep"},
      {"sequence", ps("return (v" + Times(", v", 20000) + ");"), "expression more than 256 operations deep"},
      {"assignments", ps(Times("v = ", 20000) + "v; return v;"), "nested more than 128 deep"},
      {"conditionals", ps("return " + Times("v.x ? v : ", 20000) + "v;"), "nested more than 128 deep"},
      {"namespaces", Times("namespace n { ", 20000), "nested more than 128 deep"},
      {"vector types", "static const " + Times("vector<", 20000), "nested more than 128 deep"},
      {"else-if chain", ps(Times("if (v.x) v = 0; else ", 10000) + "v = 1; return v;"), "nested more than 128 deep"},
      // tex2Dlod prints its coordinates twice, so the text doubles with each level.
      {"doubling text",
       vs + "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return " +
           Times("tex2Dlod(BackBuffer, ", 40) + "float4(uv, 0, 0)" + Times(")", 40) + "; }\n" + tech,
       "is longer than 4 MiB"},
  };
  for (const Case& c : cases) {
    auto r = CompileText(c.text);
    EXPECT_NE(r->error.find(c.error), std::string::npos) << c.name << ": " << r->error.substr(0, 300);
  }
}

// The limits above must leave room for what they let through: the tallest expression the kit
// accepts, inside the deepest blocks, compiles on a thread like the chain's own.
TEST_F(CompileFiles, TheDeepestAcceptedCodeCompiles) {
  // The rest of the nesting is taken by the function body, the statement, the assignment, the
  // parenthesis, the minus and its operand; the assignment, the minus and its operand take three
  // levels of height.
  const int blocks = fxkit::parser::kMaxNesting - 6;
  const int depth = static_cast<int>(fxkit::parser::kMaxExpressionDepth);
  const std::string body = Times("{ ", blocks) + "v = (-v" + Times(" + v", depth - 3) + ");" + Times(" }", blocks);
  const std::string text =
      "#include \"common.fxh\"\n"
      "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { float4 v = tex2D(BackBuffer, uv); " +
      body +
      " return v; }\n"
      "technique T { pass { VertexShader = FullscreenVS; PixelShader = PS; } }\n";
  std::ofstream(root_ / "t.fx", std::ios::binary) << text;
  auto r = std::async(std::launch::async, &EffectChain::Compile, root_ / "t.fx",
                      std::vector<fs::path>{root_, root_ / "include"}, 64u, 48u, Compiler())
               .get();
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->bytecode.count("PS"), 1u);
  // One more term is refused.
  std::ofstream(root_ / "t.fx", std::ios::binary) << "static const float k = -1" + Times(" + 1", depth - 1) + ";\n";
  EXPECT_NE(
      EffectChain::Compile(root_ / "t.fx", {root_}, 64, 48, Compiler())->error.find("more than 256 operations deep"),
      std::string::npos);
}

// The shapes of effect that once held the compiler without end: functions that each call the one
// below twice (the compiler inlines 2^n copies) and nested [unroll] loops (it unrolls the product
// of their trip counts). The kit counts the work before the compiler sees it: past the limit the
// effect fails at once, at the construct that is too large; milder versions still compile.
TEST_F(CompileFiles, WorkForTheCompilerIsCountedFirst) {
  const std::string& head = hostile_effects::kHead;
  const std::string& tech = hostile_effects::kTechnique;
  const auto doubling = hostile_effects::Doubling;
  // Three loops on lines 3 to 5, each over `bound`.
  auto loops = [&](const std::string& bound, const std::string& params = "", const std::string& args = "") {
    return head + "float Heavy(float v" + params + ")\n{\n" + "[unroll] for (int i = 0; i < " + bound +
           "; i++)\n"
           "[unroll] for (int j = " +
           bound +
           "; j > 0; j -= 1)\n"
           "[unroll] for (int k = 0; k != " +
           bound +
           "; k = k + 1)\n"
           "  v = v * 0.99 + sin(v + i + j + k);\nreturn v;\n}\n"
           "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return Heavy(uv.x" +
           args + "); }\n" + tech;
  };
  const std::string file = (root_ / "t.fx").string();
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the start of it; empty when the effect compiles
  };
  const Case cases[] = {
      {"fourteen doubling levels", doubling(14),
       file + "(12, 7): error: 'f11' would hand the shader compiler about 16375 operations once its calls are inlined "
              "and its [unroll] loops unrolled; a shader may have at most 10000"},
      {"three loops of 1000", loops("1000"),
       file +
           "(6, 10): error: this [unroll] loop in 'Heavy' would hand the shader compiler about 23000 operations once "
           "unrolled; a shader may have at most 10000"},
      {"three loops of 30", loops("30"), file + "(5, 10): error: this [unroll] loop in 'Heavy' would hand"},
      // Bounds that are parameters count as the values the calls pass, however deep they are passed.
      {"three loops bound by a parameter", loops("n", ", int n", ", 1000"),
       file + "(6, 10): error: this [unroll] loop in 'Heavy' would hand the shader compiler about 23000"},
      {"a bound passed on through calls",
       head + "float Inner(float v, int n)\n{\n[unroll] for (int i = n; i > 0; i--) v = sin(v + i);\nreturn v;\n}\n" +
           "float Middle(float v, int m) { return Inner(v, m); }\n"
           "float Outer(float v, int k) { return Middle(v, k) + Middle(v, 3); }\n"
           "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return Outer(uv.x, 100000); }\n" +
           tech,
       file + "(4, 10): error: this [unroll] loop in 'Inner' would hand the shader compiler about"},
      // 12,000 functions, each calling the one before: counted without a stack frame per call (a
      // count that recursed per call overflowed the stack of this build from about 5,000). Longer
      // chains only take longer to parse here: at 45,000 the unoptimised sanitizer build of the
      // compiler needs close to its 30 s of processor time for the parse alone. 12,000 take about
      // 10 s of it, and the chain of 500 about as long to compile: on a busy two-core machine more
      // than the 60 s in all a compile may take. The cases are given the time they need (the
      // processor time limit still holds), as the count, not the clock, is what they show.
      {"a chain of 12,000 calls", hostile_effects::CallChain(12000),
       file + "(2502, 7): error: 'f2500' would hand the shader compiler about"},
      {"eight doubling levels", doubling(8), ""},
      {"three loops of 4", loops("4"), ""},
      {"three loops bound by a parameter of 4", loops("n", ", int n", ", 4"), ""},
      {"a chain of 500 calls", hostile_effects::CallChain(500), ""},
      // Globals' initialisers are in every entry point's code, with what they call.
      {"a global initialised by a heavy call",
       [&] {
         std::string text = doubling(14);
         const std::string ps = "float4 PS(";
         text.insert(text.find(ps), "static const float kHeavy = f14(1.0);\n");
         text.replace(text.find("return f14(uv.x);"), 17, "return kHeavy * uv.x;");
         return text;
       }(),
       file + "(12, 7): error: 'f11' would hand the shader compiler about 16375"},
      {"globals that together are too heavy",
       [&] {
         std::string text = doubling(10);
         const std::string ps = "float4 PS(";
         text.insert(text.find(ps), "static const float kA = f10(1.0), kB = f10(2.0), kC = f10(3.0);\n");
         return text;
       }(),
       file + "(12, 25): error: with this and the other calls in globals' initialisers, 'FullscreenVS' would hand the "
              "shader compiler about"},
      {"a global initialised by a call",
       head +
           "float Half(float x) { return x * 0.5; }\nstatic const float kHalf = Half(3.0), kOne = 1;\n"
           "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return kHalf * uv.x * kOne; }\n" +
           tech,
       ""},
  };
  for (const Case& c : cases) {
    BytecodeCompiler compiler = Compiler();
    compiler.wallSeconds = 600;
    auto r = CompileText(c.text, compiler);
    if (c.error.empty()) {
      EXPECT_EQ(r->error, "") << c.name;
      EXPECT_EQ(r->bytecode.count("PS"), 1u) << c.name;
    } else {
      EXPECT_EQ(r->error.substr(0, c.error.size()), c.error) << c.name;
    }
  }
  // The effect's shaders together: five passes, each under the limit alone.
  std::string passes = doubling(10);
  for (int i = 0; i < 5; ++i) {
    passes += "float4 P" + std::to_string(i) +
              "(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return f10(uv.x + " + std::to_string(i) +
              "); }\n";
  }
  passes += "technique U {";
  for (int i = 0; i < 5; ++i)
    passes += " pass { VertexShader = FullscreenVS; PixelShader = P" + std::to_string(i) + "; }";
  passes += " }\n";
  const std::string together = CompileText(passes)->error;
  EXPECT_NE(together.find("error: the effect's shaders together would hand"), std::string::npos) << together;
}

// Loop bounds the compiler folds once it has inlined the calls (locals, arithmetic on the values
// the calls pass) reached it uncounted and held it at its limits for half a minute each: the count
// folds them the same way and refuses them at once, naming the loop. A bound known only when the
// shader runs is refused; one the count does not read goes to the compiler as before.
TEST_F(CompileFiles, UnrollBoundsAreFoldedAsTheCompilerFoldsThem) {
  const std::string& head = hostile_effects::kHead;
  const std::string& tech = hostile_effects::kTechnique;
  // Line 2: a function whose [unroll] loop runs to its parameter n (the loop's keyword at column 36).
  const std::string loop = "float g(float x, int n) { [unroll] for (int j = 0; j < n; j++) x = sin(x + j); return x; }\n";
  auto ps = [](const std::string& body) {
    return "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { " + body + " }\n";
  };
  const std::string file = (root_ / "t.fx").string();
  const std::string tooMuch = file + "(2, 36): error: this [unroll] loop in 'g' would hand the shader compiler about ";
  const std::string untold = file + "(2, 36): error: the effect kit cannot tell how many times this [unroll] loop in 'g' runs";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the start of it; empty when the effect compiles
  };
  const Case cases[] = {
      {"a local as the bound",
       head +
           "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { float v = uv.x; int n = 100000; "
           "[unroll] for (int j = 0; j < n; j++) v = sin(v + j); return v; }\n" +
           tech,
       file + "(2, 112): error: this [unroll] loop in 'PS' would hand the shader compiler about "},
      {"a local passed on", head + loop + ps("int k = 100000; return g(uv.x, k);") + tech, tooMuch},
      {"a parameter times two",
       head + loop + "float h(float x, int m) { return g(x, m * 2); }\n" + ps("return h(uv.x, 50000);") + tech,
       tooMuch},
      {"a parameter plus a constant",
       head + loop + "float h(float x, int m) { return g(x, m + 50000); }\n" + ps("return h(uv.x, 1);") + tech,
       tooMuch},
      {"the widest of two calls",
       head + loop + "float h(float x, int m) { return g(x, m - 1); }\n" +
           ps("return h(uv.x, 3) + h(uv.x, -(-100001));") + tech,
       tooMuch},
      {"a local from locals and a cast",
       head + loop + ps("const int a = 300; int b = a * (int)2.5; return g(uv.x, max(b, 4) * 250);") + tech, tooMuch},
      // Bounds known only when the shader runs: no compiler can unroll these.
      {"a uniform", head + loop + "uniform int Count = 4;\n" + ps("return g(uv.x, Count);") + tech, untold},
      {"a parameter of the entry point", head + loop + ps("return g(uv.x, (int)uv.y);") + tech, untold},
      {"one call passes a constant, another a uniform",
       head + loop + "uniform int Count = 4;\n" + ps("return g(uv.x, 4) + g(uv.y, Count);") + tech, untold},
      // Bounds the count does not read go to the compiler, which folds them under its limits.
      {"a local written in a loop",
       head + loop + ps("int n = 2; for (int i = 0; i < 3; i++) n *= 2; return g(uv.x, n);") + tech, ""},
      {"a parameter written in its function",
       head +
           "float g(float x, int n) { n = n * 2; [unroll] for (int j = 0; j < n; j++) x = sin(x + j); return x; }\n" +
           ps("return g(uv.x, 4);") + tech,
       ""},
      {"a local handed to an out parameter",
       head + "void set(out int n) { n = 8; }\n" + loop + ps("int k = 4; set(k); return g(uv.x, k);") + tech, ""},
      // Small ones still compile, and a function no entry point calls is not the compiler's work.
      {"a local of 4", head + loop + ps("int k = 4; return g(uv.x, k);") + tech, ""},
      {"a parameter times two of 4",
       head + loop + "float h(float x, int m) { return g(x, m * 2); }\n" + ps("return h(uv.x, 2);") + tech, ""},
      {"an uncalled function", head + loop + ps("return uv.x;") + tech, ""},
  };
  for (const Case& c : cases) {
    auto r = CompileText(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(r->error, "") << c.name;
      EXPECT_EQ(r->bytecode.count("PS"), 1u) << c.name;
    } else {
      EXPECT_EQ(r->error.substr(0, c.error.size()), c.error) << c.name << ": " << r->error;
      EXPECT_FALSE(r->stoppedAtLimit) << c.name;
    }
  }
}

// The [unroll] loops effects write: bounds from every integer operator, intrinsics, helpers and
// struct constants, "while" and "do" loops, conditions joined by &&, steps joined by commas, a
// local set after its declaration, [unroll(N)] over a uniform, a loop nested up to the counter of
// the one around it. Each is counted and compiles; a loop no compiler can unroll is refused. The
// compiler folds int and uint in 32 bits, so a bound that wraps is counted where it lands: either
// small enough to compile, or refused at once, never unrolled for billions of trips.
TEST_F(CompileFiles, UnrollLoopsAreCountedInEveryForm) {
  // The pixel shader is line 3, after the declarations a case needs on line 2.
  auto ps = [](const std::string& decls, const std::string& body) {
    return hostile_effects::kHead + decls +
           "\nfloat4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { float v = uv.x; " + body +
           " return v; }\n" + hostile_effects::kTechnique;
  };
  auto loop = [](const std::string& bound) {
    return "[unroll] for (int i = 0; i < " + bound + "; i++) v = sin(v + i);";
  };
  const std::string untold = "error: the effect kit cannot tell how many times this [unroll] loop in 'PS' runs";
  const std::string tooMuch = "error: this [unroll] loop in 'PS' would hand the shader compiler about ";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // found in the message of line 3; empty when the effect compiles
  };
  const Case cases[] = {
      {"a shift", ps("", loop("(1 << 3)")), ""},
      {"a remainder", ps("", loop("21 % 8")), ""},
      {"abs", ps("", loop("abs(-8)")), ""},
      {"other operators and intrinsics",
       ps("",
          loop("(~(-9) | 0) + (3 >= 2) * 0 + clamp(-1, 0, 4) - (20 >> 2) + min(5, max(1, 0)) + ((4 > 3) ? 0 : 9999)")),
       ""},
      {"a helper's value", ps("int count() { return 8; }", loop("count()")), ""},
      {"a constant from a helper", ps("int twice(int n) { return n * 2; } static const int kN = twice(4);", loop("kN")),
       ""},
      {"a static const struct's member",
       ps("struct S { float f; int n; }; static const S kS = { 2.0, 8 };", loop("kS.n")), ""},
      {"a while loop", ps("", "int i = 0; [unroll] while (i < 8) { v = sin(v + i); i++; }"), ""},
      {"a do loop", ps("", "int i = 0; [unroll] do { v = sin(v + i); i += 2; } while (i < 16);"), ""},
      {"two conditions", ps("", "[unroll] for (int i = 0; i < 8 && i < 16; i++) v = sin(v + i);"), ""},
      {"a comma step", ps("", "int j = 0; [unroll] for (int i = 0; i < 8; ++i, ++j) v = sin(v + i + j);"), ""},
      {"a local set after its declaration", ps("", "int n; n = 8; " + loop("n")), ""},
      {"[unroll(N)] over a uniform",
       ps("uniform int Count = 4;", "[unroll(8)] for (int i = 0; i < Count; i++) v = sin(v + i);"), ""},
      {"a loop bounded by the counter around it",
       ps("", "[unroll] for (int i = 0; i < 4; i++) [unroll] for (int j = 0; j < i; j++) v = sin(v + i + j);"), ""},
      // 200 trips of a loop of up to 199: a triangle of 19,900 inner trips, about half the square.
      {"a large triangle",
       ps("", "[unroll] for (int i = 0; i < 200; i++) [unroll] for (int j = 0; j < i; j++) v = sin(v + j);"),
       tooMuch + "240200 operations"},
      // Wrapped to small bounds, which compile.
      {"an int product that wraps", ps("", loop("65536 * 65536 + 8")), ""},
      {"a uint that wraps", ps("", "[unroll] for (uint i = 0; i < uint(-1) + 9u; i++) v = sin(v + i);"), ""},
      // Wrapped to large bounds: counted, and too many.
      {"an int product that wraps to 100000", ps("", loop("100000 - 65536 * 65536")), tooMuch},
      {"0u - 1u", ps("", "[unroll] for (uint i = 0; i < 0u - 1u; i++) v = sin(v + i);"), tooMuch},
      {"uint(-1)", ps("", "[unroll] for (uint i = 0; i < uint(-1); i++) v = sin(v + i);"), tooMuch},
      {"an int counter against a uint bound", ps("", loop("0u - 1u")), tooMuch},
      // The forms beside those: other comparisons and steps, counting down, uint counters (one
      // counting down past zero, which wraps and ends), macros and array elements, a bound from a
      // uniform that min or clamp caps, a partial [unroll(N)], a break, a body that steps the counter.
      {"<= and !=",
       ps("", "[unroll] for (int i = 0; i <= 7; i++) [unroll] for (int j = 0; j != 8; j++) v = sin(v + i + j);"), ""},
      {"counting down by twos", ps("", "[unroll] for (int i = 16; i > 0; i -= 2) v = sin(v + i);"), ""},
      {"doubling and halving",
       ps("",
          "[unroll] for (int i = 1; i < 256; i *= 2) v = sin(v + i); [unroll] for (int j = 256; j > 0; j >>= 1) v = "
          "sin(v + j);"),
       ""},
      // Steps that multiply, divide or shift, counted through the counter's 32-bit values: 8 trips
      // around 9; 8, and 16 (shifted by 2 until it wraps to 0), around 100, which a guess of 32 overcosts.
      {"nested doubling and halving",
       ps("",
          "[unroll] for (int i = 1; i < 256; i *= 2) [unroll] for (int j = 256; j > 0; j >>= 1) v = sin(v + i + j);"),
       ""},
      {"nested shifting and dividing",
       ps("",
          "[unroll] for (uint i = 1; i < 256u; i <<= 1) [unroll] for (int j = 256; j > 0; j /= 2) v = sin(v + i + j);"),
       ""},
      {"a doubling loop around 100 trips",
       ps("", "[unroll] for (int i = 1; i < 256; i *= 2) [unroll] for (int j = 0; j < 100; j++) v = sin(v + i + j);"),
       tooMuch + "11264 operations"},
      {"a shift that wraps to zero",
       ps("", "[unroll] for (int i = 1; i != 0; i <<= 2) [unroll] for (int j = 0; j < 100; j++) v = sin(v + i + j);"),
       tooMuch + "22528 operations"},
      {"a uint counter", ps("", "[unroll] for (uint i = 0; i < 8u; i++) v = sin(v + i);"), ""},
      {"a uint counting down past zero", ps("", "[unroll] for (uint i = 7; i < 8; i--) v = sin(v + i);"), ""},
      {"a uint stepped by uint(-1)", ps("", "[unroll] for (uint i = 10; i > 2u; i += uint(-1)) v = sin(v + i);"), ""},
      {"a triangle three deep",
       ps("",
          "[unroll] for (int i = 0; i < 6; i++) [unroll] for (int j = 0; j < i; j++) [unroll] for (int k = 0; k < j; "
          "k++) v = sin(v + k);"),
       ""},
      {"a macro and an array element", ps("#define N (1 << 3)\nstatic const int kN[] = {2, N, 4};", loop("kN[1]")), ""},
      {"min of a uniform", ps("uniform int Count = 4;", loop("min(Count, 8)")), ""},
      {"clamp of a uniform",
       ps("uniform uint Count = 4;", "[unroll] for (uint i = 0; i < clamp(Count, 0u, 8u); i++) v = sin(v + i);"), ""},
      {"[unroll(N)] below the count and a break",
       ps("", "[unroll(4)] for (int i = 0; i < 8; i++) { if (v > 0.5) break; v = sin(v + i); }"), ""},
      {"a body that steps the counter", ps("", "[unroll] for (int i = 0; i < 8; i++) { v = sin(v + i); i += 1; }"), ""},
      {"folds C++ leaves undefined",
       ps("", loop("int(0x80000000) + 8 + (-2147483647 - 1) / -1 + (-2147483647 - 1) % -1 + (8 << -1) + (8 << 32) + (8 "
                   ">> 33) + (0x7fffffff + 1)")),
       ""},
      {"a division by zero", ps("", loop("8 / 0")), tooMuch},
      {"a remainder by zero", ps("", loop("8 % 0")), tooMuch},
      {"uint(-1) >> 1", ps("", "[unroll] for (uint i = 0; i < uint(-1) >> 1; i++) v = sin(v + i);"), tooMuch},
      {"max of a uniform", ps("uniform int Count = 4;", loop("max(Count, 8)")), tooMuch},
      {"a large array element", ps("static const int kN[] = {2, 800000};", loop("kN[1]")), tooMuch},
      {"a large header over a body that steps the counter",
       ps("", "[unroll] for (int i = 0; i < 100000000; i++) { v = sin(v + i); i += 0; }"), tooMuch},
      {"a uint that never ends", ps("", "[unroll] for (uint i = 8; i >= 0; i--) v = sin(v + i);"), untold},
      {"a step past the bound", ps("", "[unroll] for (int i = 0; i != 7; i += 2) v = sin(v + i);"), untold},
      // No compiler can unroll these.
      {"a uniform", ps("uniform int Count = 4;", loop("Count")), untold},
      {"a shader input", ps("", loop("(int)uv.y")), untold},
      {"a texture read", ps("", loop("(int)(tex2D(BackBuffer, uv).x * 8)")), untold},
      {"a loop that never ends", ps("", "[unroll] for (int i = 0; i < 8; i--) v = sin(v + i);"), untold},
      {"a multiply by one", ps("", "[unroll] for (int i = 1; i < 8; i *= 1) v = sin(v + i);"), untold},
  };
  const std::string line3 = (root_ / "t.fx").string() + "(3, ";
  for (const Case& c : cases) {
    auto r = CompileText(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(r->error, "") << c.name;
      EXPECT_EQ(r->bytecode.count("PS"), 1u) << c.name;
    } else {
      EXPECT_EQ(r->error.substr(0, line3.size()), line3) << c.name << ": " << r->error;
      EXPECT_NE(r->error.find(c.error), std::string::npos) << c.name << ": " << r->error;
      EXPECT_FALSE(r->stoppedAtLimit) << c.name;
    }
  }
}

// Includes that make the preprocessor read without end. The total it may read ends the first at
// once; the compile's limits of time and memory end what the kit still lets through, and the
// client goes on either way: each is the effect's error, naming its file.
TEST_F(CompileFiles, IncludeBombsEndAsTheEffectsError) {
  // Inside "#if 0" nothing reaches the output, so its limit never trips: 1 MiB of one comment,
  // 1 MiB of tokens, and 4 MiB of tokens in a header that includes itself.
  std::ofstream(root_ / "include" / "comment.fxh") << "#if 0\n/*" << std::string(1u << 20, 'x') << "*/\n#endif\n";
  std::ofstream(root_ / "include" / "tokens.fxh") << "#if 0\n" << std::string(1u << 20, ';') << "\n#endif\n";
  std::ofstream(root_ / "include" / "self.fxh")
      << "#include \"self.fxh\"\n#if 0\n" << std::string((4u << 20) - 64, ';') << "\n#endif\n";
  const std::string file = (root_ / "t.fx").string();
  struct Case {
    const char* name;
    std::string text;
    unsigned wallSeconds;
    unsigned long long residentBytes;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      {"one header 100,000 times", Times("#include \"comment.fxh\"\n", 100000), 60, 1ull << 30,
       file + "(14, 10): preprocessor error: with include file 'comment.fxh' the effect would read more than 16 MiB"},
      {"heavy headers within the total read", Times("#include \"tokens.fxh\"\n", 15), 1, 1ull << 30,
       file + ": compiling the effect took longer than 1 s and was stopped"},
      // Its time limit far past what the memory needs on a busy machine, so that the memory's is met first.
      {"a large header including itself", "#include \"self.fxh\"\n", 600, 192ull << 20,
       file + ": compiling the effect needed more than 192 MiB of memory and was stopped"},
  };
  for (const Case& c : cases) {
    std::ofstream(root_ / "t.fx", std::ios::binary) << c.text;
    BytecodeCompiler limits = Compiler();
    limits.wallSeconds = c.wallSeconds;
    limits.residentBytes = c.residentBytes;
    auto r = EffectChain::Compile(root_ / "t.fx", {root_, root_ / "include"}, 64, 48, limits);
    EXPECT_EQ(r->error.substr(0, c.error.size()), c.error) << c.name << ": " << r->error;
  }
}

// The compiler process runs the kit too: its crash or an answer cut short is the effect's error,
// and what it writes to its standard error is read as it comes and only its first line kept.
TEST_F(CompileFiles, ACompilerThatCrashesOrFloodsIsTheEffectsError) {
  const std::string file = (root_ / "t.fx").string();
  struct Case {
    const char* name;
    const char* script;
    std::string error;
  };
  const Case cases[] = {
      {"crash", "cat >/dev/null; echo 'the kit fell over' >&2; kill -SEGV $$",
       file + ": the shader compiler was ended by signal 11 while compiling the effect: the kit fell over"},
      {"processor time", "cat >/dev/null; echo 'still busy' >&2; kill -XCPU $$",
       file + ": compiling the effect took more than 30 s of processor time and was stopped (the compile may take 30 s "
              "of processor time, 60 s in all and 1024 MiB of memory): still busy"},
      {"short answer", "cat >/dev/null; printf '\\000\\000\\000\\000\\001'",
       file + ": the shader compiler's answer could not be read"},
      {"flood", "cat >/dev/null; echo 'first words' >&2; head -c 2000000 /dev/zero | tr '\\0' x >&2; exit 3",
       file + ": the shader compiler ended without finishing the effect (the compile may take 30 s of processor "
              "time, 60 s in all and 1024 MiB of memory): first words"},
  };
  std::ofstream(root_ / "t.fx") << "technique T { }\n";
  for (const Case& c : cases) {
    const fs::path program = root_ / c.name;
    std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(program, fs::perms::owner_all);
    BytecodeCompiler compiler = Compiler();
    compiler.program = program;
    EXPECT_EQ(EffectChain::Compile(root_ / "t.fx", {root_}, 64, 48, compiler)->error, c.error) << c.name;
  }
}

TEST_F(CompileFiles, BytecodeErrorsAreTrimmedAndCleaned) {
  auto r = CompileText(
      "#include \"common.fxh\"\n"
      "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return undefined_function(uv); }\n"
      "technique T { pass { VertexShader = FullscreenVS; PixelShader = PS; } }\n");
  EXPECT_FALSE(r->error.empty());
  EXPECT_NE(r->error.find("undefined_function"), std::string::npos) << r->error;
  EXPECT_LE(std::count(r->error.begin(), r->error.end(), '\n'), 2);
  EXPECT_NE(r->error.back(), '\n');
}

TEST(EffectCompile, SyntaxErrorEffectShowsTheTrimmedParserMessage) {
  auto r = CompileTestEffect("syntax_error.fx");
  EXPECT_EQ(r->error, (kEffects / "syntax_error.fx").string() + "(6, 29): error: expected ')' but found ';'");
}

TEST(EffectCompile, TrimCompilerMessageKeepsThreeLines) {
  EXPECT_EQ(TrimCompilerMessage("a\nb\nc\nd\ne\n"), "a\nb\nc");
  EXPECT_EQ(TrimCompilerMessage("a\nb\r\n\n"), "a\nb");
  EXPECT_EQ(TrimCompilerMessage("\n\nx\ny\nz"), "\n\nx\ny");  // the search starts at the second character
  EXPECT_EQ(TrimCompilerMessage(""), "");
  EXPECT_EQ(std::strlen(kEffectCompatibilityText), 382u);
}

TEST(EffectBytecode, TargetsFlagsAndMessageCleaning) {
  EXPECT_EQ(codegen_dxbc::Target(fxkit::shader_type::vertex, 51), "vs_5_1");
  EXPECT_EQ(codegen_dxbc::Target(fxkit::shader_type::pixel, 51), "ps_5_1");
  EXPECT_EQ(codegen_dxbc::Target(fxkit::shader_type::compute, 51), "cs_5_1");
  EXPECT_EQ(codegen_dxbc::Flags(1, 51), 0x800u);
  EXPECT_EQ(codegen_dxbc::Flags(-1, 51), 0x804u);
  EXPECT_EQ(codegen_dxbc::Flags(0, 51), 0x4800u);
  EXPECT_EQ(codegen_dxbc::Flags(2, 30), 0xC000u);
  EXPECT_EQ(codegen_dxbc::Flags(7, 51), 0x8800u);
  auto gen = create_bytecode_generator(51, false, false, 1);
  gen->emit_pragma("reshade skipoptimization");
  EXPECT_EQ(gen->optimizationLevel, -1);
  EXPECT_EQ(codegen_dxbc::Flags(gen->optimizationLevel, 51), 0x804u);
  auto other = create_bytecode_generator(51, false, false, 1);
  other->emit_pragma("reshade skipoptimization ");
  EXPECT_EQ(other->optimizationLevel, 1);

  EXPECT_EQ(CleanCompilerMessages("a\na\na\nb\n"), "a\nb\n");
  EXPECT_EQ(CleanCompilerMessages("a\nwarning X3579: x\nb\n"), "a\nb\n");
  EXPECT_EQ(CleanCompilerMessages("a\nX3579\na\n"), "a\na\n");
  EXPECT_EQ(CleanCompilerMessages("a\na"), "a\na");  // a last line without a line feed stays
  std::string code, listing, messages = "kept\n";
  EXPECT_FALSE(gen->compile_entry("nothing", code, listing, messages));
  EXPECT_EQ(messages, "kept\n");
}

}  // namespace
}  // namespace orvane
