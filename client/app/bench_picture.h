#pragma once

// The bench source's known test picture: a scrolling noise field, a square moving right, a bar
// moving left and three still panels that stand for a game's HUD, 1920 x 1080, 8-bit luma with
// flat chroma. The frame-generation quality report sorts its tiles by these regions.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/video/bench_background.h"

namespace orvane {

constexpr std::uint32_t kBenchPictureWidth = 1920;
constexpr std::uint32_t kBenchPictureHeight = 1080;

// Draws the picture of `step` over MakeBenchBackground()'s field (the square moves 6 pixels a
// step, the bar 9, the field 3) into the luma rows (pitch bytes apart) and the interleaved chroma
// rows.
void DrawBenchPicture(const std::vector<std::uint8_t>& background, std::uint32_t step, std::uint8_t* luma,
                      std::size_t lumaPitch, std::uint8_t* chroma, std::size_t chromaPitch);

}  // namespace orvane
