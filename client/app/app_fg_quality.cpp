// [SECTION] The quality bench (bench mode 3): how close frame generation's middle picture comes to
// the real picture it stands in for.
//
// The bench source draws its picture one step further per sequence number, so the picture between
// two even ones is the odd one in between. Main thread only: the sums are never shared. Frame
// generation is driven here directly, with its own settings, whatever the user's frame-generation
// setting says, and never reaches the screen.

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/video/frame_gen_quality_report.h"

namespace orvane {

namespace {

constexpr float kMiddlePhase = 0.5f;

}  // namespace

void App::RecordFgQuality(platform::GpuCommandList* list) {
  if (frameChoice.newPicture && fgState.available) {
    const std::uint64_t sequence = current.sequence;
    if (sequence % 2 == 1) {
      frameGen.CaptureTruth(list);
      fgQuality.truth = sequence;
    } else {
      // The previous evaluation has been on the GPU for at least a picture; read it before the
      // next one overwrites it.
      std::array<float, FrameGen::kQualityTiles> errors{};
      if (frameGen.ReadQuality(errors)) {
        for (std::size_t i = 0; i < errors.size(); ++i) fgQuality.tileSums[i] += errors[i];
        ++fgQuality.pairs;
      }
      frameGen.PushFrame(list, pool, current, true, false);
      // Only a pair two steps apart with the truth of the step between them is measured: a
      // dropped picture would make the comparison one of different moments.
      if (frameGen.pairValid() && sequence == fgQuality.lastPushed + 2 && sequence == fgQuality.truth + 1) {
        frameGen.Generate(list, kMiddlePhase, false);
        frameGen.EvaluateQuality(list);
      }
      fgQuality.lastPushed = sequence;
    }
  }
  postChain.OutputWorking(list);
}

std::string App::ReportFgQuality() {
  if (fgQuality.pairs == 0) {
    std::string text = "FG quality: no frame pairs were measured";
    spdlog::warn("{}", text);
    return text;
  }
  std::string text = FormatFrameGenQuality(MakeFrameGenQualityReport(fgQuality.tileSums, fgQuality.pairs));
  spdlog::info("{}", text);
  return text;
}

}  // namespace orvane
