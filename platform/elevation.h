// Running the client's own executable a second time with administrator rights and waiting for it.
// On Linux: through pkexec when this process is not root, directly when it is. The program path
// and arguments are passed as they are (no shell, no search path).
#pragma once

#include <string>
#include <vector>

namespace orvane::platform {

struct ElevatedRun {
  bool started = false;   // the program ran (the wait below applies)
  bool declined = false;  // the user refused the administrator prompt
  bool finished = false;  // it ended within the wait; exitCode is its code
  int exitCode = 0;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // The running executable's full path; empty when unknown.
  virtual std::string ExecutablePath() = 0;
  // Runs `path` with `args` elevated and waits up to timeoutMs for it.
  virtual ElevatedRun Run(const std::string &path, const std::vector<std::string> &args, int timeoutMs) = 0;
};

Elevation &SystemElevation();

}  // namespace orvane::platform
