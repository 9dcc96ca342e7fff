#pragma once

// The files one compile of an effect reads: the effect file and the files its "#include" lines
// name, theirs in turn, found in the include folders as the compiler finds them, each with its time
// and size when the compile began. A compile stopped at a limit is not run again while every one of
// them stays the same, so a fix in an included file is compiled as a fix in the effect file is.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane {

struct EffectSource {
  std::filesystem::path path;
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
};

// An include name and the file the include folders gave for it (empty when none had it).
struct EffectInclude {
  std::string name;
  std::filesystem::path found;
};

struct EffectSources {
  std::vector<EffectSource> files;  // the effect file first
  // Where each name was looked for and what it found, so that a name that would now find another
  // file (a link pointed elsewhere, a file added to an earlier folder or where none was) is a
  // change as much as an edit is.
  std::vector<std::filesystem::path> folders;
  std::vector<EffectInclude> includes;
  // False when a file could not be told: an include named by a macro or with an escape in its
  // name, more files or names than kMaxEffectSources or more bytes than the compiler reads in
  // all. Such a compile is never taken as unchanged.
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

// Whether every file is still there with the time and size it had, and every include name finds
// the file it found.
bool EffectSourcesUnchanged(const EffectSources& sources);

}  // namespace orvane
