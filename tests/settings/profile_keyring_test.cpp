// profile.dat while the login keyring that holds its key is locked (an autostart before the
// keyring unlocks, an auto-login session): with a private keyring daemon, the profile saved in
// such a start never replaces the one that could not be opened, and both come together at the
// next start with the keyring unlocked.
#include <gtest/gtest.h>

#include "client/settings/profile.h"
#include "platform/data_protection.h"
#include "tests/support/private_keyring.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using platform::DataProtection;

RegisteredConsole Console(const std::string& mac, std::uint8_t key) {
  RegisteredConsole c;
  c.nickname = "PS5 " + mac;
  c.mac = mac;
  c.target = 1000100;
  c.regist_key.fill(key);
  c.rp_key.fill(key);
  return c;
}

using ProfileKeyringTest = testsupport::KeyringTest;

TEST_F(ProfileKeyringTest, AProfileALockedKeyringHidesIsKeptAndComesBack) {
  StartKeyring();
  const fs::path path = DataFolder() / "profile.dat";
  ProfileData linked;
  linked.psn.account_id = "AAECAwQFBgc=";
  linked.psn.refresh_token = "refresh";
  linked.consoles = {Console("a1b2c3d4e5f6", 1), Console("0011223344aa", 2)};
  ASSERT_TRUE(SaveProfile(linked, path, DataProtection::ForUser(DataFolder())));

  // A start with the keyring locked: the key is not to be had, the profile opens empty.
  LockKeyring();
  bool unopened = false;
  ProfileData locked = LoadProfile(path, DataProtection::ForUser(DataFolder()), &unopened);
  EXPECT_EQ(locked, ProfileData{});
  EXPECT_TRUE(unopened);
  // The user links another console in that start; the save keeps the old file aside.
  locked.consoles.push_back(Console("ffeeddccbbaa", 3));
  ASSERT_TRUE(SaveProfile(locked, path, DataProtection::ForUser(DataFolder())));
  EXPECT_TRUE(fs::exists(KeptProfilePath(path, 1)));
  // Still locked at the next start: both files stay, and the user is told again.
  ProfileData again = LoadProfile(path, DataProtection::ForUser(DataFolder()), &unopened);
  EXPECT_EQ(again, locked);
  EXPECT_TRUE(unopened);

  // The keyring unlocked: everything is back, in one profile.dat.
  UnlockKeyringByRestart();
  ASSERT_NE(platform::SecretServiceKeyHome::Open(), nullptr);
  const ProfileData back = LoadProfile(path, DataProtection::ForUser(DataFolder()), &unopened);
  EXPECT_FALSE(unopened);
  EXPECT_EQ(back.psn, linked.psn);
  ASSERT_EQ(back.consoles.size(), 3u);
  EXPECT_EQ(back.consoles[0], locked.consoles[0]);
  EXPECT_EQ(back.consoles[1], linked.consoles[0]);
  EXPECT_EQ(back.consoles[2], linked.consoles[1]);
  EXPECT_TRUE(KeptProfilePaths(path).empty());
  EXPECT_EQ(LoadProfile(path, DataProtection::ForUser(DataFolder()), &unopened), back);
  EXPECT_FALSE(unopened);
}

}  // namespace
}  // namespace orvane
