// ctest: LABELS gpu;slow TIMEOUT 2700
// "Quillon --decodetest" run headless, as a user runs it: on this machine the NVIDIA decoder and
// the video device are missing, so only the CPU paths decode, and the report says so: with the
// reference missing the decoders cannot be compared, which is not a problem found.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_output.h"
#include "tests/support/package_versions.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

// The streams come from the system's encoders and are decoded by its libavcodec on Mesa's driver;
// the leak checker at the client's exit is told what those keep (gpu_lsan.supp).
[[maybe_unused]] const bool kNamesPackages = (testsupport::NamePackagesOnFailure(
                                                  {"libavcodec59", "libx264-164", "libx265-199", "mesa-vulkan-drivers"}),
                                              true);

TEST(DecodeTestMode, ReportsEveryStreamAndSaysTheComparisonCouldNotBeMade) {
  std::string tmpl = (fs::temp_directory_path() / "quillon-decodetest-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path home = tmpl;
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  // As on a machine without a desktop session: the display libraries complain of it.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  unsetenv("DISPLAY");
  // The leak checker runs when the client ends: libraries it let go of before then stay mapped,
  // so that gpu_lsan.supp can name a driver's or codec's own allocations.
  setenv("LD_PRELOAD", KEEP_LIBRARIES_LOADED_PATH, 1);
  const std::string asanOptions = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asanOptions + (asanOptions.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);

  std::string client = QUILLON_CLIENT_PATH;
  std::string word = "--decodetest";
  char *argv[] = {client.data(), word.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (home / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (home / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unsetenv("LD_PRELOAD");

  auto read = [](const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The child's own report (a sanitizer's, a crash's) names the cause of an unexpected end.
  const std::string errors = read(home / "stderr.txt");
  const std::string errorsTail = testsupport::ChildOutputTail(home / "stderr.txt");
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << errorsTail;
  EXPECT_EQ(WEXITSTATUS(status), 2) << "no NVIDIA reference here: nothing could be compared\n" << errorsTail;

  const std::string log = read(home / "Quillon" / "decodetest.log");
  // The libraries' chatter (the encoders' statistics, the driver loaders, the display libraries)
  // stays off the terminal, in the log at most.
  for (const char *chatter : {"[libx264 @", "Cannot load ", "XDG_RUNTIME_DIR"}) {
    EXPECT_EQ(errors.find(chatter), std::string::npos) << chatter << "\n" << errors;
  }
  EXPECT_NE(log.find("Library: Cannot load libcuda.so.1"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "Quillon" / "quillon.log"));
  EXPECT_NE(log.find("Decode test on "), std::string::npos) << log;
  EXPECT_NE(log.find("NVIDIA decoder no. System: H.264 yes (on this GPU no), HEVC installed yes"), std::string::npos);

  // Every stream was made; the CPU decoder read back all of each H.264 stream's pictures close to
  // what was encoded, in order.
  for (const char *name : {"H.264 1080p: 1920x1080", "HEVC 1080p: 1920x1080", "HEVC 10-bit HDR 1080p: 1920x1080",
                           "H.264 720p: 1280x720", "HEVC 720p: 1280x720", "HEVC 10-bit, SDR turning HDR: 1920x1080",
                           "H.264 with a lost frame: 1920x1080", "HEVC with a lost frame: 1920x1080"}) {
    EXPECT_NE(log.find(name), std::string::npos) << name;
  }
  std::regex cpu(R"(System, CPU \[System decoder \(CPU\)\] +(\d+)/(\d+) frames, held back 0, .* PSNR Y ([0-9.]+) .*\(last picture ([0-9.]+)\))");
  int lines = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), cpu); it != std::sregex_iterator(); ++it) {
    const std::smatch &m = *it;
    ++lines;
    EXPECT_EQ(m[1], m[2]) << m[0];
    EXPECT_GT(std::stod(m[4]), 35.0) << m[0];
    if (m[2] == "120") {
      EXPECT_GT(std::stod(m[3]), 35.0) << m[0];
    }
  }
  EXPECT_EQ(lines, 3) << "the CPU mode runs on the three H.264 streams only";
  EXPECT_NE(log.find("NVIDIA                                     not available"), std::string::npos);
  EXPECT_NE(log.find("System, CPU [System decoder (CPU)]"), std::string::npos);
  EXPECT_NE(log.find(", not compared (no NVIDIA reference)  OK"), std::string::npos) << log;
  EXPECT_EQ(log.find("PROBLEM"), std::string::npos) << log;
  EXPECT_NE(log.find("Decode test finished: no comparison made (no NVIDIA decoder, the reference)"), std::string::npos);
  // The terminal gets the verdict in one line, and where the log is; at least the three CPU runs
  // passed on their own.
  const std::string said = read(home / "stdout.txt");
  std::smatch verdict;
  ASSERT_TRUE(std::regex_match(
      said, verdict,
      std::regex(R"(Decode test: the decoders could not be compared: the NVIDIA decoder they are compared with is )"
                 R"(not on this PC \(8 of 8 streams without it\)\. Checked against the encoded pictures alone, (\d+) )"
                 R"(decoder runs passed, \d+ not available\. Log: (.*)\n)")))
      << said;
  EXPECT_GE(std::stoi(verdict[1]), 3);
  EXPECT_EQ(verdict[2], (home / "Quillon" / "decodetest.log").string());
  fs::remove_all(home);
}

}  // namespace
