#pragma once

// settings.json on disk: where it lives, loading it once with a fallback to the defaults, and
// saving it through a temporary file that then replaces the old one, so that a crash mid-save
// never leaves a half-written settings.json. Main thread only.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "client/settings/settings.h"

namespace orvane {

// settings.json in the client's data folder. Only computes the path.
std::filesystem::path SettingsFilePath();

// The largest settings.json that is read. A real file holds a few kilobytes, and even a hundred
// game profiles with full effect chains stay well under one MiB; anything larger is some other
// program's output or a damaged copy, refused before the parser sees it.
inline constexpr std::size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// Opens a stored file for reading without waiting on it and only when it is a regular file: a pipe
// or a device there would hold the open or the read for good, and a folder is no file. A link is
// followed only with `followLink`. -1 otherwise, with errno kept (ENOENT: nothing there) and `why`
// saying it in words. The descriptor is blocking again when returned.
int OpenStoredFile(const std::filesystem::path& path, bool followLink, std::string* why = nullptr);

// The text a save writes: the pretty form with CR LF line ends, or the compact form when only that
// fits in kMaxSettingsFileBytes. A load takes the same measure, so a file the client takes in can
// always be saved again.
std::string SettingsFileText(const Settings& settings);

// Never fails: a missing file gives the defaults. An invalid one (also one larger than
// kMaxSettingsFileBytes, which is not parsed at all, or one whose settings SettingsFileText cannot
// fit in it) gives the defaults too, and is moved whole to settings.bad.json beside it, in place of
// an earlier one (the next save then writes a new settings.json). A file that is there but cannot
// be read (no right to, not a regular file, a link to nothing), or an invalid one that could not be
// moved aside, gives the defaults and sets `kept` to what the user is told: that file must not be
// saved over in this run. Without `setAsideInvalid` an invalid file is left where it is and counts
// as one that cannot be read. The effect chains that were read are cleaned.
Settings LoadSettingsFile(const std::filesystem::path& path, std::string* kept = nullptr, bool setAsideInvalid = true);

// Moves `from` over `to` in one step; the error code says why it did not.
using ReplaceFileFunction =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Moves `from` over `to` with one rename, after forcing the contents of `from` to disk so that
// the replacement cannot outlive its data across a power loss.
std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

enum class SettingsSave {
  kSaved,
  kTooLarge,  // larger than kMaxSettingsFileBytes: nothing was written
  kFailed,    // writing or replacing failed
};

// Writes settings.json.tmp beside `path`, created new, then replaces `path` with it. A `path` that is
// a link to a regular file of this user's is saved through: the temporary file goes beside that
// file, which it then replaces, and the link stays. Not saved, with the old file untouched, when
// either step fails (a failed replacement leaves the temporary file behind), when `path` is neither
// a regular file nor such a link, and when the file would be larger than kMaxSettingsFileBytes,
// which the next start would refuse.
SettingsSave WriteSettingsFile(const Settings& settings, const std::filesystem::path& path,
                               const ReplaceFileFunction& replace);
// The same, true when saved.
bool SaveSettingsFile(const Settings& settings, const std::filesystem::path& path);
bool SaveSettingsFile(const Settings& settings, const std::filesystem::path& path,
                      const ReplaceFileFunction& replace);

// Strips double quotes around each file name, then drops empty names and repeats of a name
// already kept (byte for byte). Kept entries keep their order.
void NormalizeEffectChain(EffectsSettings& effects);

// Reads a complete record from `value`; `settings` changes only when the read succeeds.
bool TryReadSettings(const nlohmann::json& value, Settings& settings);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string WideToUtf8(std::u16string_view text);

// A path from UTF-8 text; ill-formed sequences become U+FFFD.
std::filesystem::path Utf8ToPath(std::string_view text);

// The key under which a game's profile and recent-games entry are found: ASCII letters lower-cased,
// runs of white space folded into one blank and trimmed, and the signs ©, ® and ™ removed.
std::string NormalizeGameName(std::string_view name);

}  // namespace orvane
