// The NVIDIA driver loaders against the real system (no NVIDIA driver here) and against a stand-in
// library built by the tests, whole and with entry points missing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_nvidia.h"
#include "platform/nvapi.h"
#include "platform/nvidia_cuda.h"
#include "platform/nvidia_nvdec.h"
#include "platform/nvidia_optical_flow.h"
#include "platform/video_encoder.h"

namespace pf = orvane::platform;

namespace {

// RTLD_NOLOAD makes dlopen return a handle only when the library is already mapped, and it never
// loads it. The extra reference that handle takes is dropped at once, so the check itself never
// keeps the library alive.
bool StillLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(NvidiaLoaders, TheDriverLibrariesAreMissingHere) {
  struct Case {
    const char* library;
    bool (*load)();
  };
  // Each lambda captures nothing, so it converts to the plain function pointer `load`. Each
  // library name is the one the loader puts in its error line.
  const Case cases[] = {
      {pf::kCudaLibrary, [] { return pf::LoadCudaFunctions() != nullptr; }},
      {pf::kNvdecLibrary, [] { return pf::LoadNvdecFunctions() != nullptr; }},
      {pf::kOpticalFlowLibrary, [] { return pf::LoadOpticalFlowRuntime() != nullptr; }},
      {pf::kNvencLibrary, [] { return pf::LoadNvencEncoder() != nullptr; }},
      {pf::kNvapiLibrary, [] { return pf::LoadNvapiFunctions() != nullptr; }},
  };
  for (const Case& c : cases) {
    // Only loaders whose library dlopen cannot find are checked. For those, the single stderr line
    // names the library itself rather than an entry point.
    if (fakenv::DriverLibraryPresent(c.library)) continue;  // a PC with the NVIDIA driver
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.load()) << c.library;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Cannot load ") + c.library + "\n");
  }
}

TEST(NvidiaLoaders, EveryLoaderResolvesItsEntryPointsFromALibraryThatHasThem) {
  auto cuda = pf::LoadCudaFunctions(FAKE_DRIVER_FULL);
  ASSERT_TRUE(cuda);
  // A success code from cuInit shows that the table's pointer calls into the loaded library, not
  // just that dlsym returned something.
  EXPECT_EQ(cuda->cuInit(0), pf::kCudaSuccess);  // reaches the library's own code
  EXPECT_TRUE(pf::LoadNvdecFunctions(FAKE_DRIVER_FULL));
  EXPECT_TRUE(pf::LoadOpticalFlowRuntime(FAKE_DRIVER_FULL));
  EXPECT_TRUE(pf::LoadNvencEncoder(FAKE_DRIVER_FULL));
  auto nvapi = pf::LoadNvapiFunctions(FAKE_DRIVER_FULL);
  ASSERT_TRUE(nvapi);
  EXPECT_EQ(nvapi->Initialize(), pf::kNvapiOk);
  // The nvdec, optical flow and nvenc results were temporaries, already destroyed at the end of
  // their statements. So cuda and nvapi are the only tables left holding the library here.
  EXPECT_TRUE(StillLoaded(FAKE_DRIVER_FULL));
  cuda.reset();
  nvapi.reset();
  // With both remaining tables reset, nothing references the library, and the NOLOAD probe finds
  // it unmapped.
  EXPECT_FALSE(StillLoaded(FAKE_DRIVER_FULL)) << "dropping the last table unloads the library";
}

TEST(NvidiaLoaders, AMissingEntryPointFailsTheLoadAndUnloads) {
  struct Case {
    const char* firstMissing;
    bool (*load)();
  };
  // The message names the first entry point the loader could not resolve in this library. So each
  // name here depends on the order in which that loader resolves its symbols.
  const Case cases[] = {
      {"cuGetErrorName", [] { return pf::LoadCudaFunctions(FAKE_DRIVER_PARTIAL) != nullptr; }},
      {"cuvidCreateVideoParser", [] { return pf::LoadNvdecFunctions(FAKE_DRIVER_PARTIAL) != nullptr; }},
      {"NvOFAPICreateInstanceCuda", [] { return pf::LoadOpticalFlowRuntime(FAKE_DRIVER_PARTIAL) != nullptr; }},
      {"NvEncodeAPICreateInstance", [] { return pf::LoadNvencEncoder(FAKE_DRIVER_PARTIAL) != nullptr; }},
      {"nvapi_QueryInterface", [] { return pf::LoadNvapiFunctions(FAKE_DRIVER_PARTIAL) != nullptr; }},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.load()) << c.firstMissing;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Cannot load ") + c.firstMissing + "\n");
    // A failed load must not leave the library mapped, so every case starts with it unloaded.
    EXPECT_FALSE(StillLoaded(FAKE_DRIVER_PARTIAL)) << c.firstMissing;
  }
}

TEST(NvidiaLoaders, TheNvencBackendOpensSessionsOnlyOnItsDevice) {
  // The second path is where the encoder finds its CUDA entry points. The noCuda case below passes
  // the library that lacks cuGetErrorName there.
  auto encoder = pf::LoadNvencEncoder(FAKE_DRIVER_FULL, FAKE_DRIVER_FULL);
  ASSERT_TRUE(encoder);
  pf::EncodeSession session = nullptr;
  // Before CreateDevice there is no device. OpenSession fails and leaves the output handle
  // untouched as null.
  EXPECT_NE(encoder->OpenSession(&session), pf::kEncodeSuccess) << "no device yet";
  EXPECT_EQ(session, nullptr);
  ASSERT_TRUE(encoder->CreateDevice());
  ASSERT_EQ(encoder->OpenSession(&session), pf::kEncodeSuccess);
  EXPECT_NE(session, nullptr);
  EXPECT_EQ(encoder->DestroyEncoder(session), pf::kEncodeSuccess);
  // Without the CUDA driver there is no device to open a session on.
  auto noCuda = pf::LoadNvencEncoder(FAKE_DRIVER_FULL, FAKE_DRIVER_PARTIAL);
  ASSERT_TRUE(noCuda);
  testing::internal::CaptureStderr();
  // The CUDA library is only opened by CreateDevice, so the load itself succeeded. The failure
  // then reports the same first missing CUDA symbol as the partial-library test.
  EXPECT_FALSE(noCuda->CreateDevice());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot load cuGetErrorName\n");
}

TEST(NvidiaLoaders, FakeTablesAnswerAsTheTestSays) {
  // While `fake` lives, the tables from MakeCudaFunctions and MakeOpticalFlowRuntime answer
  // through it. It records each call's name in `calls` and returns a code set by SetResult, or 0
  // by default.
  fakenv::FakeDriver fake;
  auto cuda = fakenv::MakeCudaFunctions();
  pf::CUcontext context = nullptr;
  EXPECT_EQ(cuda->cuDevicePrimaryCtxRetain(&context, 0), 0);
  EXPECT_NE(context, nullptr);
  fake.SetResult("cuInit", 100);
  EXPECT_EQ(cuda->cuInit(0), 100);
  // These tables are built without dlopen, so their library handle is not open.
  EXPECT_FALSE(cuda->library.IsOpen());
  auto runtime = fakenv::MakeOpticalFlowRuntime();
  // The list is zero-initialised, so a non-null nvOFExecute afterwards shows that the create call
  // filled it in.
  pf::NvOFCudaFunctionList list{};
  EXPECT_EQ(runtime->NvOFAPICreateInstanceCuda(pf::kOpticalFlowApiVersion, &list), 0);
  ASSERT_NE(list.nvOFExecute, nullptr);
  // Only calls made through the tables are recorded, in call order.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"cuDevicePrimaryCtxRetain", "cuInit", "NvOFAPICreateInstanceCuda"}));
}

}  // namespace
