#pragma once

// The PSN sign-in window: a small browser window that opens an OAuth authorization address,
// watches every navigation, and as soon as the authorization server sends the browser to the
// flow's redirect address (https, or the presence client's own scheme) cancels that navigation,
// cuts the authorization code out of it, closes itself and hands (code, error) to the caller.
// Closing the window, or a browser that cannot start, ends the flow with an error text instead.
//
// The browser is the page host's Chromium (platform/webview.h) in a window of its own. The result
// is delivered through the main thread's event queue after the window is gone, never from inside a
// browser event. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/webview.h"

namespace orvane {

class PsnLoginWindow {
 public:
  // (code, error): the code and an empty error on success, or an empty code and the error text.
  using Callback = std::function<void(const std::string& code, const std::string& error)>;

  // Texts handed to the callback.
  static constexpr const char* kNotInstalled = "Chromium (the sign-in browser) is not installed";
  // Followed by ": " and the system's reason.
  static constexpr const char* kNoStart = "could not start Chromium (the sign-in browser)";
  static constexpr const char* kBrowserEnded = "Chromium (the sign-in browser) ended before the sign-in finished";
  static constexpr const char* kNoAnswer = "Chromium (the sign-in browser) did not answer";
  static constexpr const char* kNoBrowser = "could not create the sign-in browser";
  static constexpr const char* kNoCode = "sign-in did not return an authorization code";
  static constexpr const char* kCancelled = "sign-in cancelled";
  // The window's title, in place of the sign-in server's host name the browser would show.
  static constexpr const char* kTitle = "Sign in to PlayStation Network \xE2\x80\x93 Quillon";

  // `runtime` names the browser; the client uses the defaults.
  explicit PsnLoginWindow(platform::WebViewRuntime runtime = {});
  ~PsnLoginWindow();
  PsnLoginWindow(const PsnLoginWindow&) = delete;
  PsnLoginWindow& operator=(const PsnLoginWindow&) = delete;

  // Opens the window on `url`; the flow ends at the first navigation to `redirect`. True when the
  // window exists and the browser start was requested, and at once (the new callback dropped)
  // while a window is open. False when the browser program cannot be started at all; the callback
  // then follows with kNotInstalled (or kNoStart and the reason). From then on exactly one result
  // comes, whenever the window is closed or the browser ends: kCancelled for the window's close
  // (by its user, or another program destroying or withdrawing it), kBrowserEnded, kNoAnswer or
  // kNoBrowser for the browser's failures.
  // `owner` is the client's main window; the sign-in window goes on its display.
  bool Open(platform::NativeWindow* owner, const std::string& url, const std::string& redirect, Callback callback);
  // Closes the browser and the window without calling the callback.
  void Close();
  // Records the result and asks for its delivery; nothing once a result was chosen or while closed.
  void Finish(const std::string& code, const std::string& error);
  // Whether a sign-in window is open (until its result was delivered or it was closed).
  bool IsOpen() const { return window != 0; }

  // Whether `uri` is the redirect address: it begins with `prefix` byte for byte, and when the
  // prefix ends inside the host part, the host ends there too.
  static bool IsRedirect(const std::string& uri, const std::string& prefix);

  // Where the window goes: 520 x 760 at 96 dots per inch, scaled, at most as high as the work
  // area, centred on it.
  static platform::WindowRect Placement(const platform::WindowRect& workArea, int dpi);

  int window = 0;  // the open window's number; 0 while closed
  std::shared_ptr<platform::WebViewController> controller;
  std::shared_ptr<platform::WebView> webview;
  Callback callback;
  std::string redirect;
  std::string code;
  std::string error;
  bool finished = false;

 private:
  void OnEnvironmentCreated(int opened, const std::string& url, platform::WebViewResult result,
                            std::shared_ptr<platform::WebViewEnvironment> environment);
  void OnControllerCreated(int opened, const std::string& url, platform::WebViewResult result,
                           std::shared_ptr<platform::WebViewController> created);
  void OnNavigation(const std::string& uri, bool& cancel);
  void Deliver(int opened);

  platform::WebViewRuntime runtime_;
  std::shared_ptr<PsnLoginWindow*> self_;  // completions hold this weakly
  int lastWindow_ = 0;
  platform::WindowRect placement_;
  platform::NativeWindow* owner_ = nullptr;
  // The browser made the window at its place and showed it itself (a window of its own, dressed as
  // the owner's): nothing is placed or shown again once the page's controller comes.
  bool shownByBrowser_ = false;
};

}  // namespace orvane
