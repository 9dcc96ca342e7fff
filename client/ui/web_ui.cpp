#include "client/ui/web_ui.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "client/ui/browser_profile.h"

namespace orvane {

namespace {

std::string PageOrigin() { return std::string("https://") + WebUi::kVirtualHost + "/"; }

// What the no-launcher screen says for a creation step that failed with `result`.
std::string CreationFailure(platform::WebViewResult result) {
  if (result == platform::WebViewResultFromErrno(ENOENT)) return {};  // the browser is not installed
  if (result == platform::kWebViewBrowserEnded) return "The browser ended before it could show the launcher.";
  if (result == platform::kWebViewTimedOut) return "The browser did not answer in time.";
  if (result == platform::kWebViewPageCrashed)
    return "The browser's process that drew it ended (it crashed or was killed).";
  return fmt::format("The browser could not show the launcher (0x{:08x}).", result);
}

}  // namespace

WebUi::WebUi(platform::WebViewRuntime runtime) : runtime_(std::move(runtime)), self_(std::make_shared<WebUi*>(this)) {}

WebUi::~WebUi() { Destroy(); }

bool WebUi::Create(platform::NativeWindow* hostWindow, const std::filesystem::path& uiFolder,
                   MessageCallback messageCallback, KeyCallback keyCallback) {
  if (window != nullptr) return true;
  std::error_code error;
  if (!std::filesystem::exists(uiFolder / "index.html", error)) {
    spdlog::warn("Launcher UI files missing ({})", uiFolder.string());
    Fail("Its page files (the 'ui' folder next to Quillon) are missing.");
    return false;
  }
  window = hostWindow;
  onMessage = std::move(messageCallback);
  onKey = std::move(keyCallback);
  ++generation;

  closed = false;
  // One browser at a time holds the profile folder: a second one started on it hands its page to
  // the first and ends. A page destroyed while its browser was still starting (F1 pressed twice,
  // "Try again") has that browser end first.
  if (startsPending_ > 0) {
    deferredFolder_ = uiFolder;
    startDeferred_ = true;
    return true;
  }
  return StartBrowser(uiFolder);
}

bool WebUi::StartBrowser(const std::filesystem::path& uiFolder) {
  // Shared with the PSN sign-in window.
  const std::filesystem::path userData = BrowserProfileFolder();
  std::weak_ptr<WebUi*> weak = self_;
  const int started = generation;
  platform::WebViewResult result = platform::CreateWebViewEnvironment(
      runtime_, userData,
      [weak, started, uiFolder](platform::WebViewResult code, std::shared_ptr<platform::WebViewEnvironment> env) {
        if (auto self = weak.lock()) (*self)->OnEnvironmentCreated(started, uiFolder, code, std::move(env));
      },
      window);
  if (!platform::WebViewSucceeded(result)) {
    spdlog::warn("Launcher UI: WebView2 runtime not installed (0x{:08x})", result);
    Fail(CreationFailure(result));
    window = nullptr;
    return false;
  }
  ++startsPending_;
  return true;
}

// A start's completions ran: its browser, if it was not kept, ends as the completion that holds it
// returns, so the next start waits for the queue's next turn.
void WebUi::StartEnded() {
  std::weak_ptr<WebUi*> weak = self_;
  platform::PostWebViewTask([weak] {
    auto self = weak.lock();
    if (!self) return;
    WebUi& page = **self;
    if (--page.startsPending_ > 0 || !page.startDeferred_) return;
    page.startDeferred_ = false;
    if (page.window != nullptr) page.StartBrowser(page.deferredFolder_);
  });
}

void WebUi::OnEnvironmentCreated(int started, const std::filesystem::path& uiFolder, platform::WebViewResult result,
                                 std::shared_ptr<platform::WebViewEnvironment> environment) {
  if (started != generation || window == nullptr) {
    StartEnded();
    return;
  }
  if (!platform::WebViewSucceeded(result) || !environment) {
    spdlog::warn("Launcher UI: WebView2 runtime unavailable (0x{:08x})", result);
    Fail(CreationFailure(result));
    StartEnded();
    return;
  }
  std::weak_ptr<WebUi*> weak = self_;
  platform::WebViewResult call = environment->CreateController(
      window, [weak, started, uiFolder](platform::WebViewResult code,
                                        std::shared_ptr<platform::WebViewController> created) {
        if (auto self = weak.lock()) {
          (*self)->OnControllerCreated(started, uiFolder, code, std::move(created));
        } else if (created) {
          created->Close();
        }
      });
  // A creation that cannot even start would otherwise leave the page waiting for ever.
  if (!platform::WebViewSucceeded(call)) OnControllerCreated(started, uiFolder, call, nullptr);
}

void WebUi::OnControllerCreated(int started, const std::filesystem::path& uiFolder, platform::WebViewResult result,
                                std::shared_ptr<platform::WebViewController> created) {
  StartEnded();
  if (started != generation || window == nullptr) {
    if (created) created->Close();
    return;
  }
  if (!platform::WebViewSucceeded(result) || !created) {
    spdlog::warn("Launcher UI: could not create the browser (0x{:08x})", result);
    Fail(CreationFailure(result));
    return;
  }
  controller = std::move(created);
  std::shared_ptr<platform::WebView> page = controller->CoreWebView();

  SetBackground(background.red, background.green, background.blue, background.transparent);

  const bool devTools = std::getenv(kDevToolsVariable) != nullptr;
  platform::WebViewSettings settings = page->GetSettings();
  settings.devTools = devTools;
  settings.defaultContextMenus = devTools;
  settings.statusBar = false;
  settings.zoomControl = false;
  settings.defaultScriptDialogs = false;
  settings.browserAcceleratorKeys = devTools;
  page->PutSettings(settings);

  page->SetVirtualHostNameToFolderMapping(kVirtualHost, uiFolder);

  std::weak_ptr<WebUi*> weak = self_;
  controller->OnAcceleratorKeyPressed([weak](platform::AcceleratorKeyArgs& args) {
    if (auto self = weak.lock()) (*self)->OnAcceleratorKey(args);
  });
  page->OnWebMessageReceived([weak](const std::string& json) {
    if (auto self = weak.lock()) (*self)->OnWebMessage(json);
  });
  page->OnNavigationStarting([](platform::NavigationStartingArgs& args) {
    const std::string origin = PageOrigin();
    if (args.uri.compare(0, origin.size(), origin) != 0) args.cancel = true;
  });
  page->OnNewWindowRequested([](platform::NewWindowRequestedArgs& args) { args.handled = true; });
  controller->OnClosed([weak] {
    if (auto self = weak.lock()) (*self)->OnClosed();
  });

  webview = page;
  Resize();
  controller->SetVisible(true);
  webview->Navigate(PageOrigin() + "index.html");
  // A page that waits out of sight for its first paint takes the keyboard only once it shows
  // (Tick): keys meanwhile (a second F1 that cancels the menu) stay with the client's window.
  if (controller->PageShown()) Focus();
  spdlog::info("Launcher UI started");
}

void WebUi::OnAcceleratorKey(platform::AcceleratorKeyArgs& args) {
  using platform::KeyEventKind;
  if (args.kind != KeyEventKind::kKeyDown && args.kind != KeyEventKind::kSystemKeyDown) return;
  if (args.wasKeyDown || !onKey) return;
  if (onKey(static_cast<int>(args.virtualKey), args.ctrl, args.alt, args.shift)) args.handled = true;
}

void WebUi::OnWebMessage(const std::string& json) {
  if (webview) {
    std::uint64_t dropped = webview->DroppedMessages();
    if (dropped != droppedSeen_) {
      spdlog::warn("Launcher: {} page messages dropped, the page sent faster than they could be handled",
                   dropped - droppedSeen_);
      droppedSeen_ = dropped;
    }
  }
  if (onMessage) onMessage(json);
}

void WebUi::OnClosed() {
  const platform::WebViewClosedBy cause = controller ? controller->ClosedBy() : platform::WebViewClosedBy::kUser;
  if (cause == platform::WebViewClosedBy::kUser) {
    spdlog::info("Launcher UI: the page's window was closed");
    closed = true;
    return;
  }
  // Not the user's doing: the page is gone, Quillon stays and says why.
  if (cause == platform::WebViewClosedBy::kBrowserEnded) {
    const std::string how = controller->EndDescription();
    spdlog::warn("Launcher UI: the browser ended ({})", how.empty() ? "how is not known" : how);
    Fail(how.empty() ? "The browser that showed it ended." : "The browser that showed it ended (" + how + ").");
  } else if (cause == platform::WebViewClosedBy::kPageCrashed) {
    spdlog::warn("Launcher UI: the page's renderer process ended (crashed or killed)");
    Fail("The browser's process that drew it ended (it crashed or was killed).");
  } else {
    spdlog::warn("Launcher UI: the page's window was taken away by another program");
    Fail("Another program destroyed its window or took it away.");
  }
}

void WebUi::Fail(std::string why) {
  failed = true;
  failure = std::move(why);
}

void WebUi::Tick() {
  if (!controller || !webview) return;
  const std::uint64_t malformed = webview->MalformedMessages();
  if (malformed != malformedSeen_) {
    spdlog::warn("Launcher UI: {} browser messages of the wrong shape dropped", malformed - malformedSeen_);
    malformedSeen_ = malformed;
  }
  // The page's window came into the host window, or the host was given the keyboard focus (a click
  // into it, the window manager activating it): the page takes the keyboard.
  if (controller->KeepInHost()) Focus();
  // A page that never paints: the browser's empty window would show white. It stays out of sight;
  // the no-launcher screen says why and offers another try.
  if (!failed && controller->PageNeverPainted()) {
    spdlog::warn("Launcher UI: the page did not draw, it stays hidden");
    Fail("Its page did not draw in the browser in time.");
  }
}

void WebUi::Destroy() {
  ++generation;
  if (controller) {
    controller->Close();
    controller.reset();
  }
  webview.reset();
  window = nullptr;
}

void WebUi::Resize() {
  if (!controller || window == nullptr) return;
  platform::WindowRect bounds;
  window->ClientSize(bounds.width, bounds.height);
  controller->SetBounds(bounds);
}

void WebUi::Focus() {
  if (controller) controller->MoveFocus();
}

bool WebUi::Post(const std::string& json) {
  return webview && platform::WebViewSucceeded(webview->PostWebMessageAsJson(json));
}

void WebUi::SetBackground(float red, float green, float blue, bool transparent) {
  const bool changed = red != background.red || green != background.green || blue != background.blue ||
                       transparent != background.transparent;
  background = {red, green, blue, transparent};
  if (!controller) return;
  // A see-through background keeps its colour: where the page's window cannot show the picture
  // through, the browser paints that colour instead of its own white.
  platform::WebViewColor colour;
  colour.a = transparent ? 0 : 255;
  auto channel = [](float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f); };
  colour.r = channel(red);
  colour.g = channel(green);
  colour.b = channel(blue);
  platform::WebViewColor current;
  const bool read = platform::WebViewSucceeded(controller->GetDefaultBackgroundColor(current));
  if (changed || !read || !(current == colour)) controller->PutDefaultBackgroundColor(colour);
}

}  // namespace orvane
