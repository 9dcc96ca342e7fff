#include "platform/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <system_error>

#include "platform/child_process.h"

extern char **environ;

namespace orvane::platform {

namespace {

constexpr const char *kPkexec = "/usr/bin/pkexec";
// pkexec's own codes: the prompt was dismissed, or the user was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

class SystemElevationImpl : public Elevation {
 public:
  std::string ExecutablePath() override {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
  }

  ElevatedRun Run(const std::string &path, const std::vector<std::string> &args, int timeoutMs) override {
    ElevatedRun run;
    const bool viaPkexec = geteuid() != 0;
    std::vector<std::string> argvText;
    if (viaPkexec)
      argvText.push_back(kPkexec);
    argvText.push_back(path);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      return run;
    run.started = true;
    ChildExit exit;
    if (!WaitChild(pid, timeoutMs, exit)) {
      // Still running when the wait ends. An elevated program cannot be killed from here; a
      // thread of its own reaps it whenever it ends.
      std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return run;
    }
    if (!exit.exited)
      return run;
    if (viaPkexec && (exit.code == kPkexecDismissed || exit.code == kPkexecNotAuthorized)) {
      run.started = false;
      run.declined = true;
      return run;
    }
    run.finished = true;
    run.exitCode = exit.code;
    return run;
  }
};

}  // namespace

Elevation &SystemElevation() {
  static SystemElevationImpl elevation;
  return elevation;
}

}  // namespace orvane::platform
