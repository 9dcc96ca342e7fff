#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using orvane::platform::DataProtection;

namespace {

// A fresh data folder per test, removed afterwards.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-dp-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(DataProtectionTest, RoundTripsAndKeepsTheKeyPrivate) {
  const DataProtection dp = DataProtection::ForDataFolder(root_ / "Quillon");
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
  // Only the key itself is left behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Quillon"), fs::directory_iterator()), 1);

  // Each blob has its own nonce.
  EXPECT_NE(dp.Protect("same"), dp.Protect("same"));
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
