#pragma once

// The two PSN sign-ins as the user starts them: the remote-play sign-in (page command "signIn")
// and the one-time presence sign-in for game detection ("gameDetection" on). Each opens the
// sign-in window; when a code comes back, the token exchange runs as a task on a thread of its
// own and its future goes into the App's task slot, which the background-task collection takes
// on the main thread. Notices tell the user where things stand.
//
// The remote-play sign-in first asks the engine for a device uid. That question may take the
// engine link's whole wait (3 s), so it runs off the main thread and the window opens when the
// answer (or its absence) arrives; the window never freezes meanwhile.
//
// Main thread only, apart from the device-uid question and the exchange tasks, which own copies
// of everything they use.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "client/settings/profile.h"
#include "client/ui/background_tasks.h"
#include "client/ui/psn_login_window.h"

namespace orvane {

struct SignInHost {
  PsnLoginWindow* window = nullptr;
  platform::NativeWindow* owner = nullptr;
  std::future<SignInResult>* psnTask = nullptr;       // the remote-play exchange
  std::future<SignInResult>* presenceTask = nullptr;  // the presence exchange
  // A new device uid from the engine, empty when it gives none. Called off the main thread;
  // may block for the engine link's wait.
  std::function<std::string()> newDeviceUid;
  // The stored account, read when the presence code arrives.
  std::function<PsnAccount()> currentAccount;
  std::function<void(const std::string& text, bool isError)> setNotice;
  std::function<void(const std::string& text, double seconds)> flash;
};

class SignInFlow {
 public:
  SignInFlow();
  // Waits for a device-uid question still under way (bounded by the engine link's wait).
  ~SignInFlow();
  SignInFlow(const SignInFlow&) = delete;
  SignInFlow& operator=(const SignInFlow&) = delete;

  void StartPsnLogin();
  void StartPresenceLogin();
  // The window is open or about to open, or an exchange has not been collected yet.
  bool Busy() const;
  bool AwaitingDeviceUid() const { return awaitingUid_; }

  SignInHost host;

 private:
  bool WindowOpen() const { return awaitingUid_ || (host.window && host.window->IsOpen()); }
  void OpenPsnWindow(const std::string& uid);
  void OnPsnCode(const std::string& code, const std::string& error);
  void OnPresenceCode(const std::string& code, const std::string& error);
  void Notice(const std::string& text, bool isError);

  std::shared_ptr<SignInFlow*> self_;
  bool awaitingUid_ = false;
  std::future<void> uidQuestion_;
};

}  // namespace orvane
