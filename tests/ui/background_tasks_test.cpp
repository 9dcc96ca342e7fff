// Collection of finished background results on the main thread: each taken once, stored where it
// persists, and told to the user.

#include "client/ui/background_tasks.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvane;

namespace {

// Returns a future that is already ready, so the first poll finds the job finished.
template <class T>
std::future<T> Finished(T value) {
  std::promise<T> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

// The host callbacks record into these members. host.now reads clock, which the tests advance by
// hand to step through the timed checks.
struct Fixture {
  ProfileData profile;
  Settings settings;
  BackgroundTasks tasks;
  BackgroundHost host;
  std::vector<std::pair<std::string, bool>> notices;
  std::vector<std::string> flashes;
  int saves = 0, queries = 0;
  int registrationState = 0;
  RegisteredConsole linked;
  double clock = 100.0;

  Fixture() {
    host.profile = &profile;
    host.settings = &settings;
    host.now = [this] { return clock; };
    host.setNotice = [this](const std::string& t, bool e) { notices.push_back({t, e}); };
    host.flash = [this](const std::string& t, double) { flashes.push_back(t); };
    host.saveConsoles = [this] { return ++saves, true; };
    host.registrationState = [this] { return registrationState; };
    // Resets registrationState to 0, so a linking result is taken only once.
    host.takeRegistrationResult = [this] {
      registrationState = 0;
      return linked;
    };
    // Counts every status query; the polling-rate test uses the count to check timing.
    host.queryUsbStatus = [this] {
      ++queries;
      return usboc::Status{true, false, true, 0};
    };
  }
};

// Both sign-ins finish in the same poll. The profile must end up with the remote refresh token and
// the presence tokens, with one save per result and a single flash.
TEST(BackgroundTasks, SignInsFinishingTogetherKeepBothTokenSets) {
  Fixture f;
  PsnAccount presence;
  presence.presence_refresh_token = "presence";
  presence.presence_token_expiry = 50;
  PsnAccount remote;
  remote.account_id = "AAAAAAAAAAA=";
  remote.refresh_token = "remote";
  f.tasks.presenceSignIn = Finished(SignInResult{"", presence});
  f.tasks.psnSignIn = Finished(SignInResult{"", remote});
  PollBackgroundTasks(f.tasks, f.host);
  EXPECT_EQ(f.profile.psn.refresh_token, "remote");
  EXPECT_EQ(f.profile.psn.presence_refresh_token, "presence");
  EXPECT_EQ(f.profile.psn.presence_token_expiry, 50);
  EXPECT_EQ(f.saves, 2);
  EXPECT_EQ(f.flashes, std::vector<std::string>{"Game detection enabled"});
  EXPECT_EQ(f.notices.back(), std::make_pair(std::string("Signed in to PlayStation Network."), false));

  // Taken once: a second poll finds nothing.
  f.notices.clear();
  // The first poll already consumed both futures.
  PollBackgroundTasks(f.tasks, f.host);
  EXPECT_TRUE(f.notices.empty());

  // A failed sign-in shows its error as a notice and leaves the stored tokens as they were.
  f.tasks.psnSignIn = Finished(SignInResult{"timed out", PsnAccount{}});
  PollBackgroundTasks(f.tasks, f.host);
  EXPECT_EQ(f.notices, (std::vector<std::pair<std::string, bool>>{{"PSN sign-in failed: timed out", true}}));
  EXPECT_EQ(f.profile.psn.refresh_token, "remote");
}

TEST(BackgroundTasks, LinkingReplacesTheSameConsoleAndTheHelperKeepsTheLastRate) {
  Fixture f;
  RegisteredConsole old;
  old.mac = "a1b2c3d4e5f6";
  old.nickname = "Old";
  f.profile.consoles = {old};
  // The MAC differs from the stored console's only in letter case, and the result must replace
  // that console rather than add a second one.
  f.linked.mac = "A1B2C3D4E5F6";
  f.linked.nickname = "Living room";
  f.registrationState = 2;
  PollBackgroundTasks(f.tasks, f.host);
  ASSERT_EQ(f.profile.consoles.size(), 1u);
  EXPECT_EQ(f.profile.consoles[0].nickname, "Living room");
  EXPECT_TRUE(f.tasks.linkFinished);
  EXPECT_EQ(f.notices.back().first, "Linked Living room. Press Play to start streaming.");

  f.settings.input.overclockAppliedHz = 1000;
  // The job reports failure with 2000, so the applied rate stays at 1000 and the message is kept
  // as an error.
  f.tasks.pollingRateJob = Finished(usboc::Result{false, 2000, "The driver could not be installed."});
  f.clock += 1.0;
  const int queries = f.queries;
  PollBackgroundTasks(f.tasks, f.host);
  EXPECT_EQ(f.settings.input.overclockAppliedHz, 1000);
  EXPECT_TRUE(f.tasks.pollingRateError);
  EXPECT_EQ(f.tasks.pollingRateMessage, "The driver could not be installed.");
  EXPECT_EQ(f.queries, queries + 1);  // a finished job asks for the status at once
  f.clock += 1.0;
  PollBackgroundTasks(f.tasks, f.host);
  EXPECT_EQ(f.queries, queries + 1);  // then every 3 s
  // The clock runs 101 (query), 102 (none), then 104.5, which is 3.5 s after the last query, so
  // another query follows.
  f.clock += 2.5;
  PollBackgroundTasks(f.tasks, f.host);
  EXPECT_EQ(f.queries, queries + 2);
}

// A save that fails has told the user so; the success text of what was saved must not replace it,
// nor flash over it.
TEST(BackgroundTasks, AFailedSaveIsNotReportedAsSuccess) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> finish;
  };
  const Case cases[] = {
      {"game detection sign-in",
       [](Fixture& f) {
         f.tasks.presenceSignIn = Finished(SignInResult{"", PsnAccount{}});
       }},
      {"PSN sign-in",
       [](Fixture& f) {
         f.tasks.psnSignIn = Finished(SignInResult{"", PsnAccount{}});
       }},
      {"linking",
       [](Fixture& f) {
         f.linked.mac = "a1b2c3d4e5f6";
         f.registrationState = 2;
       }},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The failing save posts its own error notice. Each case must leave that notice last and must
    // produce no flash.
    f.host.saveConsoles = [&f] {
      f.notices.push_back({"Could not save your account/console data.", true});
      return false;
    };
    c.finish(f);
    PollBackgroundTasks(f.tasks, f.host);
    ASSERT_FALSE(f.notices.empty()) << c.what;
    EXPECT_EQ(f.notices.back(), std::make_pair(std::string("Could not save your account/console data."), true))
        << c.what;
    EXPECT_TRUE(f.flashes.empty()) << c.what << ": " << f.flashes.front();
  }
}

}  // namespace
