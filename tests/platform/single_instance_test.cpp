// The instance lock against what may be found in its place: the counter of a running holder is read
// from a regular file only. (What a start does with a lock that is not its own file: the entry
// tests.)
#include "platform/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, TheHoldersCountIsReadOnlyFromARegularFile) {
  const fs::path folder = fs::temp_directory_path() / ("single_instance_" + std::to_string(getpid()));
  fs::remove_all(folder);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    SingleInstance held;
    const char result = held.Acquire(folder) == SingleInstance::Result::kFirst ? '1' : '0';
    if (write(ready[1], &result, 1) != 1) _exit(1);
    for (;;) pause();  // front requests only set a flag
  }
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  ASSERT_EQ(result, '1');

  SingleInstance second;
  ASSERT_EQ(second.Acquire(folder), SingleInstance::Result::kAnotherRuns);
  EXPECT_EQ(second.HolderId(), holder);
  // The lock file is swapped for a FIFO before the second start reads the count: opening that to
  // read waits for a writer, and it never holds the count.
  const fs::path lock = SingleInstance::LockPath(folder);
  fs::remove(lock);
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  auto asked = std::async(std::launch::async, [&] { return second.AskHolderToFront(200); });
  if (asked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the second start waits on the FIFO";
    const int writer = open(lock.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go on
    asked.wait();
    if (writer >= 0) close(writer);
  }
  // The request was sent; whether it was taken cannot be seen.
  EXPECT_EQ(asked.get(), SingleInstance::Answer::kAnswered);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace orvane::platform
