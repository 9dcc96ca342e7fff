#pragma once

// The hand-over point between the video decoders and the renderer: four slots of picture textures
// on the renderer's device, two fences that order the writers' and the reader's GPU work, and a
// short queue of records naming the pictures that are ready.
//
// The protocol every producer and consumer follows:
//   - a producer writes slot after slot (0, 1, 2, 3, 0, ...); before writing a slot whose
//     releaseValue is not 0 its queue waits for the release fence to reach that value; after its
//     copies it signals the decode fence with its own counter (one more per picture) and pushes a
//     DecodedFrame naming the slot and that value;
//   - the renderer's queue waits for the decode fence to reach the record's decodeFenceValue (and
//     its flowFenceValue before frame generation reads the flow textures); after the frame that read
//     the slot was presented it signals the release fence with its own counter and stores that value
//     in the slot's releaseValue.
// No CPU wait for the other side's GPU work is part of the pool. The textures stay in the common
// state, so copies from another queue and reads by the renderer need no transitions.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gpu.h"
#include "platform/precise_timer.h"

namespace orvane {

// One decoded picture as a producer hands it over; copied by value into and out of the queue.
struct DecodedFrame {
  std::uint32_t slot = 0;
  std::uint64_t decodeFenceValue = 0;  // the slot's luma and chroma hold this picture from here on
  std::uint64_t sequence = 0;          // the producer's picture count after this picture (1 first)
  std::uint32_t width = 0;             // displayed size, equal to the pool's texture size
  std::uint32_t height = 0;
  // Read together as one group, in this order.
  std::uint8_t bitDepth = 8;
  std::uint8_t fullRange = 0;
  std::uint8_t matrix = 1;  // H.273 codes
  std::uint8_t transfer = 1;
  std::uint8_t primaries = 1;
  std::uint64_t sourceTimestamp = 0;  // of the Decode call the picture came out of
  // Its way through the client, in QpcNow ticks: the access unit read from the engine (0 unknown),
  // its decoding begun, and the copy into the slot submitted just before the push.
  std::uint64_t arrivalQpc = 0;
  std::uint64_t decodeStartQpc = 0;
  std::uint64_t handoverQpc = 0;
  float decodeMs = 0;
  std::uint64_t flowFenceValue = 0;  // 0: no hardware flow for this picture
};

class VideoSurfacePool {
 public:
  static constexpr std::uint32_t kSlotCount = 4;
  static constexpr std::size_t kMaxPending = 2;

  struct Slot {
    std::unique_ptr<platform::GpuResource> y;   // width x height, R8 or R16
    std::unique_ptr<platform::GpuResource> uv;  // half x half (rounded up), RG8 or RG16
    // Motion at chroma size: [0] previous to current picture, [1] current to previous; RG16 signed.
    std::unique_ptr<platform::GpuResource> flow[2];
    std::unique_ptr<platform::GpuResource> cost[2];  // matching flow[i]; R8 unsigned
    // Release-fence value after which the renderer no longer reads what the slot holds; 0 when
    // nothing is pending. Written by the renderer, read by the producer.
    std::atomic<std::uint64_t> releaseValue{0};
  };

  VideoSurfacePool() = default;
  ~VideoSurfacePool();
  VideoSurfacePool(const VideoSurfacePool&) = delete;
  VideoSurfacePool& operator=(const VideoSurfacePool&) = delete;

  // device: the renderer's, outliving the pool or its Release. False when the fences or the
  // event cannot be made.
  bool Init(platform::GpuDevice& device);
  // True only when this call created the slots anew (the caller binds them again); false when
  // nothing changed and when creation failed, which leaves width() 0 so the next call tries again.
  bool Ensure(std::uint32_t width, std::uint32_t height, bool tenBit);

  // Queues a copy; beyond kMaxPending the oldest are dropped and counted. Sets frameEvent.
  void Push(const DecodedFrame& frame);
  // The newest record; every older one is dropped and counted. False (out untouched) when empty.
  bool TakeLatest(DecodedFrame& out);
  bool PeekOldest(DecodedFrame& out);
  bool PopOldest(DecodedFrame& out);
  std::size_t PendingCount();
  // Empties the queue without counting the records as dropped.
  void Clear();
  // Frees slots, retired textures, fences, the event and the device reference (GPU idle).
  void Release();

  platform::GpuDevice* device() const { return device_; }
  platform::GpuFence* decodeFence() const { return decodeFence_.get(); }
  platform::GpuFence* releaseFence() const { return releaseFence_.get(); }
  // Auto-reset, set by every Push; null before Init.
  platform::WaitEvent* frameEvent() const { return frameEvent_.get(); }
  Slot& slot(std::uint32_t index) { return slots_[index]; }
  std::uint32_t width() const { return width_.load(); }
  std::uint32_t height() const { return height_.load(); }
  bool tenBit() const { return tenBit_.load(); }
  // One more on every successful re-creation; consumers rebind under surfaceMutex when it changed.
  std::uint64_t generation() const { return generation_.load(); }
  // Held while the slot textures are created, retired or released, and by consumers while they
  // write descriptors for them.
  std::mutex& surfaceMutex() { return surfaceMutex_; }
  // Records that left the queue unseen (shown as frames skipped).
  std::uint64_t dropped() const { return dropped_.load(); }
  // Pictures a decoder's session dropped before they reached the queue (a backlog it could not
  // decode in time); counted with the records above.
  void CountDropped(std::uint64_t count) { dropped_.fetch_add(count); }

 private:
  void RetireSlots();
  bool CreateSlot(Slot& slot, std::uint32_t width, std::uint32_t height, bool tenBit);

  platform::GpuDevice* device_ = nullptr;
  std::unique_ptr<platform::GpuFence> decodeFence_;
  std::unique_ptr<platform::GpuFence> releaseFence_;
  std::unique_ptr<platform::WaitEvent> frameEvent_;
  Slot slots_[kSlotCount];
  // Textures of the previous generation, which the GPU may still be reading; freed at the next
  // re-creation.
  std::vector<std::unique_ptr<platform::GpuResource>> retired_;
  std::atomic<std::uint32_t> width_{0};
  std::atomic<std::uint32_t> height_{0};
  std::atomic<bool> tenBit_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::mutex surfaceMutex_;
  std::mutex queueMutex_;
  std::deque<DecodedFrame> pending_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace orvane
