// Shared set-up of the fuzz targets: quiet logs and a private scratch folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>
#include <unistd.h>

namespace fuzz {

// The client's default logger would print every refused input.
inline void QuietClientLog() {
  static const bool done = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)done;
}

// A folder of this process's own under the temporary folder, made once, removed at exit by the
// destructor of the static that names it (a handler given to atexit while that static was being
// made would run only after it was gone).
inline const std::filesystem::path& ScratchFolder() {
  struct Scratch {
    std::filesystem::path folder;
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  };
  static const Scratch scratch = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return Scratch{std::filesystem::path(pattern)};
  }();
  return scratch.folder;
}

inline void WriteFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run the way a sanitizer would, so a broken invariant counts as a finding.
inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace fuzz
