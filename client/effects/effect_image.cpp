#include "client/effects/effect_image.h"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace orvane {

namespace {

bool Acceptable(std::uint64_t w, std::uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}

// The error manager comes first so that libjpeg's pointer to it leads back to the rest.
struct JpegGuard {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  const std::atomic<bool>* cancel = nullptr;
  const char* volatile why = "is a damaged JPEG file";  // read after the jump back
};

[[noreturn]] void JpegFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegGuard*>(info->err)->jump, 1);
}

void JpegQuiet(j_common_ptr, int) {}

bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// What a walk over a PNG's chunks tells before libpng reads them: the file is all in memory, so
// this costs a look at each chunk's length and type.
struct PngChunks {
  std::uint64_t pictureBytes = 0;   // compressed picture data (IDAT) libpng can read
  int profiles = 0;                 // colour profiles (iCCP) before the picture
  std::uint32_t profileLength = 0;  // the first one's declared size, 0 when it cannot be told
};

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The size an iCCP chunk's profile declares in its first four bytes, inflated alone.
std::uint32_t DeclaredProfileLength(const std::uint8_t* data, std::size_t length) {
  const auto* name = static_cast<const std::uint8_t*>(std::memchr(data, 0, std::min<std::size_t>(length, 80)));
  if (!name || static_cast<std::size_t>(name - data) + 2 >= length) return 0;
  const std::size_t at = static_cast<std::size_t>(name - data) + 2;  // past the name and the method
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  std::uint8_t head[4];
  z.next_in = const_cast<Bytef*>(data + at);
  z.avail_in = static_cast<uInt>(length - at);
  z.next_out = head;
  z.avail_out = sizeof head;
  while (z.avail_out > 0 && inflate(&z, Z_SYNC_FLUSH) == Z_OK) {
  }
  const bool told = z.avail_out == 0;
  inflateEnd(&z);
  return told ? BigEndian32(head) : 0;
}

PngChunks WalkPngChunks(const std::vector<std::uint8_t>& file) {
  PngChunks chunks;
  bool pictureSeen = false;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = BigEndian32(&file[at]);
    const std::uint8_t* type = &file[at + 4];
    const std::size_t present = std::min<std::size_t>(length, file.size() - at - 8);
    if (std::memcmp(type, "IDAT", 4) == 0) {
      pictureSeen = true;
      chunks.pictureBytes += present;
    } else if (pictureSeen) {
      break;  // libpng reads the picture from the first run of IDAT chunks only
    } else if (std::memcmp(type, "iCCP", 4) == 0 && !pictureSeen) {
      if (++chunks.profiles == 1) chunks.profileLength = DeclaredProfileLength(&file[at + 8], present);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    if (present < length) break;
    at += std::size_t{12} + length;
  }
  return chunks;
}

// libpng does nothing with a colour profile but tell the sRGB ones it knows (the largest 60,960
// bytes) and take their gamma. Larger ones are passed over unread, and so are all of them when a
// file has more than the one the format allows: libpng would inflate and keep each in turn.
constexpr std::uint32_t kMaxReadProfile = 64 << 10;

// zlib turns a byte of compressed data into at most 1,032 bytes: a file whose picture data is
// fewer bytes than its rows need over that is cut or damaged, and is refused before any room is
// made for its picture.
constexpr std::uint64_t kMaxInflateRatio = 1032;

std::uint64_t StoredPictureBytes(png_structp png, png_infop info) {
  const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const unsigned bits = unsigned{png_get_channels(png, info)} * png_get_bit_depth(png, info);
  auto rows = [&](std::uint64_t rowCount, std::uint64_t columns) {
    return columns == 0 ? 0 : rowCount * (1 + (columns * bits + 7) / 8);  // each row leads with its filter
  };
  if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) return rows(h, w);
  std::uint64_t bytes = 0;
  for (int pass = 0; pass < 7; ++pass) bytes += rows(PNG_PASS_ROWS(h, pass), PNG_PASS_COLS(w, pass));
  return bytes;
}

// PNG files go through libpng's row reader rather than its simplified one, which reads the whole
// picture in one call that cannot be stopped (an 8192 x 8192 picture takes seconds). The
// transforms are the ones the simplified reader sets for 8-bit RGBA, so a picture comes out the
// same from either: palette, grey and tRNS expanded, 16 bits scaled to 8, gamma taken to sRGB (a
// 16-bit file without gamma counted as linear), an opaque alpha added where the file has none.
struct PngSource {
  const std::vector<std::uint8_t>* file = nullptr;
  std::size_t at = 0;
  const std::atomic<bool>* cancel = nullptr;
  png_infop info = nullptr;
  // Read once every row is decoded: libpng goes on to the end of the compressed stream, however
  // long, to check it. A little is let through, which on a file that ends where its picture does
  // is the stream's last bytes and the chunk's check sum, and then reading stops.
  std::size_t afterPicture = 0;
  bool stoppedAfterPicture = false;
};
constexpr std::size_t kMaxReadAfterPicture = 1024;

struct PngGuard {
  const char* why = "is not a readable PNG file";  // until the header has been read
};

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void PngQuiet(png_structp, png_const_charp) {}

bool PngPictureRead(png_structp png, png_infop info) {
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) return png_get_current_pass_number(png) >= 7;
  return png_get_current_row_number(png) >= png_get_image_height(png, info);
}

// Every read, the header's chunks included, looks at `cancel`: a load given up stops within the
// piece of a chunk being read.
void PngRead(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (Cancelled(source->cancel)) png_error(png, "given up");
  if (source->info && PngPictureRead(png, source->info)) {
    source->afterPicture += length;
    if (source->afterPicture > kMaxReadAfterPicture) {
      source->stoppedAfterPicture = true;
      png_error(png, "past the picture");
    }
  }
  if (length > source->file->size() - source->at) png_error(png, "read past the end");
  std::memcpy(data, source->file->data() + source->at, length);
  source->at += length;
}

// Kept apart from DecodePng so that nothing with a destructor lives in the frame libpng jumps back
// into. `cancel` is looked at before every row of every pass.
bool ReadPngRows(png_structp png, png_infop info, PngSource& source, PngGuard& guard, std::vector<std::uint8_t>& out,
                 std::uint32_t& w, std::uint32_t& h, const std::atomic<bool>* cancel) {
  // Stopped once the picture is whole: what is left is only checked, and the rows are all there.
  if (setjmp(png_jmpbuf(png))) return source.stoppedAfterPicture && !Cancelled(cancel);
  png_set_benign_errors(png, 1);
  // Only the picture is used. Text chunks come before it in any number, and libpng would inflate
  // each compressed one (up to 8 MB) and keep them all; they, suggested palettes, Exif data (kept
  // whole, however large) and chunks libpng does not know are passed over as they are read
  // instead, never inflated or kept.
  static constexpr png_byte kSkippedChunks[] = "tEXt\0zTXt\0iTXt\0sPLT\0eXIf";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, sizeof kSkippedChunks / 5);
  const PngChunks chunks = WalkPngChunks(*source.file);
  if (chunks.profiles != 1 || chunks.profileLength == 0 || chunks.profileLength > kMaxReadProfile) {
    static constexpr png_byte kProfile[] = "iCCP";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kProfile, 1);
  }
  png_read_info(png, info);
  if (!Acceptable(png_get_image_width(png, info), png_get_image_height(png, info))) {
    guard.why = "is too large a picture";
    return false;
  }
  guard.why = "is a damaged PNG file";
  if (StoredPictureBytes(png, info) / kMaxInflateRatio > chunks.pictureBytes) return false;
  const int colour = png_get_color_type(png, info);
  const bool wide = png_get_bit_depth(png, info) == 16;
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, wide ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  if (wide) png_set_scale_16(png);
  if (!alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  w = png_get_image_width(png, info);
  h = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{w} * 4) return false;
  source.info = info;
  // The picture's memory is made ready a band of rows at a time, with a look at `cancel` between
  // bands (at the largest size it is a quarter of a GiB): an interlaced picture's first pass
  // reaches every band, so all of it is made ready first; any other's only as its rows come, so
  // that a file whose data ends early costs only the rows it has.
  const std::size_t rowBytes = std::size_t{w} * 4;
  constexpr std::uint32_t kBand = 64;
  out.clear();
  out.reserve(rowBytes * h);
  auto makeReady = [&](std::uint32_t rows) {
    if (Cancelled(cancel)) {
      guard.why = "was given up";
      return false;
    }
    out.resize(rowBytes * std::min(h, rows), 0);
    return true;
  };
  for (std::uint32_t y = 0; passes > 1 && y < h; y += kBand) {
    if (!makeReady(y + kBand)) return false;
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < h; ++y) {
      if (y % kBand == 0 && out.size() < rowBytes * (y + 1) && !makeReady(y + kBand)) return false;
      if (Cancelled(cancel)) {
        guard.why = "was given up";
        return false;
      }
      png_read_row(png, out.data() + std::size_t{y} * w * 4, nullptr);
    }
  }
  return true;
}

bool DecodePng(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& out, std::uint32_t& w, std::uint32_t& h,
               std::string& why, const std::atomic<bool>* cancel) {
  struct Reader {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
  } reader;
  if (!reader.info) {
    why = "could not be decoded";
    return false;
  }
  PngSource source{&file, 0, cancel};
  png_set_read_fn(reader.png, &source, PngRead);
  PngGuard guard;
  if (ReadPngRows(reader.png, reader.info, source, guard, out, w, h, cancel)) return true;
  out.clear();
  why = Cancelled(cancel) ? "was given up" : guard.why;
  return false;
}

// Called before every row of blocks libjpeg takes in, and so within every scan.
void JpegProgress(j_common_ptr info) {
  auto* guard = reinterpret_cast<JpegGuard*>(info->err);
  if (Cancelled(guard->cancel)) {
    guard->why = "was given up";
    JpegFail(info);
  }
  if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    guard->why = "has more scans than a JPEG file needs";
    JpegFail(info);
  }
}

bool DecodeJpeg(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& out, std::uint32_t& w, std::uint32_t& h,
                std::string& why, const std::atomic<bool>* cancel) {
  jpeg_decompress_struct info{};
  JpegGuard guard{};
  guard.cancel = cancel;
  info.err = jpeg_std_error(&guard.mgr);
  guard.mgr.error_exit = JpegFail;
  guard.mgr.emit_message = JpegQuiet;
  guard.progress.progress_monitor = JpegProgress;
  if (setjmp(guard.jump)) {
    jpeg_destroy_decompress(&info);
    why = guard.why;
    return false;
  }
  jpeg_create_decompress(&info);
  info.progress = &guard.progress;
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !Acceptable(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    why = "is too large a picture";
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  w = info.output_width;
  h = info.output_height;
  out.resize(static_cast<std::size_t>(w) * h * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.data() + static_cast<std::size_t>(info.output_scanline) * w * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// One axis of the area average: for every destination sample the source samples it covers and
// their weights (summing to 1).
struct Span {
  std::uint32_t first;
  std::vector<float> weights;
};

std::vector<Span> Spans(std::uint32_t from, std::uint32_t to) {
  std::vector<Span> spans(to);
  const double scale = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    const double a = i * scale, b = (i + 1) * scale;
    Span& s = spans[i];
    s.first = static_cast<std::uint32_t>(a);
    for (std::uint32_t k = s.first; k < from && k < b; ++k) {
      const double lo = std::max<double>(a, k), hi = std::min<double>(b, k + 1.0);
      s.weights.push_back(static_cast<float>((hi - lo) / scale));
    }
  }
  return spans;
}

}  // namespace

void ScaleRgbaAreaAverage(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                          std::uint32_t h, const ImageRows& out, const std::atomic<bool>* cancel) {
  const auto xs = Spans(sw, w);
  const auto ys = Spans(sh, h);
  // One destination row at a time: the source rows it covers are scaled across into `across`
  // and summed into `acc` in the order a whole horizontal pass would sum them, so memory beside
  // the output is two rows however tall the source is.
  std::vector<float> across(static_cast<std::size_t>(w) * 4);
  std::vector<float> acc(static_cast<std::size_t>(w) * 4);
  for (std::uint32_t y = 0; y < h && !Cancelled(cancel); ++y) {
    const Span& s = ys[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < s.weights.size(); ++k) {
      const std::size_t sy = s.first + k;
      for (std::uint32_t x = 0; x < w; ++x) {
        float sum[4] = {};
        const Span& sx = xs[x];
        for (std::size_t j = 0; j < sx.weights.size(); ++j) {
          const std::uint8_t* p = &src[(sy * sw + sx.first + j) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c] * sx.weights[j];
        }
        for (int c = 0; c < 4; ++c) across[static_cast<std::size_t>(x) * 4 + c] = sum[c];
      }
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += across[i] * s.weights[k];
    }
    std::uint8_t* row = out.first + y * out.pitch;
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < out.channels; ++c) {
        row[x * out.channels + c] =
            static_cast<std::uint8_t>(std::clamp(acc[std::size_t{x} * 4 + c] + 0.5f, 0.0f, 255.0f));
      }
    }
  }
}

std::vector<std::uint8_t> ScaleRgbaAreaAverage(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                               std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  ScaleRgbaAreaAverage(src, sw, sh, w, h, ImageRows{out.data(), std::size_t{w} * 4, 4});
  return out;
}

bool DecodeImageFile(const std::filesystem::path& path, DecodedImage& image, std::string* why,
                     const std::atomic<bool>* cancel) {
  std::string reason;
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot be read");
  if (size < 8) return fail("is not a PNG or JPEG file");
  if (size > kMaxImageFileBytes) return fail("is larger than " + std::to_string(kMaxImageFileBytes >> 20) + " MiB");
  // Read a piece at a time, so that a load given up stops within one piece rather than after the
  // whole file (up to the size limit) has been read.
  constexpr std::size_t kReadPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> file;
  file.reserve(static_cast<std::size_t>(size));
  {
    std::ifstream in(path, std::ios::binary);
    while (file.size() < size) {
      if (Cancelled(cancel)) return fail("was given up");
      const std::size_t at = file.size();
      const std::size_t piece = std::min<std::size_t>(kReadPiece, static_cast<std::size_t>(size) - at);
      file.resize(at + piece);
      if (!in.read(reinterpret_cast<char*>(file.data() + at), static_cast<std::streamsize>(piece))) {
        return fail("cannot be read");
      }
    }
  }
  if (Cancelled(cancel)) return fail("was given up");
  DecodedImage decoded;
  bool ok = false;
  if (file[0] == 0x89 && file[1] == 'P' && file[2] == 'N' && file[3] == 'G') {
    ok = DecodePng(file, decoded.rgba, decoded.width, decoded.height, reason, cancel);
  } else if (file[0] == 0xFF && file[1] == 0xD8) {
    ok = DecodeJpeg(file, decoded.rgba, decoded.width, decoded.height, reason, cancel);
  } else {
    reason = "is not a PNG or JPEG file";
  }
  if (!ok) return fail(std::move(reason));
  image = std::move(decoded);
  return true;
}

void WriteImageRows(const DecodedImage& image, std::uint32_t width, std::uint32_t height, const ImageRows& out,
                    const std::atomic<bool>* cancel) {
  if (image.width != width || image.height != height) {
    ScaleRgbaAreaAverage(image.rgba, image.width, image.height, width, height, out, cancel);
    return;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* from = image.rgba.data() + std::size_t{y} * width * 4;
    std::uint8_t* row = out.first + y * out.pitch;
    if (out.channels == 4) {
      std::memcpy(row, from, std::size_t{width} * 4);
    } else {
      for (std::uint32_t x = 0; x < width; ++x) row[x] = from[std::size_t{x} * 4];
    }
  }
}

bool LoadImageRgba(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                   std::vector<std::uint8_t>& bytes) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
  DecodedImage image;
  if (!DecodeImageFile(path, image)) return false;
  if (image.width == width && image.height == height) {
    bytes = std::move(image.rgba);
    return true;
  }
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  WriteImageRows(image, width, height, ImageRows{out.data(), std::size_t{width} * 4, 4});
  bytes = std::move(out);
  return true;
}

}  // namespace orvane
