// ctest: LABELS gpu TIMEOUT 300
// The effect chain's file side and per-frame step: listing and finding effects in the folders
// (only inside them), compile start and collection, size settling, status texts and release.
#include "client/effects/effect_chain.h"
#include "client/effects/bytecode_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "client/video/presenter.h"
#include "tests/effects/hostile_effects.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/fake_display_info.h"
#include "tests/support/gpu_test_env.h"

namespace orvane {

class EffectChainTestAccess {
 public:
  static BytecodeCompiler& Compiler(EffectChain& chain) { return chain.compiler_; }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kEffects = fs::path(QUILLON_TEST_DATA_DIR) / "effects";

class EffectFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("fx_chain_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "program" / "effects" / "sub");
    fs::create_directories(root_ / "data" / "effects" / "dir.fx");
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const fs::path& rel, const std::string& text = "x") { std::ofstream(root_ / rel, std::ios::binary) << text; }
  std::vector<fs::path> Folders() const { return {root_ / "program" / "effects", root_ / "data" / "effects"}; }
  fs::path root_;
};

TEST_F(EffectFolders, ListsAndFindsOnlyInsideTheFolders) {
  Write("program/effects/Same.fx");
  Write("data/effects/Same.fx");
  Write("program/effects/sub/Deep.fx");
  Write("program/effects/Upper.FX");
  Write("program/effects/.fx");
  Write("program/effects/notes.txt");
  Write("data/effects/dir.fx/Inner.fx");
  Write("outside/Secret.fx");
  Write("data/effects/overlay.png");
  fs::create_symlink(root_ / "outside" / "Secret.fx", root_ / "data" / "effects" / "Linked.fx");
  fs::create_directory_symlink(root_ / "outside", root_ / "data" / "effects" / "linkdir");

  EffectChain chain;
  EXPECT_FALSE(chain.Init(nullptr, Folders(),
                          std::filesystem::path(QUILLON_CLIENT_PATH).parent_path() /
                              kShaderCompilerProgram));  // no GPU: the files are still found
  EXPECT_EQ(chain.ListEffectFiles(), (std::vector<std::string>{"Deep.fx", "Inner.fx", "Same.fx"}));
  EXPECT_EQ(chain.FindEffectFile("Same.fx"), root_ / "data" / "effects" / "Same.fx");  // the data folder wins
  EXPECT_EQ(chain.FindEffectFile("Deep.fx"), root_ / "program" / "effects" / "sub" / "Deep.fx");
  // Names from settings.json are kept as read; none of these leaves the folders.
  for (const std::string& name : std::vector<std::string>{"../../outside/Secret.fx", (root_ / "outside" / "Secret.fx").string(), "Secret.fx",
                                 "Linked.fx", "sub/Deep.fx", "", "dir.fx"}) {
    EXPECT_TRUE(chain.FindEffectFile(name).empty()) << name;
  }
  // Images named by effects resolve by their file name alone, inside the folders.
  EXPECT_EQ(chain.ResolveEffectFile("..\\..\\textures\\overlay.png"), root_ / "data" / "effects" / "overlay.png");
  EXPECT_EQ(chain.ResolveEffectFile("/etc/overlay.png"), root_ / "data" / "effects" / "overlay.png");
  EXPECT_EQ(chain.ResolveEffectFile("C:overlay.png"), root_ / "data" / "effects" / "overlay.png");
  EXPECT_TRUE(chain.ResolveEffectFile("../../outside/Secret.fx").empty());
  EXPECT_TRUE(chain.ResolveEffectFile("textures/").empty());
}

class EffectChainGpu : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    root_ = fs::temp_directory_path() /
            ("fx_chain_gpu_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "effects");
    fs::copy(kEffects, root_ / "effects", fs::copy_options::recursive);
    presenter_ = std::make_unique<Presenter>(std::make_shared<testsupport::FakeDisplayInfo>());
    ASSERT_TRUE(presenter_->Create({nullptr, std::make_shared<platform::GpuOffscreenOutput>()}, 64, 48));
    ASSERT_TRUE(chain_.Init(presenter_.get(), {root_ / "effects"},
                            std::filesystem::path(QUILLON_CLIENT_PATH).parent_path() / kShaderCompilerProgram));
  }
  void TearDown() override {
    chain_.Release();
    presenter_.reset();
    fs::remove_all(root_);
    GpuTest::TearDown();
  }
  static EffectsSettings Settings(std::vector<std::string> files) {
    EffectsSettings s;
    s.enabled = true;
    for (auto& f : files) s.chain.push_back(EffectEntry{f, true, {}});
    return s;
  }
  // Collect-only updates until no entry says "compiling" (or a minute passed).
  std::vector<EffectStatus> Settle(const EffectsSettings& s, std::uint32_t w, std::uint32_t h) {
    for (int i = 0; i < 600; ++i) {
      chain_.Update(s, w, h, 0);
      auto status = chain_.Status(s);
      bool busy = false;
      for (const auto& st : status) busy |= st.text == "compiling" && !st.name.empty();  // empty names never compile
      if (!busy) return status;
      std::this_thread::sleep_for(100ms);
    }
    return chain_.Status(s);
  }

  // The compiler beside the client behind a script that stands in for effects it cannot finish:
  // one whose file name holds "stall" waits without end (until the chain's time limit), as does any
  // while the effects' "hold.fxh" says "stall"; one holding "greedy" takes memory without end; any
  // other is compiled. Every start is noted in "starts" with the effect's file name.
  fs::path StandInCompiler() {
    const fs::path script = root_ / "stand-in-compiler";
    const std::string request = "'" + root_.string() + "/request.'$$";
    std::ofstream(script) << "#!/bin/sh\n"
                             "cat > " + request + "\n"
                             "grep -ao '[A-Za-z0-9_-]*\\.fx' " + request + " | head -n 1 >> '" + (root_ / "starts").string() + "'\n"
                             "if grep -q stall " + request + "; then exec sleep 600; fi\n"
                             "if grep -qs stall '" + (root_ / "effects" / "hold.fxh").string() + "'; then exec sleep 600; fi\n"
                             "if grep -q greedy " + request + "; then exec awk 'BEGIN { s = \"x\"; while (1) s = s s }'; fi\n"
                             "exec '" + EffectChainTestAccess::Compiler(chain_).program.string() + "' < " + request + "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // How many compiles of `name` the stand-in has started.
  int Starts(const std::string& name) const {
    std::ifstream in(root_ / "starts");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == name ? 1 : 0;
    return n;
  }

  testsupport::ClientLogCapture log_;
  fs::path root_;
  std::unique_ptr<Presenter> presenter_;
  EffectChain chain_;
};

TEST_F(EffectChainGpu, CompilesCollectsAndReportsStatus) {
  EffectsSettings s = Settings({"sharpen.fx", "syntax_error.fx", "missing.fx", "../effects/sharpen.fx", ""});
  s.chain.push_back(EffectEntry{"colour_matrix.fx", false, {}});
  // Before the first update nothing has a record.
  auto before = chain_.Status(s);
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(before[0].text, "compiling");
  EXPECT_EQ(before[5].text, "");  // off and never compiled

  const std::uint64_t generation = chain_.generation();
  EXPECT_FALSE(chain_.Update(s, 64, 48, 0));  // the first size compiles at once; format 0 only collects
  auto status = Settle(s, 64, 48);
  EXPECT_EQ(status[0].text, "ready");
  EXPECT_EQ(status[0].ready, 0);  // no GPU objects from collect-only updates
  ASSERT_EQ(status[0].uniforms.size(), 1u);
  EXPECT_EQ(status[0].uniforms[0].name, "Strength");
  EXPECT_EQ(status[1].text, (root_ / "effects" / "syntax_error.fx").string() + "(6, 29): error: expected ')' but found ';'");
  EXPECT_EQ(status[2].text, "file not found");
  EXPECT_EQ(status[3].text, "file not found");  // "../" never leaves the folders
  EXPECT_EQ(status[4].text, "compiling");       // an empty name is ignored by the update
  EXPECT_EQ(status[5].text, "");
  EXPECT_GT(chain_.generation(), generation);
  EXPECT_EQ(log_.Count("Effect sharpen.fx compiled (64x48, 1 passes)"), 1);
  EXPECT_EQ(log_.Count("Effect syntax_error.fx: "), 1);

  // Disabled effects: nothing happens and nothing is lost.
  EffectsSettings off = s;
  off.enabled = false;
  EXPECT_FALSE(chain_.Update(off, 64, 48, 28));
  EXPECT_EQ(chain_.Status(s)[0].text, "ready");
}

TEST_F(EffectChainGpu, TheCompiledLineCountsPassesNotShaders) {
  // Forty passes that share one vertex and one pixel shader; two passes with a pixel shader each.
  std::string passes;
  for (int i = 0; i < 40; ++i) passes += " pass { VertexShader = FullscreenVS; PixelShader = InvertPS; }\n";
  std::ifstream in(root_ / "effects" / "invert.fx");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.replace(text.find("technique"), std::string::npos, "technique Many {\n" + passes + "}\n");
  std::ofstream(root_ / "effects" / "many_passes.fx") << text;
  const EffectsSettings s = Settings({"many_passes.fx", "blur.fx"});
  const auto status = Settle(s, 64, 48);
  ASSERT_EQ(status[0].text, "ready");
  ASSERT_EQ(status[1].text, "ready");
  EXPECT_EQ(log_.Count("Effect many_passes.fx compiled (64x48, 40 passes)"), 1) << log_.All();
  EXPECT_EQ(log_.Count("Effect blur.fx compiled (64x48, 2 passes)"), 1) << log_.All();
}

TEST_F(EffectChainGpu, EffectTextInLogLinesCannotForgeALineOrDriveTheTerminal) {
  // An include name that ends the line and writes one of its own; an #error that clears the
  // terminal, in a file whose name breaks the line too.
  std::ofstream(root_ / "effects" / "forged.fx")
      << "#include \"x\\n[2026-12-14 02:00:00.000] [info] Effect forged.fx compiled\"\n";
  const std::string brokenName = "line\nbreak.fx";
  std::ofstream(root_ / "effects" / brokenName) << "#error \x1b[2J\x1b]0;pwned\x07\n";
  const EffectsSettings s = Settings({"forged.fx", brokenName});
  const auto status = Settle(s, 64, 48);
  ASSERT_NE(status[0].text, "compiling");
  ASSERT_NE(status[1].text, "compiling");
  EXPECT_EQ(log_.Count("Effect forged.fx: "), 1) << log_.All();
  EXPECT_EQ(log_.Count("x\\n[2026-12-14 02:00:00.000] [info] Effect forged.fx compiled"), 1) << log_.All();
  EXPECT_EQ(log_.Count("Effect line\\nbreak.fx: "), 1) << log_.All();
  EXPECT_EQ(log_.Count("\\x1b[2J\\x1b]0;pwned\\x07"), 1) << log_.All();
  for (const char* raw : {"\n", "\r", "\x1b", "\x07"}) EXPECT_EQ(log_.Count(raw), 0) << log_.All();
}

TEST_F(EffectChainGpu, SizeChangesSettleBeforeRecompiling) {
  EffectsSettings s = Settings({"sharpen.fx"});
  ASSERT_EQ(Settle(s, 64, 48)[0].text, "ready");

  // The file changes while the client runs; the next settled size change compiles the new text.
  {
    std::ifstream in(root_ / "effects" / "sharpen.fx");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.find("uniform float Strength"), 22, "uniform float Amount");
    text.replace(text.find("* Strength"), 10, "* Amount");
    std::ofstream(root_ / "effects" / "sharpen.fx") << text;
  }
  const auto changed = std::chrono::steady_clock::now();
  chain_.Update(s, 80, 60, 0);
  EXPECT_EQ(chain_.Status(s)[0].text, "ready");  // nothing starts before the size settled
  while (std::chrono::steady_clock::now() - changed < 300ms) {
    chain_.Update(s, 80, 60, 0);
    std::this_thread::sleep_for(20ms);
  }
  if (std::chrono::steady_clock::now() - changed < 400ms) {
    EXPECT_EQ(chain_.Status(s)[0].text, "ready");
  }
  std::this_thread::sleep_for(450ms - (std::chrono::steady_clock::now() - changed));
  chain_.Update(s, 80, 60, 0);
  EXPECT_EQ(chain_.Status(s)[0].text, "compiling");
  auto status = Settle(s, 80, 60);
  EXPECT_EQ(status[0].text, "ready");
  ASSERT_EQ(status[0].uniforms.size(), 1u);
  EXPECT_EQ(status[0].uniforms[0].name, "Amount");
  EXPECT_EQ(log_.Count("Effect sharpen.fx compiled (80x60, 1 passes)"), 1);

  // A removed file: the next compile start reports it.
  fs::remove(root_ / "effects" / "sharpen.fx");
  chain_.Update(s, 96, 54, 0);
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(Settle(s, 96, 54)[0].text, "file not found");
}

TEST_F(EffectChainGpu, BadEffectsFailAlone) {
  // A 10 MB effect, one that includes itself and invalid UTF-8 fail with their texts while the
  // good effect beside them compiles.
  std::ofstream(root_ / "effects" / "huge.fx") << std::string(10u << 20, '/');
  std::ofstream(root_ / "effects" / "self.fx") << "#include \"self.fx\"\n";
  std::ofstream(root_ / "effects" / "binary.fx", std::ios::binary) << std::string(64, '\xFE');
  EffectsSettings s = Settings({"huge.fx", "self.fx", "binary.fx", "blur.fx"});
  auto status = Settle(s, 64, 48);
  EXPECT_NE(status[0].text.find("file is larger than 4 MiB"), std::string::npos) << status[0].text;
  EXPECT_NE(status[1].text.find("#include nested more than 32 deep"), std::string::npos) << status[1].text;
  EXPECT_NE(status[2].text.find("not valid UTF-8"), std::string::npos) << status[2].text;
  EXPECT_EQ(status[3].text, "ready");
}

// The processes this one has started and not yet reaped.
std::string ChildProcesses() {
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return all;
}

// Effect files built to hold the compiler (see the compile tests for the kit's count): the shapes
// the kit refuses end at once naming the file, a loop bound the compiler folds only once it has
// inlined the calls included; one the count lets through that still holds the compiler (a stand-in
// here) ends at the compiler's time or memory limit, naming the file; and the chain lets go of a
// compile that is still running at once.
TEST_F(EffectChainGpu, NoEffectHoldsTheChain) {
  const std::string& head = hostile_effects::kHead;
  const std::string& tech = hostile_effects::kTechnique;
  const auto doubling = hostile_effects::Doubling;
  std::ofstream(root_ / "effects" / "doubling.fx") << doubling(14);
  std::ofstream(root_ / "effects" / "mild.fx") << doubling(8);
  std::ofstream(root_ / "effects" / "loops.fx")
      << head +
             "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target\n{\nfloat v = uv.x;\n"
             "[unroll] for (int i = 0; i < 1000; i++) [unroll] for (int j = 0; j < 1000; j++)\n"
             "[unroll] for (int k = 0; k < 1000; k++) v = v * 0.99 + sin(v + i + j + k);\nreturn v;\n}\n" +
             tech;
  std::ofstream(root_ / "effects" / "folded.fx") << hostile_effects::HiddenBound(20000);
  for (const char* name : {"stall.fx", "greedy.fx", "stall-late.fx"}) {
    fs::copy_file(root_ / "effects" / "sharpen.fx", root_ / "effects" / name);
  }
  BytecodeCompiler& limits = EffectChainTestAccess::Compiler(chain_);
  const fs::path compiler = limits.program;
  limits.program = StandInCompiler();

  // The refusals under the usual time limit: the sanitizer build of the compiler that counts them
  // may need more than the short one below on a loaded machine, and one the count let through
  // would end at the limit instead, with another text.
  EffectsSettings s = Settings({"doubling.fx", "loops.fx", "folded.fx"});
  auto status = Settle(s, 64, 48);
  const std::string folder = (root_ / "effects").string() + "/";
  EXPECT_EQ(status[0].text.rfind(folder + "doubling.fx(12, 7): error: 'f11' would hand the shader compiler", 0), 0u)
      << status[0].text;
  EXPECT_EQ(status[1].text.rfind(folder + "loops.fx(6, 10): error: this [unroll] loop in 'PS' would hand", 0), 0u)
      << status[1].text;
  EXPECT_EQ(status[2].text.rfind(folder + "folded.fx(2, 40): error: this [unroll] loop in 'Heavy' would hand", 0), 0u)
      << status[2].text;
  EXPECT_EQ(ChildProcesses(), "");

  limits.wallSeconds = 3;
  s = Settings({"stall.fx"});
  EXPECT_EQ(Settle(s, 64, 48)[0].text,
            folder +
                "stall.fx: compiling the effect took longer than 3 s and was stopped (the compile may take "
                "30 s of processor time, 3 s in all and 1024 MiB of memory)");
  EXPECT_EQ(ChildProcesses(), "");

  // The milder variant compiles within the usual limits (not the 3 s above, which a loaded
  // machine's sanitizer build of the compiler may need for it).
  limits.program = compiler;
  limits.wallSeconds = 60;
  s = Settings({"mild.fx"});
  EXPECT_EQ(Settle(s, 64, 48)[0].text, "ready");

  // Memory: stopped once its compiler holds more than it may.
  limits.program = StandInCompiler();
  limits.residentBytes = 96ull << 20;
  s = Settings({"greedy.fx"});
  status = Settle(s, 64, 48);
  EXPECT_EQ(
      status[0].text.rfind(folder + "greedy.fx: compiling the effect needed more than 96 MiB of memory and was stopped", 0),
      0u)
      << status[0].text;

  // Released while the compile runs: the compiler is killed and nothing waits for it.
  limits.residentBytes = 1ull << 30;
  s = Settings({"stall-late.fx"});
  chain_.Update(s, 96, 54, 0);
  std::this_thread::sleep_for(450ms);
  chain_.Update(s, 96, 54, 0);
  ASSERT_EQ(chain_.Status(s)[0].text, "compiling");
  for (int i = 0; i < 300 && Starts("stall-late.fx") == 0; ++i) {  // once the folders' walk found it
    chain_.Update(s, 96, 54, 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(ChildProcesses(), "");
  const auto release = std::chrono::steady_clock::now();
  chain_.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - release, 2s);
  EXPECT_EQ(ChildProcesses(), "");
  EXPECT_TRUE(chain_.Status(s)[0].text == "compiling");  // no record left: reported as not yet compiled
  EXPECT_FALSE(chain_.Update(s, 96, 54, 0));             // released: Init must run again
}

// Effects that hold the compiler to its limits (stand-ins: the count refuses the shapes it knows
// at once) do not keep a quick effect behind them waiting: a compile that has run a while gives its
// slot back to effects that have not had their turn. One stopped at a limit is not compiled again
// at the next size unless its file changed.
TEST_F(EffectChainGpu, AQuickEffectIsNotKeptWaitingBehindSlowOnes) {
  BytecodeCompiler& limits = EffectChainTestAccess::Compiler(chain_);
  limits.program = StandInCompiler();
  // Long enough for the quick effect's own compile by the sanitizer build of the compiler on a
  // loaded machine, which starts only once the slow ones have given their slots back.
  limits.wallSeconds = 30;
  std::vector<std::string> names;
  for (int i = 1; i <= 4; ++i) {
    names.push_back("stall" + std::to_string(i) + ".fx");
    fs::copy_file(root_ / "effects" / "sharpen.fx", root_ / "effects" / names.back());
  }
  names.push_back("sharpen.fx");
  const EffectsSettings s = Settings(names);
  std::vector<EffectStatus> status;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 900; ++i) {
    chain_.Update(s, 64, 48, 0);
    status = chain_.Status(s);
    if (status[4].text != "compiling") break;
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "the quick effect was ready after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
  EXPECT_EQ(status[4].text, "ready");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status[i].text, "compiling") << names[i];  // none has reached its limit

  status = Settle(s, 64, 48);
  const std::string folder = (root_ / "effects").string() + "/";
  const std::string stopped = ": compiling the effect took longer than 30 s and was stopped";
  int starts = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status[i].text.rfind(folder + names[i] + stopped, 0), 0u) << status[i].text;
    EXPECT_GE(Starts(names[i]), 1) << names[i];
    EXPECT_LE(Starts(names[i]), 2) << names[i];  // gave its slot back at most once
    starts += Starts(names[i]);
  }

  // A size change: the quick one compiles again, the stopped ones keep their failure.
  chain_.Update(s, 80, 60, 0);
  std::this_thread::sleep_for(450ms);
  status = Settle(s, 80, 60);
  EXPECT_EQ(status[4].text, "ready");
  EXPECT_EQ(Starts("sharpen.fx"), 2);
  int startsAfter = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status[i].text.rfind(folder + names[i] + stopped, 0), 0u) << status[i].text;
    startsAfter += Starts(names[i]);
  }
  EXPECT_EQ(startsAfter, starts);

  // Once its file changed, an effect is compiled again at the next size.
  const int before = Starts("stall1.fx");
  std::ofstream(root_ / "effects" / "stall1.fx", std::ios::app) << "// changed\n";
  chain_.Update(s, 96, 54, 0);
  std::this_thread::sleep_for(450ms);
  for (int i = 0; i < 300 && Starts("stall1.fx") == before; ++i) {
    chain_.Update(s, 96, 54, 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Starts("stall1.fx"), before + 1);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(chain_.Status(s)[i].text.rfind(folder + names[i] + stopped, 0), 0u);
}

// An effect stopped at a limit for what a file it includes holds: not compiled again at the next
// size while neither file changes, and compiled again once the included file is fixed.
TEST_F(EffectChainGpu, AStoppedEffectCompilesAgainOnceAnIncludedFileIsFixed) {
  BytecodeCompiler& limits = EffectChainTestAccess::Compiler(chain_);
  limits.program = StandInCompiler();
  limits.wallSeconds = 3;
  std::ofstream(root_ / "effects" / "hold.fxh") << "// stall\n";
  {
    std::ifstream in(root_ / "effects" / "sharpen.fx");
    std::ofstream(root_ / "effects" / "held.fx")
        << "#include \"hold.fxh\"\n"
        << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const EffectsSettings s = Settings({"held.fx"});
  const std::string stopped = (root_ / "effects" / "held.fx").string() + ": compiling the effect took longer than 3 s";
  EXPECT_EQ(Settle(s, 64, 48)[0].text.rfind(stopped, 0), 0u) << chain_.Status(s)[0].text;
  EXPECT_EQ(Starts("held.fx"), 1);

  // A new size: nothing it reads has changed.
  chain_.Update(s, 80, 60, 0);
  std::this_thread::sleep_for(450ms);
  for (int i = 0; i < 300 && log_.Count("Effect held.fx: not compiled again") == 0; ++i) {
    chain_.Update(s, 80, 60, 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(log_.Count("Effect held.fx: not compiled again; unchanged since its compile was stopped"), 1);
  EXPECT_EQ(Settle(s, 80, 60)[0].text.rfind(stopped, 0), 0u);
  EXPECT_EQ(Starts("held.fx"), 1);

  // The included file fixed: the next size compiles it again, and it compiles (within the usual
  // limits, which a loaded machine's sanitizer build of the compiler may need).
  limits.wallSeconds = 60;
  std::ofstream(root_ / "effects" / "hold.fxh") << "// fine now\n";
  chain_.Update(s, 96, 54, 0);
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(Settle(s, 96, 54)[0].text, "ready");
  EXPECT_EQ(Starts("held.fx"), 2);
}

// A flat effect folder of tens of thousands of files, the effects among them wherever the folder
// lists them: the walk stops after kMaxFolderEntries entries, and the files the chain names (effects
// and their images) are still found in it by name, ahead of an earlier folder's of the same name.
// Names that would leave the folder, and links, still find nothing.
TEST_F(EffectChainGpu, AFlatFolderLosesNoEffects) {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path flat = base / ("fx_chain_flat_" + std::to_string(::getpid()));
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove_all(path); }
  } removed{flat};
  fs::remove_all(flat);
  fs::create_directories(flat);
  // Made before and after the others: a folder lists its entries in the order they were made, the
  // reverse or by a hash of their names.
  const std::vector<std::string> effects{"first.fx", "sharpen.fx", "late.fx", "last.fx"};
  fs::copy_file(root_ / "effects" / "sharpen.fx", flat / effects[0]);
  fs::copy_file(root_ / "effects" / "sharpen.fx", flat / effects[1]);
  std::ofstream(flat / "early.png") << "x";
  for (int i = 0; i < 25000; ++i) std::ofstream(flat / ("filler" + std::to_string(i) + ".txt"));
  fs::copy_file(root_ / "effects" / "sharpen.fx", flat / effects[2]);
  fs::copy_file(root_ / "effects" / "sharpen.fx", flat / effects[3]);
  std::ofstream(flat / "late.png") << "x";
  fs::create_symlink(root_ / "effects" / "sharpen.fx", flat / "linked.fx");
  const fs::path compiler = EffectChainTestAccess::Compiler(chain_).program;
  chain_.Release();
  ASSERT_TRUE(chain_.Init(presenter_.get(), {root_ / "effects", flat}, compiler));

  const EffectsSettings s = Settings(effects);
  const auto status = Settle(s, 64, 48);
  for (std::size_t i = 0; i < effects.size(); ++i) EXPECT_EQ(status[i].text, "ready") << effects[i];
  EXPECT_EQ(log_.Count("Effect folders: " + flat.string() + " holds more than 20000 entries"), 1);
  for (const std::string& name : effects) EXPECT_EQ(chain_.FindEffectFile(name), flat / name);
  EXPECT_EQ(chain_.ResolveEffectFile("..\\textures\\early.png"), flat / "early.png");
  EXPECT_EQ(chain_.ResolveEffectFile("late.png"), flat / "late.png");
  const std::string outside = "../" + root_.filename().string() + "/effects/invert.fx";
  for (const std::string& name : {outside, (root_ / "effects" / "invert.fx").string(), std::string("linked.fx"),
                                  std::string("."), std::string(".."), std::string("")}) {
    EXPECT_TRUE(chain_.FindEffectFile(name).empty()) << name;
  }
  EXPECT_EQ(chain_.FindEffectFile("invert.fx"), root_ / "effects" / "invert.fx");
}

// An unpacked shader pack of tens of thousands of folders: the walk of the folders (once per round
// of compiles, off the frame thread) looks at no more than kMaxFolderEntries entries of a folder,
// and says so in the log and in the status of an effect it did not reach; the folder's own files,
// seen first, still compile.
TEST_F(EffectChainGpu, AWalkOfTheFoldersIsBounded) {
  // The pack is a second effect folder, made in memory where there is a memory file system: tens of
  // thousands of folders come and go there in a second, where a busy disk may take a minute.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path packs = base / ("fx_chain_pack_" + std::to_string(::getpid()));
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove_all(path); }
  } removed{packs};
  fs::remove_all(packs);
  const fs::path pack = packs / "pack";
  fs::create_directories(pack / "z" / "deeper");
  std::ofstream(pack / "z" / "deeper" / "Deep.fx") << "x";
  for (std::size_t i = 0; i < EffectChain::kMaxFolderEntries; ++i) fs::create_directory(pack / std::to_string(i));
  const fs::path compiler = EffectChainTestAccess::Compiler(chain_).program;
  chain_.Release();
  ASSERT_TRUE(chain_.Init(presenter_.get(), {root_ / "effects", packs}, compiler));

  const EffectsSettings s = Settings({"sharpen.fx", "Deep.fx"});
  const auto status = Settle(s, 64, 48);
  EXPECT_EQ(status[0].text, "ready");
  EXPECT_EQ(status[1].text, "file not found: the effect folder " + packs.string() +
                                " holds more than 20000 entries, and only the first 20000 were looked at");
  EXPECT_EQ(log_.Count("Effect folders: " + packs.string() +
                       " holds more than 20000 entries; only the first 20000 were looked at"),
            1);
  const auto files = chain_.ListEffectFiles();
  EXPECT_NE(std::find(files.begin(), files.end(), "sharpen.fx"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), "Deep.fx"), files.end());
}

// However many effects the chain holds, only a few compile at a time (the rest wait in chain order
// and all get their turn); and closing while an effect's includes still read gives it up at once.
TEST_F(EffectChainGpu, CompilesRunAFewAtATimeAndCloseNeverWaits) {
  // The compiler beside the client, behind a script that notes how many run as each starts and
  // holds each a moment so that they would overlap. A compile that gives its slot back is killed,
  // so the script cannot remove its own mark at the end: each start first drops the marks of the
  // processes that are gone, and the script becomes the compiler (the same process) to be counted
  // while it runs.
  fs::create_directories(root_ / "running");
  const fs::path script = root_ / "counting-compiler";
  const std::string running = "'" + (root_ / "running").string() + "'";
  std::ofstream(script) << "#!/bin/sh\n"
                           "for f in " + running + "/*; do\n"
                           "  [ -e \"$f\" ] || continue\n"
                           "  kill -0 \"${f##*/}\" 2>/dev/null || rm -f \"$f\"\n"
                           "done\n"
                           "touch " + running + "/$$\n"
                           "ls " + running + " | wc -l >> '" + (root_ / "counts").string() + "'\n"
                           "sleep 0.3\nexec '" + EffectChainTestAccess::Compiler(chain_).program.string() + "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path compiler = EffectChainTestAccess::Compiler(chain_).program;
  EffectChainTestAccess::Compiler(chain_).program = script;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back("copy" + std::to_string(i) + ".fx");
    fs::copy_file(root_ / "effects" / "sharpen.fx", root_ / "effects" / names.back());
  }
  const EffectsSettings many = Settings(names);
  for (const auto& status : Settle(many, 64, 48)) EXPECT_EQ(status.text, "ready") << status.name;
  std::ifstream in(root_ / "counts");
  int starts = 0, most = 0;
  for (int running; in >> running; ++starts) most = std::max(most, running);
  // Each started once, or twice where it gave its slot back after running long (a loaded machine).
  EXPECT_GE(starts, 5);
  EXPECT_LE(starts, 10);
  EXPECT_EQ(most, static_cast<int>(EffectChain::kMaxCompilesAtOnce));

  // 15 MiB of tokens the preprocessor reads and drops, in the compiler process: closing kills it.
  EffectChainTestAccess::Compiler(chain_).program = compiler;
  std::ofstream(root_ / "effects" / "tokens.fxh") << "#if 0\n" << std::string(1u << 20, ';') << "\n#endif\n";
  std::string bomb;
  for (int i = 0; i < 15; ++i) bomb += "#include \"tokens.fxh\"\n";
  std::ofstream(root_ / "effects" / "bomb.fx") << bomb;
  const EffectsSettings s = Settings({"bomb.fx"});
  for (int i = 0; i < 300 && ChildProcesses().empty(); ++i) {  // once the folders' walk found it
    chain_.Update(s, 64, 48, 0);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(chain_.Status(s)[0].text, "compiling");
  EXPECT_NE(ChildProcesses(), "");
  const auto release = std::chrono::steady_clock::now();
  chain_.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - release, 2s);
  EXPECT_EQ(ChildProcesses(), "");
}

// Each of these effects asks for 1 GiB of textures, all one effect may have; the chain holds two.
TEST_F(EffectChainGpu, TheChainsTextureBudgetIsSpentInChainOrder) {
  for (const char* name : {"a.fx", "b.fx", "c.fx"}) {
    std::ofstream(root_ / "effects" / name)
        << "#include \"common.fxh\"\n"
           "texture Big { Width = 16384; Height = 16384; Format = RGBA8; };\n"
           "float4 PS(float4 p : SV_Position, float2 uv : TEXCOORD) : SV_Target { return tex2D(BackBuffer, uv); }\n"
           "technique T { pass { VertexShader = FullscreenVS; PixelShader = PS; } }\n";
  }
  EffectsSettings s = Settings({"a.fx", "b.fx", "c.fx"});
  auto status = Settle(s, 64, 48);
  EXPECT_EQ(status[0].text, "ready");
  EXPECT_EQ(status[1].text, "ready");
  EXPECT_EQ(status[2].text,
            "the effects before it already use 2048 MiB of textures; with its 1024 MiB the chain would need more than "
            "2048 MiB");
  // Once an effect before it is switched off, it fits.
  s.chain[0].on = false;
  chain_.Update(s, 64, 48, 0);
  EXPECT_EQ(chain_.Status(s)[2].text, "ready");
}

}  // namespace
}  // namespace orvane
