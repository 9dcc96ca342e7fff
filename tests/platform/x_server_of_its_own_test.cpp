// ctest: LABELS display TIMEOUT 120
// What an X server of a test's own leaves the code under test: SDL's start on it, as the client's
// start makes it, makes no process. A fork there (libdbus launching a session bus nobody named) is
// a child of a threaded process that allocates before its exec; under the sanitizer's allocator
// it can wait for good on a lock another thread held at the fork, and the test waits with it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "platform/sdl_audio.h"
#include "tests/support/gpu_test_env.h"

namespace orvane::platform {
namespace {

std::atomic<int> forks{0};

TEST(XServerOfItsOwn, SdlStartsOnItWithoutMakingAProcess) {
  testsupport::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Running()) << "Xvfb did not start";
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(pthread_atfork([] { ++forks; }, nullptr, nullptr), 0);
  ASSERT_TRUE(AudioInit()) << AudioError();
  EXPECT_EQ(forks.load(), 0) << "SDL's start made a process";
  AudioQuit();
}

}  // namespace
}  // namespace orvane::platform
