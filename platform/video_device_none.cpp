/*
 * Gives every adapter the answer "no video device": opening yields null, and the profile query
 * fails without touching the profiles.
 */
#include "platform/video_device.h"

namespace orvane::platform {

std::unique_ptr<VideoDevice> OpenVideoDevice(const AdapterLuid&) { return nullptr; }

bool QueryVideoDecodeProfiles(const AdapterLuid&, VideoDecodeProfiles*) { return false; }

}  // namespace orvane::platform
