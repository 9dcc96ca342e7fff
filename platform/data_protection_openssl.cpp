#include "platform/data_protection.h"
#include "platform/secret_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/data_folder.h"

namespace orvane::platform {
namespace {

using Key = ProtectionKey;
static_assert(std::tuple_size_v<ProtectionKey> == DataProtection::kKeySize);

// Wipes the key when it goes out of scope, whatever the path out.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool ReadAll(int fd, uint8_t *out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A key file must be a regular file of exactly the key's size; anything else is not ours to
// guess at (and never to overwrite: that would lock the user out of what it protects).
KeyHome::Found LoadKey(const std::filesystem::path &file, Key &key) {
  // Not waited on: a pipe there would hold the open for good (regular files ignore the flag).
  Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.fd < 0) return errno == ENOENT ? KeyHome::Found::kNone : KeyHome::Found::kUnusable;
  struct stat st {};
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.size()))
    return KeyHome::Found::kUnusable;
  // Another user's file is not this user's key (someone could have planted one to read what is
  // sealed next); a key of ours that others may read is made private again before it is used.
  if (st.st_uid != geteuid()) return KeyHome::Found::kUnusable;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(f.fd, S_IRUSR | S_IWUSR) != 0) return KeyHome::Found::kUnusable;
  if (!ReadAll(f.fd, key.data(), key.size())) return KeyHome::Found::kUnusable;
  uint8_t extra;
  if (read(f.fd, &extra, 1) != 0) return KeyHome::Found::kUnusable;
  return KeyHome::Found::kKey;
}

// Writes the key into a private temporary file and links it into place, so that a reader never
// sees a half-written key and two processes starting together end up sharing one key.
bool StoreKey(const std::filesystem::path &file, bool privateFolder, Key &key) {
  std::error_code ec;
  const auto folder = file.parent_path();
  if (!folder.empty()) {
    const bool made = std::filesystem::create_directories(folder, ec);
    if (made && privateFolder) chmod(folder.c_str(), S_IRWXU);
  }

  std::string tmpl = file.string() + ".XXXXXX";
  int raw = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (raw < 0) return false;
  Fd tmp(raw);
  const std::filesystem::path tmpPath = tmpl;
  struct Unlinker {
    const std::filesystem::path &p;
    ~Unlinker() { unlink(p.c_str()); }
  } unlinker{tmpPath};

  if (fchmod(tmp.fd, S_IRUSR | S_IWUSR) != 0) return false;
  if (!WriteAll(tmp.fd, key.data(), key.size()) || fsync(tmp.fd) != 0) return false;

  if (link(tmpPath.c_str(), file.c_str()) != 0) {
    // Someone else put a key there first: theirs is the user's key.
    if (errno == EEXIST) return LoadKey(file, key) == KeyHome::Found::kKey;
    return false;
  }
  return true;
}

// The sealed form of `plain` under `key`; empty on failure.
std::vector<uint8_t> Seal(const Key &key, std::span<const uint8_t> plain) {
  using P = DataProtection;
  if (plain.size() > static_cast<size_t>(INT32_MAX) - P::kOverhead) return {};
  std::vector<uint8_t> blob(P::kOverhead + plain.size());
  std::memcpy(blob.data(), P::kMagic, sizeof(P::kMagic));
  blob[sizeof(P::kMagic)] = P::kVersion;
  uint8_t *nonce = blob.data() + sizeof(P::kMagic) + 1;
  if (RAND_bytes(nonce, static_cast<int>(P::kNonceSize)) != 1) return {};

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(P::kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(P::kHeaderSize)) != 1)
    return {};
  uint8_t *out = blob.data() + P::kHeaderSize;
  int total = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out, &len, plain.data(), static_cast<int>(plain.size())) != 1) return {};
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &len) != 1) return {};
  total += len;
  if (static_cast<size_t>(total) != plain.size()) return {};
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(P::kTagSize), out + total) != 1)
    return {};
  return blob;
}

// The plain bytes of a blob sealed under `key`; nothing when it was not, or has been altered.
std::optional<std::string> Open(const Key &key, std::span<const uint8_t> blob) {
  using P = DataProtection;
  const uint8_t *nonce = blob.data() + sizeof(P::kMagic) + 1;
  const uint8_t *cipher = blob.data() + P::kHeaderSize;
  const size_t cipherSize = blob.size() - P::kOverhead;
  std::array<uint8_t, P::kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipherSize, P::kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(P::kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(P::kHeaderSize)) != 1)
    return std::nullopt;

  // Decrypted bytes stay in a buffer we wipe unless the tag proves them genuine.
  std::string plain(cipherSize, '\0');
  struct Wipe {
    std::string &s;
    bool keep = false;
    ~Wipe() {
      if (!keep) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe{plain};
  int total = 0;
  if (cipherSize > 0) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t *>(plain.data()), &len, cipher,
                          static_cast<int>(cipherSize)) != 1)
      return std::nullopt;
    total = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(P::kTagSize), tag.data()) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t *>(plain.data()) + total, &len) != 1)
    return std::nullopt;
  total += len;
  if (static_cast<size_t>(total) != cipherSize) return std::nullopt;
  wipe.keep = true;
  return plain;
}

}  // namespace

KeyFileHome::KeyFileHome(std::filesystem::path file, bool privateFolder)
    : file_(std::move(file)), privateFolder_(privateFolder) {}

KeyHome::Found KeyFileHome::Read(ProtectionKey &key) const { return LoadKey(file_, key); }

bool KeyFileHome::Keep(ProtectionKey &key) const { return StoreKey(file_, privateFolder_, key); }

void KeyFileHome::Forget() const { unlink(file_.c_str()); }

DataProtection::DataProtection(std::filesystem::path keyFile)
    : home_(std::make_shared<KeyFileHome>(keyFile)), keyFile_(std::move(keyFile)) {}

DataProtection::DataProtection(std::shared_ptr<const KeyHome> home, std::vector<std::shared_ptr<const KeyHome>> earlier)
    : home_(std::move(home)), earlier_(std::move(earlier)) {
  if (const auto *file = dynamic_cast<const KeyFileHome *>(home_.get())) keyFile_ = file->File();
}

DataProtection DataProtection::ForUser(const std::filesystem::path &dataFolder) {
  std::vector<std::shared_ptr<const KeyHome>> earlier{std::make_shared<KeyFileHome>(dataFolder / kKeyFileName)};
  std::shared_ptr<const KeyHome> home;
  std::shared_ptr<const KeyHome> file;
  if (auto folder = platform::UserKeyFolder(dataFolder)) {
    file = std::make_shared<KeyFileHome>(*folder / kKeyFileName, /*privateFolder=*/true);
  }
  if (auto keyring = SecretServiceKeyHome::Open()) {
    // The login keyring holds the key; a key file of an earlier start moves into it.
    home = std::move(keyring);
    if (file) earlier.push_back(std::move(file));
  } else {
    home = std::move(file);
  }
  return DataProtection(std::move(home), std::move(earlier));
}

KeyHome::Found DataProtection::Settle(ProtectionKey &key) const {
  if (!home_) return KeyHome::Found::kNone;
  KeyHome::Found found = home_->Read(key);
  for (const auto &place : earlier_) {
    KeyHolder old;
    if (place->Read(old.key) != KeyHome::Found::kKey) continue;
    if (found == KeyHome::Found::kNone) {
      // Moved, not copied: kept in the new home first, forgotten in the old one only below, once
      // the new home is known to hold exactly this key.
      key = old.key;
      if (!home_->Keep(key)) return home_->Read(key);
      found = KeyHome::Found::kKey;
    }
    if (found == KeyHome::Found::kKey && CRYPTO_memcmp(key.data(), old.key.data(), key.size()) == 0) place->Forget();
  }
  return found;
}

std::vector<uint8_t> DataProtection::Protect(std::string_view plain) const {
  return Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(plain.data()), plain.size()));
}

std::vector<uint8_t> DataProtection::Protect(std::span<const uint8_t> plain) const {
  KeyHolder k;
  switch (Settle(k.key)) {
    case KeyHome::Found::kKey:
      break;
    case KeyHome::Found::kNone:
      if (!home_ || RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1 || !home_->Keep(k.key)) return {};
      break;
    case KeyHome::Found::kUnusable:
      return {};
  }
  return Seal(k.key, plain);
}

std::optional<std::string> DataProtection::Unprotect(std::span<const uint8_t> blob) const {
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic, sizeof(kMagic)) != 0 ||
      blob[sizeof(kMagic)] != kVersion || blob.size() > static_cast<size_t>(INT32_MAX))
    return std::nullopt;
  KeyHolder k;
  if (Settle(k.key) == KeyHome::Found::kKey) {
    if (auto plain = Open(k.key, blob)) return plain;
  }
  // A key that could not be moved, or that differs from the home's, still opens its own blobs.
  for (const auto &place : earlier_) {
    if (place->Read(k.key) != KeyHome::Found::kKey) continue;
    if (auto plain = Open(k.key, blob)) return plain;
  }
  return std::nullopt;
}

}  // namespace orvane::platform
