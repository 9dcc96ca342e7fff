#pragma once

// profile.dat: the user's PSN account and the consoles linked with this PC. The file is one
// compact JSON text sealed for the current user (platform/data_protection.h), so it opens only
// for that user; it is replaced whole on every save.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/settings/settings_store.h"

namespace orvane {

namespace platform {
class DataProtection;
}

// The member names are the keys in profile.dat.
struct PsnAccount {
  std::string account_id;  // base64 of the 8-byte little-endian account number; empty when signed out
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_token_expiry = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string presence_access_token;
  std::string presence_refresh_token;
  std::int64_t presence_token_expiry = 0;  // seconds since 1970-01-01 00:00 UTC

  bool operator==(const PsnAccount&) const = default;
};

using ConsoleKey = std::array<std::uint8_t, 16>;

struct RegisteredConsole {
  std::string nickname;
  std::string mac;          // 12 hex digits as linking wrote them; compared without regard to case
  std::string last_host;    // where the console was last reached
  std::int32_t target = 0;  // 1000000 and above: a PS5
  ConsoleKey regist_key{};
  ConsoleKey rp_key{};
  std::uint32_t rp_key_type = 0;
  std::uint32_t console_pin = 0;

  bool operator==(const RegisteredConsole&) const = default;
};

struct ProfileData {
  PsnAccount psn;
  std::vector<RegisteredConsole> consoles;

  // The first console whose MAC text equals mac, both lower-cased; null when none does. Valid until
  // consoles changes.
  RegisteredConsole* FindConsole(std::string_view mac);
  const RegisteredConsole* FindConsole(std::string_view mac) const;

  bool operator==(const ProfileData&) const = default;
};

// The data folder joined with "profile.dat".
std::filesystem::path ProfileFilePath();

// The largest profile.dat that is read. An account's tokens and a handful of consoles take a few
// kilobytes; a larger file is not one this client wrote and counts as one that cannot be unsealed.
inline constexpr std::size_t kMaxProfileFileBytes = 1024 * 1024;

// Never fails: a missing file gives an empty profile, and so does one that cannot be opened (a
// foreign or corrupt file, or one whose key is in a keyring that is locked now), with a warning
// in the log and `unopened` set. Such a file is never lost: the next save keeps it aside
// (KeptProfilePath), and every load tries the kept copies again; one that opens is merged back
// (the consoles the profile lacks, its account when the profile has none), the merged profile
// saved and the copy removed. `unopened` is also set while a kept copy still does not open.
ProfileData LoadProfile(const std::filesystem::path& path, bool* unopened = nullptr);
ProfileData LoadProfile(const std::filesystem::path& path, const platform::DataProtection& protection,
                        bool* unopened = nullptr);

// What the user is told at a start where `unopened` was set.
inline constexpr const char* kProfileUnopenedNotice =
    "Your linked consoles and PSN account could not be opened (is the login keyring locked?). They are kept and "
    "come back at a start where they open.";

// Where the nth copy of a profile.dat that could not be opened is kept: "profile.unopened.dat",
// then "profile.unopened.2.dat" and so on, up to kMaxKeptProfiles; the copies found there.
inline constexpr int kMaxKeptProfiles = 16;
std::filesystem::path KeptProfilePath(const std::filesystem::path& path, int n);
std::vector<std::filesystem::path> KeptProfilePaths(const std::filesystem::path& path);

// True when the sealed file was written. The old file stays whole until the new one has been
// written completely: the new bytes go to path + ".tmp", which then replaces path. A file there
// that cannot be opened is first moved to a free KeptProfilePath; with none free, or when the
// move fails, nothing is written and the result is false.
bool SaveProfile(const ProfileData& profile, const std::filesystem::path& path);
bool SaveProfile(const ProfileData& profile, const std::filesystem::path& path,
                 const platform::DataProtection& protection);

// The compact JSON text of a profile, keys in ascending byte order. Text that is not valid UTF-8
// has its bad bytes replaced (U+FFFD), so one odd console name cannot stop the account from
// being saved.
std::string ProfileToJson(const ProfileData& profile);
// The profile in a JSON text; throws on text that is not JSON or holds a value of the wrong type.
ProfileData ProfileFromJson(std::string_view text);

// Sealing for the current user with the key in the data folder. Empty on failure.
std::vector<std::uint8_t> ProtectBlob(std::string_view plain);
std::string UnprotectBlob(std::span<const std::uint8_t> blob);

// 32 lower-case hex digits, high half of each byte first.
std::string KeyToHex(const ConsoleKey& key);
// Exactly 32 characters, each pair two hex digits of either case.
bool ParseKeyHex(std::string_view text, ConsoleKey& key);

// SaveProfile with the final replacing move supplied by the caller (see settings_store.h).
bool SaveProfile(const ProfileData& profile, const std::filesystem::path& path,
                 const platform::DataProtection& protection, const ReplaceFileFunction& replace);

}  // namespace orvane
