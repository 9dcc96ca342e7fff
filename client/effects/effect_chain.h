#pragma once

// The effect chain: the user's ".fx" post-processing effects, found in the effect folders,
// compiled one task per effect (the kit's front end and libshaderc, in a process of their own), set
// up on the GPU and applied to the picture between the post chain's scaling and the output pass.
// Everything but the compile tasks and the decoding of effect images runs on the main thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/effects/effect_bytecode.h"
#include "client/effects/effect_front_end.h"
#include "client/effects/effect_sources.h"
#include "client/fxkit/fx_module.h"
#include "client/settings/settings.h"
#include "client/video/tracked_texture.h"
#include "platform/gpu.h"

namespace fxkit {
class preprocessor;
}

namespace orvane {

class Presenter;
class PostChain;

// One uniform as the launcher shows it.
struct UniformUi {
  std::string name;
  std::string label;
  std::string tooltip;
  std::string type;
  std::uint8_t isInteger = 0;
  std::uint8_t isBool = 0;
  std::uint32_t components = 1;
  float min = 0;
  float max = 0;
  float step = 0;
  std::vector<std::string> items;
  std::vector<float> defaults;
};

// The texture itself (with its format as the GPU layer names it) and what the chain keeps beside it.
struct EffectTexture : TrackedTexture {
  std::int32_t rtvIndex = -1;
  std::uint8_t cleared = 0;
};

struct EffectPass {
  std::unique_ptr<platform::GpuPipeline> pipeline;
  std::uint32_t descriptorBase = 0;
  std::vector<std::uint32_t> renderTargets;
  platform::GpuViewport viewport;
  std::uint32_t topology = 4;
  std::uint32_t vertexCount = 3;
  std::uint8_t clear = 0;
};

struct EffectStatus {
  std::string name;
  std::uint8_t ready = 0;
  std::string text;
  std::vector<UniformUi> uniforms;
};

class EffectChain {
 public:
  // Texture memory: the effect's own textures (not the picture) may take kMaxEffectTextureBytes,
  // those of every effect in the chain together kMaxChainTextureBytes. Checked before anything is
  // made on the GPU: an effect asking for more gets an error text instead.
  static constexpr std::uint64_t kMaxEffectTextureBytes = orvane::kMaxEffectTextureBytes;
  static constexpr std::uint64_t kMaxChainTextureBytes = 2ull << 30;

  // Compiles run in processes of their own, at most kMaxCompilesAtOnce at a time (the others wait
  // in chain order), which share kMaxChainCompileBytes of memory: each may hold its part of it.
  static constexpr std::size_t kMaxCompilesAtOnce = 2;
  static constexpr unsigned long long kMaxChainCompileBytes = 2ull << 30;

  // The effect folders are walked once per round of compiles (and for the launcher's list), on a
  // thread of their own, looking at no more than kMaxFolderEntries entries in each folder: an
  // unpacked shader pack of 50,000 folders would otherwise hold every compile start. The files the
  // chain names are also looked up by name in the folders themselves where a walk was cut short.
  static constexpr std::size_t kMaxFolderEntries = 20000;
  // A compile that has run this long while an effect compiled for the first time this round waits
  // gives its slot back: it is stopped and queued behind the waiting ones, once per round.
  static constexpr double kYieldAfterMs = 2000.0;

  // What one walk of the effect folders found.
  struct FolderScan {
    std::map<std::string, std::filesystem::path> files;  // by file name: the last match in search order
    std::vector<std::filesystem::path> includeFolders;   // each folder, then its subfolders in walk order
    std::vector<std::filesystem::path> cutShort;         // folders with more entries than were looked at
  };
  static std::shared_ptr<const FolderScan> ScanEffectFolders(const std::vector<std::filesystem::path>& folders,
                                                             std::size_t maxEntries);

  struct Compiled {
    std::string error;
    bool stoppedAtLimit = false;  // the compiler was stopped at its time or memory limit, or crashed
    std::uint64_t textureBytes = 0;  // what the effect's own textures take
    fxkit::module module;
    std::map<std::string, std::string> bytecode;  // entry point -> SPIR-V bytes
    std::vector<UniformUi> uniforms;
    EffectSources sources;  // what the compile read, as it began
  };

  struct EffectRecord {
    std::string name;
    std::filesystem::path path;
    std::future<std::shared_ptr<Compiled>> pending;
    std::shared_ptr<std::atomic<bool>> cancelPending;  // set: the pending compile is given up
    bool queued = false;  // a compile for compiledWidth x compiledHeight waits for a free slot
    std::uint64_t scanNeeded = 0;  // the folder walk it waits for (walks are numbered from 1)
    std::int64_t launchedAt = 0;   // when the running compile started
    bool yielding = false;         // the running compile is being stopped to free its slot
    bool yielded = false;          // gave its slot back this round: waits behind the others
    // The last compile stopped at a limit: not compiled again while the files it read (its
    // `sources`) stay the same.
    std::shared_ptr<Compiled> stopped;
    std::shared_ptr<Compiled> compiled;
    std::uint32_t compiledWidth = 0;
    std::uint32_t compiledHeight = 0;
    std::uint8_t ready = 0;
    std::string error;
    bool overBudget = false;  // compiled, but the chain's texture budget is spent before it
    // GPU part
    std::unique_ptr<platform::GpuRootSignature> rootSignature;
    std::vector<std::uint32_t> textureKinds;  // 0 own texture, 1 the picture, 2 unsupported semantic
    std::vector<EffectTexture> textures;
    std::vector<EffectPass> passes;
    std::unique_ptr<platform::GpuResource> uniformBuffer;
    std::uint8_t* uniformMapped = nullptr;
    std::uint32_t sliceSize = 0;
    std::uint32_t tableSize = 1;  // descriptors of each pass's table: the largest binding of any pass + 1
    std::uint32_t sliceIndex = 0;
    std::uint32_t imagesLoading = 0;  // images of its textures not yet on the GPU: not ready until 0
  };

  struct ActiveEffect {
    EffectRecord* record = nullptr;
    std::string name;
    std::uint8_t on = 1;
    std::map<std::string, std::vector<float>> values;
  };

  EffectChain();
  ~EffectChain();
  EffectChain(const EffectChain&) = delete;
  EffectChain& operator=(const EffectChain&) = delete;

  // `compiler` is the program that compiles effects' shaders (quillon-shader-compiler).
  bool Init(Presenter* presenter, std::vector<std::filesystem::path> folders, std::filesystem::path compiler);
  // From the last walk of the folders; each call also starts a new walk (off this thread) for the
  // next, and the first waits for one.
  std::vector<std::string> ListEffectFiles();
  // By the last walk of the folders (the one a compile round waited for); the first call walks.
  std::filesystem::path FindEffectFile(const std::string& name);
  std::filesystem::path ResolveEffectFile(const std::string& nameOrPath);
  bool Update(const EffectsSettings& settings, std::uint32_t width, std::uint32_t height, std::uint32_t format);
  bool TakeFinishedCompiles(const EffectsSettings& settings, bool settled);
  void ApplyTextureBudget(const EffectsSettings& settings);
  std::vector<EffectStatus> Status(const EffectsSettings& settings) const;
  // Gives up the compiles still running (their compiler processes are killed) and frees
  // everything; never waits for a compile to finish.
  void Release();

  // Queues the effect's compile for the current size; it starts once a folder walk begun after
  // this has found the file and fewer than kMaxCompilesAtOnce run.
  void StartCompile(EffectRecord& record);
  void LaunchCompile(EffectRecord& record);
  // Takes over a finished folder walk, starts one for compiles waiting on it, starts queued
  // compiles (first those not yet given up this round, in chain order) and asks a long one to give
  // its slot back when one of those waits.
  void StartQueuedCompiles(const EffectsSettings& settings);
  std::size_t RunningCompiles() const;
  static std::shared_ptr<Compiled> Compile(std::filesystem::path path,
                                           std::vector<std::filesystem::path> includeFolders, std::uint32_t width,
                                           std::uint32_t height, BytecodeCompiler compiler);
  bool RebuildGpu(std::uint32_t width, std::uint32_t height, std::uint32_t format);
  bool BuildEffectGpu(EffectRecord& record);
  using TextureIndex = std::map<std::string, std::uint32_t>;  // texture name -> index in the module
  bool BuildEffectTextures(EffectRecord& record);
  // Checks what can be checked at once and queues the image for loading (LoadEffectImages).
  bool QueueEffectImage(EffectRecord& record, std::uint32_t index, const std::string& source);
  // One step of loading the queued images, one at a time: decoded and scaled on a thread of their
  // own straight into an upload buffer's rows, then copied into their texture on the GPU. An effect
  // whose last image is in is ready. Never waits for the decoding or the copy.
  void LoadEffectImages();
  // Forgets the images still to be loaded for `record` (every record when null); one being decoded
  // is set aside until its thread has finished with the buffer it writes.
  void DropImageLoads(const EffectRecord* record);
  bool BuildEffectRoot(EffectRecord& record);
  bool BuildEffectPass(EffectRecord& record, const fxkit::pass_info& pass, const TextureIndex& byName);
  bool BuildPassTextureTable(EffectRecord& record, const fxkit::pass_info& pass, const TextureIndex& byName,
                             EffectPass& out);
  bool BuildEffectUniforms(EffectRecord& record);
  static void GpuSetupFailed(const EffectRecord& record, const std::string& why);
  bool CreateTexture(EffectTexture& texture, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                     bool withView, platform::GpuState initialState);
  void CreateTextureView(EffectTexture& texture, std::uint32_t index);
  platform::GpuDescriptor RtvHandle(std::uint32_t index) const;
  platform::GpuDescriptor SrvCpuHandle(std::uint32_t index) const;
  platform::GpuDescriptor SrvGpuHandle(std::uint32_t index) const;

  // Runs the active effects on the post chain's working texture: copied in, every pass of every
  // effect in chain order, copied back. Records into `list` (the frame's).
  void Apply(platform::GpuCommandList* list, PostChain& postChain);

  // Writes one frame's uniform values of `record` into `slice` (sliceSize bytes): sources the chain
  // fills ("date", "timer", "random", "pingpong", "frametime", "framecount"), else the user's
  // values, else the initial values, else zeros.
  void FillUniforms(const EffectRecord& record, const std::map<std::string, std::vector<float>>& values,
                    std::uint8_t* slice) const;
  // `now` is milliseconds since the chain started; `v` holds 16 values.
  void SourceValue(const std::string& source, const fxkit::uniform_info& u, double now, double* v) const;

  std::uint64_t generation() const { return generation_; }

 private:
  friend class EffectChainTestAccess;

  static constexpr std::uint32_t kEffectSrvSlots = 1024;
  static constexpr std::uint32_t kEffectRtvSlots = 128;

  // Apply on any picture: `copyOut` records a copy of the picture into the given texture (in
  // copy-destination state), `copyIn` one from the given texture (in copy-source state) back.
  void ApplyWith(platform::GpuCommandList* list, const std::function<void(platform::GpuResource&)>& copyOut,
                 const std::function<void(platform::GpuResource&)>& copyIn);
  void ClearEffectTexture(platform::GpuCommandList* list, EffectTexture& texture);
  void PrepareEffectTextures(platform::GpuCommandList* list, EffectRecord& record);
  void DrawEffectPass(platform::GpuCommandList* list, EffectRecord& record, const EffectPass& pass);

  // An effect image on its way to its texture: waiting, being decoded (`decoded` valid) or being
  // copied (`fence` set).
  struct ImageLoad {
    EffectRecord* record = nullptr;
    std::uint32_t index = 0;  // the texture's in the record
    std::string source;
    std::filesystem::path path;
    std::unique_ptr<platform::GpuResource> upload;
    platform::GpuFootprint footprint;
    std::future<std::string> decoded;  // empty when the image is in its rows, else why not
    // Set when the load is given up: the decoding ends within a row of its work.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::GpuCommandAllocator> allocator;
    std::unique_ptr<platform::GpuCommandList> list;
    std::unique_ptr<platform::GpuFence> fence;
  };
  bool StartImageLoad(ImageLoad& load);
  bool SubmitImageCopy(ImageLoad& load);
  void FailImageLoad(EffectRecord& record, const std::string& error);
  static bool ImageLoadFinished(ImageLoad& load);

  Presenter* presenter_ = nullptr;
  platform::GpuDevice* device_ = nullptr;
  std::vector<std::filesystem::path> folders_;
  std::shared_ptr<const FolderScan> scan_;                       // the last finished walk
  std::future<std::shared_ptr<const FolderScan>> scanning_;      // the running one
  std::uint64_t scansStarted_ = 0;
  std::uint64_t scanDone_ = 0;  // the number of scan_
  std::string cutShortLogged_;  // the folders last logged as cut short
  void TakeFolderScan(bool wait);
  void RequestFolderScan();
  BytecodeCompiler compiler_;  // the program and its limits; each compile adds its file and its cancel flag
  std::unique_ptr<platform::GpuDescriptorHeap> srvHeap_;
  std::unique_ptr<platform::GpuDescriptorHeap> rtvHeap_;
  std::uint32_t nextSrv_ = 0;
  std::uint32_t nextRtv_ = 0;
  EffectTexture colorTarget_;
  EffectTexture colorCopy_;
  EffectTexture placeholder_;
  std::uint32_t builtWidth_ = 0;
  std::uint32_t builtHeight_ = 0;
  std::uint32_t builtFormat_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::int64_t sizeChangedAt_ = 0;
  bool rebuildNeeded_ = false;
  std::map<std::string, std::unique_ptr<EffectRecord>> records_;
  std::vector<ActiveEffect> active_;
  std::deque<ImageLoad> imageQueue_;
  std::unique_ptr<ImageLoad> imageLoad_;                  // the one being decoded or copied
  std::vector<std::unique_ptr<ImageLoad>> droppedLoads_;  // given up while their thread still writes
  std::uint64_t generation_ = 0;
  std::uint64_t frameCount_ = 0;
  std::int64_t startTicks_ = 0;
  std::int64_t lastApplyTicks_ = 0;
  float frameTimeMs_ = 16.7f;
};

const fxkit::annotation* FindAnnotation(const std::vector<fxkit::annotation>& annotations, const std::string& name);
std::string AnnotationText(const std::vector<fxkit::annotation>& annotations, const std::string& name);
float AnnotationNumber(const fxkit::annotation& annotation);
// The launcher data of a uniform; false when the launcher does not show it.
bool MakeUniformUi(const fxkit::uniform_info& uniform, UniformUi& out);

// The GPU layer's topology of a pass's topology (1 point list, 2 line list, 3 line strip,
// 4 triangle list, 5 triangle strip; anything else a triangle list).
platform::GpuTopology EffectTopology(std::uint32_t topology);

}  // namespace orvane
