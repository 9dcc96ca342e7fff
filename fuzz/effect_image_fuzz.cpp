// An image file an effect names as a texture source, as a user may drop it into the effect
// folders: read from disk, decoded (PNG or JPEG) within the size limits and scaled to the
// texture's size. A decoded image has exactly the texture's size.
#include <vector>

#include "client/effects/effect_image.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = fuzz::ScratchFolder() / "texture.img";
  fuzz::WriteFile(file, data, size);
  // A texture smaller than most images, so the scaling runs too.
  constexpr std::uint32_t kWidth = 5, kHeight = 3;
  std::vector<std::uint8_t> pixels;
  if (orvane::LoadImageRgba(file, kWidth, kHeight, pixels)) fuzz::Check(pixels.size() == kWidth * kHeight * 4);
  return 0;
}
