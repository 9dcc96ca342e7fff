// [SECTION] The picture path of the frame loop: the surface pool and the post chain.

#include "client/app/app.h"

namespace orvane {

DecoderOpener App::MakeDecoderOpener() { return {}; }

void App::ClearPictures() { heldPicture = false; }

bool App::AcquireFrame(HeldFrame&) { return false; }

bool App::RecordPicture(platform::GpuCommandList*, bool) { return false; }

void App::ReleasePicture() {}

void App::InvalidatePicturePlan() {}

bool App::PlanUsesRtx() const { return false; }

bool App::PlanIsDirect() const { return false; }

std::uint64_t App::PicturesDropped() const { return 0; }

std::uint64_t App::DecodeFenceCompleted() const { return 0; }

}  // namespace orvane
