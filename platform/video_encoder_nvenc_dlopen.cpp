#include <cstdint>
#include <memory>

#include "platform/driver_library.h"
#include "platform/video_encoder.h"

namespace orvane::platform {

namespace {

// The driver's encoder, found and loaded. Sessions are not made: the driver's parameter blocks
// are not declared in this code base, and guessing their layout would hand the driver memory it
// misreads. A PC with the library therefore sees "could not open a session" and no stream.
class NvencEncoder final : public EncoderApi {
 public:
  DriverLibrary library;
  int (*createInstance)(void* functionList) = nullptr;
  int (*getMaxSupportedVersion)(std::uint32_t* version) = nullptr;

  bool CreateDevice() override { return true; }
  EncodeStatus OpenSession(EncodeSession* session) override {
    *session = nullptr;
    return kEncodeUnimplemented;
  }
  EncodeStatus GetPresetConfig(EncodeSession, EncodeCodec, EncodePreset, EncodeTuning, EncodeConfig*) override {
    return kEncodeInvalidCall;
  }
  EncodeStatus Initialize(EncodeSession, const EncodeInitParams&) override { return kEncodeInvalidCall; }
  EncodeStatus CreateInputBuffer(EncodeSession, std::uint32_t, std::uint32_t, EncodeBufferFormat,
                                 EncodeInputBuffer*) override {
    return kEncodeInvalidCall;
  }
  EncodeStatus CreateBitstreamBuffer(EncodeSession, EncodeOutputBuffer*) override { return kEncodeInvalidCall; }
  EncodeStatus LockInputBuffer(EncodeSession, EncodeInputBuffer, LockedInput*) override { return kEncodeInvalidCall; }
  EncodeStatus UnlockInputBuffer(EncodeSession, EncodeInputBuffer) override { return kEncodeInvalidCall; }
  EncodeStatus EncodePicture(EncodeSession, const EncodePicParams&) override { return kEncodeInvalidCall; }
  EncodeStatus LockBitstream(EncodeSession, EncodeOutputBuffer, LockedBitstream*) override {
    return kEncodeInvalidCall;
  }
  EncodeStatus UnlockBitstream(EncodeSession, EncodeOutputBuffer) override { return kEncodeInvalidCall; }
  EncodeStatus DestroyInputBuffer(EncodeSession, EncodeInputBuffer) override { return kEncodeInvalidCall; }
  EncodeStatus DestroyBitstreamBuffer(EncodeSession, EncodeOutputBuffer) override { return kEncodeInvalidCall; }
  EncodeStatus DestroyEncoder(EncodeSession) override { return kEncodeInvalidCall; }
};

}  // namespace

std::unique_ptr<EncoderApi> LoadNvencEncoder(const char* library) {
  auto encoder = std::make_unique<NvencEncoder>();
  if (!encoder->library.Open(library)) return nullptr;
  if (!encoder->library.Resolve("NvEncodeAPICreateInstance", encoder->createInstance) ||
      !encoder->library.Resolve("NvEncodeAPIGetMaxSupportedVersion", encoder->getMaxSupportedVersion))
    return nullptr;
  return encoder;
}

}  // namespace orvane::platform
