#pragma once

// The files one compile of an effect reads: the effect file and the files its "#include" lines
// name, theirs in turn, found in the include folders as the compiler finds them, each with its time
// and size when the compile began. A compile stopped at a limit is not run again while every one of
// them stays the same, so a fix in an included file is compiled as a fix in the effect file is.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace orvane {

struct EffectSource {
  std::filesystem::path path;
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
};

struct EffectSources {
  std::vector<EffectSource> files;  // the effect file first
  // False when a file could not be told: an include named by a macro or with an escape in its
  // name, more files than kMaxEffectSources or more bytes than the compiler reads in all. Such a
  // compile is never taken as unchanged.
  bool complete = false;
};

inline constexpr std::size_t kMaxEffectSources = 1000;

// Reads `effect` and its includes within the compiler's own bounds on files and bytes; stops,
// incomplete, once `cancel` (when given) is set.
EffectSources NoteEffectSources(const std::filesystem::path& effect,
                                const std::vector<std::filesystem::path>& includeFolders,
                                const std::atomic<bool>* cancel = nullptr);

// Whether `file` lies inside `folder`: its first parts are the folder's, compared as written (no
// link is followed, so both are given as the caller means them, made canonical where it matters).
bool IsWithinFolder(const std::filesystem::path& file, const std::filesystem::path& folder);

// Whether every file is still there with the time and size it had.
bool EffectSourcesUnchanged(const EffectSources& sources);

}  // namespace orvane
