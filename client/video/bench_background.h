#pragma once

// The noise field both bench pictures scroll over: random levels from a fixed seed on a grid of
// 8 x 8 pixel cells, blended bilinearly between them, so every run draws the same smooth texture.

#include <cstdint>
#include <vector>

namespace orvane {

constexpr std::uint32_t kBenchBackgroundWidth = 4096;
constexpr std::uint32_t kBenchBackgroundHeight = 1080;

// kBenchBackgroundWidth x kBenchBackgroundHeight luma bytes, each from 40 to 219.
std::vector<std::uint8_t> MakeBenchBackground();

}  // namespace orvane
