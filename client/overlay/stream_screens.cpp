/*
 * Draws the small ImGui windows of a stream frame from the App-owned StreamScreenState, a
 * SessionView copy and the settings, and sends every action (PIN, disconnect, flash, opening a URL
 * or folder) back through StreamScreenHost. DrawConnectingOverlay picks by session state: the
 * connecting panel while the state is 1, or during a resolution switch until it reaches 2, and the
 * connected-state windows at 2. After those it always draws the notice and toast, then the PIN
 * dialog when the session asks for one. Its Cancel and the compact menu's Disconnect share one
 * flag, so Disconnect is called once, after every window of the frame has ended.
 */
#include "client/overlay/stream_screens.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "client/overlay/display_text.h"
#include "client/overlay/hotkeys.h"
#include "client/overlay/overlay_widgets.h"
#include "client/overlay/screen_texts.h"

namespace orvane {
namespace {

// A fixed, self-sizing panel without a title bar or scrolling, used by the connecting panel and
// the no-launcher screen, which take clicks.
constexpr ImGuiWindowFlags kPlainPanel = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
// Adds no mouse input, no keyboard navigation and no focus on appearing, so notices, toasts and
// banners drawn over the stream never catch a click or key press.
constexpr ImGuiWindowFlags kPassivePanel = kPlainPanel | ImGuiWindowFlags_NoMouseInputs |
                                           ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
                                           ImGuiWindowFlags_NoNavFocus;
// Keeps the title bar, so the window name shows as the PIN dialog's title; only collapsing and
// saved layout are off.
constexpr ImGuiWindowFlags kDialog =
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
static_assert(kPlainPanel == 363 && kDialog == 352);

// Puts the next window's centre (pivot 0.5, 0.5) at the work area's centre on every frame; it must
// come just before the Begin it places.
void Centred() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f},
                          ImGuiCond_Always, {0.5f, 0.5f});
}

// Long texts wrap at a width that keeps a centred panel on screen (at `widest`), in a small
// window too.
void Wrapped(std::string_view text, bool disabled = false, float widest = 560.0f) {
  // The wrap position is counted from the cursor: the room overlayui::PanelRoom reports, kept at 1
  // px or more and at most `widest`. With 800 px of room and the default 560, lines wrap 560 px
  // from the cursor.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::clamp(overlayui::PanelRoom(), 1.0f, widest));
  if (disabled) {
    overlayui::TextDisabled(text);
  } else {
    overlayui::Text(text);
  }
  ImGui::PopTextWrapPos();
}

}  // namespace

// Cuts characters off the end up to the last separator, then the run of separators:
// "C:\logs\app.log" gives "C:\logs", "a//b" gives "a", and a path without a separator gives an
// empty string.
std::string FolderOf(const std::string& path) {
  std::string folder = path;
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  while (!folder.empty() && !isSeparator(folder.back())) folder.pop_back();
  while (!folder.empty() && isSeparator(folder.back())) folder.pop_back();
  return folder;
}

void DrawConnectingOverlay(StreamScreenState& st, const SessionView* session, const Settings& settings,
                           StreamScreenHost& host) {
  // A missing session counts as state 0, so none of the state branches below match.
  const int s = session != nullptr ? session->state : 0;
  bool cancel = false;
  // During a resolution switch the connecting panel stays up in every state except 2, not only in
  // state 1.
  if (session != nullptr && (s == 1 || (s != 2 && st.switchingResolution))) {
    Centred();
    if (ImGui::Begin("##connecting", nullptr, kPlainPanel)) {
      ConnectingFacts facts{st.switchingResolution, settings.stream.resolution, session->consoleName,
                            session->internet, session->progress};
      overlayui::Text(ConnectingLine(facts));
      // Only over the internet is the progress text shown as well, wrapped and dimmed.
      if (session->internet) Wrapped(DisplayText(session->progress), true);
      cancel = ImGui::Button("Cancel");
    }
    ImGui::End();
  } else if (session != nullptr && s == 2) {
    if (session->pictureStopped) {
      Centred();
      if (ImGui::Begin("##cantdisplay", nullptr, kPassivePanel)) {
        overlayui::Text("The PS5 is showing something that can't be streamed (e.g. YouTube or another video app).");
        overlayui::TextDisabled("Sony blocks this content over Remote Play. The picture comes back when you leave it.");
      }
      ImGui::End();
    }
    // The hint is flashed once, on the first frame after a picture has been shown; hintShown keeps
    // it from repeating.
    if (!st.hintShown && st.pictureShown) {
      st.hintShown = true;
      host.FlashMessage(FirstPictureHint(settings.preset, settings.hotkeys), 5.0);
    }
    // The compact menu's Disconnect sets the same flag as Cancel and is acted on at the end of
    // this function.
    if (st.menuOpen && !host.UseWebMenu()) cancel = host.DrawStreamMenu();
    // Compare mode's banner sits at the top centre, its top edge 12 px below the work area's top.
    if (st.compareRaw) {
      const ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + 12}, ImGuiCond_Always,
                              {0.5f, 0.0f});
      ImGui::SetNextWindowBgAlpha(0.6f);
      if (ImGui::Begin("##ab", nullptr, kPassivePanel)) {
        overlayui::TextColoured({1.0f, 0.8f, 0.3f, 1.0f}, RawBannerText(settings.hotkeys));
      }
      ImGui::End();
    }
  }
  // Notices and toasts show in every state, even without a session.
  DrawNoticeAndToast(st, settings, host);
  if (session != nullptr && session->pinRequested) {
    Centred();
    if (ImGui::Begin("Console login PIN", nullptr, kDialog)) {
      if (session->previousPinWrong) overlayui::TextColoured({0.95f, 0.45f, 0.4f, 1.0f}, "Incorrect PIN, try again.");
      ImGui::SetNextItemWidth(120);
      // The field holds at most sizeof pinInput - 1 characters, decimal input only.
      ImGui::InputText("4-digit PIN", st.pinInput, sizeof st.pinInput, ImGuiInputTextFlags_CharsDecimal);
      const bool ready = IsFourDigitPin(st.pinInput);
      ImGui::BeginDisabled(!ready);
      // The button is disabled until IsFourDigitPin accepts the text, and `ready` is checked
      // again, so a press never sends a PIN that fails the check.
      if (ImGui::Button("OK") && ready) {
        host.SendLoginPin(std::string(st.pinInput));
        // The buffer is cleared after sending, so the field starts empty when the console asks
        // again after a wrong PIN.
        std::memset(st.pinInput, 0, sizeof st.pinInput);
      }
      ImGui::EndDisabled();
    }
    ImGui::End();
  }
  // Disconnect comes last, after every window of this frame has ended.
  if (cancel) host.Disconnect();
}

void DrawNoticeAndToast(StreamScreenState& st, const Settings& settings, StreamScreenHost& host) {
  const double now = host.Now();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  if (!st.noticeTitle.empty() && now < st.noticeExpiry) {
    // The notice moves when the stats overlay is on and sits in the top-right corner;
    // NoticePlacement picks the spot from that flag and the work area.
    const bool above =
        settings.perf.mode != PerfOverlayMode::Off && settings.perf.corner == OverlayCorner::TopRight;
    const CornerPlacement at = NoticePlacement(above, vp->WorkPos.x, vp->WorkPos.y, vp->WorkSize.x, vp->WorkSize.y);
    ImGui::SetNextWindowPos({at.x, at.y}, ImGuiCond_Always, {at.pivotX, at.pivotY});
    // The panel's opacity follows the time left before expiry, through NoticeAlpha.
    ImGui::SetNextWindowBgAlpha(NoticeAlpha(st.noticeExpiry - now));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {16, 12});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
    if (ImGui::Begin("##notice", nullptr, kPassivePanel)) {
      overlayui::TextColoured(MixTowardsWhite(overlayui::Accent(), 0.4f), DisplayText(st.noticeTitle));
      Wrapped(DisplayText(st.noticeText, 1000));
    }
    ImGui::End();
    // Pops both style vars pushed above, after End, so they cover the whole notice window.
    ImGui::PopStyleVar(2);
  }
  // The toast sits at the bottom centre, its bottom edge 60 px above the work area's bottom.
  if (!st.toastText.empty() && now < st.toastExpiry) {
    ImGui::SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y - 60},
                            ImGuiCond_Always, {0.5f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.7f);
    if (ImGui::Begin("##toast", nullptr, kPassivePanel)) Wrapped(DisplayText(st.toastText, 1000));
    ImGui::End();
  }
}

void DrawNoLauncherScreen(StreamScreenState& st, StreamScreenHost& host) {
  Centred();
  if (ImGui::Begin("##nolauncher", nullptr, kPlainPanel)) {
    // The screen is the whole window: its texts take a line each as far as the window allows.
    const float widest = std::numeric_limits<float>::max();
    Wrapped("Quillon could not open its launcher.", false, widest);
    if (st.pageFailure.empty()) {
      Wrapped("It needs the Chromium browser (Debian package chromium) and the 'ui' folder next to Quillon.", true,
              widest);
    } else {
      Wrapped(DisplayText(st.pageFailure), true, widest);
    }
    ImGui::Spacing();
    // No page and no stream take the keys here: the screen is the whole client, and it works from
    // the keyboard as a dialog box does, with "Try again" in focus. A click beside it (which takes
    // the focus from every window) leaves the keys with it.
    if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_AnyWindow)) ImGui::SetWindowFocus();
    static constexpr const char* kButtons[] = {"Get Chromium", "Try again", "Open log folder"};
    // `pressed` is an index into kButtons; any other value means no button was pressed this frame.
    const int pressed = overlayui::ButtonRow(kButtons, 1);
    if (pressed == 0) host.OpenUrl(kBrowserDownloadUrl);
    // "Try again" only clears pageFailed; the retry is left to whoever reads that flag.
    if (pressed == 1) st.pageFailed = false;
    // Opens the folder that holds the log file, taken from logPath by FolderOf.
    if (pressed == 2) host.OpenFolder(FolderOf(st.logPath));
  }
  ImGui::End();
}

void DrawPageWaiting(std::string_view text, bool overPicture, const RgbColor& background) {
  Centred();
  // Over the stream a dim panel keeps the text readable on any picture; on the plain background
  // the text alone, in a muted colour of the background's own kind (never a white panel).
  ImGui::SetNextWindowBgAlpha(overPicture ? 0.7f : 0.0f);
  if (ImGui::Begin("##pagewaiting", nullptr, kPassivePanel)) {
    if (overPicture) {
      overlayui::Text(text);
    } else {
      // Relative luminance with the Rec. 709 weights, for channels in 0..1: a black background
      // gives 0 and text at 0.72 grey, a white one gives 1 and text at 0.30; blue is 0.04 higher
      // in both.
      const float light = 0.2126f * background[0] + 0.7152f * background[1] + 0.0722f * background[2];
      const float level = light < 0.5f ? 0.72f : 0.30f;
      overlayui::TextColoured({level, level, level + 0.04f, 1.0f}, text);
    }
  }
  ImGui::End();
}

}  // namespace orvane
