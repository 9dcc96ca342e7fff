/*
 * Keeps the Run list as XDG autostart desktop entries, one file per value name in a single folder.
 * ReadString parses the entry's [Desktop Entry] group and hands back its unescaped Exec line as
 * the value's text. WriteString builds a fresh entry with the escaped data as Exec, writes it to a
 * temporary file and renames it into place. DeleteValue unlinks the file. Every method checks the
 * name with ValidName before building a path, and EscapeString and UnescapeString are the two
 * halves of the data's encoding.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/data_folder.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "[Desktop Entry]";

// A value name becomes a file name, so it may not climb out of the folder or name a hidden file.
bool ValidName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The desktop-entry string escapes, so that line breaks in the data cannot add keys of their own.
std::string EscapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Only the first character sees an empty out, because every case appends something: " a b"
      // is written as "\sa b".
      case ' ':
        // Blanks around '=' are trimmed by readers, so a leading one must be escaped.
        out += out.empty() ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone trailing backslash is kept as it is; an unknown escape such as "\x" keeps both of its
    // characters.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

// A trailing '\r' is also stripped, so entries with CRLF line ends read the same as LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class AutostartFolderStore final : public RegistryStore {
 public:
  explicit AutostartFolderStore(fs::path folder) : folder_(std::move(folder)) {}

  RegistryRead ReadString(std::string_view name, size_t maxBytes) const override {
    RegistryRead result;
    if (!ValidName(name)) return result;
    const fs::path file = EntryPath(name);
    std::error_code ec;
    const auto st = fs::status(file, ec);
    // With an error_code, fs::status reports a missing file through the type and also sets ec, so
    // not_found must be checked before ec.
    if (st.type() == fs::file_type::not_found) {
      result.status = RegistryStatus::NotFound;
      return result;
    }
    if (ec) return result;
    if (st.type() != fs::file_type::regular) {
      result.status = RegistryStatus::WrongType;
      return result;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return result;

    bool inGroup = false, sawGroup = false, hidden = false, hasExec = false;
    std::string type, exec, line;
    // Lines outside the group are skipped, and a repeated [Desktop Entry] header enters the group
    // again. The first Exec wins, while a later Type or Hidden overwrites an earlier one.
    while (std::getline(in, line)) {
      const std::string_view l = Trim(line);
      if (l.empty() || l.front() == '#') continue;
      if (l.front() == '[') {
        inGroup = l == kGroup;
        sawGroup = sawGroup || inGroup;
        continue;
      }
      if (!inGroup) continue;
      const size_t eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = Trim(l.substr(0, eq));
      const std::string_view value = Trim(l.substr(eq + 1));
      if (key == "Exec" && !hasExec) {
        hasExec = true;
        exec = UnescapeString(value);
      } else if (key == "Type") {
        type = value;
      } else if (key == "Hidden") {
        hidden = value == "true";
      }
    }
    // Only bad() marks a read error; getline ending at end of file sets just eof and fail.
    if (in.bad()) return result;
    if (!sawGroup || !hasExec || type != "Application") {
      result.status = RegistryStatus::WrongType;
      return result;
    }
    // A hidden entry is one the session skips: for the Run list it is not there.
    if (hidden) {
      result.status = RegistryStatus::NotFound;
      return result;
    }
    // The limit counts the NUL, so a 10-byte command needs maxBytes of at least 11.
    if (exec.size() + 1 > maxBytes) {
      result.status = RegistryStatus::TooLong;
      return result;
    }
    result.status = RegistryStatus::Ok;
    result.data = std::move(exec);
    return result;
  }

  RegistryStatus WriteString(std::string_view name, std::string_view data) override {
    if (!ValidName(name) || data.find('\0') != std::string_view::npos) return RegistryStatus::Failed;
    std::error_code ec;
    // The folder and any missing parents are created on the first write.
    fs::create_directories(folder_, ec);
    if (ec) return RegistryStatus::Failed;

    std::ostringstream text;
    text << kGroup << "\nType=Application\nName=" << EscapeString(name) << "\nExec=" << EscapeString(data)
         << "\nX-GNOME-Autostart-enabled=true\n";
    const std::string bytes = text.str();

    // Written aside and moved into place, so the session never starts a half-written entry.
    const fs::path file = EntryPath(name);
    std::string tmpl = file.string() + ".XXXXXX";
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return RegistryStatus::Failed;
    // mkostemp creates the file readable by the owner alone; this widens it to 0644.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a failure, so the loop cannot spin without making
      // progress.
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close always runs, even after an earlier failure, so the descriptor is released on every
    // path.
    ok = close(fd) == 0 && ok;
    // The temporary file sits in the same folder, so rename replaces any existing entry in one
    // step.
    ok = ok && rename(tmpl.c_str(), file.c_str()) == 0;
    if (!ok) {
      unlink(tmpl.c_str());
      return RegistryStatus::Failed;
    }
    return RegistryStatus::Ok;
  }

  RegistryStatus DeleteValue(std::string_view name) override {
    if (!ValidName(name)) return RegistryStatus::Failed;
    if (unlink(EntryPath(name).c_str()) == 0) return RegistryStatus::Ok;
    // ENOTDIR, where the folder path is not a directory, also counts as the value not being there.
    return errno == ENOENT || errno == ENOTDIR ? RegistryStatus::NotFound : RegistryStatus::Failed;
  }

 private:
  fs::path EntryPath(std::string_view name) const { return folder_ / (std::string(name) + ".desktop"); }

  fs::path folder_;
};

}  // namespace

std::unique_ptr<RegistryStore> OpenRunStore() {
  const auto config = platform::UserConfigFolder();
  if (!config) return nullptr;
  return OpenRunStoreAt(*config / "autostart");
}

std::unique_ptr<RegistryStore> OpenRunStoreAt(const std::filesystem::path &autostartFolder) {
  return std::make_unique<AutostartFolderStore>(autostartFolder);
}

}  // namespace orvane::platform
