#include "client/ui/psn_login_window.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "client/psn/psn_remote_play_auth.h"
#include "client/ui/browser_profile.h"

namespace orvane {

namespace {

// A browser profile is held by one browser process at a time, and the launcher page's browser
// runs while the user signs in; the sign-in window keeps its own profile (cookies of the PSN site
// and all) inside the launcher's browser folder, kept from one sign-in to the next.
std::filesystem::path SignInProfileFolder() { return BrowserProfileFolder("SignIn"); }

// What a failed step of the browser's start means for the user.
std::string StepFailure(platform::WebViewResult result) {
  switch (result) {
    case platform::kWebViewWindowClosed:
      return PsnLoginWindow::kCancelled;
    case platform::kWebViewBrowserEnded:
      return PsnLoginWindow::kBrowserEnded;
    case platform::kWebViewTimedOut:
      return PsnLoginWindow::kNoAnswer;
    default:
      return PsnLoginWindow::kNoBrowser;
  }
}

}  // namespace

PsnLoginWindow::PsnLoginWindow(platform::WebViewRuntime runtime)
    : runtime_(std::move(runtime)), self_(std::make_shared<PsnLoginWindow*>(this)) {}

PsnLoginWindow::~PsnLoginWindow() { Close(); }

bool PsnLoginWindow::IsRedirect(const std::string& uri, const std::string& prefix) {
  if (uri.compare(0, prefix.size(), prefix) != 0) return false;
  if (uri.size() == prefix.size() || prefix.empty()) return true;
  // A prefix that ends in the host ("myapp://redirect") must not take "myapp://redirect.evil/".
  const std::size_t scheme = prefix.find("://");
  const bool endsInHost = scheme != std::string::npos && prefix.find_first_of("/?#", scheme + 3) == std::string::npos;
  if (!endsInHost) return true;
  const char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

platform::WindowRect PsnLoginWindow::Placement(const platform::WindowRect& work, int dpi) {
  if (dpi <= 0) dpi = 96;
  platform::WindowRect place;
  place.width = static_cast<int>((520LL * dpi + 48) / 96);
  place.height = std::min(static_cast<int>((760LL * dpi + 48) / 96), work.height);
  place.x = (work.x + (work.x + work.width) - place.width) / 2;
  place.y = (work.y + (work.y + work.height) - place.height) / 2;
  return place;
}

bool PsnLoginWindow::Open(platform::NativeWindow* owner, const std::string& url, const std::string& redirectPrefix,
                          Callback done) {
  if (window != 0) return true;
  callback = std::move(done);
  redirect = redirectPrefix;
  finished = false;
  code.clear();
  error.clear();
  window = ++lastWindow_;
  owner_ = owner;

  platform::WindowRect work{0, 0, 1280, 800};
  if (auto area = platform::NativeWindow::WorkArea()) {
    work = *area;
  } else if (owner != nullptr && owner->Created()) {
    if (auto display = owner->DisplayBounds()) work = *display;
  }
  placement_ = Placement(work, platform::NativeWindow::SystemDpi());

  std::weak_ptr<PsnLoginWindow*> weak = self_;
  const int opened = window;
  auto created = [weak, opened, url](platform::WebViewResult code,
                                     std::shared_ptr<platform::WebViewEnvironment> env) {
    if (auto self = weak.lock()) (*self)->OnEnvironmentCreated(opened, url, code, std::move(env));
  };
  // The window is the client's (its class, icon and title) and at its place from the moment the
  // browser makes it, not once the page has come; under a window manager it is fitted, with its
  // frame, into the work area.
  shownByBrowser_ = owner != nullptr && owner->Created();
  platform::WebViewResult result =
      shownByBrowser_ ? platform::CreateOwnWindowWebViewEnvironment(runtime_, SignInProfileFolder(), std::move(created),
                                                                    {owner, kTitle, placement_, work})
                      : platform::CreateWebViewEnvironment(runtime_, SignInProfileFolder(), std::move(created));
  if (!platform::WebViewSucceeded(result)) {
    // The program or its profile folder: the system's error number.
    const int error = static_cast<int>(result & 0xFFFFu);
    Finish("", error == ENOENT ? std::string(kNotInstalled) : std::string(kNoStart) + ": " + std::strerror(error));
    return false;
  }
  return true;
}

void PsnLoginWindow::OnEnvironmentCreated(int opened, const std::string& url, platform::WebViewResult result,
                                          std::shared_ptr<platform::WebViewEnvironment> environment) {
  if (!platform::WebViewSucceeded(result) || !environment || opened != window) {
    if (opened == window) Finish("", StepFailure(result));
    return;
  }
  std::weak_ptr<PsnLoginWindow*> weak = self_;
  platform::WebViewResult call = environment->CreateController(
      nullptr, [weak, opened, url](platform::WebViewResult code, std::shared_ptr<platform::WebViewController> created) {
        if (auto self = weak.lock()) {
          (*self)->OnControllerCreated(opened, url, code, std::move(created));
        } else if (created) {
          created->Close();
        }
      });
  if (!platform::WebViewSucceeded(call)) OnControllerCreated(opened, url, call, nullptr);
}

void PsnLoginWindow::OnControllerCreated(int opened, const std::string& url, platform::WebViewResult result,
                                         std::shared_ptr<platform::WebViewController> created) {
  if (!platform::WebViewSucceeded(result) || !created || opened != window) {
    if (created) created->Close();
    if (opened == window)
      Finish("", StepFailure(platform::WebViewSucceeded(result) ? platform::kWebViewFailed : result));
    return;
  }
  controller = std::move(created);
  webview = controller->CoreWebView();
  // The controller comes when the browser has got round to its page, on a busy machine seconds
  // after the window showed: a window the browser already placed is not put back where it first
  // showed (the user may have moved it meanwhile).
  if (!shownByBrowser_) {
    controller->SetBounds(placement_);
    controller->SetVisible(true);
  }
  // The browser's own shortcuts (help, new windows and tabs, history, downloads) would open windows
  // of the browser's beside the sign-in; the page's own keys (typing, editing) stay the page's.
  platform::WebViewSettings settings = webview->GetSettings();
  settings.browserAcceleratorKeys = false;
  webview->PutSettings(settings);

  std::weak_ptr<PsnLoginWindow*> weak = self_;
  webview->OnNavigationStarting([weak](platform::NavigationStartingArgs& args) {
    if (auto self = weak.lock()) (*self)->OnNavigation(args.uri, args.cancel);
  });
  webview->OnLaunchingExternalUriScheme([weak](platform::LaunchingExternalUriSchemeArgs& args) {
    if (auto self = weak.lock()) (*self)->OnNavigation(args.uri, args.cancel);
  });
  // The user closing the window ends the flow as a close box would; the browser ending under it
  // says so. Heard also when that came before this.
  controller->OnClosed([weak] {
    auto self = weak.lock();
    if (!self || !(*self)->controller) return;
    // A browser killed or crashed takes its window with it: that is its end, not the user's close.
    const bool ended = (*self)->controller->ClosedBy() == platform::WebViewClosedBy::kBrowserEnded;
    (*self)->Finish("", ended ? kBrowserEnded : kCancelled);
  });
  webview->Navigate(url);
  controller->MoveFocus();
}

void PsnLoginWindow::OnNavigation(const std::string& uri, bool& cancel) {
  if (!IsRedirect(uri, redirect)) return;  // the sign-in pages themselves
  cancel = true;
  std::string found = ExtractAuthCode(uri);
  Finish(found, found.empty() ? kNoCode : "");
}

void PsnLoginWindow::Finish(const std::string& resultCode, const std::string& resultError) {
  if (finished || window == 0) return;
  finished = true;
  code = resultCode;
  error = resultError;
  std::weak_ptr<PsnLoginWindow*> weak = self_;
  const int opened = window;
  platform::PostWebViewTask([weak, opened] {
    if (auto self = weak.lock()) (*self)->Deliver(opened);
  });
}

void PsnLoginWindow::Deliver(int opened) {
  if (opened != window) return;  // closed meanwhile: no callback
  Callback done = std::move(callback);
  callback = nullptr;
  const std::string deliveredCode = code;
  const std::string deliveredError = error;
  Close();
  if (done) done(deliveredCode, deliveredError);
}

void PsnLoginWindow::Close() {
  if (controller) controller->Close();
  controller.reset();
  webview.reset();
  window = 0;
}

}  // namespace orvane
