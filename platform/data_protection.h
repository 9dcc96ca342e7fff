// Secrets at rest that only the current user can read back.
//
// Each user has a random 256-bit key in a 0600 file of their own data folder; a protected blob is
// sealed with AES-256-GCM under that key. Another user's key, a damaged blob or a missing key all
// make Unprotect fail: a blob is never handed back as anything but the exact bytes that were sealed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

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

  // The protection of the user whose data folder is given.
  static DataProtection ForDataFolder(const std::filesystem::path &dataFolder);

  // The sealed blob; empty when the key cannot be read or made, or sealing fails.
  std::vector<uint8_t> Protect(std::span<const uint8_t> plain) const;
  std::vector<uint8_t> Protect(std::string_view plain) const;

  // The plain bytes; nothing when the key is missing or unreadable, or the blob is not one of
  // this key's blobs or has been altered.
  std::optional<std::string> Unprotect(std::span<const uint8_t> blob) const;

  const std::filesystem::path &KeyFile() const { return keyFile_; }

 private:
  std::filesystem::path keyFile_;
};

}  // namespace orvane::platform
