// Secrets at rest that only the current user can read back.
//
// Each user has a random 256-bit key; a protected blob is sealed with AES-256-GCM under that key.
// Another user's key, a damaged blob or a missing key all make Unprotect fail: a blob is never
// handed back as anything but the exact bytes that were sealed.
//
// Where the key lives is a KeyHome. The user's own (ForUser) is the login keyring when the session
// offers an unlocked Secret Service; otherwise a 0600 file in a 0700 folder of the user's data-home
// ($XDG_DATA_HOME/Quillon), never in the folder that holds what it protects, so a copy of that
// folder (a backup, a sync tool) carries no key. A key that an earlier version kept beside the
// protected files, or in the data-home file while the keyring was away, is moved once; blobs
// sealed under it keep opening.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

using ProtectionKey = std::array<uint8_t, 32>;

// One place a user's key can be kept.
class KeyHome {
 public:
  enum class Found { kKey, kNone, kUnusable };
  virtual ~KeyHome() = default;
  // kUnusable: something is there that is not a key; it is never replaced.
  virtual Found Read(ProtectionKey &key) const = 0;
  // Keeps `key` here unless a key is here already, which then wins: `key` becomes that one.
  virtual bool Keep(ProtectionKey &key) const = 0;
  virtual void Forget() const = 0;
};

// The key's 32 bytes alone in a regular 0600 file. With privateFolder, a folder made for the key is
// made 0700.
class KeyFileHome final : public KeyHome {
 public:
  explicit KeyFileHome(std::filesystem::path file, bool privateFolder = false);
  Found Read(ProtectionKey &key) const override;
  bool Keep(ProtectionKey &key) const override;
  void Forget() const override;
  const std::filesystem::path &File() const { return file_; }

 private:
  std::filesystem::path file_;
  bool privateFolder_;
};

class DataProtection {
 public:
  // Blob layout: magic "QDPB", version byte, 12-byte nonce, ciphertext, 16-byte tag. The magic
  // and version are authenticated too, so a blob of a later layout is refused, not misread.
  static constexpr uint8_t kMagic[4] = {'Q', 'D', 'P', 'B'};
  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kHeaderSize = sizeof(kMagic) + 1 + kNonceSize;
  static constexpr size_t kOverhead = kHeaderSize + kTagSize;
  static constexpr const char *kKeyFileName = "protection.key";

  // keyFile: where this user's key lives (created on the first Protect).
  explicit DataProtection(std::filesystem::path keyFile);
  // The key lives in `home`. A key still found in one of `earlier` is moved into `home` when that
  // has none yet, and removed from there once `home` holds it; one that differs from `home`'s stays
  // where it is, and blobs sealed under it still open.
  DataProtection(std::shared_ptr<const KeyHome> home, std::vector<std::shared_ptr<const KeyHome>> earlier);

  // The protection of the user whose data folder is given: the key in the user's data-home
  // (platform::UserKeyFolder), taking over a key left in the data folder itself. Without a
  // data-home nothing can be protected, and only blobs of a key left behind open.
  static DataProtection ForUser(const std::filesystem::path &dataFolder);

  // The sealed blob; empty when the key cannot be read or made, or sealing fails.
  std::vector<uint8_t> Protect(std::span<const uint8_t> plain) const;
  std::vector<uint8_t> Protect(std::string_view plain) const;

  // The plain bytes; nothing when the key is missing or unreadable, or the blob is not one of
  // this key's blobs or has been altered.
  std::optional<std::string> Unprotect(std::span<const uint8_t> blob) const;

  // The file the key lives in; empty when it lives elsewhere.
  const std::filesystem::path &KeyFile() const { return keyFile_; }

 private:
  // Moves a key left in an earlier home; `home` then holds the user's key, if any.
  KeyHome::Found Settle(ProtectionKey &key) const;

  std::shared_ptr<const KeyHome> home_;
  std::vector<std::shared_ptr<const KeyHome>> earlier_;
  std::filesystem::path keyFile_;
};

}  // namespace orvane::platform
