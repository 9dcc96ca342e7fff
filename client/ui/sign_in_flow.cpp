/*
 * Runs both sign-ins on the main thread. StartPsnLogin sets awaitingUid_, asks for a device uid on
 * a thread of its own, and posts OpenPsnWindow back to the main thread, which opens the shared
 * window; StartPresenceLogin opens the window at once. Each window's callback lands in OnPsnCode
 * or OnPresenceCode, which either start the code exchange as an async task in the host's future
 * slot or post a notice. Every callback reaches the flow only through a weak pointer to self_, so
 * none runs after destruction.
 */
#include "client/ui/sign_in_flow.h"

#include <utility>

#include "client/psn/psn_presence_auth.h"
#include "client/psn/psn_remote_play_auth.h"

namespace orvane {

namespace {

bool Outstanding(const std::future<SignInResult>* task) { return task != nullptr && task->valid(); }

}  // namespace

SignInFlow::SignInFlow() : self_(std::make_shared<SignInFlow*>(this)) {}

SignInFlow::~SignInFlow() {
  self_.reset();  // an answer that arrives from now on finds nobody
  // Blocks until the uid question's thread returns, so that thread never outlives the flow.
  if (uidQuestion_.valid()) uidQuestion_.wait();
}

bool SignInFlow::Busy() const {
  return WindowOpen() || Outstanding(host.psnTask) || Outstanding(host.presenceTask);
}

void SignInFlow::Notice(const std::string& text, bool isError) {
  if (host.setNotice) host.setNotice(text, isError);
}

void SignInFlow::StartPsnLogin() {
  if (WindowOpen() || Outstanding(host.psnTask)) return;
  Notice("Sign in on Sony's page in the window that opened...", false);
  awaitingUid_ = true;
  std::weak_ptr<SignInFlow*> weak = self_;
  // The uid callback is copied into the thread, which posts its answer to the main thread;
  // OpenPsnWindow runs there only while the flow lives.
  uidQuestion_ = std::async(std::launch::async, [weak, ask = host.newDeviceUid] {
    std::string uid = ask ? ask() : std::string();
    platform::PostWebViewTask([weak, uid = std::move(uid)] {
      if (auto self = weak.lock()) (*self)->OpenPsnWindow(uid);
    });
  });
}

void SignInFlow::OpenPsnWindow(const std::string& uid) {
  awaitingUid_ = false;
  if (uidQuestion_.valid()) uidQuestion_.wait();  // finished: it posted this
  uidQuestion_ = {};
  // Without a window nothing opens; awaitingUid_ is already cleared, so Busy turns false.
  if (!host.window) return;
  std::weak_ptr<SignInFlow*> weak = self_;
  // When the window cannot be created at all no answer follows and the notice above stays.
  host.window->Open(host.owner, PsnRemotePlayAuthorizeUrl(uid), PsnRemotePlayRedirect(),
                    [weak](const std::string& code, const std::string& error) {
                      if (auto self = weak.lock()) (*self)->OnPsnCode(code, error);
                    });
}

void SignInFlow::OnPsnCode(const std::string& code, const std::string& error) {
  if (!code.empty()) {
    Notice("Finishing sign-in...", false);
    if (host.psnTask) {
      *host.psnTask = std::async(std::launch::async, [code] {
        PsnAccount account;
        std::string failure = PsnRemotePlayExchangeCode(code, account);
        return SignInResult(std::move(failure), std::move(account));
      });
    }
  } else if (error.empty()) {
    Notice("Sign-in cancelled.", false);
  } else {
    // A cancelled window shows as a plain notice, not as an error.
    Notice("Sign-in: " + error, error != PsnLoginWindow::kCancelled);
  }
}

void SignInFlow::StartPresenceLogin() {
  // Also refused while a remote-play exchange has not been collected.
  if (WindowOpen() || Outstanding(host.presenceTask) || Outstanding(host.psnTask)) return;
  if (!host.window) return;
  std::weak_ptr<SignInFlow*> weak = self_;
  host.window->Open(host.owner, PsnPresenceAuthorizeUrl(), PsnPresenceRedirect(),
                    [weak](const std::string& code, const std::string& error) {
                      if (auto self = weak.lock()) (*self)->OnPresenceCode(code, error);
                    });
}

void SignInFlow::OnPresenceCode(const std::string& code, const std::string& error) {
  if (!code.empty()) {
    // The account as it is now, with whatever changed while the window was open.
    PsnAccount copy = host.currentAccount ? host.currentAccount() : PsnAccount{};
    if (host.presenceTask) {
      *host.presenceTask = std::async(std::launch::async, [code, copy]() mutable {
        std::string failure = PsnPresenceExchangeCode(code, copy);
        return SignInResult(std::move(failure), std::move(copy));
      });
    }
    return;
  }
  // An empty error counts as a cancellation in both the flash and the notice, and neither of those
  // cases is marked as an error.
  if (host.flash) host.flash("Game detection: " + (error.empty() ? std::string(PsnLoginWindow::kCancelled) : error), 2.0);
  Notice("Game detection sign-in: " + (error.empty() ? std::string("cancelled") : error),
         !error.empty() && error != PsnLoginWindow::kCancelled);
}

}  // namespace orvane
