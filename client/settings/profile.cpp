#include "client/settings/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "client/settings/json_error.h"
#include "client/settings/log_text.h"
#include "platform/data_folder.h"
#include "platform/data_protection.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An integer member as the client writes it. The JSON library turns a fraction, an exponent or an
// integer beyond 64 bits into a float, and its conversion of such a float to an integer type is
// undefined when out of range; such a member is a wrong type, which makes the profile corrupt.
template <typename T>
T IntegerMember(const json& object, const char* key) {
  if (!object.is_object()) {
    throw json::type_error::create(306, std::string("cannot use value() with ") + object.type_name(), &object);
  }
  const auto it = object.find(key);
  if (it == object.end()) return T{};
  if (!it->is_number_integer()) {
    throw json::type_error::create(302, std::string("\"") + key + "\" must be an integer, not " + it->type_name(),
                                   &*it);
  }
  return it->template get<T>();
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

platform::DataProtection UserProtection() {
  // The folder lookup only throws when not even the current directory can be read; the key is
  // then simply not found, and protecting fails rather than picking some other place.
  try {
    return platform::DataProtection::ForUser(platform::DataFolder());
  } catch (const std::exception&) {
    return platform::DataProtection(nullptr, {});
  }
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The new bytes go beside the file and are then moved over it, so that a crash or a full disk
// leaves either the old file or the new one, never a torn mix of both.
bool WriteAndReplace(const fs::path& path, const std::vector<std::uint8_t>& bytes,
                     const ReplaceFileFunction& replace) {
  const fs::path tmp = fs::path(path).concat(".tmp");
  // Made new: whatever is left at the name (a stale file, a link, a pipe) is neither written
  // through nor waited on.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, bytes);
  ok = close(fd) == 0 && ok;
  ok = ok && !replace(tmp, path);
  if (!ok) unlink(tmp.c_str());
  return ok;
}

json ConsoleToJson(const RegisteredConsole& c) {
  return json{{"console_pin", c.console_pin},
              {"last_host", c.last_host},
              {"mac", c.mac},
              {"nickname", c.nickname},
              {"regist_key", KeyToHex(c.regist_key)},
              {"rp_key", KeyToHex(c.rp_key)},
              {"rp_key_type", c.rp_key_type},
              {"target", c.target}};
}

json AccountToJson(const PsnAccount& a) {
  return json{{"access_token", a.access_token},
              {"access_token_expiry", a.access_token_expiry},
              {"account_id", a.account_id},
              {"presence_access_token", a.presence_access_token},
              {"presence_refresh_token", a.presence_refresh_token},
              {"presence_token_expiry", a.presence_token_expiry},
              {"refresh_token", a.refresh_token}};
}

}  // namespace

RegisteredConsole* ProfileData::FindConsole(std::string_view mac) {
  return const_cast<RegisteredConsole*>(std::as_const(*this).FindConsole(mac));
}

const RegisteredConsole* ProfileData::FindConsole(std::string_view mac) const {
  const std::string wanted = Lowered(mac);
  for (const RegisteredConsole& console : consoles) {
    if (Lowered(console.mac) == wanted) return &console;
  }
  return nullptr;
}

std::filesystem::path ProfileFilePath() { return platform::DataFolder() / "profile.dat"; }

std::string KeyToHex(const ConsoleKey& key) {
  std::string out;
  out.reserve(key.size() * 2);
  for (const std::uint8_t b : key) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0f];
  }
  return out;
}

bool ParseKeyHex(std::string_view text, ConsoleKey& key) {
  if (text.size() != key.size() * 2) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string ProfileToJson(const ProfileData& profile) {
  json consoles = json::array();
  for (const RegisteredConsole& c : profile.consoles) consoles.push_back(ConsoleToJson(c));
  const json root{{"consoles", std::move(consoles)}, {"psn", AccountToJson(profile.psn)}};
  return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

ProfileData ProfileFromJson(std::string_view text) {
  const json root = json::parse(text);
  ProfileData profile;

  const json psn = root.value("psn", json::object());
  PsnAccount& a = profile.psn;
  a.access_token = psn.value("access_token", std::string());
  a.access_token_expiry = IntegerMember<std::int64_t>(psn, "access_token_expiry");
  a.account_id = psn.value("account_id", std::string());
  a.presence_access_token = psn.value("presence_access_token", std::string());
  a.presence_refresh_token = psn.value("presence_refresh_token", std::string());
  a.presence_token_expiry = IntegerMember<std::int64_t>(psn, "presence_token_expiry");
  a.refresh_token = psn.value("refresh_token", std::string());

  const json consoles = root.value("consoles", json::array());
  if (!consoles.is_array()) {
    throw json::type_error::create(
        302, "\"consoles\" must be an array, not " + std::string(consoles.type_name()), &consoles);
  }
  for (const json& element : consoles) {
    RegisteredConsole c;
    c.nickname = element.value("nickname", std::string());
    c.mac = element.value("mac", std::string());
    c.last_host = element.value("last_host", std::string());
    c.target = IntegerMember<std::int32_t>(element, "target");
    c.rp_key_type = IntegerMember<std::uint32_t>(element, "rp_key_type");
    c.console_pin = IntegerMember<std::uint32_t>(element, "console_pin");
    // A console without usable keys cannot be streamed from; it is left out on its own.
    if (!ParseKeyHex(element.value("regist_key", std::string()), c.regist_key)) continue;
    if (!ParseKeyHex(element.value("rp_key", std::string()), c.rp_key)) continue;
    profile.consoles.push_back(std::move(c));
  }
  return profile;
}

std::filesystem::path KeptProfilePath(const std::filesystem::path& path, int n) {
  std::string name = path.stem().string() + ".unopened";
  if (n > 1) {
    name += '.';
    name += std::to_string(n);
  }
  name += path.extension().string();
  return path.parent_path() / name;
}

namespace {

enum class ProfileRead { kMissing, kOpened, kUnreadable, kUnsealed, kCorrupt };

// True when something is at `path`, a link to nothing included.
bool SomethingAt(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// kUnreadable for a file that is there but cannot be read (a pipe, a folder, a link to nothing, no
// right to read it), kUnsealed for one that does not open with `protection`, kCorrupt for one that
// opens but holds no profile (`reason` then says why); `profile` is then left empty.
ProfileRead ReadProfile(const fs::path& path, const platform::DataProtection& protection, ProfileData& profile,
                        std::string* reason = nullptr) {
  profile = {};
  std::string why;
  const int fd = OpenStoredFile(path, /*followLink=*/true, &why);
  if (fd < 0) {
    // A path that cannot be there (its folder is a file) is a missing one.
    if ((errno == ENOENT || errno == ENOTDIR) && !SomethingAt(path)) return ProfileRead::kMissing;
    if (reason) *reason = errno == ENOENT ? "it is a link to nothing" : why;
    return ProfileRead::kUnreadable;
  }
  // One byte past the limit tells a file at the limit from a larger one; a larger one is not
  // unsealed at all and counts as a damaged file.
  std::vector<std::uint8_t> blob(kMaxProfileFileBytes + 1);
  std::size_t got = 0;
  while (got < blob.size()) {
    const ssize_t n = read(fd, blob.data() + got, blob.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) got = 0;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  blob.resize(got);
  std::string plain;
  if (blob.size() <= kMaxProfileFileBytes) plain = protection.Unprotect(blob).value_or(std::string());
  if (plain.empty()) return ProfileRead::kUnsealed;
  ProfileRead result = ProfileRead::kOpened;
  try {
    profile = ProfileFromJson(plain);
  } catch (const std::exception& e) {
    // The library's own text can quote what it read last: a piece of a token.
    if (reason) *reason = JsonErrorText(e);
    profile = {};
    result = ProfileRead::kCorrupt;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

bool Opens(ProfileRead read) { return read == ProfileRead::kOpened || read == ProfileRead::kMissing; }

}  // namespace

std::vector<std::uint8_t> ProtectBlob(std::string_view plain) { return UserProtection().Protect(plain); }

std::string UnprotectBlob(std::span<const std::uint8_t> blob) {
  return UserProtection().Unprotect(blob).value_or(std::string());
}

ProfileData LoadProfile(const std::filesystem::path& path, bool* unopened) {
  return LoadProfile(path, UserProtection(), unopened);
}

std::vector<std::filesystem::path> KeptProfilePaths(const std::filesystem::path& path) {
  std::vector<fs::path> kept;
  for (int n = 1; n <= kMaxKeptProfiles; ++n) {
    const fs::path candidate = KeptProfilePath(path, n);
    if (SomethingAt(candidate)) kept.push_back(candidate);
  }
  return kept;
}

ProfileData LoadProfile(const std::filesystem::path& path, const platform::DataProtection& protection, bool* unopened) {
  ProfileData profile;
  std::string corruption;
  const ProfileRead read = ReadProfile(path, protection, profile, &corruption);
  if (read == ProfileRead::kUnreadable) {
    spdlog::warn("Profile file {} cannot be read ({}) - starting fresh; the file is kept", LogText(path.string()),
                 LogText(corruption));
  } else if (read == ProfileRead::kUnsealed) {
    spdlog::warn("Profile could not be decrypted (created by another user?) - starting fresh");
  } else if (read == ProfileRead::kCorrupt) {
    spdlog::warn("Profile is corrupt ({}) - starting fresh", corruption);
  }
  bool anyUnopened = !Opens(read);
  // Copies set aside by earlier saves come back once they open (the keyring that holds their key
  // is unlocked again): what they hold that the profile lacks, consoles it does not know and an
  // account when it has none, is added.
  std::vector<fs::path> merged;
  for (const fs::path& kept : KeptProfilePaths(path)) {
    ProfileData old;
    if (ReadProfile(kept, protection, old) != ProfileRead::kOpened) {
      anyUnopened = true;
      continue;
    }
    for (RegisteredConsole& c : old.consoles) {
      if (!profile.FindConsole(c.mac)) profile.consoles.push_back(std::move(c));
    }
    if (profile.psn.account_id.empty()) profile.psn = std::move(old.psn);
    merged.push_back(kept);
  }
  if (!merged.empty() && SaveProfile(profile, path, protection)) {
    std::error_code ec;
    for (const fs::path& kept : merged) fs::remove(kept, ec);
    spdlog::info("Profile kept aside opens again and is merged back");
  }
  if (unopened) *unopened = anyUnopened;
  return profile;
}

bool SaveProfile(const ProfileData& profile, const std::filesystem::path& path) {
  return SaveProfile(profile, path, UserProtection());
}

bool SaveProfile(const ProfileData& profile, const std::filesystem::path& path,
                 const platform::DataProtection& protection) {
  return SaveProfile(profile, path, protection, ReplaceFile);
}

bool SaveProfile(const ProfileData& profile, const std::filesystem::path& path,
                 const platform::DataProtection& protection, const ReplaceFileFunction& replace) {
  std::string plain = ProfileToJson(profile);
  const std::vector<std::uint8_t> blob = protection.Protect(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (blob.empty()) {
    spdlog::error("Could not encrypt profile");
    return false;
  }
  // A file this key cannot open may hold the user's consoles and account all the same (its key
  // may be in a keyring that is locked right now): it is set aside, never written over.
  ProfileData current;
  if (!Opens(ReadProfile(path, protection, current))) {
    fs::path kept;
    std::error_code ec;
    for (int n = 1; n <= kMaxKeptProfiles && kept.empty(); ++n) {
      if (!SomethingAt(KeptProfilePath(path, n)) && errno == ENOENT) kept = KeptProfilePath(path, n);
    }
    if (kept.empty() || (fs::rename(path, kept, ec), ec)) {
      spdlog::error("Could not set aside the profile that does not open - not saving over it");
      return false;
    }
    spdlog::warn("Profile that does not open is kept as {}", kept.filename().string());
  }
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  return WriteAndReplace(path, blob, replace);
}

}  // namespace orvane
