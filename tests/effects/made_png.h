#pragma once

// PNG files made with libpng's writer in every layout the format has (palette, grey, RGB, with
// alpha or tRNS, 1 to 16 bits, interlaced or not, with or without gAMA), so that tests hold big or
// unusual pictures without fixtures. Shared by the image and the chain tests.

#include <png.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace orvane::made_png {

struct Layout {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int colour = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  bool interlaced = false;
  bool trns = false;       // palette: falling alpha per entry; grey and RGB: the sample value 1 is see-through
  double gamma = 0;        // written as gAMA when not 0
  int level = 6;           // zlib's effort: 1 for big pictures made fast
};

// `sample(x, y, channel)` gives each stored sample (a palette index for palette pictures, which
// have 2^depth entries), cut to the depth; without it every byte of the picture is 0x5A.
using Sample = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y, int channel)>;
inline std::vector<std::uint8_t> Make(const Layout& layout, const Sample& sample = nullptr) {
  std::vector<std::uint8_t> file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, layout.width, layout.height, layout.depth, layout.colour,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, layout.level);
  if (layout.level <= 1) png_set_filter(png, 0, PNG_FILTER_NONE);
  const int entries = 1 << layout.depth;
  std::vector<png_color> palette(entries);
  std::vector<png_byte> alphas(entries);
  if (layout.colour == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < entries; ++i) {
      palette[i] = {static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11), static_cast<png_byte>(i * 91)};
      alphas[i] = static_cast<png_byte>(255 - i * 13);
    }
    png_set_PLTE(png, info, palette.data(), entries);
  }
  png_color_16 see_through{};
  see_through.gray = see_through.red = see_through.green = see_through.blue = 1;
  if (layout.trns) {
    png_set_tRNS(png, info, alphas.data(), layout.colour == PNG_COLOR_TYPE_PALETTE ? entries : 0, &see_through);
  }
  if (layout.gamma != 0) png_set_gAMA(png, info, layout.gamma);
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  const std::uint32_t mask = (1u << layout.depth) - 1;
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < layout.height; ++y) {
      std::fill(row.begin(), row.end(), sample ? 0 : 0x5A);
      for (std::uint32_t x = 0; sample && x < layout.width; ++x) {
        for (int c = 0; c < channels; ++c) {
          const std::uint32_t v = sample(x, y, c) & mask;
          const std::size_t at = std::size_t{x} * channels + c;
          if (layout.depth == 16) {
            row[at * 2] = static_cast<png_byte>(v >> 8);
            row[at * 2 + 1] = static_cast<png_byte>(v);
          } else if (layout.depth == 8) {
            row[at] = static_cast<png_byte>(v);
          } else {  // packed from the high bits down
            const std::size_t bit = at * layout.depth;
            row[bit / 8] |= static_cast<png_byte>(v << (8 - layout.depth - bit % 8));
          }
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return file;
}

}  // namespace orvane::made_png
