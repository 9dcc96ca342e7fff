#include "client/ui/launcher_frames.h"

namespace orvane {

bool UseWebLauncher(bool hasSession, int benchMode, bool pageFailed) {
  return !hasSession && benchMode < 0 && !pageFailed;
}

bool UseWebMenu(bool hasSession, int benchMode, bool menuOpen, const std::string& streamMenu, bool pageFailed) {
  return (hasSession || benchMode >= 0) && menuOpen && streamMenu != "minimal" && !pageFailed;
}

std::string LauncherConsoleAddress(const std::vector<DiscoveredConsole>& discovered, const ProfileData& profile,
                                   const std::string& selected) {
  std::string address;
  bool found = false;
  for (const DiscoveredConsole& console : discovered) {
    if (profile.FindConsole(console.host_id) == nullptr) continue;
    if (!found) {
      address = console.address;
      found = true;
    } else if (LowerMove(console.host_id) == selected) {
      address = console.address;
    }
  }
  if (address.empty() && !profile.consoles.empty()) address = profile.consoles.front().last_host;
  return address;
}

void CreatePageIfNeeded(LauncherFrameHost& host) {
  WebUi& page = *host.page;
  if (page.window != nullptr) return;
  if (host.push) host.push->lastStateText.clear();
  if (host.commands) host.commands->keyCapture = false;
  WebCommands* commands = host.commands;
  WebUi* pagePtr = host.page;
  page.Create(
      host.hostWindow, host.uiFolder,
      [commands](const std::string& text) {
        if (commands) commands->OnWebMessage(text);
      },
      [commands, pagePtr](int vk, bool ctrl, bool alt, bool shift) {
        if (!commands) return false;
        return commands->OnWebKey(vk, ctrl, alt, shift, [pagePtr](const std::string& text) { pagePtr->Post(text); });
      });
}

void WebLauncherFrame(LauncherFrameHost& host) {
  WebUi& page = *host.page;
  if (host.updateEffects) host.updateEffects();

  const UiTheme theme = host.theme ? host.theme() : UiTheme{};
  if (host.setCaptionStyle) host.setCaptionStyle(theme.dark, theme.background);
  page.SetBackground(theme.background[0], theme.background[1], theme.background[2], false);

  CreatePageIfNeeded(host);

  int width = 0, height = 0;
  if (host.takeResize && host.takeResize(width, height)) {
    if (host.resizePresenter) host.resizePresenter(width, height);
    page.Resize();
    // The window's new area shows until the page's window has followed it: never left undrawn.
    if (page.webview && host.drawPlainFrame) {
      host.drawPlainFrame(theme.background, page.Shown() ? std::string_view() : kLauncherLoadingText);
    }
  }
  if (host.lowLatencyOff) host.lowLatencyOff();

  if (host.pollBackgroundTasks) host.pollBackgroundTasks();
  if (host.checkWake) host.checkWake();
  if (host.applyGameProfile) host.applyGameProfile();

  if ((host.hasSession && host.hasSession()) || page.failed) return;

  const double now = host.now ? host.now() : 0.0;
  if (host.lastPathTime && host.netPath && (*host.lastPathTime == 0.0 || now - *host.lastPathTime > kNetPathIntervalSeconds)) {
    *host.lastPathTime = now;
    const std::string address =
        host.profile && host.settings
            ? LauncherConsoleAddress(host.discovered ? host.discovered() : std::vector<DiscoveredConsole>{},
                                     *host.profile, host.settings->consoles.selected)
            : std::string();
    *host.netPath = !address.empty() && host.describeNetworkPath ? host.describeNetworkPath(address) : NetPathInfo{};
  }

  if (page.webview) {
    page.Tick();
    // Until its page has painted the page's window waits out of sight: the client says the
    // launcher is on its way rather than show an empty window.
    if (!page.failed && !page.Shown() && host.drawPlainFrame)
      host.drawPlainFrame(theme.background, kLauncherLoadingText);
    if (host.push) host.push->FramePush(page);
    if (host.waitForInput) host.waitForInput(kLauncherIdleWaitMs);
  } else {
    if (host.drawPlainFrame) host.drawPlainFrame(theme.background, kLauncherLoadingText);
    // The browser answers through the page events, which end the wait at once: until then the
    // frames follow at the launcher's idle pace rather than as fast as they can be drawn.
    if (host.waitForInput) host.waitForInput(kLauncherIdleWaitMs);
  }
}

void WebMenuFrame(LauncherFrameHost& host) {
  const UiTheme theme = host.theme ? host.theme() : UiTheme{};
  // The picture shows through wherever the page draws nothing.
  host.page->SetBackground(theme.background[0], theme.background[1], theme.background[2], true);
  CreatePageIfNeeded(host);
  host.page->Tick();
  if (host.push) host.push->FramePush(*host.page);
}

}  // namespace orvane
