#include "platform/data_protection.h"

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

namespace orvane::platform {
namespace {

using Key = std::array<uint8_t, DataProtection::kKeySize>;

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

enum class KeyLoad { Ok, Missing, Unusable };

// A key file must be a regular file of exactly the key's size; anything else is not ours to
// guess at (and never to overwrite: that would lock the user out of what it protects).
KeyLoad LoadKey(const std::filesystem::path &file, Key &key) {
  Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return errno == ENOENT ? KeyLoad::Missing : KeyLoad::Unusable;
  struct stat st {};
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.size()))
    return KeyLoad::Unusable;
  if (!ReadAll(f.fd, key.data(), key.size())) return KeyLoad::Unusable;
  uint8_t extra;
  if (read(f.fd, &extra, 1) != 0) return KeyLoad::Unusable;
  return KeyLoad::Ok;
}

// Makes the key in a private temporary file and links it into place, so that a reader never sees
// a half-written key and two processes starting together end up sharing one key.
bool CreateKey(const std::filesystem::path &file, Key &key) {
  std::error_code ec;
  const auto folder = file.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);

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
  KeyHolder fresh;
  if (RAND_bytes(fresh.key.data(), static_cast<int>(fresh.key.size())) != 1) return false;
  if (!WriteAll(tmp.fd, fresh.key.data(), fresh.key.size()) || fsync(tmp.fd) != 0) return false;

  if (link(tmpPath.c_str(), file.c_str()) != 0) {
    // Someone else made the key first: theirs is the user's key.
    if (errno == EEXIST) return LoadKey(file, key) == KeyLoad::Ok;
    return false;
  }
  key = fresh.key;
  return true;
}

}  // namespace

DataProtection::DataProtection(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

DataProtection DataProtection::ForDataFolder(const std::filesystem::path &dataFolder) {
  return DataProtection(dataFolder / kKeyFileName);
}

std::vector<uint8_t> DataProtection::Protect(std::string_view plain) const {
  return Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(plain.data()), plain.size()));
}

std::vector<uint8_t> DataProtection::Protect(std::span<const uint8_t> plain) const {
  KeyHolder k;
  switch (LoadKey(keyFile_, k.key)) {
    case KeyLoad::Ok:
      break;
    case KeyLoad::Missing:
      if (!CreateKey(keyFile_, k.key)) return {};
      break;
    case KeyLoad::Unusable:
      return {};
  }
  if (plain.size() > static_cast<size_t>(INT32_MAX) - kOverhead) return {};

  std::vector<uint8_t> blob(kOverhead + plain.size());
  std::memcpy(blob.data(), kMagic, sizeof(kMagic));
  blob[sizeof(kMagic)] = kVersion;
  uint8_t *nonce = blob.data() + sizeof(kMagic) + 1;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return {};

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(kHeaderSize)) != 1)
    return {};
  uint8_t *out = blob.data() + kHeaderSize;
  int total = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out, &len, plain.data(), static_cast<int>(plain.size())) != 1) return {};
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &len) != 1) return {};
  total += len;
  if (static_cast<size_t>(total) != plain.size()) return {};
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + total) != 1)
    return {};
  return blob;
}

std::optional<std::string> DataProtection::Unprotect(std::span<const uint8_t> blob) const {
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic, sizeof(kMagic)) != 0 ||
      blob[sizeof(kMagic)] != kVersion || blob.size() > static_cast<size_t>(INT32_MAX))
    return std::nullopt;
  KeyHolder k;
  if (LoadKey(keyFile_, k.key) != KeyLoad::Ok) return std::nullopt;

  const uint8_t *nonce = blob.data() + sizeof(kMagic) + 1;
  const uint8_t *cipher = blob.data() + kHeaderSize;
  const size_t cipherSize = blob.size() - kOverhead;
  std::array<uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipherSize, kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(kHeaderSize)) != 1)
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
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t *>(plain.data()) + total, &len) != 1)
    return std::nullopt;
  total += len;
  if (static_cast<size_t>(total) != cipherSize) return std::nullopt;
  wipe.keep = true;
  return plain;
}

}  // namespace orvane::platform
