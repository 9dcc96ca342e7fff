#pragma once

// What the libraries in the client's process write to standard error: the encoders' statistics,
// the display libraries' complaints, the driver loaders' "Cannot load" lines. A Windows program
// without a console shows them nowhere; from a terminal here they would bury the client's own
// lines. While a LibraryOutput lives, standard error is caught and handed on line by line.

#include <functional>
#include <memory>
#include <string_view>

namespace orvane::platform {

class LibraryOutput {
 public:
  // Called on a thread of its own, once for each line (without its line end). It must not write
  // to standard error itself.
  using LineSink = std::function<void(std::string_view line)>;

  // Catches standard error from now on. When that cannot be set up, standard error stays as it
  // was. The sanitizers' reports, when the program has them, keep the original standard error.
  explicit LibraryOutput(LineSink sink);
  // Standard error back as it was; every line caught until then has been handed on.
  ~LibraryOutput();
  LibraryOutput(const LibraryOutput&) = delete;
  LibraryOutput& operator=(const LibraryOutput&) = delete;

  bool Catching() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::platform
