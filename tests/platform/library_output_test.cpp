// Standard error caught while a LibraryOutput lives: every line handed on whole and in order, the
// last one without its line end too, and standard error as it was afterwards, also when a child
// that inherited the caught standard error is still running.
#include "platform/library_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using orvane::platform::LibraryOutput;

namespace {

// The test's own standard error goes to a file for the time of a case.
class LibraryOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
  }
  void TearDown() override {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    fs::remove(path_);
  }
  std::string Terminal() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Add(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  const fs::path path_ = fs::temp_directory_path() / ("quillon-stderr-" + std::to_string(getpid()));
  int saved_ = -1;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LibraryOutputTest, LinesAreHandedOnAndStandardErrorComesBack) {
  std::fprintf(stderr, "before\n");
  {
    LibraryOutput output([this](std::string_view line) { Add(line); });
    ASSERT_TRUE(output.Catching());
    std::fprintf(stderr, "[libx264 @ 0x1] frame I:1\nCannot load libcuda.so.1\n");
    const std::string big(10000, 'x');  // longer than one read
    std::fprintf(stderr, "%s\n\n", big.c_str());
    const char raw[] = "error: XDG_RUNTIME_DIR is invalid";  // written past stdio, no line end
    ASSERT_EQ(write(STDERR_FILENO, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
  }
  std::fprintf(stderr, "after\n");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[libx264 @ 0x1] frame I:1", "Cannot load libcuda.so.1",
                                               std::string(10000, 'x'), "", "error: XDG_RUNTIME_DIR is invalid"}));
  EXPECT_EQ(Terminal(), "before\nafter\n");
}

// A child keeps the caught standard error open as long as it runs: the end does not wait for it.
TEST_F(LibraryOutputTest, EndsWhileAChildStillHoldsTheCaughtOutput) {
  pid_t child = -1;
  const auto start = std::chrono::steady_clock::now();
  {
    LibraryOutput output([this](std::string_view line) { Add(line); });
    ASSERT_TRUE(output.Catching());
    std::string sh = "/bin/sh";
    std::string flag = "-c";
    std::string script = "echo from the child >&2; exec sleep 30";
    char* argv[] = {sh.data(), flag.data(), script.data(), nullptr};
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Lines().empty() && std::chrono::steady_clock::now() < deadline) usleep(10000);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"from the child"});
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(Terminal(), "");
}

}  // namespace
