#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using orvane::platform::DataProtection;

namespace {

// A fresh scratch folder per test, removed afterwards; the user's data-home and home folder point
// into it, and come back as they were.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-dp-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char *name : {"XDG_DATA_HOME", "HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      const char *value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    // No session bus, so no keyring: these tests are about the key file.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }

  fs::path DataFolder() const { return root_ / "config" / "Quillon"; }
  static std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t ModeOf(const fs::path &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(DataProtectionTest, RoundTripsAndKeepsTheKeyPrivate) {
  const DataProtection dp = DataProtection::ForUser(DataFolder());
  for (const std::string &plain :
       {std::string("{\"consoles\":[],\"psn\":{}}"), std::string(), std::string(100000, '\xa5')}) {
    const auto blob = dp.Protect(plain);
    ASSERT_EQ(blob.size(), plain.size() + DataProtection::kOverhead);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "QDPB");
    EXPECT_EQ(blob[4], DataProtection::kVersion);
    if (plain.size() > 8) {
      EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin(), plain.begin() + 8), blob.end());
    }
    const auto back = dp.Unprotect(blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
  }

  struct stat st {};
  ASSERT_EQ(stat(dp.KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(DataProtection::kKeySize));
  // Only the key itself is left behind in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dp.KeyFile().parent_path()), fs::directory_iterator()), 1);

  // Each blob has its own nonce.
  EXPECT_NE(dp.Protect("same"), dp.Protect("same"));
}

// Whoever copies the data folder (a backup, a sync tool) must not get the key with it: the key
// lives in the user's data-home, in a folder of its own, and never in or under the data folder.
TEST_F(DataProtectionTest, UsersKeyLivesOutsideTheDataFolder) {
  struct Case {
    const char *what;
    std::string dataHome;
    fs::path keyFile;
  };
  const Case cases[] = {
      {"the data-home", (root_ / "data").string(), root_ / "data" / "Quillon" / "protection.key"},
      {"a data-home that is the configuration folder", (root_ / "config").string(),
       root_ / "home" / ".local" / "share" / "Quillon" / "protection.key"},
      {"a relative data-home", "relative/data", root_ / "home" / ".local" / "share" / "Quillon" / "protection.key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setenv("XDG_DATA_HOME", c.dataHome.c_str(), 1);
    const DataProtection dp = DataProtection::ForUser(DataFolder());
    const auto blob = dp.Protect("secret");
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(dp.KeyFile(), c.keyFile);
    EXPECT_EQ(ModeOf(c.keyFile), 0600u);
    EXPECT_EQ(ModeOf(c.keyFile.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(DataFolder())) << "nothing of the key in the data folder";
    EXPECT_EQ(DataProtection::ForUser(DataFolder()).Unprotect(blob).value_or(""), "secret");
  }
  // Where no folder outside the data folder can be named, nothing is protected.
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", (DataFolder() / "inside").c_str(), 1);
  EXPECT_TRUE(DataProtection::ForUser(DataFolder()).Protect("secret").empty());
  EXPECT_FALSE(fs::exists(DataFolder()));
}

// A profile sealed while the key lived beside it still opens: the key moves once into the data-home
// (the blob's format is unchanged), and no copy of it stays in the data folder.
TEST_F(DataProtectionTest, AKeyBesideTheDataMovesOnceAndItsBlobsStillOpen) {
  const fs::path oldKey = DataFolder() / DataProtection::kKeyFileName;
  const auto sealedBefore = DataProtection(oldKey).Protect("tokens");
  ASSERT_FALSE(sealedBefore.empty());
  const std::string keyBytes = ReadFile(oldKey);

  const DataProtection dp = DataProtection::ForUser(DataFolder());
  EXPECT_EQ(dp.Unprotect(sealedBefore).value_or("<not opened>"), "tokens");
  EXPECT_FALSE(fs::exists(oldKey));
  EXPECT_TRUE(ReadFile(dp.KeyFile()) == keyBytes);
  EXPECT_EQ(ModeOf(dp.KeyFile()), 0600u);
  const auto sealedAfter = dp.Protect("tokens");
  EXPECT_EQ(DataProtection::ForUser(DataFolder()).Unprotect(sealedBefore).value_or(""), "tokens");
  EXPECT_EQ(DataProtection::ForUser(DataFolder()).Unprotect(sealedAfter).value_or(""), "tokens");

  // The same key left in both places (a move cut short) goes from the data folder.
  fs::copy_file(dp.KeyFile(), oldKey);
  EXPECT_EQ(dp.Unprotect(sealedAfter).value_or(""), "tokens");
  EXPECT_FALSE(fs::exists(oldKey));

  // A different key there is never thrown away: what it sealed still opens.
  const auto otherSealed = DataProtection(root_ / "other.key").Protect("other tokens");
  fs::copy_file(root_ / "other.key", oldKey);
  EXPECT_EQ(dp.Unprotect(otherSealed).value_or(""), "other tokens");
  EXPECT_EQ(dp.Unprotect(sealedAfter).value_or(""), "tokens");
  EXPECT_TRUE(fs::exists(oldKey));
}

TEST_F(DataProtectionTest, RefusesOtherUsersAndAnyTampering) {
  const DataProtection mine(root_ / "me" / "protection.key");
  const DataProtection theirs(root_ / "other" / "protection.key");
  const std::string plain = "{\"psn\":{\"access_token\":\"secret\"}}";
  const auto blob = mine.Protect(plain);
  ASSERT_FALSE(blob.empty());
  ASSERT_FALSE(theirs.Protect("x").empty());  // the other user has a key of their own

  EXPECT_FALSE(theirs.Unprotect(blob).has_value());

  for (size_t i = 0; i < blob.size(); ++i) {
    for (const uint8_t mask : {0x01, 0x80}) {
      auto bad = blob;
      bad[i] ^= mask;
      EXPECT_FALSE(mine.Unprotect(bad).has_value()) << "byte " << i;
    }
  }
  for (const size_t size :
       {size_t{0}, size_t{4}, DataProtection::kOverhead - 1, DataProtection::kOverhead, blob.size() - 1}) {
    EXPECT_FALSE(mine.Unprotect(std::span(blob.data(), size)).has_value()) << size;
  }
  auto longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(mine.Unprotect(longer).has_value());
  EXPECT_FALSE(mine.Unprotect(Bytes(plain)).has_value());  // plain text is never accepted
}

TEST_F(DataProtectionTest, MissingOrDamagedKeyFailsWithoutReplacingIt) {
  const DataProtection dp(root_ / "protection.key");
  const auto blob = dp.Protect("payload");
  ASSERT_FALSE(blob.empty());

  fs::remove(dp.KeyFile());
  EXPECT_FALSE(dp.Unprotect(blob).has_value());
  EXPECT_FALSE(fs::exists(dp.KeyFile())) << "unprotecting must not invent a key";

  // A key file of the wrong size is not ours to overwrite: protecting fails instead.
  std::ofstream(dp.KeyFile(), std::ios::binary) << "short";
  EXPECT_TRUE(dp.Protect("payload").empty());
  EXPECT_EQ(fs::file_size(dp.KeyFile()), 5u);

  fs::remove(dp.KeyFile());
  fs::create_directory(dp.KeyFile());
  EXPECT_TRUE(dp.Protect("payload").empty());
}

// The key file's owner and mode are checked at every read: another user's file is refused, and a
// key of ours that others may read is made private before it seals anything.
TEST_F(DataProtectionTest, AKeyFileOfAnotherOwnerIsRefusedAndAnOpenOneMadePrivate) {
  const DataProtection dp(root_ / "protection.key");
  const auto blob = dp.Protect("payload");
  ASSERT_FALSE(blob.empty());

  ASSERT_EQ(chmod(dp.KeyFile().c_str(), 0644), 0);
  EXPECT_EQ(dp.Unprotect(blob).value_or(""), "payload");
  EXPECT_EQ(ModeOf(dp.KeyFile()), 0600u);

  ASSERT_EQ(chown(dp.KeyFile().c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0) << "the tests run as root";
  EXPECT_FALSE(dp.Unprotect(blob).has_value());
  EXPECT_TRUE(dp.Protect("payload").empty());
  EXPECT_EQ(fs::file_size(dp.KeyFile()), DataProtection::kKeySize) << "never replaced";
}

TEST_F(DataProtectionTest, ProcessesStartingTogetherShareOneKey) {
  const DataProtection dp(root_ / "protection.key");
  std::vector<std::vector<uint8_t>> blobs(4);
  std::vector<std::thread> threads;
  for (auto &b : blobs) threads.emplace_back([&dp, &b] { b = dp.Protect("together"); });
  for (auto &t : threads) t.join();
  for (const auto &b : blobs) {
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(dp.Unprotect(b).value_or(""), "together");
  }
}

}  // namespace
