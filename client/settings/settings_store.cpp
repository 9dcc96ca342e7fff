#include "client/settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "client/settings/settings_json.h"
#include "platform/data_folder.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

using json = nlohmann::json;

// The file is written with CR LF line ends, as it always has been; the serialiser escapes line
// breaks inside strings, so every raw '\n' in its output is a line end.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::error_code SyncFile(const std::filesystem::path& path) {
  const int fd = OpenStoredFile(path, /*followLink=*/false);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Copies well-formed UTF-8 and puts one U+FFFD for each maximal ill-formed part.
std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;   // no overlong forms
      if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    }
    if (length == 0) {
      AppendUtf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool ok = true;
    for (; taken < length; ++taken) {
      if (i + taken >= text.size()) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(text[i + taken]);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      AppendUtf8(out, kReplacement);
      i += taken;
    }
  }
  return out;
}

bool IsCWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::filesystem::path SettingsFilePath() { return platform::DataFolder() / "settings.json"; }

// What a file that is not a regular one is, in words.
static std::string StoredFileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

int OpenStoredFile(const std::filesystem::path& path, bool followLink, std::string* why) {
  // What is plainly not a regular file is not opened at all: opening a device can do things of its
  // own (a terminal, a tape), and opening a pipe wakes a writer waiting on it. The check after the
  // open covers what changes in between.
  struct stat seen {};
  if ((followLink ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen)) == 0 && !S_ISREG(seen.st_mode)) {
    const bool link = S_ISLNK(seen.st_mode);
    if (why) *why = link ? "it is a link" : "it is " + StoredFileKind(seen.st_mode);
    errno = link ? ELOOP : EINVAL;
    return -1;
  }
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int error = errno;
    if (why) *why = error == ELOOP && !followLink ? "it is a link" : std::error_code(error, std::generic_category()).message();
    errno = error;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = "it is " + StoredFileKind(st.st_mode);
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    if (why) *why = std::error_code(error, std::generic_category()).message();
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string SettingsFileText(const Settings& settings) {
  const json value = SettingsToJson(settings);
  std::string text = WithCrLf(value.dump(2, ' ', false, json::error_handler_t::replace));
  if (text.size() <= kMaxSettingsFileBytes) return text;
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Settings LoadSettingsFile(const std::filesystem::path& path, std::string* kept, bool setAsideInvalid) {
  if (kept) kept->clear();
  // A file that is there but cannot be read may well hold the user's settings (a run with sudo
  // leaves it root's; a pipe or a folder may be some tool's doing): it stays exactly as it is.
  const auto keep = [&](const std::string& reason) {
    spdlog::warn("Settings file {} cannot be used ({}): using defaults, and it is not saved over in this run",
                 LogText(path.string()), LogText(reason));
    if (kept) {
      *kept = "Your settings file " + path.string() + " could not be used (" + reason +
              "), so Quillon runs on its default settings and leaves that file as it is. Changes made now are not "
              "saved.";
    }
    return Settings{};
  };
  std::string why;
  const int fd = OpenStoredFile(path, /*followLink=*/true, &why);
  if (fd < 0) {
    struct stat st {};
    if (errno == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ignored;
      return keep("it is a link to " + std::filesystem::read_symlink(path, ignored).string() + ", which is not there");
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      spdlog::info("No settings file at {}, using defaults", path.string());
      return Settings{};
    }
    return keep(why);
  }
  // Read up to one byte past the limit to tell a file at the limit from a larger one, whatever the
  // file system says its size is; a small file costs only its own size.
  std::string text;
  int readError = 0;
  {
    char chunk[64 * 1024];
    while (text.size() <= kMaxSettingsFileBytes) {
      const std::size_t want = std::min(sizeof chunk, kMaxSettingsFileBytes + 1 - text.size());
      const ssize_t n = ::read(fd, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError = errno;
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (readError != 0) return keep(std::error_code(readError, std::generic_category()).message());
  Settings result;
  try {
    if (text.size() > kMaxSettingsFileBytes) {
      throw std::runtime_error("the file is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
    }
    const json value = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    Settings read;
    from_json(value, read);
    NormalizeEffectChain(read.effects);
    for (auto& [key, profile] : read.games) NormalizeEffectChain(profile.effects);
    // Taken in, the settings must fit in a file of their own again: a save of them must not fail
    // for a size the reader let through.
    if (SettingsFileText(read).size() > kMaxSettingsFileBytes) {
      throw std::runtime_error("its settings take more than " + std::to_string(kMaxSettingsFileBytes) +
                               " bytes when saved");
    }
    result = std::move(read);
  } catch (const std::exception& e) {
    // The file is moved aside whole, never copied: every byte of it stays to be had back, and a
    // huge (perhaps sparse) file costs no more than a small one. One bad file is kept.
    const std::filesystem::path bad = path.parent_path() / "settings.bad.json";
    if (!setAsideInvalid) {
      spdlog::warn("Settings file is invalid ({}), using defaults", LogText(e.what()));
      keep("it is invalid");
    } else if (std::rename(path.c_str(), bad.c_str()) == 0) {
      spdlog::warn("Settings file is invalid ({}), using defaults. The old file is kept as settings.bad.json",
                   LogText(e.what()));
    } else {
      const std::error_code ec(errno, std::generic_category());
      spdlog::warn("Settings file is invalid ({}), using defaults. It could not be kept as settings.bad.json ({})",
                   LogText(e.what()), LogText(ec.message()));
      // Still where it was, it is the only copy of the user's settings.
      keep("it is invalid and could not be kept as settings.bad.json: " + ec.message());
    }
    result = Settings{};
  }
  return result;
}

std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ec = SyncFile(from)) return ec;
  if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

bool SaveSettingsFile(const Settings& settings, const std::filesystem::path& path) {
  return WriteSettingsFile(settings, path, ReplaceFile) == SettingsSave::kSaved;
}

bool SaveSettingsFile(const Settings& settings, const std::filesystem::path& path,
                      const ReplaceFileFunction& replace) {
  return WriteSettingsFile(settings, path, replace) == SettingsSave::kSaved;
}

SettingsSave WriteSettingsFile(const Settings& settings, const std::filesystem::path& path,
                               const ReplaceFileFunction& replace) {
  namespace fs = std::filesystem;
  const std::string text = SettingsFileText(settings);
  // A file the next start would refuse loses every setting: the old one stays instead.
  if (text.size() > kMaxSettingsFileBytes) {
    spdlog::error("Settings not saved: {} bytes are more than the {} a settings file may hold", text.size(),
                  kMaxSettingsFileBytes);
    return SettingsSave::kTooLarge;
  }
  std::error_code ignored;
  // A settings file kept elsewhere (with the user's other dotfiles) and linked here is saved where
  // it is, so the link keeps working; only a regular file of this user's is written that way.
  fs::path target = path;
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st {};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (there && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = fs::canonical(path, ec);
    struct stat targetStat {};
    // The link must be this user's too: one someone else put in a folder of ours (a run with sudo
    // on a user's folder) must not steer the save into a file of ours elsewhere.
    if (ec || st.st_uid != ::geteuid() || ::stat(target.c_str(), &targetStat) != 0 ||
        !S_ISREG(targetStat.st_mode) || targetStat.st_uid != ::geteuid()) {
      spdlog::error("Settings not saved: {} is a link to {}, {}", LogText(path.string()),
                    LogText(fs::read_symlink(path, ignored).string()),
                    st.st_uid != ::geteuid() ? "and the link is not this user's"
                                             : "which is not a regular file of this user's");
      return SettingsSave::kFailed;
    }
    // The user's own file elsewhere keeps the rights the user gave it.
    mode = targetStat.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
  } else if (there && !S_ISREG(st.st_mode)) {
    spdlog::error("Settings not saved: {} is {}", LogText(path.string()), StoredFileKind(st.st_mode));
    return SettingsSave::kFailed;
  } else if (path.has_parent_path() && fs::create_directories(path.parent_path(), ignored)) {
    // The file names consoles and games the user plays: for the user alone, in a folder of theirs.
    fs::permissions(path.parent_path(), fs::perms::owner_all, ignored);
  }

  // Made new each time: whatever is left at the temporary name (a stale file, a link, a pipe) is
  // neither written through nor waited on.
  fs::path temp = target;
  temp += ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  int error = fd >= 0 ? 0 : errno;
  if (fd >= 0) {
    written = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        written = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && written) {
      error = errno;
      written = false;
    }
    if (!written) ::unlink(temp.c_str());
  }
  if (!written) {
    spdlog::error("Could not write settings to {} ({})", LogText(temp.string()),
                  LogText(std::error_code(error, std::generic_category()).message()));
    return SettingsSave::kFailed;
  }
  if (const std::error_code ec = replace(temp, target)) {
    spdlog::error("Could not replace {} ({})", LogText(target.string()), LogText(ec.message()));
    return SettingsSave::kFailed;
  }
  return SettingsSave::kSaved;
}

void NormalizeEffectChain(EffectsSettings& effects) {
  std::vector<EffectEntry> kept;
  kept.reserve(effects.chain.size());
  std::set<std::string> seen;
  for (EffectEntry& entry : effects.chain) {
    std::string& file = entry.file;
    const std::size_t first = file.find_first_not_of('"');
    if (first == std::string::npos) continue;  // empty, or nothing but quotes
    file.erase(0, first);
    file.erase(file.find_last_not_of('"') + 1);
    if (!seen.insert(file).second) continue;  // the first of several duplicates wins
    kept.push_back(std::move(entry));
  }
  effects.chain = std::move(kept);
}

bool TryReadSettings(const nlohmann::json& value, Settings& settings) {
  try {
    Settings read;
    from_json(value, read);
    settings = std::move(read);
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("Settings change rejected: {}", LogText(e.what()));
    return false;
  }
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::filesystem::path Utf8ToPath(std::string_view text) {
  if (text.empty()) return {};
  return std::filesystem::path(SanitizeUtf8(text));
}

std::string NormalizeGameName(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  bool blankPending = false;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t rest = name.size() - i - 1;
    if (c == 0xC2 && rest >= 1 &&
        (static_cast<unsigned char>(name[i + 1]) == 0xA9 || static_cast<unsigned char>(name[i + 1]) == 0xAE)) {
      i += 2;  // © or ®
    } else if (c == 0xE2 && rest >= 2 && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xA2) {
      i += 3;  // ™
    } else if (IsCWhiteSpace(c)) {
      blankPending = !key.empty();
      ++i;
    } else {
      if (blankPending) key += ' ';
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      blankPending = false;
      ++i;
    }
  }
  return key;
}

}  // namespace orvane
