#pragma once

// "--decodetest": the client's video decoders checked against each other without a console. Eight
// short streams from the test encoder are decoded by the NVIDIA decoder (the reference) and by the
// Windows decoder in its three modes; every picture is read back from the GPU and compared with the
// picture that was encoded (PSNR per plane) and with the reference's output (checksums, frame
// counts, transfer characteristics). One log line per decoder and stream; exit code 1 when
// anything failed or differed, 2 when nothing failed but the NVIDIA decoder (the reference) is
// missing, so the comparison could not be made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

constexpr int kDecodeTestPictures = 120;
constexpr std::uint64_t kPlaneChecksumStart = 0x14650fb0739d0383ull;

// Two planes of one picture as the test draws or reads them: luma rows, then interleaved chroma
// rows (height / 2 of them) of the same pitch. Ten-bit samples are 16-bit little-endian words.
struct DecodedPlanes {
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
  std::size_t lumaPitch = 0;
  std::size_t chromaPitch = 0;
};

// The moving test picture: scrolling noise and a bright box on a fixed chroma ramp.
class DecodeTestPicture {
 public:
  DecodeTestPicture(std::uint32_t width, std::uint32_t height, bool tenBit);
  // Picture number a.
  void Draw(int a, DecodedPlanes& planes) const;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool tenBit() const { return tenBit_; }

 private:
  static constexpr std::uint32_t kBackgroundWidth = 4096;
  std::uint32_t width_;
  std::uint32_t height_;
  bool tenBit_;
  std::vector<std::uint8_t> background_;  // height rows of 4096 samples
};

struct DecodeTestStream {
  const char* name;
  std::uint32_t codec;  // 0 H.264; 1 HEVC; 2 HEVC 10-bit HDR (BT.2020, PQ); 3 HEVC 10-bit SDR
  std::uint32_t width;
  std::uint32_t height;
  bool lostFrame;   // access unit 30 is withheld; a key frame is forced at picture 60
  bool turningHdr;  // the encoder restarts as codec 2 at picture 60

  bool tenBit() const { return codec >= 2; }
  // The stream's 120 access units.
  bool Encode(const DecodeTestPicture& picture, std::vector<std::vector<std::uint8_t>>& units) const;
};

extern const DecodeTestStream kDecodeTestStreams[8];

struct DecodeTestResult {
  std::string label;
  bool available = false;
  int framesOut = 0;
  int heldBack = 0;
  double averageDecodeMs = 0;
  double largestDecodeMs = 0;
  double psnrY = 0, psnrU = 0, psnrV = 0;
  std::uint64_t checksum = 0;
  std::uint64_t lastChecksum = 0;
  double lastPicturePsnr = 0;
  std::uint8_t bitDepth = 8, fullRange = 0, matrix = 1, transfer = 1;
  std::uint8_t primaries = 1;
  std::string transferRuns;
};

// `verdict`, when given, receives one sentence for the terminal saying the outcome.
int RunDecodeTest(std::string* verdict = nullptr);

std::uint64_t PlaneChecksum(const DecodedPlanes& planes, std::uint64_t start);
double PsnrFromSse(double sse, double samples, bool tenBit);
int ReadSample(const std::uint8_t* plane, std::size_t index, bool tenBit);
double SumSquaredError(const std::uint8_t* a, const std::uint8_t* b, std::size_t samples, bool tenBit);
void AppendTransferRun(DecodeTestResult& result, int transfer, int count);

// The report line of one result (ref: the stream's first result, the reference); ok tells whether
// it counts as agreeing. Without an available reference, a result is judged by its own pictures
// and marked as not compared. Not for results that are not available.
std::string DecodeTestReportLine(const DecodeTestStream& stream, const DecodeTestResult& result,
                                 const DecodeTestResult& ref, bool isRef, bool& ok);

}  // namespace orvane
