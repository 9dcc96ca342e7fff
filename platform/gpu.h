#pragma once

// The client's GPU layer: the narrow set of GPU operations the picture path, the overlay and the
// effects record, in the shape of an explicit graphics interface (device, queue, command lists on
// allocators, fences, committed resources with states, descriptor heaps and tables, root signatures
// with root constants, pipelines, timestamp queries, swap chains). Implemented over Vulkan 1.3
// (gpu_vulkan.cpp); on a machine without a GPU it runs on Mesa's CPU driver.
//
// What it implements:
//   - adapters in order of preference with their description; the CPU driver is reported as an
//     ordinary adapter (`software` is never set), so an adapter choice that skips software
//     adapters keeps it
//   - one direct queue per device (graphics + compute + copy), high priority where offered, and
//     further queues of the same kind for producers on other threads (on a driver with a single
//     hardware queue they share it)
//   - command allocators and command lists (a list is reset onto an allocator, recorded, closed,
//     executed; an allocator is reset once the GPU is done with everything recorded on it)
//   - timeline fences: queue signal, queue wait, CPU wait with time-out, completed value
//   - committed textures (one mip, one slice) in the formats of GpuFormat, NV12 and P010 as two
//     planes (subresource 0 the luma plane, 1 the interleaved chroma plane at half size rounded up)
//   - committed buffers on the default, upload and read-back heaps; upload and read-back buffers
//     stay mapped for their whole life
//   - copyable footprints with a 256-byte row pitch and 512-byte placement of planes
//   - resource states with the usual numeric values; transition and unordered-access barriers
//   - descriptor heaps (shader resources, render targets) addressed by (heap, index); shader
//     resource, unordered access and render target views of textures, raw views of buffers
//   - root signatures: one block of root constants, descriptor tables of SRV / UAV ranges, root
//     constant-buffer views, static samplers (clamped with one filter, or described in full:
//     filters per axis, wrap / mirror / clamp / border addressing, level-of-detail range and bias)
//   - compute and graphics pipelines from SPIR-V (graphics: full-screen style draws without vertex
//     input, depth or culling; up to eight render targets with per-target blending and write masks)
//   - draws and dispatches, whole-resource and region copies, timestamp queries and their resolve
//   - swap chains of 2 or 3 buffers on an SDL window, and offscreen swap chains whose buffers tests
//     read back; tearing presents, frame-latency wait, SDR / HDR10 colour spaces, resize
//
// What it does not implement (no caller needs it): mip chains, texture arrays, MSAA, depth and
// stencil, vertex and index buffers, indirect draws, placed and reserved resources, bundles,
// compute-only and copy-only queues, cross-device sharing, multi-adapter.
//
// Shader bindings. Shaders are HLSL compiled to SPIR-V with the register shifts of
// cmake/QuillonShaders.cmake, everything in descriptor set 0:
//   s<n> -> binding kGpuSamplerBinding + n     (static samplers)
//   b<n> -> binding kGpuConstantBufferBinding + n (root constant-buffer views)
//   t<n> -> binding kGpuShaderResourceBinding + n
//   u<n> -> binding kGpuUnorderedAccessBinding + n
//   raw / structured buffers t<n> and u<n> -> binding kGpuUnorderedAccessBinding + n (the compiler
//   shifts all storage buffers alike); read-only ones are looked up among the SRVs, so one program
//   cannot use a buffer t<n> and a buffer u<n> with the same n
// Root constants are the one `cbuffer` marked [[vk::push_constant]]. A descriptor table covering
// t0..t5 supplies bindings t0..t5 from six consecutive heap slots; the layer builds the descriptor
// set a draw or dispatch needs from the tables bound at that moment (descriptors are read when the
// draw is recorded, not when it executes: write descriptors before recording the work that uses them).
//
// Errors: every operation that can fail returns a GpuStatus, 0 on success; failure codes are
// 0x8A0000nn with nn the Vulkan error's magnitude, or one of the named codes below. The layer logs
// each failure where it happens, with the call and the result's name ("GPU: vkCreateImage failed:
// VK_ERROR_OUT_OF_DEVICE_MEMORY"); callers need not log the status again, and name it with
// GpuStatusName where they do. Commands recorded in a way that cannot work (a draw without a
// pipeline, a plane a texture lacks, a root parameter its signature lacks, a table the shader reads
// left unset) stop a Debug build with a message; a Release build logs them and skips the command.
//
// Threading: a device's objects may be created from any thread; a command list, a queue and a swap
// chain are used from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SDL_Window;

namespace orvane::platform {

using GpuStatus = std::uint32_t;
constexpr GpuStatus kGpuOk = 0;
constexpr GpuStatus kGpuFail = 0x80004005;            // generic failure (also: "not supported")
constexpr GpuStatus kGpuInvalidArgument = 0x80070057;
constexpr GpuStatus kGpuNotFound = 0x887A0002;        // past the last adapter
constexpr GpuStatus kGpuDeviceLost = 0x8A000004;      // the device stopped working; nothing recovers it
constexpr GpuStatus kGpuOutOfMemory = 0x8A000002;
inline bool GpuFailed(GpuStatus s) { return s != kGpuOk; }
// "ok", the Vulkan result's name ("VK_ERROR_DEVICE_LOST"), or the named code's ("invalid argument").
const char* GpuStatusName(GpuStatus status);

// Bound of the descriptor set the shaders use (see the header comment).
constexpr std::uint32_t kGpuSamplerBinding = 0;
constexpr std::uint32_t kGpuConstantBufferBinding = 8;
constexpr std::uint32_t kGpuShaderResourceBinding = 16;
constexpr std::uint32_t kGpuUnorderedAccessBinding = 48;

enum class GpuFormat : std::uint32_t {
  kUnknown,
  kRgba8,    // 8-bit UNORM, R in the lowest byte
  kBgra8,    // 8-bit UNORM, B in the lowest byte (what window systems usually scan out)
  kRgb10a2,  // 10-bit UNORM colour, 2-bit alpha
  kRgba16f,
  kR8,
  kRg8,
  kR16,   // 16-bit UNORM
  kRg16,  // 16-bit UNORM
  kR32f,
  kRg16f,
  kR8Uint,
  kRg16Sint,
  kNv12,  // two planes: R8 luma, RG8 chroma at half size
  kP010,  // two planes: R16 luma, RG16 chroma at half size (10 bits high in each sample)
  kRgba32f,
  kR16f,
  kRg32f,
  kRgba16,  // 16-bit UNORM
};
// Bytes per texel of one plane (plane 1 only for the two-plane formats); 0 for kUnknown.
std::uint32_t GpuBytesPerTexel(GpuFormat format, std::uint32_t plane = 0);
std::uint32_t GpuPlaneCount(GpuFormat format);
// Format of one plane of a two-plane format as a view sees it; other formats are their own plane 0.
GpuFormat GpuPlaneFormat(GpuFormat format, std::uint32_t plane);

// Resource states, with the numeric values of the usual explicit-API states so that stored numbers
// keep their meaning. kCommon is also the state a presented buffer is in.
enum GpuState : std::uint32_t {
  kGpuStateCommon = 0,
  kGpuStatePresent = 0,
  kGpuStateRenderTarget = 0x4,
  kGpuStateUnorderedAccess = 0x8,
  kGpuStateNonPixelShaderResource = 0x40,
  kGpuStatePixelShaderResource = 0x80,
  kGpuStateAllShaderResource = 0xC0,
  kGpuStateCopyDest = 0x400,
  kGpuStateCopySource = 0x800,
  kGpuStateGenericRead = 0xAC3,
};

enum class GpuHeapType { kDefault, kUpload, kReadback };

enum GpuResourceFlags : std::uint32_t {
  kGpuResourceNone = 0,
  kGpuAllowRenderTarget = 1,
  kGpuAllowUnorderedAccess = 2,
};
constexpr GpuResourceFlags operator|(GpuResourceFlags a, GpuResourceFlags b) {
  return static_cast<GpuResourceFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr GpuResourceFlags operator&(GpuResourceFlags a, GpuResourceFlags b) {
  return static_cast<GpuResourceFlags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

struct GpuAdapterDesc {
  std::string description;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint64_t dedicatedVideoMemory = 0;
  std::uint8_t luid[8] = {};
  bool luidValid = false;
  bool software = false;  // never set: see the header comment
};

struct GpuTextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  GpuFormat format = GpuFormat::kUnknown;
  GpuResourceFlags flags = kGpuResourceNone;
};

// Where one subresource lies in a buffer: offset of its first row, row pitch (a multiple of 256)
// and its size in texels; format is the plane's format.
struct GpuFootprint {
  std::uint64_t offset = 0;
  GpuFormat format = GpuFormat::kUnknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rowPitch = 0;
};
constexpr std::uint32_t kGpuRowPitchAlignment = 256;
constexpr std::uint32_t kGpuPlacementAlignment = 512;

class GpuResource {
 public:
  virtual ~GpuResource() = default;
  virtual bool IsBuffer() const = 0;
  virtual std::uint64_t Size() const = 0;  // buffers: bytes
  virtual const GpuTextureDesc& Desc() const = 0;  // textures
  // The CPU address of an upload or read-back buffer (mapped for its whole life); null otherwise.
  virtual void* Mapped() = 0;
};

// Copyable footprints of subresources first .. first + count - 1 of a texture, placed from
// `baseOffset` on; returns the total number of bytes (from baseOffset) they need.
std::uint64_t GpuCopyableFootprints(const GpuTextureDesc& desc, std::uint32_t first, std::uint32_t count,
                                    std::uint64_t baseOffset, GpuFootprint* footprints);

class GpuCommandAllocator {
 public:
  virtual ~GpuCommandAllocator() = default;
  // Only when the GPU has finished every list recorded on it.
  virtual GpuStatus Reset() = 0;
};

class GpuFence {
 public:
  virtual ~GpuFence() = default;
  virtual std::uint64_t CompletedValue() = 0;
  // Blocks until the fence reaches `value` or `timeoutMs` passes (-1: no time-out); false at the time-out.
  virtual bool Wait(std::uint64_t value, std::int64_t timeoutMs) = 0;
  virtual GpuStatus Signal(std::uint64_t value) = 0;  // from the CPU
};

enum class GpuDescriptorHeapType { kShaderResources, kRenderTargets };

class GpuDescriptorHeap {
 public:
  virtual ~GpuDescriptorHeap() = default;
  virtual GpuDescriptorHeapType Type() const = 0;
  virtual std::uint32_t Count() const = 0;
};

// One descriptor: a heap slot.
struct GpuDescriptor {
  GpuDescriptorHeap* heap = nullptr;
  std::uint32_t index = 0;
  explicit operator bool() const { return heap != nullptr; }
};

// View description; a default one views plane 0 of a texture in its own format, or a whole buffer.
struct GpuViewDesc {
  GpuFormat format = GpuFormat::kUnknown;  // kUnknown: the resource's (plane's) format
  std::uint32_t plane = 0;
  // Raw buffer views (byte-address buffers): first element and count of 32-bit elements.
  std::uint64_t firstElement = 0;
  std::uint32_t elementCount = 0;
};

enum class GpuRootParameterType { kConstants, kDescriptorTable, kConstantBufferView };
enum class GpuRangeType { kShaderResource, kUnorderedAccess };

struct GpuDescriptorRange {
  GpuRangeType type = GpuRangeType::kShaderResource;
  std::uint32_t count = 1;
  std::uint32_t baseRegister = 0;
  std::uint32_t offsetInTable = 0;  // slot offset from the table's start
};

struct GpuRootParameter {
  GpuRootParameterType type = GpuRootParameterType::kConstants;
  std::uint32_t constantCount = 0;  // kConstants: 32-bit values
  std::uint32_t shaderRegister = 0; // kConstantBufferView: b<n>
  std::vector<GpuDescriptorRange> ranges;  // kDescriptorTable
};

enum class GpuFilter { kLinear, kPoint };

// A sampler described in full (effects describe theirs this way). kBorder reads transparent black
// outside the texture; kMirrorOnce becomes kMirror where the device lacks it.
enum class GpuAddressMode { kWrap, kMirror, kClamp, kBorder, kMirrorOnce };
struct GpuSamplerState {
  GpuFilter minFilter = GpuFilter::kLinear;
  GpuFilter magFilter = GpuFilter::kLinear;
  GpuFilter mipFilter = GpuFilter::kLinear;
  bool anisotropic = false;  // where the device offers it; plain linear filtering otherwise
  std::uint32_t maxAnisotropy = 16;
  GpuAddressMode addressU = GpuAddressMode::kClamp;
  GpuAddressMode addressV = GpuAddressMode::kClamp;
  GpuAddressMode addressW = GpuAddressMode::kClamp;
  float mipLodBias = 0;
  float minLod = 0;
  float maxLod = 3.402823466e+38f;
  bool operator==(const GpuSamplerState&) const = default;
};

struct GpuStaticSampler {
  GpuStaticSampler(GpuFilter f = GpuFilter::kLinear, std::uint32_t reg = 0) : filter(f), shaderRegister(reg) {}
  GpuStaticSampler(const GpuSamplerState& full, std::uint32_t reg) : shaderRegister(reg), state(full) {}
  GpuFilter filter = GpuFilter::kLinear;  // clamp to edge on every axis, all mips
  std::uint32_t shaderRegister = 0;
  // When set, the sampler is this one and `filter` is not used.
  std::optional<GpuSamplerState> state;
};

struct GpuRootSignatureDesc {
  std::vector<GpuRootParameter> parameters;
  std::vector<GpuStaticSampler> samplers;
};

class GpuRootSignature {
 public:
  virtual ~GpuRootSignature() = default;
};

using GpuShader = std::span<const std::uint32_t>;  // SPIR-V words

enum class GpuBlendFactor { kZero, kOne, kSrcColor, kInvSrcColor, kSrcAlpha, kInvSrcAlpha, kDestAlpha, kInvDestAlpha,
                            kDestColor, kInvDestColor };
enum class GpuBlendOp { kAdd, kSubtract, kRevSubtract, kMin, kMax };

struct GpuBlend {
  bool enable = false;
  GpuBlendFactor src = GpuBlendFactor::kOne, dest = GpuBlendFactor::kZero;
  GpuBlendOp op = GpuBlendOp::kAdd;
  GpuBlendFactor srcAlpha = GpuBlendFactor::kOne, destAlpha = GpuBlendFactor::kZero;
  GpuBlendOp opAlpha = GpuBlendOp::kAdd;
  std::uint8_t writeMask = 0xF;
};

enum class GpuTopology { kTriangleList, kTriangleStrip, kLineList, kPointList, kLineStrip };

struct GpuGraphicsPipelineDesc {
  GpuRootSignature* rootSignature = nullptr;
  GpuShader vertexShader;
  GpuShader pixelShader;
  GpuTopology topology = GpuTopology::kTriangleList;  // the topology class; a list may switch within it
  std::uint32_t renderTargetCount = 1;
  GpuFormat renderTargetFormats[8] = {};
  GpuBlend blend[8] = {};
};

class GpuPipeline {
 public:
  virtual ~GpuPipeline() = default;
  virtual bool IsCompute() const = 0;
};

class GpuQueryHeap {
 public:
  virtual ~GpuQueryHeap() = default;
  virtual std::uint32_t Count() const = 0;
};

struct GpuBarrier {
  enum class Kind { kTransition, kUnorderedAccess };
  Kind kind = Kind::kTransition;
  GpuResource* resource = nullptr;
  GpuState before = kGpuStateCommon;
  GpuState after = kGpuStateCommon;

  static GpuBarrier Transition(GpuResource* r, GpuState before, GpuState after) {
    return {Kind::kTransition, r, before, after};
  }
  static GpuBarrier UnorderedAccess(GpuResource* r) {
    return {Kind::kUnorderedAccess, r, kGpuStateCommon, kGpuStateCommon};
  }
};

struct GpuViewport {
  float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
};
struct GpuRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class GpuCommandList {
 public:
  virtual ~GpuCommandList() = default;
  // Starts recording on `allocator` (the list must be closed).
  virtual GpuStatus Reset(GpuCommandAllocator& allocator, GpuPipeline* initial) = 0;
  virtual GpuStatus Close() = 0;

  virtual void ResourceBarrier(std::span<const GpuBarrier> barriers) = 0;
  void ResourceBarrier(const GpuBarrier& barrier) { ResourceBarrier(std::span<const GpuBarrier>(&barrier, 1)); }

  // The target must be in kGpuStateRenderTarget.
  virtual void ClearRenderTargetView(GpuDescriptor rtv, const float colour[4]) = 0;
  // One render target (or none with an empty descriptor); no depth.
  virtual void SetRenderTarget(GpuDescriptor rtv) = 0;
  // Up to eight render targets at once: pipeline output i goes to rtvs[i]. Drawing covers the
  // area all of them have (the smallest width and height).
  virtual void SetRenderTargets(std::span<const GpuDescriptor> rtvs) = 0;
  virtual void SetViewport(const GpuViewport& viewport) = 0;
  virtual void SetScissor(const GpuRect& rect) = 0;
  virtual void SetTopology(GpuTopology topology) = 0;

  virtual void SetPipeline(GpuPipeline& pipeline) = 0;
  virtual void SetComputeRootSignature(GpuRootSignature& root) = 0;
  virtual void SetGraphicsRootSignature(GpuRootSignature& root) = 0;
  virtual void SetComputeRootConstants(std::uint32_t parameter, std::uint32_t count, const void* values,
                                       std::uint32_t firstValue) = 0;
  virtual void SetGraphicsRootConstants(std::uint32_t parameter, std::uint32_t count, const void* values,
                                        std::uint32_t firstValue) = 0;
  virtual void SetComputeRootDescriptorTable(std::uint32_t parameter, GpuDescriptor base) = 0;
  virtual void SetGraphicsRootDescriptorTable(std::uint32_t parameter, GpuDescriptor base) = 0;
  // The buffer (upload or default heap) from `offset` on, as constant buffer b<register>.
  virtual void SetComputeRootConstantBufferView(std::uint32_t parameter, GpuResource& buffer,
                                                std::uint64_t offset) = 0;
  virtual void SetGraphicsRootConstantBufferView(std::uint32_t parameter, GpuResource& buffer,
                                                 std::uint64_t offset) = 0;

  virtual void Draw(std::uint32_t vertexCount, std::uint32_t instanceCount, std::uint32_t firstVertex,
                    std::uint32_t firstInstance) = 0;
  virtual void Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) = 0;

  // Same size and format; destination in kGpuStateCopyDest, source in kGpuStateCopySource.
  virtual void CopyResource(GpuResource& dest, GpuResource& source) = 0;
  // One plane of a texture into one plane of another of the same plane format (the overlapping
  // size); states as for CopyResource.
  virtual void CopyTexturePlane(GpuResource& dest, std::uint32_t destPlane, GpuResource& source,
                                std::uint32_t sourcePlane) = 0;
  virtual void CopyBufferRegion(GpuResource& dest, std::uint64_t destOffset, GpuResource& source,
                                std::uint64_t sourceOffset, std::uint64_t bytes) = 0;
  virtual void CopyBufferToTexture(GpuResource& texture, std::uint32_t subresource, GpuResource& buffer,
                                   const GpuFootprint& footprint) = 0;
  virtual void CopyTextureToBuffer(GpuResource& buffer, const GpuFootprint& footprint, GpuResource& texture,
                                   std::uint32_t subresource) = 0;

  // Writes the GPU time into query `index` when the work before it is done.
  virtual void EndTimestamp(GpuQueryHeap& heap, std::uint32_t index) = 0;
  // Copies `count` results (8 bytes each) into the buffer at `offset`; the queries can be written again after.
  virtual void ResolveTimestamps(GpuQueryHeap& heap, std::uint32_t first, std::uint32_t count, GpuResource& dest,
                                 std::uint64_t offset) = 0;
};

class GpuQueue {
 public:
  virtual ~GpuQueue() = default;
  virtual GpuStatus Execute(std::span<GpuCommandList* const> lists) = 0;
  GpuStatus Execute(GpuCommandList& list) {
    GpuCommandList* one = &list;
    return Execute(std::span<GpuCommandList* const>(&one, 1));
  }
  virtual GpuStatus Signal(GpuFence& fence, std::uint64_t value) = 0;
  struct FenceValue {
    GpuFence* fence;
    std::uint64_t value;
  };
  // Execute followed by a Signal of each fence, as one submission (each a submission of its own
  // otherwise, which a queue served by a thread of the driver answers one by one).
  virtual GpuStatus ExecuteAndSignal(std::span<GpuCommandList* const> lists, std::span<const FenceValue> signals) {
    GpuStatus status = lists.empty() ? kGpuOk : Execute(lists);
    for (const FenceValue& s : signals) {
      if (!GpuFailed(status)) status = Signal(*s.fence, s.value);
    }
    return status;
  }
  // Work executed after this waits on the GPU until `fence` reaches `value`.
  virtual GpuStatus Wait(GpuFence& fence, std::uint64_t value) = 0;
  virtual double TimestampFrequency() const = 0;  // ticks per second
};

class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  virtual const GpuAdapterDesc& Adapter() const = 0;
  // The device's one direct queue (the same object on every call).
  virtual GpuQueue& DirectQueue() = 0;
  // A further queue for a producer on another thread (a decoder's copies): its submissions are
  // ordered among themselves and its waits apply to its own submissions only; it is ordered
  // against other queues through fences alone. Destroy it before the device. kGpuFail where the
  // device offers none.
  virtual GpuStatus CreateQueue(std::unique_ptr<GpuQueue>& out) {
    out.reset();
    return kGpuFail;
  }
  virtual GpuStatus CreateCommandAllocator(std::unique_ptr<GpuCommandAllocator>& out) = 0;
  // The new list is closed (record with Reset first).
  virtual GpuStatus CreateCommandList(std::unique_ptr<GpuCommandList>& out) = 0;
  virtual GpuStatus CreateFence(std::uint64_t initialValue, std::unique_ptr<GpuFence>& out) = 0;
  virtual GpuStatus CreateTexture(const GpuTextureDesc& desc, GpuState initialState,
                                  std::unique_ptr<GpuResource>& out) = 0;
  virtual GpuStatus CreateBuffer(GpuHeapType heap, std::uint64_t bytes, GpuResourceFlags flags, GpuState initialState,
                                 std::unique_ptr<GpuResource>& out) = 0;
  virtual GpuStatus CreateDescriptorHeap(GpuDescriptorHeapType type, std::uint32_t count,
                                         std::unique_ptr<GpuDescriptorHeap>& out) = 0;
  // Views written into a heap slot; a null resource clears the slot. `desc` may be null.
  virtual void CreateShaderResourceView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) = 0;
  virtual void CreateUnorderedAccessView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) = 0;
  virtual void CreateRenderTargetView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) = 0;
  virtual GpuStatus CreateRootSignature(const GpuRootSignatureDesc& desc, std::unique_ptr<GpuRootSignature>& out) = 0;
  virtual GpuStatus CreateComputePipeline(GpuRootSignature& root, GpuShader shader,
                                          std::unique_ptr<GpuPipeline>& out) = 0;
  virtual GpuStatus CreateGraphicsPipeline(const GpuGraphicsPipelineDesc& desc, std::unique_ptr<GpuPipeline>& out) = 0;
  virtual GpuStatus CreateTimestampQueryHeap(std::uint32_t count, std::unique_ptr<GpuQueryHeap>& out) = 0;
  // Blocks until every queue of the device is idle (teardown and tests).
  virtual void WaitIdle() = 0;
};

enum class GpuColorSpace { kSrgb, kHdr10 };  // G2.2 BT.709, or ST 2084 (PQ) BT.2020

struct GpuSwapChainDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  GpuFormat format = GpuFormat::kRgba8;  // kRgba8 (8-bit) or kRgb10a2
  std::uint32_t bufferCount = 3;
  std::uint32_t maxFrameLatency = 1;
};

// What an offscreen swap chain's pretend output supports; the owner may change it at any time
// (as a display switching HDR on or off).
struct GpuOffscreenOutput {
  bool hdr10 = false;
  bool tearing = true;
};

class GpuSwapChain {
 public:
  virtual ~GpuSwapChain() = default;
  // Back-buffer format actually used: an 8-bit request gives kRgba8 or kBgra8 (what the window
  // system scans out), a 10-bit one kRgb10a2.
  virtual GpuFormat Format() const = 0;
  virtual std::uint32_t Width() const = 0;
  virtual std::uint32_t Height() const = 0;
  virtual std::uint32_t BufferCount() const = 0;
  // Buffer i; the object stays the same for the swap chain's life, also across resizes.
  virtual GpuResource* Buffer(std::uint32_t index) = 0;
  // What CurrentBackBufferIndex gives when the presentation engine handed out no buffer in time.
  static constexpr std::uint32_t kNoBuffer = 0xFFFFFFFFu;
  // Index of the buffer to render into next (the first call after a present takes it from the
  // presentation engine, waiting for one to be free a frame's time at most: a window system that
  // does not answer gives kNoBuffer, and the next call asks again).
  virtual std::uint32_t CurrentBackBufferIndex() = 0;
  // Waits until at most maxFrameLatency frames are queued; false at the time-out.
  virtual bool WaitForFrameLatency(std::uint32_t timeoutMs) = 0;
  // Executes the frame's last lists on the device's direct queue and signals `fence` with `value`
  // after them, in the submission the next Present waits on: a frame then costs the queue one
  // submission instead of three (lists, present, fence).
  virtual GpuStatus ExecuteForPresent(std::span<GpuCommandList* const> lists, GpuFence& fence,
                                      std::uint64_t value) = 0;
  // Presents the current back buffer after all work executed on the queue so far. syncInterval 0
  // with allowTearing presents without waiting for the vertical blank where supported.
  virtual GpuStatus Present(std::uint32_t syncInterval, bool allowTearing) = 0;
  virtual bool TearingSupported() = 0;
  // Waits for the GPU, then re-creates the buffers (width or height 0: keep the current one).
  virtual GpuStatus ResizeBuffers(std::uint32_t bufferCount, std::uint32_t width, std::uint32_t height,
                                  GpuFormat format) = 0;
  // Whether buffers of the current format can be presented in this colour space.
  virtual bool CheckColorSpaceSupport(GpuColorSpace space) = 0;
  virtual GpuStatus SetColorSpace(GpuColorSpace space) = 0;
  virtual GpuColorSpace ColorSpace() const = 0;
  virtual std::uint64_t PresentCount() const = 0;
  // How many times the buffers were re-created because the window system said they no longer fit.
  virtual std::uint32_t Recreations() const = 0;
};

class GpuFactory {
 public:
  virtual ~GpuFactory() = default;
  // Adapter `index` in order of preference (discrete, integrated, virtual, CPU); kGpuNotFound past the last.
  virtual GpuStatus EnumAdapter(std::uint32_t index, GpuAdapterDesc& desc) = 0;
  virtual GpuStatus CreateDevice(std::uint32_t adapterIndex, std::unique_ptr<GpuDevice>& out) = 0;
  // On the window's Vulkan surface (the window made with SDL_WINDOW_VULKAN); a width or height of 0
  // takes the window's own size, as does any size where the window system fixes it to the window's.
  virtual GpuStatus CreateSwapChainForWindow(GpuDevice& device, SDL_Window* window, const GpuSwapChainDesc& desc,
                                             std::unique_ptr<GpuSwapChain>& out) = 0;
  virtual GpuStatus CreateOffscreenSwapChain(GpuDevice& device, const GpuSwapChainDesc& desc,
                                             std::shared_ptr<const GpuOffscreenOutput> output,
                                             std::unique_ptr<GpuSwapChain>& out) = 0;
};

// The instance. Validation is switched on from outside, as for any Vulkan program: the loader's
// VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation with the layer's own settings (the GPU tests do so).
GpuStatus CreateGpuFactory(std::unique_ptr<GpuFactory>& out);

}  // namespace orvane::platform
