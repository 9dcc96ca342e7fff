#include "platform/video_device.h"

namespace orvane::platform {

bool QueryVideoDecodeProfiles(const AdapterLuid&, VideoDecodeProfiles*) { return false; }

}  // namespace orvane::platform
