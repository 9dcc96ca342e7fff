// Command lists over Vulkan command buffers. Render passes are implicit, as in the interface this
// layer offers: rendering into the bound target begins at the first draw (or at a clear) and ends
// at the next command that may not run inside it (barriers, copies, dispatches, resolves, Close).
#include <algorithm>
#include <cstring>

#include "platform/gpu_vulkan_internal.h"

namespace orvane::platform::gpuvk {

// Rejected while recording. Takes the next command buffer from the allocator and begins it for a
// single submit, then clears every piece of tracked state so nothing from an earlier recording
// carries over. If NextCommandBuffer or vkBeginCommandBuffer fails, recording_ stays false and the
// error is returned. The initial pipeline is applied only after the clearing, so it survives it.
GpuStatus CommandList::Reset(GpuCommandAllocator& allocator, GpuPipeline* initial) {
  if (recording_) return kGpuInvalidArgument;
  allocator_ = &static_cast<CommandAllocator&>(allocator);
  GpuStatus s = kGpuOk;
  // NextCommandBuffer reports failure through s rather than through its return value.
  cb_ = allocator_->NextCommandBuffer(s);
  if (GpuFailed(s)) return s;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VkResult r = vkBeginCommandBuffer(cb_, &begin);
  if (r != VK_SUCCESS) return Failed("vkBeginCommandBuffer", r);
  recording_ = true;
  readbackWritten_ = false;
  compute_ = RootState{};
  graphics_ = RootState{};
  bound_ = Target{};
  active_ = Target{};
  boundMore_.clear();
  activeMore_.clear();
  rendering_ = false;
  viewport_ = GpuViewport{};
  scissor_ = GpuRect{};
  topology_ = GpuTopology::kTriangleList;
  // These cache which pipeline handle is bound in cb_. A fresh command buffer has none bound, so
  // clearing them makes the first Draw or Dispatch call vkCmdBindPipeline instead of skipping it.
  boundGraphics_ = VK_NULL_HANDLE;
  boundCompute_ = VK_NULL_HANDLE;
  // layouts_ starts empty, so LayoutOf falls back to each resource's published layout until this
  // list records a barrier.
  layouts_.clear();
  // SetPipeline only files the pipeline under the compute or graphics root state; binding waits
  // until Draw or Dispatch.
  if (initial != nullptr) SetPipeline(*initial);
  return kGpuOk;
}

// Rejected unless recording. Rendering is ended first, because neither the host barrier nor the
// end of the command buffer may fall inside an open render pass.
GpuStatus CommandList::Close() {
  if (!recording_) return kGpuInvalidArgument;
  EndRendering();
  // Set by the buffer copies and the timestamp resolve whenever their destination lives in the
  // read-back heap.
  if (readbackWritten_) {
    // Results copied into read-back memory become visible to the CPU once the work is done.
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    b.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb_, &dep);
  }
  // Cleared before vkEndCommandBuffer, so the list stops recording even when ending fails, and
  // Reset may be called again.
  recording_ = false;
  // Each plane's last layout in this list becomes the resource's published layout, which LayoutOf
  // in later lists starts from. This happens at Close, not at submission, so lists closed in one
  // order and submitted in another see layouts in close order.
  for (const PlaneLayout& recorded : layouts_) recorded.resource->PublishLayout(recorded.plane, recorded.layout);
  layouts_.clear();
  return Checked("vkEndCommandBuffer", vkEndCommandBuffer(cb_));
}

// Linear search over layouts_ for the (resource, plane) pair. A null result means no barrier in
// this list has touched that plane yet.
CommandList::PlaneLayout* CommandList::Recorded(Resource& resource, std::uint32_t plane) {
  for (PlaneLayout& recorded : layouts_) {
    if (recorded.resource == &resource && recorded.plane == plane) return &recorded;
  }
  return nullptr;
}

// Gives the plane's layout at this point in the recording: the latest barrier in this list if
// there is one, otherwise what an earlier Close published.
VkImageLayout CommandList::LayoutOf(Resource& resource, std::uint32_t plane) {
  const PlaneLayout* recorded = Recorded(resource, plane);
  return recorded != nullptr ? recorded->layout : resource.PublishedLayout(plane);
}

// Gathers every barrier in the span into a single vkCmdPipelineBarrier2. Unordered-access barriers
// become global memory barriers, buffer transitions become whole-buffer barriers, and texture
// transitions become one image barrier per plane, each with a layout change that is also recorded
// in layouts_.
void CommandList::ResourceBarrier(std::span<const GpuBarrier> barriers) {
  if (!recording_) return;
  // Barriers are not recorded inside the implicit render pass, so any open one is closed. The next
  // Draw reopens it with a load.
  EndRendering();
  std::vector<VkImageMemoryBarrier2> images;
  std::vector<VkBufferMemoryBarrier2> buffers;
  std::vector<VkMemoryBarrier2> globals;
  for (const GpuBarrier& barrier : barriers) {
    auto* res = static_cast<Resource*>(barrier.resource);
    // The resource is not consulted here. The barrier orders every earlier storage write in
    // compute or fragment shaders before later storage reads and writes, across all memory.
    if (barrier.kind == GpuBarrier::Kind::kUnorderedAccess) {
      VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
      b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
      b.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
      b.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
      globals.push_back(b);
      continue;
    }
    // A transition barrier with no resource is skipped.
    if (res == nullptr) continue;
    bool presentable = res->Presentable();
    // UseOf turns each state into stages, access and image layout, and it is told whether the
    // resource is presentable.
    StateUse from = UseOf(barrier.before, presentable);
    StateUse to = UseOf(barrier.after, presentable);
    if (res->IsBuffer()) {
      VkBufferMemoryBarrier2 b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
      b.srcStageMask = from.stages;
      b.srcAccessMask = from.access;
      b.dstStageMask = to.stages;
      b.dstAccessMask = to.access;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.buffer = res->Buffer();
      b.size = VK_WHOLE_SIZE;
      buffers.push_back(b);
      continue;
    }
    // The old layout comes from the caller's before state, not from LayoutOf, so that state must
    // match the plane's actual layout.
    VkImageLayout oldLayout = from.layout;
    if (presentable && barrier.before == kGpuStatePresent) {
      // A window's buffer comes back from the presentation engine with its content discarded; the
      // wait on its acquisition covers every stage, which this barrier chains onto.
      oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      from.stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      from.access = VK_ACCESS_2_NONE;
    }
    // Every plane gets the same masks and layouts. Each barrier covers mip 0 and layer 0 of the
    // colour aspect only.
    for (std::uint32_t p = 0; p < res->PlaneCount(); ++p) {
      VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
      b.srcStageMask = from.stages;
      b.srcAccessMask = from.access;
      b.dstStageMask = to.stages;
      b.dstAccessMask = to.access;
      b.oldLayout = oldLayout;
      b.newLayout = to.layout;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = res->PlaneAt(p).image;
      b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      images.push_back(b);
      // Updating in place keeps one entry per (resource, plane), holding the newest layout. For
      // example, two barriers on plane 0 in one list leave a single entry with the second
      // barrier's after layout.
      if (PlaneLayout* recorded = Recorded(*res, p)) {
        recorded->layout = to.layout;
      } else {
        layouts_.push_back({res, p, to.layout});
      }
    }
  }
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = static_cast<std::uint32_t>(globals.size());
  dep.pMemoryBarriers = globals.data();
  dep.bufferMemoryBarrierCount = static_cast<std::uint32_t>(buffers.size());
  dep.pBufferMemoryBarriers = buffers.data();
  dep.imageMemoryBarrierCount = static_cast<std::uint32_t>(images.size());
  dep.pImageMemoryBarriers = images.data();
  vkCmdPipelineBarrier2(cb_, &dep);
}

// Resolves a render-target descriptor into its resource and view. Returns false for a null heap,
// when At yields no descriptor, for a descriptor that is not a render target, or for one without a
// resource; in those cases target is left untouched.
bool CommandList::TargetOf(GpuDescriptor rtv, Target& target) {
  if (rtv.heap == nullptr) return false;
  Descriptor* d = static_cast<DescriptorHeap*>(rtv.heap)->At(rtv.index);
  if (d == nullptr || d->kind != Descriptor::Kind::kRenderTarget || d->resource == nullptr) return false;
  target.resource = d->resource;
  target.view = d->view;
  return true;
}

// Opens dynamic rendering with target as attachment 0 and at most seven more. All attachments
// share the same load op (clear when a colour is given, otherwise load) and all of them store. The
// render area is the smallest width and height among the attachments. For example, a 1920x1080
// target with a 1280x1440 extra gives 1280x1080.
void CommandList::BeginRendering(const Target& target, const float* clear, std::span<const Target> more) {
  Resource::Plane& plane = target.resource->PlaneAt(target.view.plane);
  VkRenderingAttachmentInfo attachments[8] = {};
  // The cap keeps count within the eight-entry attachments array. SetRenderTargets already refuses
  // more than eight targets, so boundMore_ never exceeds seven.
  std::uint32_t count = 1 + static_cast<std::uint32_t>(std::min<std::size_t>(more.size(), 7));
  std::uint32_t width = plane.width, height = plane.height;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Target& t = i == 0 ? target : more[i - 1];
    VkRenderingAttachmentInfo& attachment = attachments[i];
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = t.resource->View(t.view.format, t.view.plane);
    // No transition is recorded here. The planes are expected to already be in this layout through
    // an earlier ResourceBarrier.
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = clear != nullptr ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // With a clear, every attachment receives the same four floats.
    if (clear != nullptr) std::memcpy(attachment.clearValue.color.float32, clear, 4 * sizeof(float));
    width = std::min(width, t.resource->PlaneAt(t.view.plane).width);
    height = std::min(height, t.resource->PlaneAt(t.view.plane).height);
  }
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {width, height}};
  info.layerCount = 1;
  info.colorAttachmentCount = count;
  info.pColorAttachments = attachments;
  vkCmdBeginRendering(cb_, &info);
  rendering_ = true;
  active_ = target;
  // active_ and activeMore_ describe the open pass, so Draw and ClearRenderTargetView can tell
  // whether it still matches what they need.
  activeMore_.assign(more.begin(), more.begin() + (count - 1));
}

// Safe to call repeatedly. Every command that cannot run inside the pass calls it first.
void CommandList::EndRendering() {
  if (!rendering_) return;
  vkCmdEndRendering(cb_);
  rendering_ = false;
}

// If a pass over exactly this one target is open, the clear happens in place with
// vkCmdClearAttachments and the pass stays open. Otherwise any pass is ended and a new one is
// opened over this target alone, with a clear load op. When more targets are bound, the next Draw
// sees the mismatch and reopens the pass with a load, which keeps the cleared contents.
void CommandList::ClearRenderTargetView(GpuDescriptor rtv, const float colour[4]) {
  Target target;
  if (!recording_ || !TargetOf(rtv, target)) return;
  // clear.colorAttachment stays 0 from zero-initialisation. That is the target whenever active_
  // matches it.
  if (rendering_ && active_ == target && activeMore_.empty()) {
    Resource::Plane& plane = target.resource->PlaneAt(target.view.plane);
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    std::memcpy(clear.clearValue.color.float32, colour, 4 * sizeof(float));
    // The rectangle is the whole plane, which equals the render area of a pass with a single
    // attachment.
    VkClearRect rect{{{0, 0}, {plane.width, plane.height}}, 0, 1};
    vkCmdClearAttachments(cb_, 1, &clear, 1, &rect);
    return;
  }
  EndRendering();
  BeginRendering(target, colour);
}

// Only records the binding; the next Draw opens a matching pass. A descriptor that does not
// resolve leaves an empty target, so Draw then refuses with its own message.
void CommandList::SetRenderTarget(GpuDescriptor rtv) {
  Target target;
  if (!TargetOf(rtv, target)) target = Target{};
  bound_ = target;
  boundMore_.clear();
}

// Accepts one to eight descriptors. An empty span, more than eight, or any slot that does not
// resolve leaves nothing bound. The first target becomes bound_ and the rest become boundMore_.
void CommandList::SetRenderTargets(std::span<const GpuDescriptor> rtvs) {
  bound_ = Target{};
  boundMore_.clear();
  if (rtvs.empty() || rtvs.size() > 8) return;
  Target targets[8];
  for (std::size_t i = 0; i < rtvs.size(); ++i) {
    if (!TargetOf(rtvs[i], targets[i])) return;  // a bad slot binds nothing, so nothing is drawn
  }
  bound_ = targets[0];
  boundMore_.assign(targets + 1, targets + rtvs.size());
}

// Compute pipelines go to compute_ and all others to graphics_. Nothing is bound in the command
// buffer until work is recorded.
void CommandList::SetPipeline(GpuPipeline& pipeline) {
  auto& p = static_cast<Pipeline&>(pipeline);
  (p.IsCompute() ? compute_ : graphics_).pipeline = &p;
}

// Setting a root signature resets every table and constant-buffer slot to empty, with one slot per
// root parameter, so bindings made under a previous signature are dropped. The constants array is
// not cleared.
void CommandList::Bind(RootState& state, GpuRootSignature& root) {
  state.root = &static_cast<RootSignature&>(root);
  std::size_t n = state.root->Desc().parameters.size();
  state.tables.assign(n, GpuDescriptor{});
  state.buffers.assign(n, {nullptr, 0});
}

// Copies 32-bit values into the state's constants, starting at firstValue and clipped to the
// signature's push-constant size. For example, with 64 bytes the limit is 16; firstValue 12 and
// count 8 is cut to 4 values, filling 12 through 15. The values reach the GPU only at the next
// FlushRoot.
void CommandList::Constants(RootState& state, std::uint32_t parameter, std::uint32_t count, const void* values,
                            std::uint32_t firstValue) {
  if (!Expect(state.root != nullptr, "root constants before a root signature")) return;
  if (!Expect(static_cast<int>(parameter) == state.root->ConstantsParameter(),
              "root constants into a parameter that is not the constants block")) {
    return;
  }
  std::uint32_t limit = state.root->PushConstantBytes() / 4;
  // A start past the end writes nothing. The clip keeps the copy within the signature's
  // push-constant range.
  if (firstValue >= limit) return;
  count = std::min(count, limit - firstValue);
  std::memcpy(state.constants + firstValue, values, count * sizeof(std::uint32_t));
}

// Only the index is checked against the parameter count, not the parameter's type. FlushRoot reads
// these slots only for table parameters.
void CommandList::Table(RootState& state, std::uint32_t parameter, GpuDescriptor base) {
  if (!Expect(state.root != nullptr, "descriptor table before a root signature")) return;
  if (!Expect(parameter < state.tables.size(), "descriptor table into a root parameter the signature lacks")) return;
  state.tables[parameter] = base;
}

// Stores the buffer and its byte offset. FlushRoot later matches them to shader bindings by
// register.
void CommandList::ConstantBuffer(RootState& state, std::uint32_t parameter, GpuResource& buffer,
                                 std::uint64_t offset) {
  if (!Expect(state.root != nullptr, "constant buffer before a root signature")) return;
  if (!Expect(parameter < state.buffers.size(), "constant buffer into a root parameter the signature lacks")) return;
  state.buffers[parameter] = {&static_cast<Resource&>(buffer), offset};
}

// Allocates a fresh descriptor set for every call, writes one descriptor for each shader binding
// it can resolve, binds the set as set 0, and pushes the constants. Binding numbers encode the
// register class: below kGpuShaderResourceBinding is a constant buffer at register binding minus
// kGpuConstantBufferBinding, and the shader-resource and unordered-access shifts follow. A false
// return makes the caller skip its draw or dispatch.
bool CommandList::FlushRoot(RootState& state, VkPipelineBindPoint point) {
  Pipeline* p = state.pipeline;
  if (!Expect(p != nullptr && state.root != nullptr, "work recorded without a root signature")) return false;
  const GpuRootSignatureDesc& desc = state.root->Desc();
  VkDevice device = device_.Handle();
  GpuStatus status = kGpuOk;
  VkDescriptorSet set = allocator_->AllocateSet(p->setLayout, status);
  if (GpuFailed(status)) return false;
  std::vector<VkWriteDescriptorSet> writes;
  // Both vectors are sized up front and never grow, so the pointers stored into writes stay valid
  // until vkUpdateDescriptorSets.
  std::vector<VkDescriptorImageInfo> imageInfos(p->bindings.size());
  std::vector<VkDescriptorBufferInfo> bufferInfos(p->bindings.size());
  for (std::size_t i = 0; i < p->bindings.size(); ++i) {
    const SpirvBinding& b = p->bindings[i];
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = b.binding;
    w.descriptorCount = 1;
    if (b.binding < kGpuShaderResourceBinding) {  // b<n>: a root constant-buffer view
      std::uint32_t reg = b.binding - kGpuConstantBufferBinding;
      Resource* buffer = nullptr;
      std::uint64_t offset = 0;
      // The loop does not stop at a match, so when two constant-buffer parameters share a
      // register, the later parameter wins.
      for (std::size_t k = 0; k < desc.parameters.size(); ++k) {
        if (desc.parameters[k].type == GpuRootParameterType::kConstantBufferView &&
            desc.parameters[k].shaderRegister == reg) {
          std::tie(buffer, offset) = state.buffers[k];
        }
      }
      // A missing buffer, a texture, or an offset at or past the end leaves the binding unwritten.
      if (buffer == nullptr || !buffer->IsBuffer() || offset >= buffer->Size()) continue;
      // The range is the rest of the buffer after offset, capped at 65536 bytes. For example, a
      // 100000-byte buffer at offset 40000 gives 60000, while at offset 0 it gives 65536.
      bufferInfos[i] = {buffer->Buffer(), offset, std::min<std::uint64_t>(buffer->Size() - offset, 65536)};
      w.descriptorType = b.kind == SpirvBindingKind::kStorageBuffer ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                                     : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      w.pBufferInfo = &bufferInfos[i];
      writes.push_back(w);
      continue;
    }
    bool uav = b.binding >= kGpuUnorderedAccessBinding;
    std::uint32_t reg = b.binding - (uav ? kGpuUnorderedAccessBinding : kGpuShaderResourceBinding);
    // Every storage buffer sits at the UAV shift; a read-only one is a raw shader-resource view.
    if (b.kind == SpirvBindingKind::kStorageBuffer && b.readOnly && uav) uav = false;
    GpuRangeType type = uav ? GpuRangeType::kUnorderedAccess : GpuRangeType::kShaderResource;
    Descriptor* d = nullptr;
    bool unboundTable = false;
    // Table parameters are searched in order, and the first range matching both type and register
    // decides. The outer loop ends as soon as a descriptor is found.
    for (std::size_t k = 0; k < desc.parameters.size() && d == nullptr; ++k) {
      if (desc.parameters[k].type != GpuRootParameterType::kDescriptorTable) continue;
      for (const GpuDescriptorRange& range : desc.parameters[k].ranges) {
        if (range.type == type && reg >= range.baseRegister && reg < range.baseRegister + range.count) {
          GpuDescriptor base = state.tables[k];
          // An unset table stops the search of that parameter's ranges but lets later parameters
          // still match.
          if (!base) {
            unboundTable = true;
            break;
          }
          // Slot is the table base plus the range's offset plus the register's distance from the
          // range base. For example, base 10, offset 3, base register 0 and register 2 give slot
          // 15.
          d = static_cast<DescriptorHeap*>(base.heap)->At(base.index + range.offsetInTable + reg - range.baseRegister);
          break;
        }
      }
    }
    // An unset table is reported through Expect; with or without that report, the binding gets no
    // write.
    if (d == nullptr && !Expect(!unboundTable, "the shader reads a descriptor table that was never set")) continue;
    if (d == nullptr || d->resource == nullptr) continue;  // the validation layer names the unbound slot
    Resource* res = d->resource;
    switch (b.kind) {
      case SpirvBindingKind::kSampledImage:
      case SpirvBindingKind::kStorageImage: {
        // Image bindings need a texture and a plane index within its plane count.
        if (res->IsBuffer() || d->view.plane >= res->PlaneCount()) continue;
        bool storage = b.kind == SpirvBindingKind::kStorageImage;
        imageInfos[i] = {VK_NULL_HANDLE, res->View(d->view.format, d->view.plane),
                         storage ? VK_IMAGE_LAYOUT_GENERAL : LayoutOf(*res, d->view.plane)};
        w.descriptorType = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        w.pImageInfo = &imageInfos[i];
        break;
      }
      case SpirvBindingKind::kStorageBuffer:
      case SpirvBindingKind::kUniformBuffer: {
        if (!res->IsBuffer()) continue;
        // View elements are counted in 4-byte units, and an element count of 0 means the rest of
        // the buffer. For example, firstElement 16 and elementCount 8 give offset 64 and range 32.
        std::uint64_t offset = d->view.firstElement * 4;
        std::uint64_t range = d->view.elementCount > 0 ? std::uint64_t{d->view.elementCount} * 4 : VK_WHOLE_SIZE;
        bufferInfos[i] = {res->Buffer(), offset, range};
        w.descriptorType = b.kind == SpirvBindingKind::kStorageBuffer ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                                       : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = &bufferInfos[i];
        break;
      }
      // Samplers receive no write from this function.
      case SpirvBindingKind::kSampler:
        continue;
    }
    writes.push_back(w);
  }
  if (!writes.empty()) vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
  // The set is bound even when nothing was written.
  vkCmdBindDescriptorSets(cb_, point, p->layout, 0, 1, &set, 0, nullptr);
  if (p->pushStages != 0) {
    // The whole push-constant block is pushed on every flush, not only the values changed since
    // the last one.
    vkCmdPushConstants(cb_, p->layout, p->pushStages, 0, state.root->PushConstantBytes(), state.constants);
  }
  return true;
}

// Needs a graphics pipeline and a bound target. A pass is reopened with a load whenever none is
// open or the open one differs from the bound targets, which also covers a preceding clear of
// another target. The pipeline is bound only when it changed. Viewport, scissor and topology are
// set again on every draw.
void CommandList::Draw(std::uint32_t vertexCount, std::uint32_t instanceCount, std::uint32_t firstVertex,
                       std::uint32_t firstInstance) {
  if (!recording_) return;
  if (!Expect(graphics_.pipeline != nullptr, "draw without a graphics pipeline")) return;
  if (!Expect(bound_.resource != nullptr, "draw without a render target")) return;
  if (!rendering_ || !(active_ == bound_) || activeMore_ != boundMore_) {
    EndRendering();
    BeginRendering(bound_, nullptr, boundMore_);
  }
  Pipeline* p = graphics_.pipeline;
  if (boundGraphics_ != p->pipeline) {
    vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
    boundGraphics_ = p->pipeline;
  }
  // A failed flush skips the draw but leaves the pass and pipeline as they are.
  if (!FlushRoot(graphics_, VK_PIPELINE_BIND_POINT_GRAPHICS)) return;
  // A copy, not a reference, because its size is shrunk to the smallest target, matching the
  // render area BeginRendering used.
  Resource::Plane plane = bound_.resource->PlaneAt(bound_.view.plane);
  for (const Target& t : boundMore_) {
    plane.width = std::min(plane.width, t.resource->PlaneAt(t.view.plane).width);
    plane.height = std::min(plane.height, t.resource->PlaneAt(t.view.plane).height);
  }
  VkViewport vp{viewport_.x, viewport_.y, viewport_.width, viewport_.height, viewport_.minDepth, viewport_.maxDepth};
  // A zero or negative viewport size means the whole target with depth 0 to 1.
  if (vp.width <= 0 || vp.height <= 0) vp = {0, 0, float(plane.width), float(plane.height), 0, 1};
  vkCmdSetViewport(cb_, 0, 1, &vp);
  // Scissors stay inside the target, which a window's buffer may have become smaller than.
  std::int32_t left = std::clamp<std::int32_t>(scissor_.left, 0, plane.width);
  std::int32_t top = std::clamp<std::int32_t>(scissor_.top, 0, plane.height);
  std::int32_t right = std::clamp<std::int32_t>(scissor_.right, left, plane.width);
  std::int32_t bottom = std::clamp<std::int32_t>(scissor_.bottom, top, plane.height);
  VkRect2D sc{{left, top}, {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
  vkCmdSetScissor(cb_, 0, 1, &sc);
  vkCmdSetPrimitiveTopology(cb_, ToVkTopology(topology_));
  vkCmdDraw(cb_, vertexCount, instanceCount, firstVertex, firstInstance);
}

// Closes any pass, binds the compute pipeline only when it changed, and flushes the compute root
// state. That state is kept apart from the graphics one, so each keeps its own signature, tables
// and constants.
void CommandList::Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if (!recording_) return;
  if (!Expect(compute_.pipeline != nullptr, "dispatch without a compute pipeline")) return;
  EndRendering();
  Pipeline* p = compute_.pipeline;
  if (boundCompute_ != p->pipeline) {
    vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
    boundCompute_ = p->pipeline;
  }
  if (!FlushRoot(compute_, VK_PIPELINE_BIND_POINT_COMPUTE)) return;
  vkCmdDispatch(cb_, x, y, z);
}

// Buffers copy the smaller of the two sizes from offset 0. Textures copy each plane both resources
// have, at mip 0 layer 0, over the smaller extent. A buffer paired with a texture records nothing.
// Image layouts come from LayoutOf, so earlier barriers must have made them valid for copying.
void CommandList::CopyResource(GpuResource& dest, GpuResource& source) {
  if (!recording_) return;
  EndRendering();
  auto& d = static_cast<Resource&>(dest);
  auto& s = static_cast<Resource&>(source);
  if (d.IsBuffer() != s.IsBuffer()) return;
  if (d.IsBuffer()) {
    VkBufferCopy region{0, 0, std::min(d.Size(), s.Size())};
    vkCmdCopyBuffer(cb_, s.Buffer(), d.Buffer(), 1, &region);
    // Makes Close add the transfer-to-host barrier.
    if (d.Heap() == GpuHeapType::kReadback) readbackWritten_ = true;
    return;
  }
  for (std::uint32_t p = 0; p < std::min(d.PlaneCount(), s.PlaneCount()); ++p) {
    VkImageCopy region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {std::min(d.PlaneAt(p).width, s.PlaneAt(p).width), std::min(d.PlaneAt(p).height, s.PlaneAt(p).height),
                     1};
    vkCmdCopyImage(cb_, s.PlaneAt(p).image, LayoutOf(s, p), d.PlaneAt(p).image, LayoutOf(d, p), 1, &region);
  }
}

// Copies one plane into another at mip 0. Both resources must be textures, both plane indices must
// be in range, and GpuPlaneFormat must agree for the two planes. The extent is the smaller of the
// two planes.
void CommandList::CopyTexturePlane(GpuResource& dest, std::uint32_t destPlane, GpuResource& source,
                                   std::uint32_t sourcePlane) {
  if (!recording_) return;
  EndRendering();
  auto& d = static_cast<Resource&>(dest);
  auto& s = static_cast<Resource&>(source);
  if (!Expect(!d.IsBuffer() && !s.IsBuffer(), "plane copy of a buffer")) return;
  if (!Expect(destPlane < d.PlaneCount() && sourcePlane < s.PlaneCount(), "plane copy of a plane the texture lacks")) {
    return;
  }
  if (!Expect(GpuPlaneFormat(d.Desc().format, destPlane) == GpuPlaneFormat(s.Desc().format, sourcePlane),
              "plane copy between planes of different formats")) {
    return;
  }
  Resource::Plane& to = d.PlaneAt(destPlane);
  Resource::Plane& from = s.PlaneAt(sourcePlane);
  VkImageCopy region{};
  region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.extent = {std::min(to.width, from.width), std::min(to.height, from.height), 1};
  vkCmdCopyImage(cb_, from.image, LayoutOf(s, sourcePlane), to.image, LayoutOf(d, destPlane), 1, &region);
}

// A zero-byte copy records nothing and does not even close the pass. Offsets and size are passed
// on unchecked.
void CommandList::CopyBufferRegion(GpuResource& dest, std::uint64_t destOffset, GpuResource& source,
                                   std::uint64_t sourceOffset, std::uint64_t bytes) {
  if (!recording_ || bytes == 0) return;
  EndRendering();
  auto& d = static_cast<Resource&>(dest);
  auto& s = static_cast<Resource&>(source);
  if (!d.IsBuffer() || !s.IsBuffer()) return;
  VkBufferCopy region{sourceOffset, destOffset, bytes};
  vkCmdCopyBuffer(cb_, s.Buffer(), d.Buffer(), 1, &region);
  if (d.Heap() == GpuHeapType::kReadback) readbackWritten_ = true;
}

namespace {

// Converts a footprint into a buffer-image region. The row length in texels is rowPitch divided by
// the format's bytes per texel for plane 0; for example, rowPitch 1024 with 4-byte texels gives
// 256. A texel size of 0 yields 0, which Vulkan reads as tightly packed rows. The image offset
// stays zero.
VkBufferImageCopy RegionOf(const GpuFootprint& fp) {
  VkBufferImageCopy region{};
  region.bufferOffset = fp.offset;
  std::uint32_t texel = GpuBytesPerTexel(fp.format, 0);
  region.bufferRowLength = texel > 0 ? fp.rowPitch / texel : 0;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {fp.width, fp.height, 1};
  return region;
}

}  // namespace

// subresource is used as a plane index. The footprint's offset selects where in the buffer the
// data begins.
void CommandList::CopyBufferToTexture(GpuResource& texture, std::uint32_t subresource, GpuResource& buffer,
                                      const GpuFootprint& footprint) {
  if (!recording_) return;
  EndRendering();
  auto& t = static_cast<Resource&>(texture);
  auto& b = static_cast<Resource&>(buffer);
  if (!Expect(!t.IsBuffer() && b.IsBuffer(), "texture copy with the buffer and texture swapped")) return;
  if (!Expect(subresource < t.PlaneCount(), "texture copy of a plane the texture lacks")) return;
  VkBufferImageCopy region = RegionOf(footprint);
  vkCmdCopyBufferToImage(cb_, b.Buffer(), t.PlaneAt(subresource).image, LayoutOf(t, subresource), 1, &region);
}

// The mirror of CopyBufferToTexture, and it also marks read-back writes for Close.
void CommandList::CopyTextureToBuffer(GpuResource& buffer, const GpuFootprint& footprint, GpuResource& texture,
                                      std::uint32_t subresource) {
  if (!recording_) return;
  EndRendering();
  auto& t = static_cast<Resource&>(texture);
  auto& b = static_cast<Resource&>(buffer);
  if (!Expect(!t.IsBuffer() && b.IsBuffer(), "texture copy with the buffer and texture swapped")) return;
  if (!Expect(subresource < t.PlaneCount(), "texture copy of a plane the texture lacks")) return;
  VkBufferImageCopy region = RegionOf(footprint);
  vkCmdCopyImageToBuffer(cb_, t.PlaneAt(subresource).image, LayoutOf(t, subresource), b.Buffer(), 1, &region);
  if (b.Heap() == GpuHeapType::kReadback) readbackWritten_ = true;
}

// Writes a timestamp after all earlier commands complete. The written flags mark queries holding
// results not yet resolved. An index out of range records nothing.
void CommandList::EndTimestamp(GpuQueryHeap& heap, std::uint32_t index) {
  auto& h = static_cast<QueryHeap&>(heap);
  if (!recording_ || index >= h.Count()) return;
  if (h.written[index]) {
    // Written again before a resolve read it: the later time wins, as it would without resets.
    EndRendering();
    vkCmdResetQueryPool(cb_, h.Handle(), index, 1);
  }
  vkCmdWriteTimestamp2(cb_, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, h.Handle(), index);
  h.written[index] = true;
}

// Copies the written queries among first to first+count into dest as 64-bit values, with each at
// offset plus its distance from first times 8. Unwritten slots leave their bytes in dest
// untouched. Consecutive written queries share one copy. For example, with first 4, count 4 and
// queries 4, 5 and 7 written, there is one copy of two values at offset+0 and one of a single
// value at offset+24.
void CommandList::ResolveTimestamps(GpuQueryHeap& heap, std::uint32_t first, std::uint32_t count, GpuResource& dest,
                                    std::uint64_t offset) {
  auto& h = static_cast<QueryHeap&>(heap);
  auto& d = static_cast<Resource&>(dest);
  // A zero count, a range past the heap, or a texture destination records nothing and leaves the
  // written flags as they are.
  if (!recording_ || count == 0 || first + count > h.Count() || !d.IsBuffer()) return;
  EndRendering();
  for (std::uint32_t i = first; i < first + count;) {
    if (!h.written[i]) {
      ++i;
      continue;
    }
    std::uint32_t run = i;
    while (run < first + count && h.written[run]) h.written[run++] = false;
    vkCmdCopyQueryPoolResults(cb_, h.Handle(), i, run - i, d.Buffer(), offset + (i - first) * sizeof(std::uint64_t),
                              sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    i = run;
  }
  // Vulkan queries must be reset before they are written again; here, once read, is the one place
  // that knows they are free.
  vkCmdResetQueryPool(cb_, h.Handle(), first, count);
  // A read-back destination makes Close add the host barrier.
  if (d.Heap() == GpuHeapType::kReadback) readbackWritten_ = true;
}

}  // namespace orvane::platform::gpuvk
