// The effect chain's GPU objects: the three shared textures and, per compiled effect, what its
// passes draw with.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "client/effects/effect_chain.h"
#include "client/effects/effect_image.h"
#include "client/settings/log_text.h"
#include "client/video/presenter.h"

namespace orvane {

namespace {

// DXGI format numbers the chain meets, as the GPU layer's formats.
platform::GpuFormat ToGpuFormat(std::uint32_t dxgi) {
  using platform::GpuFormat;
  namespace f = fxkit::texture_format;
  // Only the listed formats get a GPU format. Any other, including r32i and r32u that TextureBytes
  // counts, gives kUnknown, which CreateTexture refuses.
  switch (dxgi) {
    case f::rgba8:
      return GpuFormat::kRgba8;
    case f::bgra8:
      return GpuFormat::kBgra8;
    case f::rgb10a2:
      return GpuFormat::kRgb10a2;
    case f::rgba16f:
      return GpuFormat::kRgba16f;
    case f::r8:
      return GpuFormat::kR8;
    case f::rg8:
      return GpuFormat::kRg8;
    case f::r16:
      return GpuFormat::kR16;
    case f::rg16:
      return GpuFormat::kRg16;
    case f::r32f:
      return GpuFormat::kR32f;
    case f::rg16f:
      return GpuFormat::kRg16f;
    case f::r16f:
      return GpuFormat::kR16f;
    case f::rg32f:
      return GpuFormat::kRg32f;
    case f::rgba16:
      return GpuFormat::kRgba16;
    case f::rgba32f:
      return GpuFormat::kRgba32f;
    default: return GpuFormat::kUnknown;
  }
}

// The pass's blend factor (0 zero .. 9 inverse destination alpha; larger counts as 9).
platform::GpuBlendFactor ToGpuBlend(std::uint8_t factor) {
  using F = platform::GpuBlendFactor;
  static constexpr F kFactors[10] = {F::kZero,         F::kOne,      F::kSrcColor,    F::kInvSrcColor,
                                     F::kDestColor,    F::kInvDestColor, F::kSrcAlpha, F::kInvSrcAlpha,
                                     F::kDestAlpha,    F::kInvDestAlpha};
  // The clamp keeps the index inside the ten-entry table; a factor of 12 becomes 9, kInvDestAlpha.
  return kFactors[std::min<std::uint8_t>(factor, 9)];
}

// Blend operations 1 add .. 5 max.
platform::GpuBlendOp ToGpuBlendOp(std::uint8_t op) {
  using O = platform::GpuBlendOp;
  // Values 0 and 1, and any value past 5, give add.
  switch (op) {
    case 2: return O::kSubtract;
    case 3: return O::kRevSubtract;
    case 4: return O::kMin;
    case 5: return O::kMax;
    default: return O::kAdd;
  }
}

// A sampler of the module: filter bits (mip 0x1, magnification 0x4, minification 0x10,
// anisotropic 0x40) and address modes 1 wrap, 2 mirror, 3 clamp, 4 border, 5 mirror once.
platform::GpuSamplerState SamplerStateOf(const fxkit::sampler_info& s) {
  using platform::GpuAddressMode;
  using platform::GpuFilter;
  platform::GpuSamplerState state;
  // A set bit picks linear for its stage and a clear bit picks point, so 0x14 gives linear
  // minification and magnification with point mip selection.
  auto filter = [&](std::uint32_t bit) { return (s.filter & bit) != 0 ? GpuFilter::kLinear : GpuFilter::kPoint; };
  // Anisotropic filtering overrides the three bits and makes every stage linear.
  state.anisotropic = (s.filter & 0x40) != 0;
  state.minFilter = state.anisotropic ? GpuFilter::kLinear : filter(0x10);
  state.magFilter = state.anisotropic ? GpuFilter::kLinear : filter(0x4);
  state.mipFilter = state.anisotropic ? GpuFilter::kLinear : filter(0x1);
  state.maxAnisotropy = 16;
  auto address = [](std::uint32_t mode) {
    switch (mode) {
      case 1: return GpuAddressMode::kWrap;
      case 2: return GpuAddressMode::kMirror;
      case 4: return GpuAddressMode::kBorder;
      case 5: return GpuAddressMode::kMirrorOnce;
      // Mode 3, 0 and any unknown mode all clamp.
      default: return GpuAddressMode::kClamp;
    }
  };
  state.addressU = address(s.address_u);
  state.addressV = address(s.address_v);
  state.addressW = address(s.address_w);
  state.mipLodBias = s.lod_bias;
  state.minLod = s.min_lod;
  state.maxLod = s.max_lod;
  return state;
}

// The pass's blend state of each of its eight render targets.
void SetPassBlend(const fxkit::pass_info& pass, platform::GpuGraphicsPipelineDesc& desc) {
  using namespace platform;
  // All eight slots are filled even when the pass uses fewer targets.
  for (std::uint32_t i = 0; i < 8; ++i) {
    GpuBlend& b = desc.blend[i];
    b.enable = pass.blend_enable[i] != 0;
    b.src = ToGpuBlend(pass.src_blend[i]);
    b.dest = ToGpuBlend(pass.dest_blend[i]);
    b.op = ToGpuBlendOp(pass.blend_op[i]);
    b.srcAlpha = ToGpuBlend(pass.src_blend_alpha[i]);
    b.destAlpha = ToGpuBlend(pass.dest_blend_alpha[i]);
    b.opAlpha = ToGpuBlendOp(pass.blend_op_alpha[i]);
    b.writeMask = pass.render_target_write_mask[i];
  }
}

// SPIR-V bytes as words (the map keeps them as bytes, without the alignment words need).
std::vector<std::uint32_t> Words(const std::string& bytes) {
  // Only whole words are kept, so a length not divisible by 4 loses its last one to three bytes.
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

}  // namespace

// Topology 4 and any unknown value give a triangle list; BuildEffectPass stores 4 for anything
// outside 1..5.
platform::GpuTopology EffectTopology(std::uint32_t topology) {
  switch (topology) {
    case 1: return platform::GpuTopology::kPointList;
    case 2: return platform::GpuTopology::kLineList;
    case 3: return platform::GpuTopology::kLineStrip;
    case 5: return platform::GpuTopology::kTriangleStrip;
    default: return platform::GpuTopology::kTriangleList;
  }
}

bool EffectChain::CreateTexture(EffectTexture& texture, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                                bool withView, platform::GpuState initialState) {
  // The texture is reset first, so a failure leaves it empty and a rebuilt texture starts
  // uncleared.
  texture = EffectTexture{};
  platform::GpuTextureDesc desc;
  // A zero size becomes 1, the same way TextureBytes counts it.
  desc.width = width ? width : 1;
  desc.height = height ? height : 1;
  desc.format = ToGpuFormat(format);
  desc.flags = withView ? platform::kGpuAllowRenderTarget : platform::kGpuResourceNone;
  if (desc.format == platform::GpuFormat::kUnknown) return false;
  if (platform::GpuFailed(texture.Create(*device_, desc, initialState))) return false;
  // A view is made only while RTV slots remain. Past kEffectRtvSlots the texture is still created,
  // without a view, and BuildEffectPass then refuses it as a render target.
  if (withView && nextRtv_ < kEffectRtvSlots) {
    texture.rtvIndex = static_cast<std::int32_t>(nextRtv_++);
    device_->CreateRenderTargetView(
        texture.resource, nullptr,
        platform::GpuDescriptor{rtvHeap_.get(), static_cast<std::uint32_t>(texture.rtvIndex)});
  }
  return true;
}

bool EffectChain::RebuildGpu(std::uint32_t width, std::uint32_t height, std::uint32_t format) {
  // Waits for the GPU before replacing any texture or record it may still be using.
  if (presenter_) presenter_->WaitForGpu();
  DropImageLoads(nullptr);  // every texture is made again below
  active_.clear();
  // Descriptor slots are handed out again from 0, in the order textures and passes are rebuilt
  // below.
  nextSrv_ = nextRtv_ = 0;
  // These stay zero until the three textures exist; BuildEffectPass reads them for its default
  // viewport and picture format.
  builtWidth_ = builtHeight_ = 0;
  if (!CreateTexture(colorTarget_, width, height, format, true, platform::kGpuStateCopyDest) ||
      !CreateTexture(colorCopy_, width, height, format, false, platform::kGpuStateAllShaderResource) ||
      !CreateTexture(placeholder_, 1, 1, fxkit::texture_format::rgba8, true, platform::kGpuStateRenderTarget)) {
    spdlog::error("Effects: could not create the working textures");
    return false;
  }
  builtWidth_ = width;
  builtHeight_ = height;
  builtFormat_ = format;
  for (auto& [name, record] : records_) {
    record->ready = 0;
    record->passes.clear();
    record->textures.clear();
    record->textureKinds.clear();
    // Only an effect compiled without error for exactly this size, within budget and with no
    // compile still running is rebuilt; every other record is left with no passes and ready at 0.
    if (record->compiled && record->compiled->error.empty() && !record->overBudget && record->compiledWidth == width &&
        record->compiledHeight == height && !record->pending.valid()) {
      const bool built = BuildEffectGpu(*record);
      if (!built) DropImageLoads(record.get());
      // The effect is ready only when it was built and no queued image is still loading.
      record->ready = built && record->imagesLoading == 0 ? 1 : 0;
      // A specific message already set, such as the one from BuildEffectPass, is kept; otherwise
      // the generic one is used.
      if (!built && record->error.empty()) record->error = "could not be set up on the GPU";
    }
  }
  return true;
}

// Every step below says why it failed: in the log, and for the user's own mistakes (a missing
// image, an unsupported format, a pass the GPU refuses) in the effect list too; other failures
// show there as "could not be set up on the GPU".
void EffectChain::GpuSetupFailed(const EffectRecord& record, const std::string& why) {
  spdlog::warn("Effect {}: {}", LogText(record.name), LogText(why));
}

bool EffectChain::BuildEffectGpu(EffectRecord& record) {
  if (!record.compiled) return false;
  const fxkit::module& m = record.compiled->module;
  TextureIndex byName;
  // Maps texture unique names to their index in the module; when a name repeats, the last index
  // wins.
  for (std::uint32_t i = 0; i < m.textures.size(); ++i) byName[m.textures[i].unique_name] = i;
  // Textures and the root signature come first, because passes look up texture kinds and views and
  // need the table size.
  if (!BuildEffectTextures(record) || !BuildEffectRoot(record)) return false;
  // An effect that fails gives back the texture slots its passes took: it does not run, and the
  // effects built after it may need them.
  const std::uint32_t firstSrv = nextSrv_;
  for (const fxkit::technique_info& technique : m.techniques) {
    for (const fxkit::pass_info& pass : technique.passes) {
      if (!BuildEffectPass(record, pass, byName)) {
        nextSrv_ = firstSrv;
        return false;
      }
    }
  }
  if (!BuildEffectUniforms(record)) {
    nextSrv_ = firstSrv;
    return false;
  }
  return true;
}

// The picture and unsupported semantics are bound to shared textures, the effect's own are created
// here (images queued for loading).
bool EffectChain::BuildEffectTextures(EffectRecord& record) {
  using namespace platform;
  const fxkit::module& m = record.compiled->module;
  record.textures.clear();
  record.textures.resize(m.textures.size());
  record.textureKinds.assign(m.textures.size(), 0);
  for (std::uint32_t i = 0; i < m.textures.size(); ++i) {
    const fxkit::texture_info& info = m.textures[i];
    if (!info.semantic.empty()) {
      // Kind 1 is the picture, 2 is any other semantic and 0 is the effect's own texture; entries
      // of record.textures for semantic textures stay empty.
      record.textureKinds[i] = info.semantic == "COLOR" ? 1 : 2;
      continue;
    }
    EffectTexture& texture = record.textures[i];
    const std::string source = AnnotationText(info.annotations, "source");
    if (source.empty()) {
      // A render view is requested only when the module marks the texture as a render target.
      if (!CreateTexture(texture, info.width, info.height, info.format, info.render_target, kGpuStateAllShaderResource)) {
        GpuSetupFailed(record, "texture " + info.unique_name + " could not be created");
        return false;
      }
      continue;
    }
    // Textures with a source annotation go to QueueEffectImage instead of being created here.
    if (!QueueEffectImage(record, i, source)) return false;
  }
  return true;
}

// One root signature for every pass: the uniforms' constant buffer and a table as large as the
// largest binding of any pass, with the sampler each register names.
bool EffectChain::BuildEffectRoot(EffectRecord& record) {
  using namespace platform;
  const fxkit::module& m = record.compiled->module;
  // The table has at least one slot; bindings 0 and 3 in any pass make it 4.
  record.tableSize = 1;
  std::map<std::uint32_t, std::uint32_t> samplerAt;
  for (const fxkit::technique_info& technique : m.techniques) {
    for (const fxkit::pass_info& pass : technique.passes) {
      for (const fxkit::texture_binding& b : pass.texture_bindings) {
        record.tableSize = std::max(record.tableSize, b.binding + 1);
      }
      // Maps each register to a sampler index; when passes put different samplers on one register,
      // the last one read wins.
      for (const fxkit::sampler_binding& b : pass.sampler_bindings) samplerAt[b.binding] = b.index;
    }
  }
  GpuRootSignatureDesc root;
  root.parameters.resize(2);
  root.parameters[0].type = GpuRootParameterType::kConstantBufferView;
  root.parameters[0].shaderRegister = 0;
  root.parameters[1].type = GpuRootParameterType::kDescriptorTable;
  root.parameters[1].ranges = {GpuDescriptorRange{GpuRangeType::kShaderResource, record.tableSize, 0, 0}};
  for (const auto& [reg, index] : samplerAt) {
    // A sampler index outside the module is left out of the root signature.
    if (index >= m.samplers.size()) continue;
    root.samplers.emplace_back(SamplerStateOf(m.samplers[index]), reg);
  }
  if (GpuFailed(device_->CreateRootSignature(root, record.rootSignature))) {
    GpuSetupFailed(record, "its textures and samplers do not fit one root signature");
    return false;
  }
  return true;
}

bool EffectChain::BuildEffectPass(EffectRecord& record, const fxkit::pass_info& pass, const TextureIndex& byName) {
  using namespace platform;
  auto vs = record.compiled->bytecode.find(pass.vs_entry_point);
  auto ps = record.compiled->bytecode.find(pass.ps_entry_point);
  if (vs == record.compiled->bytecode.end() || ps == record.compiled->bytecode.end()) {
    GpuSetupFailed(record, "pass " + pass.name + " has no compiled shader");
    return false;
  }

  EffectPass out;
  GpuGraphicsPipelineDesc desc;
  // The picture's size is the default, replaced below by the first render target's size.
  std::uint32_t targetWidth = builtWidth_, targetHeight = builtHeight_;
  // The names end at the first empty one, and each must name an own texture that has a render
  // view.
  for (std::uint32_t i = 0; i < 8 && !pass.render_target_names[i].empty(); ++i) {
    auto it = byName.find(pass.render_target_names[i]);
    if (it == byName.end() || record.textureKinds[it->second] != 0 || record.textures[it->second].rtvIndex < 0) {
      GpuSetupFailed(
          record, "pass " + pass.name + " renders into " + pass.render_target_names[i] + ", which is no render target");
      return false;
    }
    const EffectTexture& target = record.textures[it->second];
    if (out.renderTargets.empty()) {
      targetWidth = target.width;
      targetHeight = target.height;
    }
    desc.renderTargetFormats[i] = target.format;
    out.renderTargets.push_back(it->second);
  }
  // A pass with no targets draws into the picture, as one target in the picture's format.
  desc.renderTargetCount = out.renderTargets.empty() ? 1 : static_cast<std::uint32_t>(out.renderTargets.size());
  if (out.renderTargets.empty()) desc.renderTargetFormats[0] = ToGpuFormat(builtFormat_);

  out.viewport = GpuViewport{};
  // Both sides must be set; 0 x 540 falls back to the target size.
  const bool ownViewport = pass.viewport_width != 0 && pass.viewport_height != 0;
  out.viewport.width = static_cast<float>(ownViewport ? pass.viewport_width : targetWidth);
  out.viewport.height = static_cast<float>(ownViewport ? pass.viewport_height : targetHeight);

  const std::vector<std::uint32_t> vsWords = Words(vs->second), psWords = Words(ps->second);
  desc.rootSignature = record.rootSignature.get();
  desc.vertexShader = vsWords;
  desc.pixelShader = psWords;
  // Values 1..5 are kept and anything else is stored as 4, a triangle list; DrawEffectPass
  // converts the stored value again.
  out.topology = pass.topology >= 1 && pass.topology <= 5 ? pass.topology : 4;
  desc.topology = EffectTopology(out.topology);
  SetPassBlend(pass, desc);
  if (GpuFailed(device_->CreateGraphicsPipeline(desc, out.pipeline))) {
    // The message is set here directly, so RebuildGpu keeps this text instead of its generic one.
    record.error = "a pass could not be turned into a GPU pipeline";
    return false;
  }

  // The table is built only after the pipeline succeeds, so a failing pipeline takes no slots.
  if (!BuildPassTextureTable(record, pass, byName, out)) return false;
  out.vertexCount = pass.num_vertices;
  out.clear = pass.clear_render_targets ? 1 : 0;
  record.passes.push_back(std::move(out));
  return true;
}

// Four slices: the CPU writes one frame's values while the GPU may still read earlier ones.
// The pass's descriptor table: every slot first holds the placeholder, then each sampler the
// pass reads gets its texture (the picture's copy for the picture, the placeholder for a
// semantic the chain does not supply).
bool EffectChain::BuildPassTextureTable(EffectRecord& record, const fxkit::pass_info& pass, const TextureIndex& byName,
                                        EffectPass& out) {
  const fxkit::module& m = record.compiled->module;
  // Each pass gets tableSize consecutive slots, starting at the next free one.
  out.descriptorBase = nextSrv_;
  if (out.descriptorBase + record.tableSize > kEffectSrvSlots) {
    // Said apart, as the cure differs: fewer effects before it, or a change to the effect itself.
    std::uint64_t passes = 0;
    for (const fxkit::technique_info& technique : m.techniques) passes += technique.passes.size();
    // With a table of 10 and 3 passes the effect needs 30 slots. If that alone is over the limit
    // the effect itself is at fault; otherwise the effects before it used up the slots.
    GpuSetupFailed(record, passes * record.tableSize > kEffectSrvSlots
                               ? "its own passes need more texture slots than there are"
                               : "the effects before it already use every texture slot");
    return false;
  }
  nextSrv_ += record.tableSize;
  // Every slot starts on the placeholder, so a binding the loop below skips still reads a valid
  // texture.
  for (std::uint32_t i = 0; i < record.tableSize; ++i) CreateTextureView(placeholder_, out.descriptorBase + i);
  for (const fxkit::texture_binding& b : pass.texture_bindings) {
    // A binding's index names a sampler, and that sampler's texture name picks the view; bad
    // indices and unknown names keep the placeholder.
    if (b.index >= m.samplers.size()) continue;
    auto it = byName.find(m.samplers[b.index].texture_name);
    if (it == byName.end()) continue;
    const std::uint32_t kind = record.textureKinds[it->second];
    // The picture is read through colorCopy_, which Apply refreshes before the passes that need
    // it, and not through colorTarget_, which passes draw into.
    CreateTextureView(kind == 1   ? colorCopy_
                      : kind == 2 ? placeholder_
                                  : record.textures[it->second],
                      out.descriptorBase + b.binding);
  }
  return true;
}

bool EffectChain::BuildEffectUniforms(EffectRecord& record) {
  using namespace platform;
  // Rounds at least 16 bytes up to a multiple of 256: 40 gives 256, 300 gives 512 and 0 gives 256.
  record.sliceSize = (std::max<std::uint32_t>(record.compiled->module.total_uniform_size, 16) + 255) / 256 * 256;
  record.uniformBuffer.reset();
  record.uniformMapped = nullptr;
  // Four slices match Apply's sliceIndex modulo 4, and an upload heap lets the CPU write the
  // values through the mapping.
  if (GpuFailed(device_->CreateBuffer(GpuHeapType::kUpload, std::uint64_t{4} * record.sliceSize, kGpuResourceNone,
                                      kGpuStateGenericRead, record.uniformBuffer)) ||
      record.uniformBuffer->Mapped() == nullptr) {
    GpuSetupFailed(record, "its uniform buffer could not be made");
    return false;
  }
  // Apply writes each frame's slice through this pointer, at the slice offset.
  record.uniformMapped = static_cast<std::uint8_t*>(record.uniformBuffer->Mapped());
  return true;
}

void EffectChain::CreateTextureView(EffectTexture& texture, std::uint32_t index) {
  device_->CreateShaderResourceView(texture.resource, nullptr, SrvCpuHandle(index));
}

// A descriptor is just the heap and an index, and the CPU and GPU SRV handles are built the same
// way.
platform::GpuDescriptor EffectChain::RtvHandle(std::uint32_t index) const { return {rtvHeap_.get(), index}; }
platform::GpuDescriptor EffectChain::SrvCpuHandle(std::uint32_t index) const { return {srvHeap_.get(), index}; }
platform::GpuDescriptor EffectChain::SrvGpuHandle(std::uint32_t index) const { return {srvHeap_.get(), index}; }

}  // namespace orvane
