#pragma once

// The launcher page's host: one browser over the client's main window showing the "ui" folder
// beside the executable under a virtual host name. It creates the browser asynchronously, hands
// every page message to one callback as JSON text, hands key presses to a second callback that
// decides whether the page may still have them, posts JSON messages to the page, keeps the
// browser's default background in step with the theme, keeps navigation on the virtual host and
// refuses new windows. When the browser cannot be created it raises `failed`, which the frame code
// reads to fall back to the no-launcher screen.
//
// Main thread only. Completions and events arrive through the browser host's queue, which the main
// loop runs (platform::RunWebViewEvents); the callbacks therefore run between frames.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview.h"

namespace orvane {

class WebUi {
 public:
  using MessageCallback = std::function<void(const std::string& json)>;
  // Virtual key, Ctrl, Alt, Shift; returns whether the key was handled.
  using KeyCallback = std::function<bool(int vk, bool ctrl, bool alt, bool shift)>;

  // The page's origin is "https://" + kVirtualHost.
  static constexpr const char* kVirtualHost = "launcher.quillon";

  // `runtime` names the browser; the client uses the defaults.
  explicit WebUi(platform::WebViewRuntime runtime = {});
  ~WebUi();
  WebUi(const WebUi&) = delete;
  WebUi& operator=(const WebUi&) = delete;

  // Starts creating the browser over `window`. True at once (the callbacks dropped) while a page
  // exists; false after a failure that is known at once, with `failed` raised.
  bool Create(platform::NativeWindow* window, const std::filesystem::path& uiFolder, MessageCallback onMessage,
              KeyCallback onKey);
  // Closes the browser; completions of an earlier Create are then ignored.
  void Destroy();
  // The browser takes the host window's whole client area.
  void Resize();
  // Once a frame while the page is meant to be seen: keeps the page's window inside the host window
  // (as a child view is), gives it the keyboard when the host gets the focus, and logs browser
  // messages dropped for their shape.
  void Tick();
  void Focus();
  // Whether the page shows: false while no page exists and while its window waits out of sight for
  // its first paint (the host draws its own loading indication meanwhile).
  bool Shown() const { return controller && webview && controller->PageShown(); }
  // Posts one JSON text to the page; nothing without a browser. False when the text was not taken
  // (no browser, or one that has left so much unread that it is refused).
  bool Post(const std::string& json);
  // The wanted default background (0..1 channels), applied when the browser exists.
  void SetBackground(float red, float green, float blue, bool transparent);

  platform::NativeWindow* window = nullptr;  // null while no page exists
  std::shared_ptr<platform::WebViewController> controller;
  std::shared_ptr<platform::WebView> webview;  // the state push posts only while this is set
  MessageCallback onMessage;
  KeyCallback onKey;
  bool failed = false;
  // Why the page failed, as the no-launcher screen tells the user; empty when the browser program
  // itself is missing (the screen then says what the launcher needs).
  std::string failure;
  // The user closed the page's window (its close, the page's own close). The App then ends as when
  // its own window is closed. A browser that ended, or a window another program took, fails the
  // page instead.
  bool closed = false;
  struct Background {
    float red = 0.043f, green = 0.055f, blue = 0.078f;
    bool transparent = false;
  } background;
  int generation = 0;

 private:
  void OnEnvironmentCreated(int started, const std::filesystem::path& uiFolder, platform::WebViewResult result,
                            std::shared_ptr<platform::WebViewEnvironment> environment);
  void OnControllerCreated(int started, const std::filesystem::path& uiFolder, platform::WebViewResult result,
                           std::shared_ptr<platform::WebViewController> created);
  bool StartBrowser(const std::filesystem::path& uiFolder);
  void StartEnded();
  void OnAcceleratorKey(platform::AcceleratorKeyArgs& args);
  void OnWebMessage(const std::string& json);
  void OnClosed();
  void Fail(std::string why);

  platform::WebViewRuntime runtime_;
  // Completions hold this weakly: one that arrives after the WebUi has gone does nothing.
  std::shared_ptr<WebUi*> self_;
  // Browser starts whose completions have not all run yet, and a start that waits for them.
  int startsPending_ = 0;
  bool startDeferred_ = false;
  std::filesystem::path deferredFolder_;
  std::uint64_t droppedSeen_ = 0;
  std::uint64_t malformedSeen_ = 0;
};

// The environment variable whose presence (any value) turns the browser's developer tools on.
inline constexpr const char* kDevToolsVariable = "ORVANE_DEVTOOLS";

}  // namespace orvane
