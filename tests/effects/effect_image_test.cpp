// Images named by effects: PNG and JPEG decoding, area-average scaling, files refused before
// they are decoded, and decoding that is bounded or given up.
#include "client/effects/effect_image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <pthread.h>
#include <time.h>

#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EFFECT_IMAGE_TEST_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define EFFECT_IMAGE_TEST_HEAP_HOOKS 1
#endif
#ifdef EFFECT_IMAGE_TEST_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

#include "tests/effects/made_png.h"
#include "tests/effects/many_scan_jpeg.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

const fs::path kEffects = fs::path(QUILLON_TEST_DATA_DIR) / "effects";

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The processor time this thread spent in `run`: unlike the wall clock it does not grow while
// other work on a busy machine has the cores.
double ThreadCpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <typename Run>
double ThreadCpuMs(Run&& run) {
  const double start = ThreadCpuNow();
  run();
  return ThreadCpuNow() - start;
}

TEST(EffectImage, DecodesPngAtItsSizeAndScaled) {
  std::vector<std::uint8_t> px;
  ASSERT_TRUE(LoadImageRgba(kEffects / "overlay.png", 4, 4, px));
  ASSERT_EQ(px.size(), 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.begin() + 8), (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 128}));
  // 8 x 2 RGB, white then black halves, averaged to 2 x 1 and to 3 x 1 (the middle pixel straddles).
  ASSERT_TRUE(LoadImageRgba(kEffects / "halves.png", 2, 1, px));
  EXPECT_EQ(px, (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 255}));
  ASSERT_TRUE(LoadImageRgba(kEffects / "halves.png", 3, 1, px));
  EXPECT_EQ(px, (std::vector<std::uint8_t>{255, 255, 255, 255, 128, 128, 128, 255, 0, 0, 0, 255}));
}

TEST(EffectImage, PngLayoutsComeOutAsLibpngsSimplifiedReaderGivesThem) {
  // Every layout the format has, on an odd-sized picture (interlace passes of unequal sizes),
  // held byte for byte against libpng's own one-call reader for 8-bit RGBA on the same picture
  // stored without interlacing. (On an interlaced 16-bit file that reader gives other pixels than
  // on the same picture without interlacing: black comes out as 253.)
  struct Case {
    const char* name;
    int colour;
    int depth;
    bool interlaced = false;
    bool trns = false;
    double gamma = 0;
  };
  constexpr int kPalette = PNG_COLOR_TYPE_PALETTE, kGrey = PNG_COLOR_TYPE_GRAY, kGreyAlpha = PNG_COLOR_TYPE_GRAY_ALPHA,
                kRgb = PNG_COLOR_TYPE_RGB, kRgba = PNG_COLOR_TYPE_RGB_ALPHA;
  const Case cases[] = {
      {"palette", kPalette, 8},
      {"palette with tRNS", kPalette, 8, false, true},
      {"2-bit palette, interlaced", kPalette, 2, true, true},
      {"1-bit grey", kGrey, 1},
      {"4-bit grey with tRNS", kGrey, 4, false, true},
      {"grey", kGrey, 8},
      {"16-bit grey, interlaced", kGrey, 16, true},
      {"grey and alpha", kGreyAlpha, 8},
      {"16-bit grey and alpha", kGreyAlpha, 16},
      {"RGB", kRgb, 8},
      {"RGB with tRNS", kRgb, 8, false, true},
      {"RGB with a linear gAMA", kRgb, 8, false, false, 1.0},
      {"16-bit RGB", kRgb, 16},
      {"16-bit RGB with tRNS and an sRGB-like gAMA", kRgb, 16, false, true, 1 / 2.2},
      {"RGBA", kRgba, 8},
      {"RGBA, interlaced, with a gAMA", kRgba, 8, true, false, 1 / 1.8},
      {"16-bit RGBA", kRgba, 16},
      {"16-bit RGBA, interlaced", kRgba, 16, true},
  };
  const fs::path path = fs::temp_directory_path() / ("effect_image_layouts_" + std::to_string(::getpid()) + ".png");
  const made_png::Sample sample = [](std::uint32_t x, std::uint32_t y, int channel) {
    return x * 7919u + y * 104729u + static_cast<std::uint32_t>(channel) * 31337u + (x * y) % 5;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    made_png::Layout layout{13, 11, c.colour, c.depth, c.interlaced, c.trns, c.gamma};
    const auto file = made_png::Make(layout, sample);
    layout.interlaced = false;
    const auto plain = made_png::Make(layout, sample);
    ASSERT_FALSE(file.empty());
    png_image reference{};
    reference.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&reference, plain.data(), plain.size()));
    reference.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> expected(PNG_IMAGE_SIZE(reference));
    ASSERT_TRUE(png_image_finish_read(&reference, nullptr, expected.data(), 0, nullptr));
    png_image_free(&reference);

    WriteFile(path, file);
    DecodedImage image;
    std::string why;
    ASSERT_TRUE(DecodeImageFile(path, image, &why)) << why;
    EXPECT_EQ(image.width, 13u);
    EXPECT_EQ(image.height, 11u);
    EXPECT_EQ(image.rgba, expected);
  }
  // Cut inside its picture data: refused whole.
  auto file = made_png::Make({64, 64, kRgba, 8}, [](std::uint32_t x, std::uint32_t y, int) { return x * y; });
  file.resize(file.size() / 2);
  WriteFile(path, file);
  DecodedImage image;
  std::string why;
  EXPECT_FALSE(DecodeImageFile(path, image, &why));
  EXPECT_EQ(why, "is a damaged PNG file");
  fs::remove(path);
}

TEST(EffectImage, APngDecodeGivenUpMidwayStopsWithinARow) {
  // A picture slow in the decoding (4096 x 4096, 16 bits, interlaced, a gamma to take to sRGB).
  // The decoding looks at the flag before every row of every pass and every band of rows it makes
  // ready, so once it is set it ends within one of them and the freeing of what it had made ready
  // (with the address sanitizer, 30-160 ms to mark its 64 MiB freed). Counted in the
  // decoding thread's processor time, which a busy machine does not stretch as the wall clock,
  // that is a small share of a whole decoding: the test allows a quarter of one, while going on
  // decoding from where it was given up would take most of one.
  const fs::path path = fs::temp_directory_path() / ("effect_image_given_up_" + std::to_string(::getpid()) + ".png");
  WriteFile(path, made_png::Make({4096, 4096, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false, 1.0, 1}));
  auto start = std::chrono::steady_clock::now();
  DecodedImage whole;
  const double aloneCpu = ThreadCpuMs([&] { ASSERT_TRUE(DecodeImageFile(path, whole)); });
  const auto alone = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(whole.rgba.size(), 4096u * 4096u * 4u);
  whole = {};
  std::printf("one decoding alone: %.0f ms, %.0f ms of processor time\n",
              std::chrono::duration<double, std::milli>(alone).count(), aloneCpu);

  std::atomic<bool> cancel{false};
  std::string why;
  std::promise<bool> result;
  auto decoded = result.get_future();
  double endCpu = 0;
  start = std::chrono::steady_clock::now();
  std::thread decoding([&] {
    DecodedImage image;
    const bool ok = DecodeImageFile(path, image, &why, &cancel);
    image = {};
    endCpu = ThreadCpuNow();
    result.set_value(ok);
  });
  clockid_t decodingClock{};
  ASSERT_EQ(pthread_getcpuclockid(decoding.native_handle(), &decodingClock), 0);
  // Given up an eighth of the way in, as far as the clock tells (early enough that a busy machine,
  // whose decodings vary a few times over, still finds it decoding).
  const bool early = decoded.wait_for(alone / 8) == std::future_status::timeout;
  cancel = true;
  timespec atCancel{};
  clock_gettime(decodingClock, &atCancel);
  const bool ended = decoded.wait_for(alone * 10) == std::future_status::ready;
  decoding.join();
  ASSERT_TRUE(early) << "the decoding ended before it was given up";
  ASSERT_TRUE(ended);
  const double stoppedCpu = endCpu - (atCancel.tv_sec * 1e3 + atCancel.tv_nsec / 1e6);
  EXPECT_FALSE(decoded.get());
  EXPECT_EQ(why, "was given up");
  std::printf("stopped after %.1f ms of processor time\n", stoppedCpu);
  EXPECT_LT(stoppedCpu, aloneCpu / 4);
  fs::remove(path);
}

TEST(EffectImage, DecodesJpeg) {
  const fs::path path = fs::temp_directory_path() / ("effect_image_test_" + std::to_string(::getpid()) + ".jpg");
  {
    // An 8 x 8 blue square.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(8 * 3);
    for (int x = 0; x < 8; ++x) row[x * 3 + 2] = 255;
    while (c.next_scanline < 8) {
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(mem), static_cast<std::streamsize>(size));
    jpeg_destroy_compress(&c);
    free(mem);
  }
  std::vector<std::uint8_t> px;
  ASSERT_TRUE(LoadImageRgba(path, 2, 2, px));
  ASSERT_EQ(px.size(), 16u);
  EXPECT_LE(px[0], 4);
  EXPECT_GE(px[2], 250);
  EXPECT_EQ(px[3], 255);
  fs::remove(path);
}

TEST(EffectImage, RefusesBadFilesBeforeDecoding) {
  std::vector<std::uint8_t> px{1, 2, 3};
  const fs::path tmp = fs::temp_directory_path() / ("effect_image_bad_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::ofstream(tmp / "text.png") << "not an image at all";
  std::ofstream(tmp / "cut.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  {
    // Over the file-size limit (sparse: nothing is written).
    std::ofstream big(tmp / "big.png", std::ios::binary);
    big << "\x89PNG";
  }
  fs::resize_file(tmp / "big.png", kMaxImageFileBytes + 1);
  for (const fs::path& p : {kEffects / "absurd.png", tmp / "text.png", tmp / "cut.png", tmp / "big.png", tmp / "none.png"}) {
    EXPECT_FALSE(LoadImageRgba(p, 4, 4, px)) << p;
  }
  EXPECT_FALSE(LoadImageRgba(kEffects / "overlay.png", 65536, 65536, px));
  EXPECT_FALSE(LoadImageRgba(kEffects / "overlay.png", 0, 4, px));
  EXPECT_EQ(px, (std::vector<std::uint8_t>{1, 2, 3}));  // untouched on failure
  fs::remove_all(tmp);
}

TEST(EffectImage, JpegScansAreBounded) {
  const fs::path path = fs::temp_directory_path() / ("effect_image_scans_" + std::to_string(::getpid()) + ".jpg");
  struct Case {
    int scans;
    bool decodes;
  };
  // At the bound the picture decodes as it is; past it (a 20,000-scan file on a picture of 8192 x
  // 8192 took two minutes) nothing is decoded at all.
  for (const Case c : {Case{kMaxJpegScans, true}, Case{kMaxJpegScans + 1, false}, Case{2000, false}}) {
    const auto jpeg = many_scan_jpeg::Make(64, 48, c.scans);
    ASSERT_EQ(jpeg.scans, c.scans);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.bytes.data()),
                                                static_cast<std::streamsize>(jpeg.bytes.size()));
    DecodedImage image;
    std::string why;
    EXPECT_EQ(DecodeImageFile(path, image, &why), c.decodes) << c.scans;
    if (c.decodes) {
      ASSERT_EQ(image.rgba.size(), 64u * 48u * 4u);
      EXPECT_NEAR(image.rgba[0], 128, 2);
    } else {
      EXPECT_EQ(why, "has more scans than a JPEG file needs") << c.scans;
    }
  }
  fs::remove(path);
}

TEST(EffectImage, DecodingAndScalingStopWhenGivenUp) {
  const fs::path path = fs::temp_directory_path() / ("effect_image_given_up_" + std::to_string(::getpid()) + ".jpg");
  const auto jpeg = many_scan_jpeg::Make(64, 48, 10);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.bytes.data()),
                                              static_cast<std::streamsize>(jpeg.bytes.size()));
  const std::atomic<bool> cancel{true};
  DecodedImage image;
  std::string why;
  EXPECT_FALSE(DecodeImageFile(path, image, &why, &cancel));
  EXPECT_EQ(why, "was given up");
  ASSERT_TRUE(DecodeImageFile(path, image, &why));
  std::vector<std::uint8_t> rows(8 * 8 * 4, 7);
  WriteImageRows(image, 8, 8, ImageRows{rows.data(), 8 * 4, 4}, &cancel);
  EXPECT_EQ(rows, std::vector<std::uint8_t>(8 * 8 * 4, 7));  // not a row written
  fs::remove(path);
}

TEST(EffectImage, SaysWhyAFileIsRefused) {
  const fs::path tmp = fs::temp_directory_path() / ("effect_image_why_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::ofstream(tmp / "text.png") << "not an image at all";
  std::ofstream(tmp / "cut.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  const std::pair<fs::path, std::string> cases[] = {
      {tmp / "none.png", "cannot be read"},
      {tmp / "text.png", "is not a PNG or JPEG file"},
      {tmp / "cut.png", "is not a readable PNG file"},
      {kEffects / "absurd.png", "is too large a picture"},
  };
  for (const auto& [path, text] : cases) {
    DecodedImage image;
    std::string why;
    EXPECT_FALSE(DecodeImageFile(path, image, &why)) << path;
    EXPECT_EQ(why, text) << path;
  }
  fs::remove_all(tmp);
}

// The most the heap held at once, beyond what it held before, while `run` ran on this thread
// (-1 where the build has no allocator hooks to count with).
class HeapPeak {
 public:
  template <typename Run>
  static std::int64_t During(Run&& run) {
#ifdef EFFECT_IMAGE_TEST_HEAP_HOOKS
    if (!Installed()) return -1;
    held_ = 0;
    peak_ = 0;
    counting_ = true;
    run();
    counting_ = false;
    return peak_;
#else
    run();
    return -1;
#endif
  }

 private:
#ifdef EFFECT_IMAGE_TEST_HEAP_HOOKS
  // Once for the program, not once for each `run` type `During` is made for: hooks installed
  // twice would count every allocation twice.
  static bool Installed() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree) != 0;
    return installed;
  }
  static void OnAllocate(const volatile void*, std::size_t size) {
    if (!counting_) return;
    const std::int64_t now = held_ += static_cast<std::int64_t>(size);
    for (std::int64_t peak = peak_; now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
  }
  static void OnFree(const volatile void* p) {
    if (counting_ && p) held_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
  }
#endif
  static inline std::atomic<bool> counting_{false};
  static inline std::atomic<std::int64_t> held_{0};
  static inline std::atomic<std::int64_t> peak_{0};
};

void PutChunk(std::vector<std::uint8_t>& file, const char* type, const std::string& data) {
  const std::uint32_t length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(length >> shift));
  std::string body = std::string(type, 4) + data;
  file.insert(file.end(), body.begin(), body.end());
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(crc >> shift));
}

std::string Deflated(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 9);
  out.resize(size);
  return out;
}

// A 1 x 1 RGBA picture (one opaque orange pixel) behind `chunks` compressed text chunks, zTXt and
// iTXt in turn, each inflating to `inflated` bytes: a file of a few megabytes that asks a reader
// keeping text for gigabytes.
std::vector<std::uint8_t> TextHeavyPng(int chunks, std::size_t inflated) {
  std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PutChunk(file, "IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 13));
  const std::string text = Deflated(std::string(inflated, 'a'));
  const std::string ztxt = std::string("Comment\0\0", 9) + text;
  const std::string itxt = std::string("Comment\0\1\0\0\0", 12) + text;
  for (int i = 0; i < chunks; ++i) PutChunk(file, i % 2 == 0 ? "zTXt" : "iTXt", i % 2 == 0 ? ztxt : itxt);
  PutChunk(file, "IDAT", Deflated(std::string("\0\xff\x80\x10\xff", 5)));
  PutChunk(file, "IEND", "");
  return file;
}

// A 1 x 1 JPEG behind `markers` comment and APP2 markers of the largest size.
std::vector<std::uint8_t> MarkerHeavyJpeg(int markers) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = 1;
  c.image_height = 1;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  const std::vector<JOCTET> filler(65533, 'a');
  for (int i = 0; i < markers; ++i) {
    jpeg_write_marker(&c, i % 2 == 0 ? JPEG_COM : JPEG_APP0 + 2, filler.data(), static_cast<unsigned>(filler.size()));
  }
  unsigned char pixel[3] = {255, 128, 16};
  JSAMPROW row = pixel;
  jpeg_write_scanlines(&c, &row, 1);
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> bytes(mem, mem + size);
  jpeg_destroy_compress(&c);
  free(mem);
  return bytes;
}

TEST(EffectImage, TextAndMarkersBesideThePictureAreSkipped) {
  // The loader uses nothing but the picture: a PNG's text chunks (each of which libpng would
  // otherwise inflate to 7.9 MB and keep, a thousand of them) and a JPEG's comment and application
  // markers are passed over as they are read. Each file loads holding at most its own bytes and
  // 1 MiB more at once, and a load given up while it reads them ends at once.
  constexpr std::size_t kInflated = 7'900'000;
  const fs::path path = fs::temp_directory_path() / ("effect_image_text_" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  const Case cases[] = {
      {"PNG, 100 text chunks", TextHeavyPng(100, kInflated)},
      {"PNG, 600 text chunks", TextHeavyPng(600, kInflated)},
      {"PNG, 999 text chunks", TextHeavyPng(999, kInflated)},
      {"JPEG, 200 markers", MarkerHeavyJpeg(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.file);
    DecodedImage image;
    std::string why;
    bool decoded = false;
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t peak = HeapPeak::During([&] { decoded = DecodeImageFile(path, image, &why); });
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s (%zu bytes): %.1f ms, at most %lld bytes held\n", c.name, c.file.size(), ms,
                static_cast<long long>(peak));
    ASSERT_TRUE(decoded) << why;
    ASSERT_EQ(image.width, 1u);
    ASSERT_EQ(image.height, 1u);
    EXPECT_NEAR(image.rgba[0], 255, 2);
    EXPECT_NEAR(image.rgba[1], 128, 2);
    EXPECT_NEAR(image.rgba[2], 16, 2);
    if (peak >= 0) {
      EXPECT_LE(peak, static_cast<std::int64_t>(c.file.size()) + (1 << 20));
    }

    // Given up a moment in, wherever the load then is.
    std::atomic<bool> cancel{false};
    auto loading = std::async(std::launch::async, [&] {
      DecodedImage given;
      std::string reason;
      return DecodeImageFile(path, given, &reason, &cancel) || reason == "was given up";
    });
    loading.wait_for(std::chrono::milliseconds(100));
    cancel = true;
    ASSERT_EQ(loading.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(loading.get());
  }
  fs::remove(path);
}

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG's signature and header for an 8-bit RGBA picture of w x h.
std::vector<std::uint8_t> PngStart(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PutChunk(file, "IHDR", Be32(w) + Be32(h) + std::string("\x08\x06\0\0\0", 5));
  return file;
}

// The one row of the 1 x 1 orange picture the cases below decode: filter byte and RGBA.
const std::string kOrangeRow("\0\xff\x80\x10\xff", 5);

std::vector<std::uint8_t> OrangePng(const std::vector<std::pair<const char*, std::string>>& before) {
  auto file = PngStart(1, 1);
  for (const auto& [type, data] : before) PutChunk(file, type, data);
  PutChunk(file, "IDAT", Deflated(kOrangeRow));
  PutChunk(file, "IEND", "");
  return file;
}

// An ICC profile of `length` bytes, no tags and nothing but zeros after its header, which libpng's
// checks take: it inflates and keeps each one a file has.
std::string IccProfile(std::uint32_t length) {
  std::string profile(length, '\0');
  profile.replace(0, 4, Be32(length));
  profile.replace(8, 4, Be32(0x02100000));
  profile.replace(12, 12, "mntrRGB XYZ ");
  profile.replace(36, 4, "acsp");
  profile.replace(68, 12, Be32(0xF6D6) + Be32(0x10000) + Be32(0xD32D));
  return std::string("icc\0\0", 5) + Deflated(profile);
}

// The orange row followed, inside the same compressed stream, by `extra` MiB of zeros the picture
// has no room for, in a file about a thousandth of that. The stream is put together from one
// compressed MiB of zeros repeated, which a full flush makes stand alone.
std::vector<std::uint8_t> TrailingDataPng(int extra, bool interlaced = false) {
  z_stream z{};
  deflateInit(&z, 9);
  std::string stream;
  auto put = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.erase(out.end() - z.avail_out, out.end());
    return out;
  };
  const std::string zeros(1 << 20, '\0');
  stream += put(kOrangeRow, Z_FULL_FLUSH);
  const std::string mib = put(zeros, Z_FULL_FLUSH);
  deflateEnd(&z);
  uLong adler = adler32(0, reinterpret_cast<const Bytef*>(kOrangeRow.data()), 5);
  const uLong zerosAdler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), 1 << 20);
  for (int i = 0; i < extra; ++i) {
    stream += mib;
    adler = adler32_combine(adler, zerosAdler, 1 << 20);
  }
  stream += std::string("\x03\x00", 2) + Be32(static_cast<std::uint32_t>(adler));  // an empty last block
  auto file = PngStart(1, 1);
  if (interlaced) {  // the one pixel is all of the first pass
    file.clear();
    file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(file, "IHDR", Be32(1) + Be32(1) + std::string("\x08\x06\0\0\1", 5));
  }
  PutChunk(file, "IDAT", stream);
  PutChunk(file, "IEND", "");
  return file;
}

TEST(EffectImage, APngCostsInProportionToThePictureItGives) {
  // Chunks libpng would inflate or keep beside the picture, data after its last row, and a header
  // declaring far more picture than the file holds: each file loads, or is refused, holding at
  // most its own bytes and 1 MiB more at once, in at most three times the processor time this
  // thread takes to read the file and check its sums, and a quarter second more (with the address
  // sanitizer each takes about as long as that reading; each took 3 to 90 s when these were kept,
  // inflated or cleared whole).
  const fs::path path = fs::temp_directory_path() / ("effect_image_cost_" + std::to_string(::getpid()) + ".png");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* refused = nullptr;  // the reason, or loaded as the orange pixel
  };
  std::vector<std::pair<const char*, std::string>> profiles(1000, {"iCCP", IccProfile(7'999'000)});
  auto huge = PngStart(8192, 8192);
  PutChunk(huge, "IDAT", Deflated(std::string(16, '\0')));
  PutChunk(huge, "IEND", "");
  // The same header, interlaced (all its memory is made ready before the first row), over 16
  // bytes of picture and then, past a text chunk, a second run of picture chunks libpng never
  // reads: only the first run counts towards what the picture can hold.
  std::vector<std::uint8_t> hugeTwoRuns{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PutChunk(hugeTwoRuns, "IHDR", Be32(8192) + Be32(8192) + std::string("\x08\x06\0\0\1", 5));
  PutChunk(hugeTwoRuns, "IDAT", Deflated(std::string(16, '\0')));
  PutChunk(hugeTwoRuns, "tEXt", std::string("a\0b", 3));
  PutChunk(hugeTwoRuns, "IDAT", std::string(300'000, '\0'));
  PutChunk(hugeTwoRuns, "IEND", "");
  // The compressed stream's last bytes in a chunk of their own, as some writers leave them, and
  // the same with the chunk's check sum wrong: what follows the picture is still checked.
  const std::string row = Deflated(kOrangeRow);
  auto split = PngStart(1, 1);
  PutChunk(split, "IDAT", row.substr(0, row.size() - 4));
  PutChunk(split, "IDAT", row.substr(row.size() - 4));
  PutChunk(split, "IEND", "");
  auto badSum = split;
  badSum[badSum.size() - 13] ^= 1;
  const Case cases[] = {
      {"1,000 iCCP chunks", OrangePng(profiles)},
      {"one 8 MB profile", OrangePng({{"iCCP", IccProfile(7'999'000)}})},
      {"one small profile", OrangePng({{"iCCP", IccProfile(3'000)}})},
      {"4 GiB after the last row", TrailingDataPng(4096)},
      {"4 GiB after the last row, interlaced", TrailingDataPng(4096, true)},
      {"the stream's end in a chunk of its own", split},
      {"that chunk damaged", badSum, "is a damaged PNG file"},
      {"a 50 MB eXIf chunk", OrangePng({{"eXIf", std::string(50'000'000, 'M')}})},
      {"an 8192 x 8192 header over 16 bytes of picture", huge, "is a damaged PNG file"},
      {"the same, interlaced, with a second run of picture chunks", hugeTwoRuns, "is a damaged PNG file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.file);
    // What no loader can spare, timed on this thread just before: reading the file into memory
    // and checking its sums. On a loaded machine both take longer alike (most of either is the
    // kernel filling fresh pages), so the loader's bound is a multiple of this plus a fixed part.
    const double floor = ThreadCpuMs([&] {
      std::vector<std::uint8_t> bytes(c.file.size());
      std::ifstream in(path, std::ios::binary);
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      volatile uLong sum = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
      (void)sum;
    });
    DecodedImage image;
    std::string why;
    bool decoded = false;
    std::int64_t peak = 0;
    const double cpu =
        ThreadCpuMs([&] { peak = HeapPeak::During([&] { decoded = DecodeImageFile(path, image, &why); }); });
    std::printf("%s (%zu bytes): %.1f ms of processor time (reading it and its sums: %.1f ms), at most %lld bytes held\n",
                c.name, c.file.size(), cpu, floor, static_cast<long long>(peak));
    if (c.refused) {
      EXPECT_FALSE(decoded);
      EXPECT_EQ(why, c.refused);
    } else {
      ASSERT_TRUE(decoded) << why;
      ASSERT_EQ(image.rgba, (std::vector<std::uint8_t>{255, 128, 16, 255}));
    }
    if (peak >= 0) {
      EXPECT_LE(peak, static_cast<std::int64_t>(c.file.size()) + (1 << 20));
    }
    EXPECT_LT(cpu, 250 + 3 * floor);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace orvane
