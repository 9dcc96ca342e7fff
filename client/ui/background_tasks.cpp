#include "client/ui/background_tasks.h"

#include <chrono>

#include <spdlog/spdlog.h>

namespace orvane {

namespace {

constexpr double kUsbStatusInterval = 3.0;  // s
constexpr double kFlashSeconds = 2.0;

template <class T>
bool Ready(std::future<T>& future) {
  return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

template <class F, class... Args>
void Call(const F& function, Args&&... args) {
  if (function) function(std::forward<Args>(args)...);
}

// Saves the profile; false when that failed, and the host has then told the user, so no success
// notice may replace that text.
bool SaveConsoles(const BackgroundHost& host) { return !host.saveConsoles || host.saveConsoles(); }

}  // namespace

void StoreLinkedConsole(ProfileData& profile, const RegisteredConsole& linked) {
  if (RegisteredConsole* stored = profile.FindConsole(linked.mac)) {
    *stored = linked;
  } else {
    profile.consoles.push_back(linked);
  }
}

void PollBackgroundTasks(BackgroundTasks& tasks, const BackgroundHost& host) {
  Call(host.pollUpdate);
  Call(host.collectRemotePrep);
  PsnAccount& account = host.profile->psn;

  if (Ready(tasks.presenceSignIn)) {
    auto [error, result] = tasks.presenceSignIn.get();
    if (!error.empty()) {
      const std::string text = "Game detection sign-in failed: " + error;
      Call(host.flash, text, kFlashSeconds);
      Call(host.setNotice, text, true);
    } else {
      account.presence_access_token = result.presence_access_token;
      account.presence_refresh_token = result.presence_refresh_token;
      account.presence_token_expiry = result.presence_token_expiry;
      const bool saved = SaveConsoles(host);
      spdlog::info("Game detection sign-in complete");
      // A failed save has put its error in the notice: nothing may say the opposite over it.
      if (saved) {
        Call(host.flash, std::string("Game detection enabled"), kFlashSeconds);
        Call(host.setNotice, std::string("Game detection enabled."), false);
      }
      if (host.hasSession && host.hasSession() && host.settings->gameProfiles) Call(host.restartGameDetection);
    }
  }

  if (Ready(tasks.psnSignIn)) {
    auto [error, result] = tasks.psnSignIn.get();
    if (!error.empty()) {
      Call(host.setNotice, "PSN sign-in failed: " + error, true);
    } else {
      // A remote-play sign-in never loses game detection.
      result.presence_access_token = account.presence_access_token;
      result.presence_refresh_token = account.presence_refresh_token;
      result.presence_token_expiry = account.presence_token_expiry;
      account = result;
      if (SaveConsoles(host)) Call(host.setNotice, std::string("Signed in to PlayStation Network."), false);
    }
  }

  if (host.registrationState && host.registrationState() == 2 && host.takeRegistrationResult) {
    const RegisteredConsole linked = host.takeRegistrationResult();
    StoreLinkedConsole(*host.profile, linked);
    if (SaveConsoles(host))
      Call(host.setNotice, "Linked " + linked.nickname + ". Press Play to start streaming.", false);
    tasks.linkFinished = true;
  }

  const double now = host.now ? host.now() : 0.0;
  if (Ready(tasks.pollingRateJob)) {
    const usboc::Result result = tasks.pollingRateJob.get();
    tasks.pollingRateMessage = result.message;
    tasks.pollingRateError = !result.ok;
    if (result.ok) host.settings->input.overclockAppliedHz = result.hz;
    tasks.lastStatusQuery = 0.0;
  }
  if (host.queryUsbStatus && (tasks.lastStatusQuery == 0.0 || now - tasks.lastStatusQuery > kUsbStatusInterval)) {
    tasks.usbStatus = host.queryUsbStatus();
    tasks.lastStatusQuery = now;
  }

  // An opener that failed says so on the page, with where the file or address is; one that worked
  // says nothing, as the desktop shows what it opened.
  for (auto job = tasks.openers.begin(); job != tasks.openers.end();) {
    if (!Ready(job->opened)) {
      ++job;
      continue;
    }
    // The notice goes to the log as the error it is.
    if (!job->opened.get()) Call(host.setNotice, job->failedText, true);
    job = tasks.openers.erase(job);
  }
}

}  // namespace orvane
