#pragma once

// The descriptor bindings a SPIR-V program declares, read from its decorations: the GPU layer
// builds each pipeline's descriptor-set layout from them, so one root signature serves programs
// that read the same register as a texture in one and as a buffer in another.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::platform {

enum class SpirvBindingKind { kSampler, kSampledImage, kStorageImage, kUniformBuffer, kStorageBuffer };

struct SpirvBinding {
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  SpirvBindingKind kind = SpirvBindingKind::kSampledImage;
  bool readOnly = false;  // storage buffers: declared read-only (a raw shader-resource view)
  bool operator==(const SpirvBinding&) const = default;
};

struct SpirvInterface {
  std::vector<SpirvBinding> bindings;  // in order of binding number
  bool pushConstants = false;
};

// False with `error` for a malformed program or a resource kind the layer does not bind
// (texel buffers, combined image samplers, descriptor arrays).
bool ReflectSpirv(std::span<const std::uint32_t> words, SpirvInterface& out, std::string& error);

// The name of the program's first entry point ("main" when it names none): compilers keep the
// source function's name, which need not be "main".
std::string SpirvEntryPoint(std::span<const std::uint32_t> words);

}  // namespace orvane::platform
