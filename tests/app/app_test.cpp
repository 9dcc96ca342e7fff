/*
 * Checks that a default App holds the empty settings, game, profile keys and session the store
 * expects, and that a second toast or notice overwrites the first instead of stacking.
 */
#include <gtest/gtest.h>

#include "client/app/app.h"

namespace orvane {
namespace {

TEST(App, StartsWithTheDefaultsTheStoreExpects) {
  const App app;
  EXPECT_EQ(app.settings, Settings{});
  EXPECT_EQ(app.currentGame, CurrentGame{});
  EXPECT_EQ(app.lastGameChange, 0u);
  EXPECT_TRUE(app.appliedProfileKey.empty() && app.activeProfileKey.empty());
  EXPECT_FALSE(app.reapplyProfile);
  EXPECT_EQ(app.generalSettings, GameProfile{});
  EXPECT_EQ(app.generalSnapshot.preset, Preset::Custom);
  EXPECT_EQ(app.session, nullptr);
}

TEST(App, ToastAndNoticeReplaceTheirPredecessors) {
  App app;
  const double before = App::NowSeconds();
  app.ShowToast("Game", "Saved settings applied", 4.0);
  app.ShowToast("Other", "General settings", 4.0);
  EXPECT_EQ(app.toastTitle, "Other");
  EXPECT_EQ(app.toastBody, "General settings");
  // The expiry lies between the clock read before the first toast and the clock read after the
  // second, so it is the second call's time plus its 4-second duration.
  EXPECT_GE(app.toastExpiry, before + 4.0);
  EXPECT_LE(app.toastExpiry, App::NowSeconds() + 4.0);

  app.SetNotice("Could not save your account/console data.", true);
  EXPECT_EQ(app.noticeText, "Could not save your account/console data.");
  EXPECT_TRUE(app.noticeIsError);
  app.SetNotice("Connected", false);
  EXPECT_EQ(app.noticeText, "Connected");
  EXPECT_FALSE(app.noticeIsError);
}

}  // namespace
}  // namespace orvane
