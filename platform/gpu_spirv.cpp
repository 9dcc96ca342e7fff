/*
 * Reads the descriptor interface of a SPIR-V word stream in one pass. Decorations, the few type
 * instructions it needs and the variables are gathered into maps keyed by result id. Each resource
 * variable is then resolved through its pointer type to a binding kind. ReflectSpirv fills the
 * caller's SpirvInterface and sorts it by binding number, while SpirvEntryPoint separately scans
 * for the first entry-point name. Both skip the 5-word header and step from instruction to
 * instruction by the word count each one carries.
 */
#include "platform/gpu_spirv.h"

#include <algorithm>
#include <map>

namespace orvane::platform {

namespace {

// The few SPIR-V opcodes, decorations and storage classes the binding walk reads.
constexpr std::uint32_t kMagic = 0x07230203;
constexpr std::uint32_t kOpTypeImage = 25, kOpTypeSampler = 26, kOpTypeSampledImage = 27, kOpTypeArray = 28,
                        kOpTypeRuntimeArray = 29, kOpTypeStruct = 30, kOpTypePointer = 32, kOpVariable = 59,
                        kOpDecorate = 71, kOpMemberDecorate = 72;
constexpr std::uint32_t kDecorationBlock = 2, kDecorationBufferBlock = 3, kDecorationBinding = 33,
                        kDecorationDescriptorSet = 34, kDecorationNonWritable = 24;
constexpr std::uint32_t kStorageUniformConstant = 0, kStorageUniform = 2, kStoragePushConstant = 9,
                        kStorageStorageBuffer = 12;
constexpr std::uint32_t kDimBuffer = 5;

// Keeps only the operands the resolution step reads; a and b mean different things for each op, as
// marked.
struct TypeInfo {
  std::uint32_t op = 0;
  std::uint32_t a = 0;  // image: dim; pointer: storage class; array: element type
  std::uint32_t b = 0;  // image: sampled (1 sampled, 2 storage); pointer: pointee
};

}  // namespace

bool ReflectSpirv(std::span<const std::uint32_t> words, SpirvInterface& out, std::string& error) {
  // Cleared first, so a failed call leaves no bindings from an earlier program.
  out = {};
  if (words.size() < 5 || words[0] != kMagic) {
    error = "not a SPIR-V program";
    return false;
  }
  std::map<std::uint32_t, TypeInfo> types;
  std::map<std::uint32_t, std::uint32_t> sets, bindings;
  std::map<std::uint32_t, std::uint32_t> blockKind;  // struct id -> Block / BufferBlock
  std::map<std::uint32_t, bool> nonWritable;         // struct or variable id
  struct Variable {
    std::uint32_t id, pointerType, storage;
  };
  std::vector<Variable> variables;
  for (std::size_t at = 5; at < words.size();) {
    // Word 0 of each instruction packs its word count in the high 16 bits and its opcode in the
    // low 16. A count of 0 would never advance at, and a count running past the end would read
    // outside words, so both are refused.
    std::uint32_t count = words[at] >> 16;
    std::uint32_t op = words[at] & 0xFFFF;
    if (count == 0 || at + count > words.size()) {
      error = "truncated SPIR-V instruction";
      return false;
    }
    const std::uint32_t* w = &words[at];
    switch (op) {
      case kOpDecorate:
        // Decorate operands: w[1] is the target id, w[2] the decoration and w[3] its literal. The
        // count checks keep short instructions from reading past their own words.
        if (count >= 4 && w[2] == kDecorationDescriptorSet) sets[w[1]] = w[3];
        if (count >= 4 && w[2] == kDecorationBinding) bindings[w[1]] = w[3];
        if (count >= 3 && (w[2] == kDecorationBlock || w[2] == kDecorationBufferBlock)) blockKind[w[1]] = w[2];
        if (count >= 3 && w[2] == kDecorationNonWritable) nonWritable[w[1]] = true;
        break;
      case kOpMemberDecorate:
        // A NonWritable decoration on any member marks the whole struct read-only.
        if (count >= 4 && w[3] == kDecorationNonWritable) nonWritable[w[1]] = true;
        break;
      case kOpTypeImage:
        // OpTypeImage keeps w[3], the dimension, and w[7], the Sampled operand.
        if (count >= 9) types[w[1]] = {op, w[3], w[7]};
        break;
      case kOpTypeSampler:
      case kOpTypeSampledImage:
      case kOpTypeStruct:
        if (count >= 2) types[w[1]] = {op, 0, 0};
        break;
      case kOpTypeArray:
      case kOpTypeRuntimeArray:
        if (count >= 3) types[w[1]] = {op, w[2], 0};
        break;
      case kOpTypePointer:
        if (count >= 4) types[w[1]] = {op, w[2], w[3]};
        break;
      case kOpVariable:
        // OpVariable gives the result type before the result id, hence the swapped order into
        // Variable.
        if (count >= 4) variables.push_back({w[2], w[1], w[3]});
        break;
      default:
        break;
    }
    at += count;
  }
  for (const Variable& v : variables) {
    if (v.storage == kStoragePushConstant) {
      out.pushConstants = true;
      continue;
    }
    // Other storage classes, such as inputs, outputs and workgroup memory, are not descriptors and
    // are passed over.
    if (v.storage != kStorageUniformConstant && v.storage != kStorageUniform && v.storage != kStorageStorageBuffer) {
      continue;
    }
    auto b = bindings.find(v.id);
    // A resource without a Binding decoration is skipped rather than refused, and one without a
    // DescriptorSet decoration lands in set 0.
    if (b == bindings.end()) continue;
    SpirvBinding binding;
    binding.set = sets.count(v.id) ? sets[v.id] : 0;
    binding.binding = b->second;
    auto pointer = types.find(v.pointerType);
    if (pointer == types.end() || pointer->second.op != kOpTypePointer) {
      error = "resource variable without a pointer type";
      return false;
    }
    auto type = types.find(pointer->second.b);
    if (type == types.end()) {
      error = "resource of an unknown type at binding " + std::to_string(binding.binding);
      return false;
    }
    // Sampled-image (combined) types, arrays and any other pointee fall to default and are
    // refused.
    switch (type->second.op) {
      case kOpTypeSampler:
        binding.kind = SpirvBindingKind::kSampler;
        break;
      case kOpTypeImage:
        if (type->second.a == kDimBuffer) {
          error = "texel buffers are not supported (binding " + std::to_string(binding.binding) + ")";
          return false;
        }
        binding.kind = type->second.b == 2 ? SpirvBindingKind::kStorageImage : SpirvBindingKind::kSampledImage;
        break;
      case kOpTypeStruct: {
        // A struct is a storage buffer either through the StorageBuffer storage class or, for
        // Uniform-class variables, through a BufferBlock decoration. blockKind[...] inserts 0 for
        // an undecorated struct, which counts as a uniform buffer. readOnly can be true only for
        // storage buffers.
        bool buffer = v.storage == kStorageStorageBuffer || blockKind[type->first] == kDecorationBufferBlock;
        binding.kind = buffer ? SpirvBindingKind::kStorageBuffer : SpirvBindingKind::kUniformBuffer;
        binding.readOnly = buffer && (nonWritable[type->first] || nonWritable[v.id]);
        break;
      }
      default:
        error = "unsupported resource kind at binding " + std::to_string(binding.binding);
        return false;
    }
    out.bindings.push_back(binding);
  }
  std::sort(out.bindings.begin(), out.bindings.end(),
            [](const SpirvBinding& x, const SpirvBinding& y) { return x.binding < y.binding; });
  return true;
}

// Falls back to "main" when there is no entry point, when an instruction is malformed, or when the
// name has no terminator inside its instruction.
std::string SpirvEntryPoint(std::span<const std::uint32_t> words) {
  constexpr std::uint32_t kOpEntryPoint = 15;
  for (std::size_t at = 5; at < words.size();) {
    const std::uint32_t count = words[at] >> 16;
    if (count == 0 || at + count > words.size()) break;
    if ((words[at] & 0xFFFF) == kOpEntryPoint && count > 3) {
      // The name is a nul-terminated string packed into the words after the model and the id.
      const auto* bytes = reinterpret_cast<const char*>(&words[at + 3]);
      // E.g. a count of 5 leaves 2 words, which is 8 bytes: room for a name of up to 7 characters
      // plus its nul.
      const std::size_t room = (count - 3) * sizeof(std::uint32_t);
      std::size_t length = 0;
      while (length < room && bytes[length] != '\0') ++length;
      if (length < room) return std::string(bytes, length);
      break;
    }
    at += count;
  }
  return "main";
}

}  // namespace orvane::platform
