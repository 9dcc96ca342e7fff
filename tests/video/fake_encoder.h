// A stand-in for the hardware encoder: records what the test encoder asks of it and answers with
// the statuses the test sets; each "access unit" is four bytes holding the picture's frame index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/video_encoder.h"

namespace fakenv {

// Shared with the test by reference: the test sets the statuses before the run and reads what was
// recorded afterwards, including the "unload" that the encoder's destructor appends.
struct EncoderRecord {
  // Names in the order the calls arrive. Lock and Unlock calls are never recorded, so only set-up,
  // encoding and teardown show here.
  std::vector<std::string> calls;
  orvane::platform::EncodeInitParams init;
  std::vector<orvane::platform::EncodePicParams> pictures;
  // Holds a copy of the whole input buffer (luma rows, then chroma rows, at the padded pitch) as
  // it stood when EncodePicture was called.
  std::vector<std::uint8_t> lastLuma;  // the first input row of the last picture
  // Statuses to answer (0: success).
  int openSession = 0;
  // Initialize's answer.
  int initialize = 0;
  // EncodePicture's answer. The four-byte access unit is written even when this is a failure
  // status.
  int encodePicture = 0;
  // CreateDevice's answer.
  bool device = true;
};

class FakeEncoder final : public orvane::platform::EncoderApi {
 public:
  // Keeps only a reference, so the record must outlive the encoder: the destructor still writes to
  // it.
  explicit FakeEncoder(EncoderRecord& record) : r_(record) {}
  // Makes "unload" the last entry of calls once the encoder is destroyed.
  ~FakeEncoder() override { r_.calls.push_back("unload"); }

  bool CreateDevice() override {
    r_.calls.push_back("CreateDevice");
    return r_.device;
  }
  // On success the session handle is the record's address, which serves only as a distinct
  // non-null value. On failure the handle is set to null.
  int OpenSession(orvane::platform::EncodeSession* session) override {
    r_.calls.push_back("OpenSession");
    *session = r_.openSession == 0 ? reinterpret_cast<orvane::platform::EncodeSession>(&r_) : nullptr;
    return r_.openSession;
  }
  // Ignores the session, codec, preset and tuning and always succeeds. The config is zeroed first,
  // so only the two preset fields below are non-zero.
  int GetPresetConfig(orvane::platform::EncodeSession, orvane::platform::EncodeCodec, orvane::platform::EncodePreset,
                      orvane::platform::EncodeTuning, orvane::platform::EncodeConfig* config) override {
    r_.calls.push_back("GetPresetConfig");
    *config = orvane::platform::EncodeConfig{};
    config->gopLength = 30;  // the preset's own values, which the test encoder must override
    config->frameIntervalP = 3;
    return 0;
  }
  int Initialize(orvane::platform::EncodeSession, const orvane::platform::EncodeInitParams& params) override {
    r_.calls.push_back("Initialize");
    r_.init = params;
    return r_.initialize;
  }
  int CreateInputBuffer(orvane::platform::EncodeSession, std::uint32_t width, std::uint32_t height,
                        orvane::platform::EncodeBufferFormat format, orvane::platform::EncodeInputBuffer* b) override {
    r_.calls.push_back("CreateInputBuffer");
    // Rounds the row up to a multiple of 256 bytes, e.g. width 300 at 10 bits: (600 + 255) / 256 *
    // 256 = 768.
    pitch_ = (width * (format == orvane::platform::EncodeBufferFormat::Yuv420_10bit ? 2 : 1) + 255) / 256 * 256;
    // Luma rows plus half as many chroma rows, rounded up: height 72 gives 72 + 36 = 108 rows,
    // height 71 gives 71 + 36 = 107.
    input_.assign(static_cast<std::size_t>(pitch_) * (height + (height + 1) / 2), 0);
    *b = reinterpret_cast<orvane::platform::EncodeInputBuffer>(&input_);
    return 0;
  }
  int CreateBitstreamBuffer(orvane::platform::EncodeSession, orvane::platform::EncodeOutputBuffer* b) override {
    r_.calls.push_back("CreateBitstreamBuffer");
    *b = reinterpret_cast<orvane::platform::EncodeOutputBuffer>(&output_);
    return 0;
  }
  int LockInputBuffer(orvane::platform::EncodeSession, orvane::platform::EncodeInputBuffer,
                      orvane::platform::LockedInput* locked) override {
    // Every lock hands out the same storage, so what the caller writes there is what EncodePicture
    // later snapshots.
    locked->bufferDataPtr = input_.data();
    locked->pitch = pitch_;
    return 0;
  }
  int UnlockInputBuffer(orvane::platform::EncodeSession, orvane::platform::EncodeInputBuffer) override { return 0; }
  int EncodePicture(orvane::platform::EncodeSession, const orvane::platform::EncodePicParams& params) override {
    r_.calls.push_back("EncodePicture");
    r_.pictures.push_back(params);
    r_.lastLuma = input_;
    // The frame index goes out big endian: frameIdx 258 gives the bytes {0, 0, 1, 2}.
    std::uint32_t i = params.frameIdx;
    output_ = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
               static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    return r_.encodePicture;
  }
  int LockBitstream(orvane::platform::EncodeSession, orvane::platform::EncodeOutputBuffer,
                    orvane::platform::LockedBitstream* locked) override {
    // Points into output_, which the next EncodePicture replaces.
    locked->bitstreamBufferPtr = output_.data();
    locked->bitstreamSizeInBytes = static_cast<std::uint32_t>(output_.size());
    return 0;
  }
  int UnlockBitstream(orvane::platform::EncodeSession, orvane::platform::EncodeOutputBuffer) override { return 0; }
  int DestroyInputBuffer(orvane::platform::EncodeSession, orvane::platform::EncodeInputBuffer) override {
    r_.calls.push_back("DestroyInputBuffer");
    return 0;
  }
  int DestroyBitstreamBuffer(orvane::platform::EncodeSession, orvane::platform::EncodeOutputBuffer) override {
    r_.calls.push_back("DestroyBitstreamBuffer");
    return 0;
  }
  int DestroyEncoder(orvane::platform::EncodeSession) override {
    r_.calls.push_back("DestroyEncoder");
    return 0;
  }

  // Public so that a test can inspect the buffers directly.
  std::uint32_t pitch_ = 0;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;

 private:
  EncoderRecord& r_;
};

}  // namespace fakenv
