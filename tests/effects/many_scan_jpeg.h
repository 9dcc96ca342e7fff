#pragma once

// Progressive JPEG files of a flat grey picture whose last scan is repeated: every repeat makes a
// decoder walk the whole picture again while adding nothing to it. Shared by the image and the
// chain tests.

#include <cstddef>
#include <cstdint>
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace orvane::many_scan_jpeg {

struct Jpeg {
  std::vector<std::uint8_t> bytes;
  int scans = 0;
};

// A file of `width` x `height` with `scans` scans in all (at least as many as the encoder writes).
inline Jpeg Make(std::uint32_t width, std::uint32_t height, int scans) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(width, 128);
  while (c.next_scanline < height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  const std::vector<std::uint8_t> file(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);

  // Walks the markers: a scan's unit runs from the first marker after the previous scan's data
  // (its Huffman tables) to the end of its own data.
  Jpeg out;
  std::size_t unitStart = 2, lastStart = 0, lastEnd = 0, pos = 2;
  while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xD9) {
    const std::uint8_t marker = file[pos + 1];
    pos += 2 + ((std::size_t{file[pos + 2]} << 8) | file[pos + 3]);
    if (marker != 0xDA) continue;
    while (pos + 1 < file.size() &&
           !(file[pos] == 0xFF && file[pos + 1] != 0 && (file[pos + 1] < 0xD0 || file[pos + 1] > 0xD7))) {
      ++pos;
    }
    lastStart = unitStart;
    lastEnd = unitStart = pos;
    ++out.scans;
  }
  out.bytes.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pos));
  for (; out.scans < scans; ++out.scans) {
    out.bytes.insert(out.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(lastStart),
                     file.begin() + static_cast<std::ptrdiff_t>(lastEnd));
  }
  out.bytes.push_back(0xFF);
  out.bytes.push_back(0xD9);
  return out;
}

}  // namespace orvane::many_scan_jpeg
