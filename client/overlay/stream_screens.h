#pragma once

// The small screens drawn over the stream and in the fallbacks: connecting (with "Cancel"), the
// console's login-PIN dialog, the notice that content cannot be shown, the raw-stream banner of
// compare mode, the one-time hint after the first picture, the "##notice" and "##toast" windows,
// and the screen shown when the launcher page cannot open. Everything in unscaled units, placed
// from the main viewport's work area. App owns the state and answers through StreamScreenHost.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/settings/settings.h"
#include "client/settings/ui_theme.h"

namespace orvane {

// The App members these screens read and write. Times are App::NowSeconds values.
struct StreamScreenState {
  std::string noticeTitle;
  std::string noticeText;
  double noticeExpiry = 0;
  std::string toastText;
  double toastExpiry = 0;
  char pinInput[8] = {};
  bool hintShown = false;
  bool menuOpen = false;
  bool compareRaw = false;
  bool switchingResolution = false;
  bool pictureShown = false;
  bool pageFailed = false;
  std::string pageFailure;  // why the page failed; empty when the browser is not installed
  std::string logPath;
};

// What the screens read of the stream session (copies taken by App).
struct SessionView {
  int state = 0;  // 0 idle, 1 connecting, 2 connected, 3 ended
  bool internet = false;
  std::string consoleName;
  std::string progress;
  bool pictureStopped = false;
  bool pinRequested = false;
  bool previousPinWrong = false;
};

class StreamScreenHost {
 public:
  virtual ~StreamScreenHost() = default;
  virtual double Now() = 0;
  virtual void SendLoginPin(const std::string& pin) = 0;
  virtual void Disconnect() = 0;
  virtual void FlashMessage(std::string text, double seconds) = 0;
  virtual bool UseWebMenu() = 0;
  // The compact menu; true in the frame its "Disconnect" was pressed.
  virtual bool DrawStreamMenu() = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  virtual void OpenFolder(const std::string& path) = 0;
};

// Where to get the browser the launcher page runs in.
inline constexpr const char* kBrowserDownloadUrl = "https://www.chromium.org/getting-involved/download-chromium/";

// The folder of a file path: the last component and trailing separators ('\' and '/') removed.
std::string FolderOf(const std::string& path);

// Every in-session screen of one frame; `session` is null without a stream session.
void DrawConnectingOverlay(StreamScreenState& state, const SessionView* session, const Settings& settings,
                           StreamScreenHost& host);
void DrawNoticeAndToast(StreamScreenState& state, const Settings& settings, StreamScreenHost& host);
void DrawNoLauncherScreen(StreamScreenState& state, StreamScreenHost& host);

// What shows over the stream while the in-stream menu's page has not painted yet.
inline constexpr const char* kMenuOpeningText = "Opening the menu...";
// A small text in the middle of the window ("##pagewaiting") while a page is on its way: on the
// plain background in a colour that reads on `background`, or on a dim panel over the stream.
void DrawPageWaiting(std::string_view text, bool overPicture, const RgbColor& background);

}  // namespace orvane
