// The effect chain in the client: set up beside the post chain, run on its working texture between
// scaling and the output pass, released before the presenter.

#include <spdlog/spdlog.h>

#include <system_error>

#include "client/app/app.h"
#include "platform/data_folder.h"

namespace orvane {

namespace {

// The working texture's format as the effect chain names formats; 0 for one it does not take.
std::uint32_t FormatNumber(platform::GpuFormat format) {
  switch (format) {
    case platform::GpuFormat::kRgba8: return 28;
    case platform::GpuFormat::kBgra8: return 87;
    case platform::GpuFormat::kRgb10a2: return 24;
    case platform::GpuFormat::kRgba16f: return 10;
    default: return 0;
  }
}

std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace

void App::InitEffects() {
  std::vector<std::filesystem::path> folders;
  const std::filesystem::path program = ProgramFolder();
  if (!program.empty()) folders.push_back(program / "effects");
  const std::filesystem::path data = platform::DataFolder() / "effects";
  std::error_code error;
  std::filesystem::create_directories(data, error);
  folders.push_back(data);
  if (!effects.Init(&presenter, std::move(folders), effectCompiler))
    spdlog::warn("Effects: no GPU device, effects are off");
}

bool App::EffectsWanted() const {
  if (!settings.effects.enabled) return false;
  for (const EffectEntry& entry : settings.effects.chain) {
    if (entry.on && !entry.file.empty()) return true;
  }
  return false;
}

void App::EffectStep(platform::GpuCommandList* list) {
  ApplyEffects(list);
  postChain.OutputWorking(list);
}

void App::ApplyEffects(platform::GpuCommandList* list) {
  std::uint32_t width = 0, height = 0;
  platform::GpuFormat format = platform::GpuFormat::kUnknown;
  // An HDR10 picture passes untouched: effects are written for SDR pictures.
  if (postChain.plan().hdrContent || !postChain.WorkingTextureInfo(width, height, format)) return;
  const bool ready =
      effects.Update(settings.effects, width, height, FormatNumber(format)) && settings.effects.enabled;
  // Compared in place: the chain is copied only when it changed, not every frame.
  const bool same = effectsSeen && effectsSeen->generation == effects.generation() &&
                    effectsSeen->enabled == settings.effects.enabled && effectsSeen->ready == ready &&
                    effectsSeen->chain == settings.effects.chain;
  if (!same) {
    effectsSeen = EffectsSeen{effects.generation(), settings.effects.enabled, settings.effects.chain, ready};
    InvalidatePicturePlan();
  }
  // A picture the post chain did not render again still holds the effects' last result.
  if (ready && postChain.needsRender()) effects.Apply(list, postChain);
}

void App::UpdateEffectsForLauncher() {
  effects.Update(settings.effects, presenter.width(), presenter.height(), 0);
}

void App::GatherEffectState(std::vector<std::string>& files, std::vector<WebEffectStatus>& statuses) {
  const double now = NowSeconds();
  if (effectFilesAt < 0 || now - effectFilesAt > 3.0) {
    effectFiles = effects.ListEffectFiles();
    effectFilesAt = now;
  }
  files = effectFiles;
  statuses.clear();
  for (const EffectStatus& status : effects.Status(settings.effects)) {
    WebEffectStatus& out = statuses.emplace_back();
    out.ready = status.ready == 1;
    out.state = status.text;
    for (const UniformUi& u : status.uniforms) {
      out.params.push_back(WebEffectParam{u.name, u.label, u.tooltip, u.type, u.isInteger != 0, u.isBool != 0, u.min,
                                          u.max, u.step, u.items, u.defaults});
    }
  }
}

void App::ReleaseEffects() { effects.Release(); }

}  // namespace orvane
