#pragma once

// Collection of the client's long operations on the main thread: the two PSN sign-ins, console
// linking in the engine and the elevated polling-rate helper (the internet preparation and the
// updater collect their own results and are called from here). Each finished result is taken
// exactly once, what must persist is stored and the profile saved, and the user is told.
//
// Main thread only; futures are tested with a zero wait and never waited on.

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "client/controllers/usboc_client.h"
#include "client/settings/profile.h"
#include "client/settings/settings.h"

namespace orvane {

// What a sign-in task leaves: an error text (empty on success) and the account it filled.
using SignInResult = std::pair<std::string, PsnAccount>;

// An opener the launcher page started (a file, folder or web page for the desktop to open): whether
// it opened, and what the page says when it did not.
struct OpenerJob {
  std::future<bool> opened;
  std::string failedText;
};

struct BackgroundTasks {
  std::future<SignInResult> presenceSignIn;
  std::future<SignInResult> psnSignIn;
  std::future<usboc::Result> pollingRateJob;
  std::string pollingRateMessage;
  bool pollingRateError = false;
  usboc::Status usbStatus;
  double lastStatusQuery = 0.0;  // seconds; 0 forces a query
  bool linkFinished = false;
  std::vector<OpenerJob> openers;
};

// The App's side of the collection.
struct BackgroundHost {
  ProfileData* profile = nullptr;
  Settings* settings = nullptr;
  std::function<double()> now;  // seconds
  std::function<void(const std::string&, bool isError)> setNotice;
  std::function<void(const std::string&, double seconds)> flash;
  std::function<bool()> saveConsoles;
  std::function<void()> pollUpdate;
  std::function<void()> collectRemotePrep;
  std::function<bool()> hasSession;
  std::function<void()> restartGameDetection;  // forgets the last detection and starts again
  std::function<int()> registrationState;      // 2: finished with a result
  std::function<RegisteredConsole()> takeRegistrationResult;  // the result, the registration reset
  std::function<usboc::Status()> queryUsbStatus;
};

// Takes every finished result once, in the fixed order: updater, internet preparation, presence
// sign-in, PSN sign-in, linking, polling-rate job, the USB status every 3 s, then the openers.
void PollBackgroundTasks(BackgroundTasks& tasks, const BackgroundHost& host);

// A linked console replaces the stored one with the same MAC (letter case aside) or is appended.
void StoreLinkedConsole(ProfileData& profile, const RegisteredConsole& linked);

}  // namespace orvane
