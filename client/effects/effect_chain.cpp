// The effect chain's main-thread side: effect folders and files, the record per effect, compile
// start and collection, rebuild decisions and the status for the launcher.

#include "client/effects/effect_chain.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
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

// The file `name` names directly in `folder`: only a name of one part, and only a plain file, as
// the walk would list it (a link is never followed).
fs::path EffectFileDirectlyIn(const fs::path& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) {
    return {};
  }
  const fs::path file = folder / fs::path(std::u8string(name.begin(), name.end()));
  std::error_code ec;
  return fs::symlink_status(file, ec).type() == fs::file_type::regular ? file : fs::path();
}

// The file `name` names in the effect folders by `scan`: the last match in search order. A folder
// the walk cut short may hold it among the entries the walk did not reach (a flat folder of tens of
// thousands of files lists them in no useful order), so its own files are looked up by name too.
fs::path FindInEffectFolders(const EffectChain::FolderScan& scan, const std::vector<fs::path>& folders,
                             const std::string& name) {
  const auto found = scan.files.find(name);
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (found != scan.files.end() && IsWithinFolder(found->second, *folder)) return found->second;
    if (std::find(scan.cutShort.begin(), scan.cutShort.end(), *folder) == scan.cutShort.end()) continue;
    fs::path direct = EffectFileDirectlyIn(*folder, name);
    if (!direct.empty()) return direct;
  }
  return found == scan.files.end() ? fs::path() : found->second;
}

}  // namespace

// Breadth first, so that a folder's own files are seen before whatever a deep subfolder holds. A
// link is neither listed nor entered, whatever it points at; a folder that cannot be read
// contributes nothing.
std::shared_ptr<const EffectChain::FolderScan> EffectChain::ScanEffectFolders(const std::vector<fs::path>& folders,
                                                                              std::size_t maxEntries) {
  auto scan = std::make_shared<FolderScan>();
  for (const fs::path& folder : folders) {
    scan->includeFolders.push_back(folder);
    std::deque<fs::path> dirs{folder};
    std::size_t entries = 0;
    bool cut = false;
    while (!dirs.empty() && !cut) {
      const fs::path dir = std::move(dirs.front());
      dirs.pop_front();
      std::error_code ec;
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (++entries > maxEntries) {
          cut = true;
          break;
        }
        const fs::directory_entry& entry = *it;
        std::error_code link_ec, dir_ec;
        if (entry.is_symlink(link_ec)) continue;
        if (entry.is_directory(dir_ec)) {
          scan->includeFolders.push_back(entry.path());
          dirs.push_back(entry.path());
          continue;
        }
        scan->files[FileNameUtf8(entry.path())] = entry.path();
      }
    }
    if (cut) scan->cutShort.push_back(folder);
  }
  return scan;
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

void EffectChain::RequestFolderScan() {
  if (scanning_.valid()) return;
  try {
    scanning_ = std::async(std::launch::async, &EffectChain::ScanEffectFolders, folders_, kMaxFolderEntries);
    ++scansStarted_;
  } catch (const std::system_error&) {
    // No thread for it: asked again by the next update.
  }
}

void EffectChain::TakeFolderScan(bool wait) {
  if (!scanning_.valid()) return;
  if (!wait && scanning_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  scan_ = scanning_.get();
  scanDone_ = scansStarted_;
  std::string cut;
  for (const fs::path& folder : scan_->cutShort) cut += (cut.empty() ? "" : ", ") + folder.string();
  if (cut != cutShortLogged_ && !cut.empty()) {
    spdlog::warn("Effect folders: {} {} more than {} entries; only the first {} were looked at", LogText(cut),
                 scan_->cutShort.size() == 1 ? "holds" : "each hold", kMaxFolderEntries, kMaxFolderEntries);
  }
  cutShortLogged_ = cut;
}

std::vector<std::string> EffectChain::ListEffectFiles() {
  TakeFolderScan(!scan_);
  if (!scan_) {
    RequestFolderScan();
    TakeFolderScan(true);
  }
  std::vector<std::string> names;
  if (scan_) {
    for (const auto& [name, path] : scan_->files) {
      if (path.extension() == ".fx") names.push_back(name);
    }
  }
  RequestFolderScan();  // for the next call
  return names;
}

fs::path EffectChain::FindEffectFile(const std::string& name) {
  // Only names of files found in the effect folders can match, so a name holding "../" or an
  // absolute path finds nothing. The last match wins: the data folder comes after the program's.
  if (!scan_) {
    RequestFolderScan();
    TakeFolderScan(true);
  }
  if (!scan_) return {};
  return FindInEffectFolders(*scan_, folders_, name);
}

fs::path EffectChain::ResolveEffectFile(const std::string& text) {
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
  record.queued = true;
  record.yielded = false;
  record.scanNeeded = scansStarted_ + 1;  // the effect may have been added since the last walk began
}

std::size_t EffectChain::RunningCompiles() const {
  std::size_t running = 0;
  for (const auto& [name, record] : records_) running += record->pending.valid() ? 1 : 0;
  return running;
}

void EffectChain::LaunchCompile(EffectRecord& record) {
  record.queued = false;
  record.path = FindInEffectFolders(*scan_, folders_, record.name);
  if (record.path.empty()) {
    record.error = "file not found";
    if (!scan_->cutShort.empty()) {
      record.error += ": the effect folder " + scan_->cutShort.front().string() + " holds more than " +
                      std::to_string(kMaxFolderEntries) + " entries, and only the first " +
                      std::to_string(kMaxFolderEntries) + " were looked at";
    }
    ++generation_;
    return;
  }
  // A compile stopped at a limit stops there again: the same files are not compiled again (a size
  // change would otherwise pay the limit's time each time).
  if (record.stopped && !record.stopped->sources.files.empty() &&
      record.stopped->sources.files.front().path == record.path && EffectSourcesUnchanged(record.stopped->sources)) {
    record.compiled = record.stopped;
    record.error = record.stopped->error;
    record.overBudget = false;
    rebuildNeeded_ = true;
    ++generation_;
    spdlog::info("Effect {}: not compiled again; unchanged since its compile was stopped", LogText(record.name));
    return;
  }
  std::vector<fs::path> includes{record.path.parent_path()};
  includes.insert(includes.end(), scan_->includeFolders.begin(), scan_->includeFolders.end());
  BytecodeCompiler compiler = compiler_;
  compiler.residentBytes = std::min(compiler.residentBytes, kMaxChainCompileBytes / kMaxCompilesAtOnce);
  record.cancelPending = std::make_shared<std::atomic<bool>>(false);
  compiler.cancelled = record.cancelPending;
  record.stopped.reset();
  record.yielding = false;
  record.launchedAt = platform::QpcNow();
  try {
    record.pending = std::async(std::launch::async, &EffectChain::Compile, record.path, std::move(includes),
                                record.compiledWidth, record.compiledHeight, std::move(compiler));
  } catch (const std::system_error& e) {
    record.error = e.what();  // no thread for the task; retried with the next size
  }
}

void EffectChain::StartQueuedCompiles(const EffectsSettings& settings) {
  TakeFolderScan(false);
  std::vector<EffectRecord*> queued;  // in chain order, those not given up this round first
  bool waitingForScan = false;
  for (bool yielded : {false, true}) {
    for (const EffectEntry& entry : settings.chain) {
      if (!entry.on) continue;
      auto it = records_.find(entry.file);
      if (it == records_.end() || !it->second->queued || it->second->yielded != yielded) continue;
      if (std::find(queued.begin(), queued.end(), it->second.get()) != queued.end()) continue;  // named twice
      if (it->second->scanNeeded > scanDone_) {
        waitingForScan = true;
      } else {
        queued.push_back(it->second.get());
      }
    }
  }
  if (waitingForScan) RequestFolderScan();
  std::size_t running = RunningCompiles();
  std::size_t next = 0;
  for (; next < queued.size() && running < kMaxCompilesAtOnce; ++next) {
    LaunchCompile(*queued[next]);
    running += queued[next]->pending.valid() ? 1 : 0;
  }
  // Effects still waiting that have not had their turn this round: a compile that has run long
  // gives its slot back, so that a quick effect behind slow ones is not held for their limits.
  std::size_t fresh = 0;
  for (std::size_t i = next; i < queued.size(); ++i) fresh += queued[i]->yielded ? 0 : 1;
  const std::int64_t now = platform::QpcNow();
  for (auto& [name, record] : records_) {
    if (fresh == 0) break;
    if (!record->pending.valid() || record->yielding || record->yielded) continue;
    if (platform::QpcTicksToMs(now - record->launchedAt) <= kYieldAfterMs) continue;
    record->yielding = true;
    record->cancelPending->store(true);
    --fresh;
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
      std::shared_ptr<Compiled> result = record.pending.get();
      if (record.yielding && !result->error.empty() && !result->stoppedAtLimit) {
        // Gave its slot back: compiled again from the start once the others had their turn.
        record.yielding = false;
        record.yielded = true;
        record.queued = true;
        continue;
      }
      record.yielding = false;
      DropImageLoads(&record);
      record.compiled = std::move(result);
      if (record.compiled->stoppedAtLimit) record.stopped = record.compiled;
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
  StartQueuedCompiles(settings);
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
  if (scanning_.valid()) scanning_.wait();  // bounded by the entries it may look at
  scanning_ = {};
  scan_.reset();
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
