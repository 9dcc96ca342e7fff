// The effect chain's main-thread side: effect folders and files, the record per effect, compile
// start and collection, rebuild decisions and the status for the launcher.

#include "client/effects/effect_chain.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "client/settings/log_text.h"
#include "client/video/presenter.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr double kSettleMs = 400.0;

std::string FileNameUtf8(const fs::path& p) {
  const std::u8string u = p.filename().u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

void WalkEffectFolder(const fs::path& folder, const std::function<void(const fs::directory_entry&)>& visit,
                      std::vector<fs::path>* subfolders) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code link_ec;
    if (entry.is_symlink(link_ec)) {
      // A link is neither listed nor entered, whatever it points at.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) {
      if (subfolders) subfolders->push_back(entry.path());
      continue;
    }
    visit(entry);
  }
}

EffectChain::EffectChain() = default;

EffectChain::~EffectChain() {
  Release();
}

bool EffectChain::Init(Presenter* presenter, std::vector<fs::path> folders, fs::path compiler) {
  presenter_ = presenter;
  device_ = presenter ? presenter->device() : nullptr;
  folders_ = std::move(folders);
  compiler_.program = std::move(compiler);
  if (!device_) return false;
  if (platform::GpuFailed(device_->CreateDescriptorHeap(platform::GpuDescriptorHeapType::kShaderResources, kEffectSrvSlots, srvHeap_)) ||
      platform::GpuFailed(device_->CreateDescriptorHeap(platform::GpuDescriptorHeapType::kRenderTargets, kEffectRtvSlots, rtvHeap_))) {
    srvHeap_.reset();
    rtvHeap_.reset();
    device_ = nullptr;
    return false;
  }
  startTicks_ = lastApplyTicks_ = platform::QpcNow();
  return true;
}

std::vector<std::string> EffectChain::ListEffectFiles() const {
  std::set<std::string> names;
  for (const auto& folder : folders_) {
    WalkEffectFolder(folder, [&names](const fs::directory_entry& e) {
      if (e.path().extension() == ".fx") names.insert(FileNameUtf8(e.path()));
    });
  }
  return {names.begin(), names.end()};
}

fs::path EffectChain::FindEffectFile(const std::string& name) const {
  // Only names of files found in the effect folders can match, so a name holding "../" or an
  // absolute path finds nothing. The last match wins: the data folder comes after the program's.
  fs::path found;
  for (const auto& folder : folders_) {
    WalkEffectFolder(folder, [&](const fs::directory_entry& e) {
      if (FileNameUtf8(e.path()) == name) found = e.path();
    });
  }
  return found;
}

fs::path EffectChain::ResolveEffectFile(const std::string& text) const {
  const std::size_t slash = text.find_last_of("\\/");
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // A drive name ("C:x.png") is a root name, not part of the file name.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name = name.substr(2);
  if (name.empty()) return {};
  return FindEffectFile(name);
}

void EffectChain::StartCompile(EffectRecord& record) {
  DropImageLoads(&record);
  record.ready = 0;
  record.error.clear();
  record.compiledWidth = width_;
  record.compiledHeight = height_;
  record.path = FindEffectFile(record.name);
  record.queued = false;
  if (record.path.empty()) {
    record.error = "file not found";
    return;
  }
  if (RunningCompiles() < kMaxCompilesAtOnce) {
    LaunchCompile(record);
  } else {
    record.queued = true;
  }
}

std::size_t EffectChain::RunningCompiles() const {
  std::size_t running = 0;
  for (const auto& [name, record] : records_) running += record->pending.valid() ? 1 : 0;
  return running;
}

void EffectChain::LaunchCompile(EffectRecord& record) {
  record.queued = false;
  std::vector<fs::path> includes{record.path.parent_path()};
  for (const auto& folder : folders_) {
    includes.push_back(folder);
    std::vector<fs::path> subfolders;
    WalkEffectFolder(folder, [](const fs::directory_entry&) {}, &subfolders);
    includes.insert(includes.end(), subfolders.begin(), subfolders.end());
  }
  BytecodeCompiler compiler = compiler_;
  compiler.residentBytes = std::min(compiler.residentBytes, kMaxChainCompileBytes / kMaxCompilesAtOnce);
  record.cancelPending = std::make_shared<std::atomic<bool>>(false);
  compiler.cancelled = record.cancelPending;
  try {
    record.pending = std::async(std::launch::async, &EffectChain::Compile, record.path, std::move(includes),
                                record.compiledWidth, record.compiledHeight, std::move(compiler));
  } catch (const std::system_error& e) {
    record.error = e.what();  // no thread for the task; retried with the next size
  }
}

// Takes over every finished compile of an effect in the chain (true when any finished) and, once
// the size has settled, starts one for each effect compiled for another size.
bool EffectChain::TakeFinishedCompiles(const EffectsSettings& settings, bool settled) {
  bool tookOver = false;
  for (const EffectEntry& entry : settings.chain) {
    if (!entry.on || entry.file.empty()) continue;
    auto& slot = records_[entry.file];
    if (!slot) {
      slot = std::make_unique<EffectRecord>();
      slot->name = entry.file;
    }
    EffectRecord& record = *slot;
    if (record.pending.valid()) {
      if (record.pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      DropImageLoads(&record);
      record.compiled = record.pending.get();
      record.error = record.compiled->error;
      record.overBudget = false;
      record.ready = 0;
      rebuildNeeded_ = true;
      tookOver = true;
      ++generation_;
      if (!record.error.empty()) {
        spdlog::warn("Effect {}: {}", LogText(record.name), LogText(record.error));
      } else {
        std::size_t passes = 0;
        for (const auto& technique : record.compiled->module.techniques) passes += technique.passes.size();
        spdlog::info("Effect {} compiled ({}x{}, {} passes)", LogText(record.name), record.compiledWidth,
                     record.compiledHeight, passes);
      }
    }
    if (settled && (record.compiledWidth != width_ || record.compiledHeight != height_)) StartCompile(record);
  }
  // Compiles waiting for a slot start in chain order as the running ones end.
  std::size_t running = RunningCompiles();
  for (const EffectEntry& entry : settings.chain) {
    if (running >= kMaxCompilesAtOnce) break;
    if (!entry.on) continue;
    auto it = records_.find(entry.file);
    if (it == records_.end() || !it->second->queued) continue;
    LaunchCompile(*it->second);
    running += it->second->pending.valid() ? 1 : 0;
  }
  return tookOver;
}

// The chain's texture budget, spent in chain order: an effect that would take the total past
// it stays off with a text saying why, and comes on again when effects before it go.
void EffectChain::ApplyTextureBudget(const EffectsSettings& settings) {
  std::uint64_t spent = 0;
  for (const EffectEntry& entry : settings.chain) {
    if (!entry.on) continue;
    auto it = records_.find(entry.file);
    if (it == records_.end()) continue;
    EffectRecord& record = *it->second;
    if (!record.compiled || !record.compiled->error.empty() || record.pending.valid()) continue;
    const std::uint64_t bytes = record.compiled->textureBytes;
    const bool over = spent + bytes > kMaxChainTextureBytes;
    if (!over) spent += bytes;
    if (over == record.overBudget) continue;
    record.overBudget = over;
    record.error = over ? "the effects before it already use " + std::to_string(spent >> 20) +
                              " MiB of textures; with its " + std::to_string(bytes >> 20) +
                              " MiB the chain would need more than " + std::to_string(kMaxChainTextureBytes >> 20) +
                              " MiB"
                        : std::string();
    record.ready = 0;
    if (over) DropImageLoads(&record);
    rebuildNeeded_ = true;
    ++generation_;
    if (over) spdlog::warn("Effect {}: {}", LogText(record.name), LogText(record.error));
  }
}

bool EffectChain::Update(const EffectsSettings& settings, std::uint32_t width, std::uint32_t height,
                         std::uint32_t format) {
  active_.clear();
  if (!device_ || width == 0 || height == 0 || !settings.enabled) return false;

  const std::int64_t now = platform::QpcNow();
  if (width != width_ || height != height_) {
    sizeChangedAt_ = width_ == 0 ? 0 : now;
    width_ = width;
    height_ = height;
  }
  const bool settled = sizeChangedAt_ == 0 || platform::QpcTicksToMs(now - sizeChangedAt_) > kSettleMs;

  const bool tookOver = TakeFinishedCompiles(settings, settled);
  ApplyTextureBudget(settings);

  if (format != 0 && settled && (tookOver || rebuildNeeded_ || width_ != builtWidth_ || height_ != builtHeight_ || format != builtFormat_)) {
    rebuildNeeded_ = !RebuildGpu(width_, height_, format);
    ++generation_;
  }
  LoadEffectImages();
  if (format == 0) return false;
  if (width_ != builtWidth_ || height_ != builtHeight_) return false;
  for (const EffectEntry& entry : settings.chain) {
    if (!entry.on) continue;
    auto it = records_.find(entry.file);
    if (it == records_.end() || it->second->ready != 1) continue;
    active_.push_back(ActiveEffect{it->second.get(), entry.file, 1, entry.values});
  }
  return !active_.empty();
}

std::vector<EffectStatus> EffectChain::Status(const EffectsSettings& settings) const {
  std::vector<EffectStatus> out;
  for (const EffectEntry& entry : settings.chain) {
    EffectStatus s;
    s.name = entry.file;
    auto it = records_.find(entry.file);
    if (it == records_.end()) {
      s.text = settings.enabled && entry.on ? "compiling" : "";
    } else {
      const EffectRecord& r = *it->second;
      if (r.compiled) s.uniforms = r.compiled->uniforms;
      s.ready = r.ready;
      if (!r.error.empty()) s.text = r.error;
      else if (r.compiled && !r.pending.valid() && !r.queued && r.imagesLoading == 0) s.text = "ready";
      else s.text = "compiling";
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

void ResetTexture(EffectTexture& t) { t = EffectTexture{}; }

}  // namespace

void EffectChain::Release() {
  // Every compile is told first, so that their processes are killed together; each task then ends
  // within one look at its flag, or the kit's own bounded step it is in.
  for (auto& [name, record] : records_) {
    if (record->cancelPending) record->cancelPending->store(true);
  }
  for (auto& [name, record] : records_) {
    if (record->pending.valid()) record->pending.wait();
  }
  // An image being decoded still writes into its upload buffer, a copy may still read it: the
  // decoding is told to stop and ends within a row of its work, the copy within one image's.
  DropImageLoads(nullptr);
  for (const auto& load : droppedLoads_) {
    if (load->decoded.valid()) load->decoded.wait();
    if (load->fence) load->fence->Wait(1, -1);
  }
  droppedLoads_.clear();
  active_.clear();
  records_.clear();
  ResetTexture(colorTarget_);
  ResetTexture(colorCopy_);
  ResetTexture(placeholder_);
  srvHeap_.reset();
  rtvHeap_.reset();
  presenter_ = nullptr;
  device_ = nullptr;
}

}  // namespace orvane
