// The NVDEC entry points and parameter blocks the NVDEC decoder uses, declared here in the layout
// the driver library exports (our own narrow declarations). Sizes of `unsigned long` fields follow
// the platform's own, as the library's do.
//
// Implements: loading the library and each entry point (LoadNvdecFunctions), the parser, decoder
// and mapping parameter blocks. Does not implement: codec-specific picture parameters, which the
// decoder only passes from the parser back to the library (it reads CurrPicIdx alone).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/driver_library.h"
#include "platform/nvidia_cuda.h"

namespace orvane::platform {

using CUvideoparser = struct NvdecParserOpaque*;
using CUvideodecoder = struct NvdecDecoderOpaque*;
using CUvideoctxlock = struct NvdecContextLockOpaque*;

enum cudaVideoCodec : int {
  kNvdecCodecH264 = 4,
  kNvdecCodecHevc = 8,
};
enum cudaVideoChromaFormat : int {
  kNvdecChroma420 = 1,
};
enum cudaVideoSurfaceFormat : int {
  kNvdecSurfaceNv12 = 0,
  kNvdecSurfaceP016 = 1,
};
enum cudaVideoDeinterlaceMode : int {
  kNvdecDeinterlaceWeave = 0,
};
constexpr unsigned long kNvdecCreatePreferCuvid = 4;
constexpr unsigned long kNvdecPacketEndOfPicture = 0x08;

// What the parser found in a sequence header.
struct NvdecVideoFormat {
  cudaVideoCodec codec;
  struct {
    unsigned numerator;
    unsigned denominator;
  } frame_rate;
  unsigned char progressive_sequence;
  unsigned char bit_depth_luma_minus8;
  unsigned char bit_depth_chroma_minus8;
  unsigned char min_num_decode_surfaces;
  unsigned coded_width;
  unsigned coded_height;
  struct {
    int left;
    int top;
    int right;
    int bottom;
  } display_area;
  cudaVideoChromaFormat chroma_format;
  unsigned bitrate;
  struct {
    int x;
    int y;
  } display_aspect_ratio;
  struct {
    unsigned char video_format : 3;
    unsigned char video_full_range_flag : 1;
    unsigned char reserved_zero_bits : 4;
    unsigned char color_primaries;
    unsigned char transfer_characteristics;
    unsigned char matrix_coefficients;
  } video_signal_description;
  unsigned seqhdr_data_length;
};

// The start of the parser's picture parameters; the rest is codec data the decoder passes on.
struct NvdecPictureParams {
  int PicWidthInMbs;
  int FrameHeightInMbs;
  int CurrPicIdx;
};

// Callbacks: non-zero to go on. The sequence callback's value above 1 sets the decode surfaces.
using NvdecSequenceCallback = int (*)(void* user, NvdecVideoFormat* format);
using NvdecDecodeCallback = int (*)(void* user, NvdecPictureParams* picture);
using NvdecDisplayCallback = int (*)(void* user, void* displayInfo);

struct NvdecParserParams {
  cudaVideoCodec CodecType;
  unsigned ulMaxNumDecodeSurfaces;
  unsigned ulClockRate;
  unsigned ulErrorThreshold;
  unsigned ulMaxDisplayDelay;
  unsigned bAnnexb : 1;
  unsigned bMemoryOptimize : 1;
  unsigned uReserved : 30;
  unsigned uReserved1[4];
  void* pUserData;
  NvdecSequenceCallback pfnSequenceCallback;
  NvdecDecodeCallback pfnDecodePicture;
  NvdecDisplayCallback pfnDisplayPicture;
  void* pfnGetOperatingPoint;
  void* pfnGetSEIMsg;
  void* pvReserved2[5];
  void* pExtVideoInfo;
};

struct NvdecSourcePacket {
  unsigned long flags;
  unsigned long payload_size;
  const unsigned char* payload;
  long long timestamp;
};

struct NvdecRect16 {
  short left;
  short top;
  short right;
  short bottom;
};

struct NvdecDecoderCreateInfo {
  unsigned long ulWidth;
  unsigned long ulHeight;
  unsigned long ulNumDecodeSurfaces;
  cudaVideoCodec CodecType;
  cudaVideoChromaFormat ChromaFormat;
  unsigned long ulCreationFlags;
  unsigned long bitDepthMinus8;
  unsigned long ulIntraDecodeOnly;
  unsigned long ulMaxWidth;
  unsigned long ulMaxHeight;
  unsigned long Reserved1;
  NvdecRect16 display_area;
  cudaVideoSurfaceFormat OutputFormat;
  cudaVideoDeinterlaceMode DeinterlaceMode;
  unsigned long ulTargetWidth;
  unsigned long ulTargetHeight;
  unsigned long ulNumOutputSurfaces;
  CUvideoctxlock vidLock;
  NvdecRect16 target_rect;
  unsigned long enableHistogram;
  unsigned long Reserved2[4];
};

struct NvdecProcParams {
  int progressive_frame;
  int second_field;
  int top_field_first;
  int unpaired_field;
  unsigned reserved_flags;
  unsigned reserved_zero;
  unsigned long long raw_input_dptr;
  unsigned raw_input_pitch;
  unsigned raw_input_format;
  unsigned long long raw_output_dptr;
  unsigned raw_output_pitch;
  unsigned Reserved1;
  CUstream output_stream;
  unsigned Reserved[46];
  unsigned long long* histogram_dptr;
  void* Reserved2[1];
};

struct NvdecFunctions {
  DriverLibrary library;

  CUresult (*cuvidCreateVideoParser)(CUvideoparser* parser, NvdecParserParams* params);
  CUresult (*cuvidParseVideoData)(CUvideoparser parser, NvdecSourcePacket* packet);
  CUresult (*cuvidDestroyVideoParser)(CUvideoparser parser);
  CUresult (*cuvidCreateDecoder)(CUvideodecoder* decoder, NvdecDecoderCreateInfo* info);
  CUresult (*cuvidDestroyDecoder)(CUvideodecoder decoder);
  CUresult (*cuvidDecodePicture)(CUvideodecoder decoder, NvdecPictureParams* picture);
  CUresult (*cuvidMapVideoFrame64)(CUvideodecoder decoder, int pictureIndex, unsigned long long* devicePointer,
                                   unsigned* pitch, NvdecProcParams* params);
  CUresult (*cuvidUnmapVideoFrame64)(CUvideodecoder decoder, unsigned long long devicePointer);
};

constexpr const char* kNvdecLibrary = "libnvcuvid.so.1";

// Null, with nothing left loaded, when the library or one of the entry points is missing.
std::unique_ptr<NvdecFunctions> LoadNvdecFunctions(const char* library = kNvdecLibrary);

}  // namespace orvane::platform
