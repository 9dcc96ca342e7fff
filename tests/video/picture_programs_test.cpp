/*
 * Each embedded shader program is first validated by SPIRV-Tools as Vulkan 1.3 SPIR-V. Walk then
 * scans the raw instruction words itself, collecting into a Module the execution model, the
 * workgroup size and the binding and descriptor-set decorations. The table test compares these
 * with each program's expected stage, group size and binding count. It also checks that every
 * binding falls in the shifted register ranges and uses set 0. A second test maps graphics kind
 * numbers to pixel programs.
 */
#include "client/shaders/picture_programs.h"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include <array>
#include <map>
#include <string>

// The embedded programs as the GPU layer will load them: valid Vulkan 1.3 SPIR-V, the stage and
// group size the dispatch arithmetic assumes, and only the bindings of the convention in
// common.hlsli (set 0; t0..t5 = 0..5, u0 = 6, s0 = 7, s1 = 8).

namespace orvane {
namespace {

// These are opcode and enumerant numbers from the SPIR-V specification, which Walk compares with
// raw words.
constexpr std::uint32_t kOpEntryPoint = 15;
constexpr std::uint32_t kOpExecutionMode = 16;
constexpr std::uint32_t kOpConstant = 43;
constexpr std::uint32_t kOpExecutionModeId = 331;
constexpr std::uint32_t kExecutionModeLocalSizeId = 38;
constexpr std::uint32_t kOpDecorate = 71;
constexpr std::uint32_t kDecorationBinding = 33;
constexpr std::uint32_t kDecorationDescriptorSet = 34;
constexpr std::uint32_t kExecutionModeLocalSize = 17;
constexpr std::uint32_t kModelVertex = 0;
constexpr std::uint32_t kModelFragment = 4;
constexpr std::uint32_t kModelCompute = 5;

struct Module {
  // ~0u stays when no OpEntryPoint is seen, so it matches none of the three expected models.
  // localSize stays {0,0,0} for graphics stages, as the cases expect.
  std::uint32_t model = ~0u;
  std::array<std::uint32_t, 3> localSize{};
  // Both maps are keyed by the variable's result id, so the test can pair each binding with its
  // set.
  std::map<std::uint32_t, std::uint32_t> bindingOf;  // id -> binding
  std::map<std::uint32_t, std::uint32_t> setOf;      // id -> set
};

// glslang states the group size by constant ids for Vulkan 1.3 (LocalSizeId), older targets by
// literals (LocalSize): accept both.

Module Walk(std::span<const std::uint32_t> words) {
  Module m;
  std::map<std::uint32_t, std::uint32_t> constants;
  std::array<std::uint32_t, 3> sizeIds{};
  bool sizeByIds = false;
  // Walking starts at word 5, past the five-word module header. Each instruction's first word
  // holds its word count in the high 16 bits and its opcode in the low 16. For example, 0x00040047
  // is count 4, op 71 (OpDecorate).
  for (std::size_t at = 5; at < words.size();) {
    const std::uint32_t count = words[at] >> 16;
    const std::uint32_t op = words[at] & 0xFFFF;
    // A zero count would never advance `at`. An instruction that claims to run past the end stops
    // the walk instead of reading out of range.
    if (count == 0 || at + count > words.size()) break;
    if (op == kOpEntryPoint) m.model = words[at + 1];
    if (op == kOpExecutionMode && words[at + 2] == kExecutionModeLocalSize)
      m.localSize = {words[at + 3], words[at + 4], words[at + 5]};
    // LocalSizeId names constant ids. Execution modes come before constant declarations in a
    // module, so the ids are resolved only after the loop.
    if (op == kOpExecutionModeId && words[at + 2] == kExecutionModeLocalSizeId) {
      sizeIds = {words[at + 3], words[at + 4], words[at + 5]};
      sizeByIds = true;
    }
    // A count of 4 means opcode word, result type, result id and one literal word. Only 32-bit
    // constants are kept.
    if (op == kOpConstant && count == 4) constants[words[at + 2]] = words[at + 3];
    // The count check makes sure the decoration's literal operand at +3 exists.
    if (op == kOpDecorate && count >= 4 && words[at + 2] == kDecorationBinding)
      m.bindingOf[words[at + 1]] = words[at + 3];
    if (op == kOpDecorate && count >= 4 && words[at + 2] == kDecorationDescriptorSet)
      m.setOf[words[at + 1]] = words[at + 3];
    at += count;
  }
  if (sizeByIds) {
    // An id that is not a known 32-bit constant gives 0, which then fails the size comparison.
    for (int i = 0; i < 3; ++i) m.localSize[i] = constants.count(sizeIds[i]) ? constants[sizeIds[i]] : 0;
  }
  return m;
}

TEST(PicturePrograms, ValidStagesGroupSizesAndBindings) {
  struct Case {
    PictureProgram program;
    std::uint32_t model;
    std::array<std::uint32_t, 3> localSize;
    std::size_t bindings;  // descriptors the program uses
  };
  const Case cases[] = {
      {PictureProgram::Easu, kModelCompute, {64, 1, 1}, 3},
      {PictureProgram::Rcas, kModelCompute, {64, 1, 1}, 2},
      {PictureProgram::Cas, kModelCompute, {64, 1, 1}, 2},
      {PictureProgram::Lanczos3, kModelCompute, {8, 8, 1}, 3},
      {PictureProgram::NisSdr, kModelCompute, {128, 1, 1}, 4},
      {PictureProgram::NisPq, kModelCompute, {128, 1, 1}, 4},
      {PictureProgram::Lanczos3Rows, kModelCompute, {8, 8, 1}, 2},
      {PictureProgram::FullScreenTriangle, kModelVertex, {}, 0},
      {PictureProgram::Convert, kModelFragment, {}, 3},
      {PictureProgram::ConvertDeband, kModelFragment, {}, 3},
      {PictureProgram::ConvertDeblock, kModelFragment, {}, 3},
      {PictureProgram::Output, kModelFragment, {}, 2},
      {PictureProgram::Overlay, kModelFragment, {}, 2},
  };
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
  std::string messages;
  // Validator messages are gathered so that a failed Validate prints them.
  tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
    messages += text;
    messages += '\n';
  });
  for (const Case& c : cases) {
    const PictureProgramInfo& info = PictureProgramOf(c.program);
    SCOPED_TRACE(std::string(info.name));
    messages.clear();
    EXPECT_TRUE(tools.Validate(info.spirv.data(), info.spirv.size())) << messages;
    const Module m = Walk(info.spirv);
    EXPECT_EQ(m.model, c.model);
    EXPECT_EQ(m.localSize, c.localSize);
    EXPECT_EQ(m.bindingOf.size(), c.bindings);
    for (const auto& [id, binding] : m.bindingOf) {
      // Registers as the build shifts them: samplers s0..s7, textures t0..t5 at 16.., u0 at 48.
      EXPECT_TRUE(binding < 8u || (binding >= 16u && binding < 22u) || binding == 48u) << binding;
      // ASSERT ends the test before setOf.at could throw on a binding with no set decoration.
      ASSERT_TRUE(m.setOf.count(id));
      EXPECT_EQ(m.setOf.at(id), 0u);
    }
  }
}

TEST(PicturePrograms, GraphicsKindsNameTheirPixelPrograms) {
  PictureProgram p{};
  ASSERT_TRUE(PixelProgramOfKind(0, p));
  EXPECT_EQ(p, PictureProgram::Convert);
  ASSERT_TRUE(PixelProgramOfKind(2, p));
  EXPECT_EQ(p, PictureProgram::ConvertDeblock);
  ASSERT_TRUE(PixelProgramOfKind(4, p));
  EXPECT_EQ(p, PictureProgram::Overlay);
  // Kind 5 is rejected, and p is not relied on afterwards.
  EXPECT_FALSE(PixelProgramOfKind(5, p));
}

}  // namespace
}  // namespace orvane
