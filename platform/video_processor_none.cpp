/*
 * Build for platforms with no video processor device: opening one always yields null.
 */
#include "platform/video_processor.h"

namespace orvane::platform {

std::unique_ptr<VideoProcessorDevice> OpenVideoProcessorDevice(const AdapterLuid&) { return nullptr; }

}  // namespace orvane::platform
