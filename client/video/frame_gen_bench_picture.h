#pragma once

// The frame-generation bench's known picture: 1920 x 1080, 8-bit luma with flat chroma, drawn for
// a step number. A noise field scrolls 3 pixels per step under a bright square moving right
// 6 pixels per step and a dark bar moving left 9 pixels per step; fixed panels with fine marks
// (a game's heads-up display) sit where nothing moves. Built once (the noise field), drawn per
// frame straight into mapped upload memory. Bench mode's own picture source shows it too.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

class FrameGenBenchPicture {
 public:
  static constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
  static constexpr std::uint8_t kChromaU = 110, kChromaV = 150;
  static constexpr std::uint32_t kFieldWidth = 4096;  // the noise field: kFieldWidth x kHeight

  FrameGenBenchPicture();

  // Luma rows at `lumaPitch` bytes, interleaved chroma rows (U, V) at `chromaPitch`, half height.
  void Draw(std::uint64_t step, std::uint8_t* luma, std::size_t lumaPitch, std::uint8_t* chroma,
            std::size_t chromaPitch) const;

  // The scrolling field, levels from 40 to 219.
  std::uint8_t Background(std::uint32_t x, std::uint32_t y) const {
    return background_[std::size_t(y) * kFieldWidth + x];
  }

 private:
  std::vector<std::uint8_t> background_;
};

}  // namespace orvane
