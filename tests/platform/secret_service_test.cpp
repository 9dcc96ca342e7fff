// ctest: EACH_CASE
// The protection key in a login keyring: a private session bus and keyring daemon per test, with
// the user's folders in a scratch folder. GLib keeps one session connection per process, so each
// test wants its own process, as ctest runs them.
#include "platform/secret_service.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>

#include "platform/data_folder.h"
#include "platform/data_protection.h"
#include "tests/support/private_keyring.h"

namespace fs = std::filesystem;
using orvane::platform::DataProtection;
using orvane::platform::KeyHome;
using orvane::platform::ProtectionKey;
using orvane::platform::SecretServiceKeyHome;

namespace {

using KeyringTest = testsupport::KeyringTest;

TEST_F(KeyringTest, WithoutASessionBusThereIsNoKeyringAndTheKeyIsAFile) {
  EXPECT_EQ(SecretServiceKeyHome::Open(), nullptr);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "nobody-here").string()).c_str(), 1);
  EXPECT_EQ(SecretServiceKeyHome::Open(), nullptr);
  auto blob = DataProtection::ForUser(DataFolder()).Protect("tokens");
  ASSERT_FALSE(blob.empty());
  EXPECT_TRUE(fs::exists(UserKeyFile()));
}

TEST_F(KeyringTest, TheKeyLivesInTheKeyringAndAKeyFileMovesIntoIt) {
  // A run without the keyring left its key in a file.
  auto before = DataProtection::ForUser(DataFolder()).Protect("tokens");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(fs::exists(UserKeyFile()));

  StartKeyring();
  const DataProtection dp = DataProtection::ForUser(DataFolder());
  EXPECT_TRUE(dp.KeyFile().empty());
  EXPECT_EQ(dp.Unprotect(before).value_or(""), "tokens");
  EXPECT_FALSE(fs::exists(UserKeyFile())) << "moved, not copied";
  ProtectionKey key{};
  ASSERT_EQ(SecretServiceKeyHome::Open()->Read(key), KeyHome::Found::kKey);

  // New blobs are sealed under the keyring's key and open in a later run.
  auto after = dp.Protect("more tokens");
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(fs::exists(UserKeyFile()));
  EXPECT_EQ(DataProtection::ForUser(DataFolder()).Unprotect(after).value_or(""), "more tokens");
  EXPECT_EQ(DataProtection::ForUser(DataFolder()).Unprotect(before).value_or(""), "tokens");
}

TEST_F(KeyringTest, ALockedKeyringIsLeftAloneAndNeverPrompts) {
  StartKeyring();
  ASSERT_FALSE(DataProtection::ForUser(DataFolder()).Protect("tokens").empty());

  GError *error = nullptr;
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection *collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList *objects = g_list_append(nullptr, collection);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  // Locked: not used, so the key falls back to its file; nothing waits on an unlock prompt.
  EXPECT_EQ(SecretServiceKeyHome::Open(), nullptr);
  EXPECT_FALSE(DataProtection::ForUser(DataFolder()).Protect("tokens").empty());
  EXPECT_TRUE(fs::exists(UserKeyFile()));
}

}  // namespace
