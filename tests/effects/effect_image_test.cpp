// Images named by effects: PNG and JPEG decoding, area-average scaling, files refused before
// they are decoded, and decoding that is bounded or given up.
#include "client/effects/effect_image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/effects/many_scan_jpeg.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

const fs::path kEffects = fs::path(QUILLON_TEST_DATA_DIR) / "effects";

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

TEST(EffectImage, DecodesJpeg) {
  const fs::path path = fs::temp_directory_path() / "effect_image_test.jpg";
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
  const fs::path tmp = fs::temp_directory_path() / "effect_image_bad";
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
  const fs::path path = fs::temp_directory_path() / "effect_image_scans.jpg";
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
  const fs::path path = fs::temp_directory_path() / "effect_image_given_up.jpg";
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
  const fs::path tmp = fs::temp_directory_path() / "effect_image_why";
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

}  // namespace
}  // namespace orvane
