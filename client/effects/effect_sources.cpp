#include "client/effects/effect_sources.h"

#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "client/fxkit/fx_preprocessor.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// The file name each "#include" line of `text` gives, "file" or <file>. Lines inside a block
// comment or an inactive section count too: a file noted needlessly only costs a compile more.
// False when a line names its file some other way (a macro) or with an escape.
bool IncludedNames(std::string_view text, std::vector<std::string>& names) {
  std::size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // a UTF-8 byte order mark
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    auto skipSpace = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skipSpace();
    if (line.empty() || line.front() != '#') continue;
    line.remove_prefix(1);
    skipSpace();
    if (line.substr(0, 7) != "include") continue;
    line.remove_prefix(7);
    skipSpace();
    const char close = line.empty() ? '\0' : line.front() == '"' ? '"' : line.front() == '<' ? '>' : '\0';
    const std::size_t last = close ? line.find(close, 1) : std::string_view::npos;
    if (last == std::string_view::npos) return false;
    const std::string_view name = line.substr(1, last - 1);
    if (name.empty() || name.find_first_of("\\\t ") != std::string_view::npos) return false;
    names.emplace_back(name);
  }
  return true;
}

// The include folders as the compiler compares against them: made canonical once, empty for one
// that cannot be.
std::vector<fs::path> CanonicalFolders(const std::vector<fs::path>& folders) {
  std::vector<fs::path> bases;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(folder, ec);
    bases.push_back(ec ? fs::path() : std::move(base));
  }
  return bases;
}

// The first include folder that has `name` inside it, as the compiler looks; empty when none has.
fs::path FindIncludedFile(const std::vector<fs::path>& folders, const std::vector<fs::path>& bases,
                          const std::string& name) {
  const fs::path rel(std::u8string(name.begin(), name.end()));
  if (rel.has_root_name() || rel.has_root_directory()) return {};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (bases[i].empty()) continue;
    std::error_code ec;
    const fs::path candidate = fs::weakly_canonical(folders[i] / rel, ec);
    if (ec || !IsWithinFolder(candidate, bases[i])) continue;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

bool NoteSource(const fs::path& path, EffectSources& sources) {
  std::error_code timeEc, sizeEc;
  EffectSource source{path, fs::last_write_time(path, timeEc), fs::file_size(path, sizeEc)};
  if (timeEc || sizeEc || sources.files.size() >= kMaxEffectSources) return false;
  sources.files.push_back(std::move(source));
  return true;
}

}  // namespace

bool IsWithinFolder(const fs::path& file, const fs::path& folder) {
  auto part = file.begin();
  for (const fs::path& own : folder) {
    if (own.empty()) continue;  // a trailing separator
    if (part == file.end() || *part != own) return false;
    ++part;
  }
  return true;
}

EffectSources NoteEffectSources(const fs::path& effect, const std::vector<fs::path>& includeFolders,
                                const std::atomic<bool>* cancel) {
  EffectSources sources;
  if (!NoteSource(effect, sources)) return sources;
  sources.folders = includeFolders;
  const std::vector<fs::path> bases = CanonicalFolders(includeFolders);
  std::set<std::string> looked;
  std::set<fs::path> seen;
  std::size_t bytesRead = 0;
  // Depth first, each file once, no deeper than the compiler follows includes.
  struct Open {
    fs::path path;
    std::uintmax_t size;
    int depth;
  };
  std::vector<Open> pending{{effect, sources.files.front().size, 0}};
  std::error_code ec;
  seen.insert(fs::weakly_canonical(effect, ec));
  while (!pending.empty()) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return sources;
    const Open file = std::move(pending.back());
    pending.pop_back();
    // A file the compiler would refuse ends the compile with an error of its own.
    if (file.size > fxkit::preprocessor::kMaxFileSize || file.depth >= fxkit::preprocessor::kMaxIncludeDepth) continue;
    bytesRead += file.size;
    if (bytesRead > fxkit::preprocessor::kMaxInputSize) return sources;
    std::string text(static_cast<std::size_t>(file.size), '\0');
    std::ifstream in(file.path, std::ios::binary);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::vector<std::string> names;
    if (!IncludedNames(text, names)) return sources;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      if (!looked.insert(*name).second) continue;
      if (looked.size() > kMaxEffectSources) return sources;
      const fs::path found = FindIncludedFile(includeFolders, bases, *name);
      sources.includes.push_back({*name, found});
      // One the compiler cannot find ends the compile with an error, unless it is never read.
      if (found.empty() || !seen.insert(found).second) continue;
      if (!NoteSource(found, sources)) return sources;
      pending.push_back({found, sources.files.back().size, file.depth + 1});
    }
  }
  sources.complete = true;
  return sources;
}

bool EffectSourcesUnchanged(const EffectSources& sources) {
  if (!sources.complete) return false;
  for (const EffectSource& source : sources.files) {
    std::error_code timeEc, sizeEc;
    const auto time = fs::last_write_time(source.path, timeEc);
    const auto size = fs::file_size(source.path, sizeEc);
    if (timeEc || sizeEc || time != source.time || size != source.size) return false;
  }
  const std::vector<fs::path> bases = CanonicalFolders(sources.folders);
  for (const EffectInclude& include : sources.includes) {
    if (FindIncludedFile(sources.folders, bases, include.name) != include.found) return false;
  }
  return true;
}

}  // namespace orvane
