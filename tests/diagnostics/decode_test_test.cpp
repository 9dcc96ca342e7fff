// The decoder test's own arithmetic: the test picture, checksums, PSNR, transfer runs and the
// rules of its report lines.
#include "client/diagnostics/decode_test.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace orvane;

namespace {

// Drawn at 1280x720 in 8 bits, luma holds one byte per pixel with the pitch equal to the width,
// and chroma holds 360 rows of interleaved U, V byte pairs.
TEST(DecodeTestPicture, NoiseScrollsTheBoxMovesAndChromaIsARamp) {
  DecodeTestPicture picture(1280, 720, false);
  DecodedPlanes p0, p1;
  picture.Draw(0, p0);
  picture.Draw(1, p1);
  ASSERT_EQ(p0.lumaPitch, 1280u);
  ASSERT_EQ(p0.luma.size(), 1280u * 720u);
  ASSERT_EQ(p0.chroma.size(), 1280u * 360u);
  // The noise grid starts 65, 199 (seed 4711): pixel 0 is the first value, pixel 8 halfway.
  EXPECT_EQ(p0.luma[0], 65);
  // 132 is (65 + 199) / 2, rounded down.
  EXPECT_EQ(p0.luma[8], 132);
  // The noise moves 4 pixels left per picture.
  EXPECT_EQ(p1.luma[0], p0.luma[4]);
  // The shift holds away from row 0 too: row 100, column 10 of picture 1 is column 14 of picture
  // 0.
  EXPECT_EQ(p1.luma[100 * 1280 + 10], p0.luma[100 * 1280 + 14]);
  // The box: rows 240..359, columns f - 420 .. f - 221 with f = 1280 (picture 0), 1274 (picture 1).
  EXPECT_EQ(p0.luma[240 * 1280 + 860], 225);
  EXPECT_EQ(p0.luma[359 * 1280 + 1059], 225);
  // Row 239 lies just above the box.
  EXPECT_NE(p0.luma[239 * 1280 + 860], 225);
  // For picture 1, f = 1274 gives columns 854..1053, so 854 is the left edge and 1054 is one past
  // the right edge.
  EXPECT_EQ(p1.luma[300 * 1280 + 854], 225);
  EXPECT_NE(p1.luma[300 * 1280 + 1054], 225);
  // U = 96 + x / 16, V = 176 - y / 8.
  EXPECT_EQ(p0.chroma[16 * 1280 + 2 * 32], 98);
  EXPECT_EQ(p0.chroma[16 * 1280 + 2 * 32 + 1], 174);

  // At 10 bits each sample takes two bytes, so the pitch doubles to 2560.
  DecodeTestPicture ten(1280, 720, true);
  DecodedPlanes t;
  ten.Draw(0, t);
  ASSERT_EQ(t.lumaPitch, 2560u);
  EXPECT_EQ(ReadSample(t.luma.data(), 0, true), 65 * 4);  // the 8-bit value times 256, read as 10 bits
  // Sample 16 * 1280 + 64 is the U of the pair checked above, 98 * 4 = 392.
  EXPECT_EQ(ReadSample(t.chroma.data(), 16 * 1280 + 64, true), 98 * 4);
}

TEST(DecodeTestArithmetic, ChecksumsPsnrAndRuns) {
  DecodedPlanes planes;
  planes.luma = {1, 2, 3, 4, 5, 6, 7, 8};  // every seventh byte: 1 and 8
  planes.chroma = {9, 10};                 // 9
  EXPECT_EQ(PlaneChecksum(planes, kPlaneChecksumStart), 0xa0b5f34f35c16139ull);
  // The start value takes part in the result, so starting from another value gives another
  // checksum.
  EXPECT_NE(PlaneChecksum(planes, PlaneChecksum(planes, kPlaneChecksumStart)),
            PlaneChecksum(planes, kPlaneChecksumStart));

  // Zero error has no finite PSNR and is reported as 99 dB.
  EXPECT_EQ(PsnrFromSse(0, 100, false), 99.0);
  // A mean error of 65025 = 255² per sample gives 10 log10(255² / 255²) = 0 dB.
  EXPECT_NEAR(PsnrFromSse(65025.0 * 10, 10, false), 0.0, 1e-9);
  // The 10-bit peak is 1023: 20 log10(1023) ≈ 60.1975 dB.
  EXPECT_NEAR(PsnrFromSse(1, 1, true), 60.1975, 1e-4);

  // Samples are little-endian 16-bit words shifted right by 6: 0x0140 >> 6 = 5 and 0xFFC0 >> 6 =
  // 1023.
  const std::uint8_t a[] = {0x40, 0x01, 0xC0, 0xFF};  // 10-bit 5 and 1023
  const std::uint8_t b[] = {0x00, 0x01, 0x00, 0x00};  // 4 and 0
  EXPECT_EQ(ReadSample(a, 1, true), 1023);
  EXPECT_EQ(SumSquaredError(a, b, 2, true), 1.0 + 1023.0 * 1023.0);
  // Read as 8 bits, each byte is a sample: the differences are 64, 0, 192 and 255.
  EXPECT_EQ(SumSquaredError(a, b, 4, false), 64.0 * 64 + 0 + 192.0 * 192 + 255.0 * 255);

  DecodeTestResult r;
  AppendTransferRun(r, 1, 60);
  AppendTransferRun(r, 16, 60);
  // Each run is written as "value xcount", and runs are joined by ", ".
  EXPECT_EQ(r.transferRuns, "1 x60, 16 x60");
}

// Builds a finished result whose checksum and last checksum agree, with one transfer run covering
// every frame and a last-picture PSNR of 40.
DecodeTestResult Result(const char* label, int frames, std::uint64_t checksum) {
  DecodeTestResult r;
  r.label = label;
  r.available = true;
  r.framesOut = frames;
  r.checksum = checksum;
  r.lastChecksum = checksum;
  r.lastPicturePsnr = 40.0;
  r.transferRuns = "1 x" + std::to_string(frames);
  return r;
}

TEST(DecodeTestReport, AgreementRulesAndTheLine) {
  const DecodeTestStream& plain = kDecodeTestStreams[0];
  const DecodeTestStream& lost = kDecodeTestStreams[6];
  ASSERT_TRUE(lost.lostFrame);
  DecodeTestResult ref = Result("NVIDIA [NVIDIA NVDEC]", 120, 0xabc);
  bool ok = false;
  // With true as the fourth argument, the line carries no comparison text and ends with the
  // verdict only.
  EXPECT_EQ(DecodeTestReportLine(plain, ref, ref, true, ok),
            "  NVIDIA [NVIDIA NVDEC]                      120/120 frames, held back 0, 0.00 ms avg / 0.00 max, PSNR Y "
            "0.0 U 0.0 V 0.0 dB (last picture 40.0), 8-bit matrix 1 primaries 1 limited, transfer [1 x120], checksum "
            "0000000000000abc  OK");
  EXPECT_TRUE(ok);

  struct Case {
    const char* what;
    const DecodeTestStream* stream;
    DecodeTestResult result;
    bool refAvailable;
    const char* ending;
    bool ok;
  };
  DecodeTestResult late = Result("System, GPU", 120, 0xabc);
  late.heldBack = 1;
  DecodeTestResult otherRuns = Result("System, GPU", 120, 0xabc);
  otherRuns.transferRuns = "1 x60, 16 x60";
  DecodeTestResult blurred = Result("System, CPU", 119, 0xabc);
  blurred.lastPicturePsnr = 30.0;
  // Against a reference, a plain stream needs an equal checksum, nothing held back and equal
  // transfer runs. A lost-frame stream is judged on its last picture's checksum, its frame count
  // and its last-picture PSNR.
  Case cases[] = {
      {"same pictures", &plain, Result("System, GPU", 120, 0xabc), true, " = NVIDIA  OK", true},
      {"other pictures", &plain, Result("System, GPU", 120, 0xdef), true, " DIFFERS from NVIDIA  PROBLEM", false},
      {"held back one", &plain, late, true, " = NVIDIA  PROBLEM", false},
      {"transfer not followed", &plain, otherRuns, true, " DIFFERS from NVIDIA  PROBLEM", false},
      // Without the reference nothing is compared: a decoder is judged by its own pictures.
      {"no reference", &plain, Result("System, CPU", 120, 0xabc), false, ", not compared (no NVIDIA reference)  OK",
       true},
      {"no reference, held back", &plain, late, false, ", not compared (no NVIDIA reference)  PROBLEM", false},
      {"lost frame, no reference", &lost, Result("System, CPU", 119, 0xabc), false,
       ", not compared (no NVIDIA reference)  OK", true},
      {"lost frame, no reference, blurred", &lost, blurred, false, ", not compared (no NVIDIA reference)  PROBLEM",
       false},
      {"lost frame, same last", &lost, Result("System, CPU", 119, 0xabc), true, ", last picture = NVIDIA  OK", true},
      {"lost frame, too few", &lost, Result("System, CPU", 59, 0xabc), true, ", last picture = NVIDIA  PROBLEM", false},
      {"lost frame, blurred", &lost, blurred, true, ", last picture = NVIDIA  PROBLEM", false},
      {"lost frame, other last", &lost, Result("System, CPU", 119, 0x1), true,
       ", last picture DIFFERS from NVIDIA  PROBLEM", false},
  };
  // Each case runs against a copy of the reference whose availability is switched, with false as
  // the fourth argument.
  for (const Case& c : cases) {
    DecodeTestResult reference = ref;
    reference.available = c.refAvailable;
    std::string line = DecodeTestReportLine(*c.stream, c.result, reference, false, ok);
    EXPECT_TRUE(line.ends_with(c.ending)) << c.what << ": " << line;
    EXPECT_EQ(ok, c.ok) << c.what;
  }
  // On the lost-frame stream the expected count is 119, not 120.
  EXPECT_NE(DecodeTestReportLine(lost, Result("System, CPU", 119, 1), ref, false, ok).find(" 119/119 frames"),
            std::string::npos);
}

}  // namespace
