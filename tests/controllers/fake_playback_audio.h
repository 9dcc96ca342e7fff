// A made-up set of playback devices and endpoints that records what is put into the opened device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dualsense_audio.h"

namespace ctrltest {

using orvane::platform::AudioEndpoint;
using orvane::platform::HapticsDevice;
using orvane::platform::PlaybackFormat;

// Stands in for the platform playback calls. The public fields set up the devices, formats and
// failures a test wants. The counters and `puts` record what the code under test did with them.
class FakeAudio : public orvane::platform::PlaybackAudioApi {
 public:
  // Guards only `lists`, `queued`, `clears` and `puts`, which the test thread reads while the
  // output may be writing. `DeviceFormat`, `OpenDevice` and the endpoint calls touch their fields
  // without it.
  std::mutex lock;
  bool listFails = false;
  std::vector<std::string> devices;
  std::map<std::string, int> channels;  // a device missing here has no readable format
  bool failOpen = false;
  bool failStream = false;
  // Returned by `OpenedFormat` for every handle, whatever channel count and rate were asked for
  // when opening.
  PlaybackFormat opened{4, 48000};
  int opens = 0;
  int closes = 0;
  int lists = 0;
  std::string openedName;
  // Bytes reported as still waiting: `Put` adds its byte count, `Clear` sets it to zero, and a
  // test may set it directly to fake a backlog.
  int queued = 0;
  int clears = 0;
  std::vector<std::vector<std::int16_t>> puts;  // each put as samples
  std::vector<AudioEndpoint> endpoints;
  std::string defaultEndpoint;
  bool endpointsReadable = false;
  std::vector<std::string> fullVolume;

  // The names are copied out even when `listFails` makes the call report failure, and every call
  // counts in `lists`.
  bool ListPlaybackDevices(std::vector<std::string>* names) override {
    std::lock_guard<std::mutex> guard(lock);
    ++lists;
    *names = devices;
    return !listFails;
  }
  bool DeviceFormat(const std::string& name, PlaybackFormat* format) override {
    auto it = channels.find(name);
    if (it == channels.end()) return false;
    *format = PlaybackFormat{it->second, 48000};
    return true;
  }
  // A refused open returns null before `opens` is counted. Each handle returned is a heap string
  // that stays alive until `CloseDevice` deletes it.
  HapticsDevice* OpenDevice(const std::string& name, int ch, int rate) override {
    EXPECT_EQ(ch, 4);
    EXPECT_EQ(rate, 48000);
    if (failOpen) return nullptr;
    ++opens;
    openedName = name;
    // The handle is opaque to the output; here it is the device's name.
    return reinterpret_cast<HapticsDevice*>(new std::string(name));
  }
  PlaybackFormat OpenedFormat(HapticsDevice*) override { return opened; }
  // The stream is expected at 3000 Hz, unlike the 48000 Hz the device itself is opened at.
  bool StartStream(HapticsDevice*, int ch, int rate) override {
    EXPECT_EQ(ch, 4);
    EXPECT_EQ(rate, 3000);
    return !failStream;
  }
  // Null is ignored, so `closes` counts only handles this fake actually handed out.
  void CloseDevice(HapticsDevice* device) override {
    if (device == nullptr) return;
    ++closes;
    delete reinterpret_cast<std::string*>(device);
  }
  int Queued(HapticsDevice*) override {
    std::lock_guard<std::mutex> guard(lock);
    return queued;
  }
  bool Clear(HapticsDevice*) override {
    std::lock_guard<std::mutex> guard(lock);
    ++clears;
    queued = 0;
    return true;
  }
  // Decodes little-endian 16-bit pairs: bytes 0x30 0xF8 become -2000. An odd trailing byte is not
  // decoded but still counts in `queued`.
  bool Put(HapticsDevice*, const void* data, int bytes) override {
    std::lock_guard<std::mutex> guard(lock);
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::vector<std::int16_t> samples;
    for (int i = 0; i + 1 < bytes; i += 2) samples.push_back(static_cast<std::int16_t>(p[i] | p[i + 1] << 8));
    puts.push_back(std::move(samples));
    queued += bytes;
    return true;
  }
  std::string Error() override { return "no such luck"; }
  bool ListEndpoints(std::vector<AudioEndpoint>* list, std::string* defaultId) override {
    *list = endpoints;
    *defaultId = defaultEndpoint;
    return endpointsReadable;
  }
  bool SetEndpointFullVolume(const std::string& id) override {
    fullVolume.push_back(id);
    return true;
  }
  // Locked, so a test can poll the count while the output's thread is still putting.
  std::size_t Puts() {
    std::lock_guard<std::mutex> guard(lock);
    return puts.size();
  }
};

}  // namespace ctrltest
