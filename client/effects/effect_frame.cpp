// The effect frame: the picture copied in, every pass of every active effect drawn in chain order
// with its uniforms, the result copied back.

#include <algorithm>

#include "client/effects/effect_chain.h"
#include "client/video/post_chain.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

// Transparent black, used for the placeholder's one-time clear and for passes that ask to clear
// their own targets.
constexpr float kClearColor[4] = {0, 0, 0, 0};

}  // namespace

// Binds the two copy steps to the post chain: copyOut fills the colour target from the working
// picture, and copyIn writes the finished result back into it.
void EffectChain::Apply(platform::GpuCommandList* list, PostChain& postChain) {
  ApplyWith(
      list, [&](platform::GpuResource& to) { postChain.CopyWorkingTo(list, to); },
      [&](platform::GpuResource& from) { postChain.CopyIntoWorking(list, from); });
}

void EffectChain::ApplyWith(platform::GpuCommandList* list,
                            const std::function<void(platform::GpuResource&)>& copyOut,
                            const std::function<void(platform::GpuResource&)>& copyIn) {
  using namespace platform;
  // When no effect is active, the targets were never built or there is no list, nothing is
  // recorded, not even the timing update.
  if (active_.empty() || !colorTarget_.resource || list == nullptr) return;
  const std::int64_t now = QpcNow();
  // This is the gap since the previous call, held between 0.1 and 1000 ms: a pause of several
  // seconds reads as 1000, and two calls within one tick read as 0.1.
  frameTimeMs_ = static_cast<float>(std::clamp(QpcTicksToMs(now - lastApplyTicks_), 0.1, 1000.0));
  lastApplyTicks_ = now;
  ++frameCount_;

  Transition(list, colorTarget_, kGpuStateCopyDest);
  // The picture is copied in while the target is a copy destination, and from here every effect
  // reads and writes this target.
  copyOut(*colorTarget_.resource);
  // The placeholder stands in for unbound and unsupported textures, so it is cleared before any
  // pass can sample it; CreateTexture's reset makes a rebuilt one clear again.
  if (!placeholder_.cleared) ClearEffectTexture(list, placeholder_);

  for (ActiveEffect& effect : active_) {
    EffectRecord& record = *effect.record;
    PrepareEffectTextures(list, record);
    // The index cycles 0, 1, 2, 3 over a four-slice buffer, so this frame's values never overwrite
    // the slice used just before; with sliceSize 256, slice 2 starts at byte 512.
    record.sliceIndex = (record.sliceIndex + 1) % 4;
    const std::uint64_t sliceOffset = std::uint64_t{record.sliceIndex} * record.sliceSize;
    FillUniforms(record, effect.values, record.uniformMapped + sliceOffset);
    list->SetGraphicsRootSignature(*record.rootSignature);
    // Root parameter 0 is the constant buffer view, pointed at this frame's slice and shared by
    // every pass of the effect.
    list->SetGraphicsRootConstantBufferView(0, *record.uniformBuffer, sliceOffset);

    // A pass that draws into the picture leaves the copy that later passes read out of date.
    bool copyPending = true;
    for (EffectPass& pass : record.passes) {
      // The first pass of each effect always copies, which also picks up whatever the previous
      // effect left in the picture.
      if (copyPending) {
        Transition(list, colorTarget_, kGpuStateCopySource);
        Transition(list, colorCopy_, kGpuStateCopyDest);
        list->CopyResource(*colorCopy_.resource, *colorTarget_.resource);
        Transition(list, colorCopy_, kGpuStateAllShaderResource);
      }
      // Textures an earlier pass drew into are put back into shader-resource state before this
      // pass samples them.
      for (EffectTexture& texture : record.textures) Transition(list, texture, kGpuStateAllShaderResource);
      DrawEffectPass(list, record, pass);
      // Only a pass with no render targets wrote into colorTarget_, so only such a pass makes the
      // copy stale.
      copyPending = pass.renderTargets.empty();
    }
    // The effect ends with all its textures in the state ClearEffectTexture also leaves them in.
    for (EffectTexture& texture : record.textures) Transition(list, texture, kGpuStateAllShaderResource);
  }

  Transition(list, colorTarget_, kGpuStateCopySource);
  // The result leaves through copyIn, with the target as the copy source.
  copyIn(*colorTarget_.resource);
}

void EffectChain::ClearEffectTexture(platform::GpuCommandList* list, EffectTexture& texture) {
  using namespace platform;
  Transition(list, texture, kGpuStateRenderTarget);
  list->ClearRenderTargetView(RtvHandle(static_cast<std::uint32_t>(texture.rtvIndex)), kClearColor);
  Transition(list, texture, kGpuStateAllShaderResource);
  // The flag is set once; CreateTexture's reset of the whole texture is what lets a rebuilt
  // texture be cleared again.
  texture.cleared = 1;
}

// Render targets are cleared once before any pass reads them (images were copied in when built).
void EffectChain::PrepareEffectTextures(platform::GpuCommandList* list, EffectRecord& record) {
  for (EffectTexture& texture : record.textures) {
    // Textures without a render view (rtvIndex below 0) are skipped, because they cannot be
    // cleared this way.
    if (texture.rtvIndex >= 0 && !texture.cleared) ClearEffectTexture(list, texture);
  }
}

// One pass into its render targets, or into the picture when it names none.
void EffectChain::DrawEffectPass(platform::GpuCommandList* list, EffectRecord& record, const EffectPass& pass) {
  using namespace platform;
  // There are eight slots because BuildEffectPass takes at most eight render target names.
  GpuDescriptor targets[8];
  std::uint32_t targetCount = 0;
  if (pass.renderTargets.empty()) {
    Transition(list, colorTarget_, kGpuStateRenderTarget);
    targets[targetCount++] = RtvHandle(static_cast<std::uint32_t>(colorTarget_.rtvIndex));
  } else {
    for (std::uint32_t index : pass.renderTargets) {
      EffectTexture& texture = record.textures[index];
      Transition(list, texture, kGpuStateRenderTarget);
      targets[targetCount++] = RtvHandle(static_cast<std::uint32_t>(texture.rtvIndex));
    }
  }
  list->SetRenderTargets(std::span<const GpuDescriptor>(targets, targetCount));
  // A clear request is honoured only for the pass's own targets, so the picture is never cleared
  // here.
  if (pass.clear && !pass.renderTargets.empty()) {
    for (std::uint32_t i = 0; i < targetCount; ++i) list->ClearRenderTargetView(targets[i], kClearColor);
  }
  list->SetViewport(pass.viewport);
  // The scissor covers the whole viewport, so nothing inside it is cut.
  list->SetScissor(
      GpuRect{0, 0, static_cast<std::int32_t>(pass.viewport.width), static_cast<std::int32_t>(pass.viewport.height)});
  list->SetPipeline(*pass.pipeline);
  // Root parameter 1 is the pass's own descriptor table, laid out from descriptorBase by
  // BuildPassTextureTable.
  list->SetGraphicsRootDescriptorTable(1, SrvGpuHandle(pass.descriptorBase));
  list->SetTopology(EffectTopology(pass.topology));
  // Draws one instance of vertexCount vertices, with no vertex or instance offset.
  list->Draw(pass.vertexCount, 1, 0, 0);
}

}  // namespace orvane
