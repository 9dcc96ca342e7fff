#pragma once

// The client's one central object: it owns every long-lived part (the engine link, the window,
// the presenter, the controllers, discovery, the stream session), starts them in a fixed order,
// runs the main loop on the main thread and tears everything down in the reverse order.
//
// Index of where each group of App:: operations lives:
//   app_run.cpp       Run, Init, Shutdown, ApplyFeedbackSettings
//   app_connect.cpp   Connect, StartSession, WakeConsole, CheckWake, Disconnect, RestartAtResolution
//   app_frame.cpp     Frame, frame acquisition and pacing, the frame statistics
//   app.cpp           notices and toasts; app_game_profiles.cpp, app_internet.cpp, update_jobs.cpp
//
// Members are declared so that destruction (the reverse order) ends the session before the
// controllers and the engine link, and the presenter before the window.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "client/app/bench_source.h"
#include "client/app/frame_pacing.h"
#include "client/app/frame_stats.h"
#include "client/app/main_window.h"
#include "client/app/stream_session.h"
#include "client/app/update_manifest.h"
#include "client/controllers/gamepad_input.h"
#include "client/controllers/haptics_output.h"
#include "client/controllers/usboc_client.h"
#include "client/diagnostics/auto_tune_measure.h"
#include "client/diagnostics/perf_monitor.h"
#include "client/effects/effect_chain.h"
#include "client/diagnostics/session_log.h"
#include "client/engine_link/engine_client.h"
#include "client/overlay/game_sections.h"
#include "client/overlay/overlay.h"
#include "client/overlay/picture_section.h"
#include "client/overlay/status_texts.h"
#include "client/overlay/stream_screens.h"
#include "client/psn/console_discovery.h"
#include "client/psn/console_linking.h"
#include "client/psn/internet_prep.h"
#include "client/psn/network_path.h"
#include "client/psn/psn_game_detector.h"
#include "client/settings/profile.h"
#include "client/settings/settings.h"
#include "client/ui/background_tasks.h"
#include "client/video/decode_caps.h"
#include "client/video/frame_gen.h"
#include "client/video/post_chain.h"
#include "client/video/presenter.h"
#include "client/video/reflex.h"
#include "client/video/video_surface_pool.h"
#include "platform/precise_wait.h"
#include "platform/video_device.h"
#include "client/ui/psn_login_window.h"
#include "client/ui/sign_in_flow.h"
#include "client/ui/launcher_frames.h"
#include "client/ui/web_commands.h"
#include "client/ui/web_state.h"
#include "client/ui/web_ui.h"

namespace orvane {

// The bench source stops at the bench's duration; the run goes on this much longer so the last
// frames show.
constexpr double kBenchTailSeconds = 3.0;

class GameDetector;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shows title and body as the in-stream toast until `seconds` from now.
  void ShowToast(std::string title, std::string body, double seconds);
  // Replaces the current status notice; an error notice is also logged at warn level.
  void SetNotice(std::string text, bool isError);

  // Monotonic clock of the toast expiry, in seconds.
  static double NowSeconds();

  // Saves profile to profilePath; on failure tells the user and returns false.
  bool SaveConsoles();

  // Game profiles and recent games; main thread only.
  void AddRecentGame(std::string name, std::string titleId, bool pickedManually, std::string imageUrl);
  void ApplyGameProfile();
  void SaveGameProfile();
  void RemoveGameProfile(const std::string& key);
  bool GameProfileChanged() const;
  // Writes settings.json with the general values for what a game profile in force has replaced;
  // on failure tells the user and returns false.
  bool SaveSettings();

  // Live settings: default until Init loads settings.json, then changed in place on the main thread.
  Settings settings;
  std::filesystem::path settingsPath;
  std::filesystem::path profilePath;
  ProfileData profile;

  // Game-profile bookkeeping (see the game-profile code for how these move together).
  CurrentGame currentGame;
  std::uint64_t lastGameChange = 0;
  std::string appliedProfileKey;
  std::string activeProfileKey;
  bool reapplyProfile = false;
  GameProfile generalSettings;
  GameProfile generalSnapshot;
  // The live settings and general values as last loaded or saved: a change that makes the file
  // too large is dropped back to them, or every later save of the run would be refused too.
  std::optional<Settings> savedSettings;
  GameProfile savedGeneralSettings;
  // Set when settings.json is there but could not be used: what the user was told. That file is
  // never saved over in this run.
  std::string settingsKept;
  std::string sessionConsoleMac;

  // Game detection once a session started it (the PSN detector below), null before.
  GameDetector* gameDetector = nullptr;

  // In-stream toast.
  std::string toastTitle;
  std::string toastBody;
  double toastExpiry = 0.0;  // NowSeconds() until which the toast shows

  // Status notice.
  std::string noticeText;
  bool noticeIsError = false;

  // ---- Run, start-up, main loop and shutdown (app_run.cpp); the window and the engine link.
  // Runs the client on the calling (main) thread: 0 after a run, 1 when start-up failed.
  int Run();
  // Start-up in its fixed order; false after telling the user why.
  bool Init();
  // Teardown in its fixed order; accepts whatever Init left half-built.
  void Shutdown();
  // Bench duration from the command line (the bench mode is below); the loop ends past the bench
  // source's end, which Run sets once the source has started.
  double benchDuration = 10.0;  // seconds
  // The bench run's pictures shown over its whole length (the render-loop line counts each second).
  RenderLoopStats benchTotals;
  // After a bench run: its figure in one sentence, for the terminal, and whether it measured nothing.
  std::string benchOutcome;
  bool benchMeasuredNothing = false;
  std::int64_t startTime = 0;   // counter ticks at the end of Init
  SessionLog sessionLog;
  SessionSummary lastSummary;
  bool showSummary = false;
  EngineClient engine;
  AppWindow window;
  Presenter presenter;
  PerfMonitor perf;
  PsnGameDetector psnDetector;
  Discovery discovery;
  Registration registration;
  GamepadInput gamepad;
  HapticsOutput haptics;

  // Read on the engine reader thread by the session's feedback callbacks.
  std::atomic<bool> hapticsOn{true};
  std::atomic<bool> triggersOn{true};
  std::atomic<int> hapticLevel{3};  // the console's levels, 0..3
  std::atomic<int> triggerLevel{3};

  // Sets the feedback flags, gains and the rumble fallback from the input settings.
  void ApplyFeedbackSettings();

  // Found at start-up.
  platform::AdapterLuid renderAdapter{};
  std::uint32_t gpuVendor = 0;  // 0 until found
  DecodeCaps decodeCaps;
  // Every frame: collects the long operations held in `tasks` (below) and the update jobs.
  void PollBackgroundTasks();
  Reflex reflex;
  std::uint64_t frameId = 0;
  platform::PreciseWait pacingWait;

  // ---- Connecting, waking and disconnecting (app_connect.cpp).

  // A console being woken: connected once discovery reports it on, given up at the deadline.
  struct PendingWake {
    RegisteredConsole console;
    std::string host;
    std::int64_t deadline = 0;  // counter ticks
    std::int64_t lastSent = 0;
  };

  // Starts a stream to an awake console at host (its LAN address), or over the internet to remote
  // with an empty host.
  void Connect(const RegisteredConsole& console, const std::string& host, const RemoteTarget* remote);
  // Replaces the session with a new one started with `streamSettings`; false leaves the failed
  // session in place with its error text.
  bool StartSession(const RegisteredConsole& console, const std::string& host, const RemoteTarget* remote,
                    const Settings& streamSettings);
  void WakeConsole(const RegisteredConsole& console, const std::string& host);
  // Every frame: connects a woken console once it is on, re-sends the wake-up, gives up at 30 s.
  void CheckWake();
  void Disconnect();
  // The two steps of a stream restart at a new picture height: stop (start false), then start.
  void RestartAtResolution(bool start);
  // Forgets the pictures of the stream that ended: the pool's queue and the held picture.
  void ClearPictures();
  // The pacing and picture state a new stream starts without.
  void ResetStreamFrameState();

  std::optional<PendingWake> pendingWake;
  std::string requestedGame;  // the game named with the launch; empty for none
  std::string currentHost;    // the LAN address of the session; empty over the internet
  NetPathInfo netPath;
  bool fullscreenBeforeStream = false;
  bool streamMenuOpen = false;
  bool compareRaw = false;
  bool disconnectRequested = false;
  bool firstPictureSeen = false;
  std::string pinText;
  float appliedVolume = -1.0f;  // -1 forces the next frame to apply the volume

  // ---- The frame loop, pacing and statistics (app_frame.cpp).

  // Counter ticks at the frame's steps.
  struct FrameTimes {
    std::int64_t start = 0;
    std::int64_t waited = 0;     // the display let the frame begin
    std::int64_t acquired = 0;   // this frame's picture chosen
    std::int64_t beginning = 0;  // before the command list was begun
    std::int64_t begun = 0;
    std::int64_t recorded = 0;  // picture and overlay recorded
    std::int64_t presented = 0;
  };
  // What one frame found and did, handed from step to step.
  struct FrameRun {
    bool bench = false;
    bool streaming = false;       // a connected session or bench mode
    bool overlayStarted = false;  // the overlay's windows were drawn for this frame
    bool rendered = false;        // a stream picture went through the picture passes
    bool presented = false;       // a command list was recorded and presented
    FrameTimes times;
  };

  // One iteration of the render loop: the steps below, in this order.
  void Frame();
  // A disconnect asked for by a key or the page: carried out, and the frame ends there.
  bool TakeDisconnectRequest();
  // The window's new size and the display's HDR state, into the presenter.
  void FollowWindowAndDisplay();
  // Frame generation's switch followed, and this frame's picture chosen into frameChoice.
  void ChoosePicture(bool streaming);
  // A new real picture was taken: its frame id, latency markers and stages.
  void TakeNewPicture();
  // A stream that ended is disconnected with its notice; a stream at the wrong height restarts.
  void CheckSessionEnd(bool bench);
  // The per-frame upkeep around the stream: waking, the status feed, game profiles, feedback,
  // volume and the background tasks.
  void FrameUpkeep();
  // What the performance overlay says of the display.
  void SetDisplayFacts(bool streaming);
  // Clear colour, the picture passes, the overlay, and the present, timed.
  void RecordAndPresent(FrameRun& run);
  // The render-loop statistics and their per-second line.
  void CountFrame(const FrameRun& run);
  // The shown picture's slot back to the decoder, and its entry in the present ring.
  void FinishPicture(const FrameRun& run);
  // This frame's GPU timings, auto-tune's sample of them, the overlay and display latencies.
  void MeasureFrame(const FrameRun& run);
  bool FrameGenReady();
  void CheckStreamResolution();
  bool WantsHdr() const;
  // RTX Video super resolution is planned but costs next to no GPU time: switched off in the
  // driver's settings.
  bool RtxVsrLooksOff() const;
  void ApplyVolume();
  void LogRenderLoopStats(bool streaming);
  void MeasureDisplayLatency();

  // The picture path (app_pictures.cpp): taking pictures from the pool, recording them through the
  // post chain, and handing the slot back once presented.
  bool AcquireFrame(DecodedFrame& out);
  void NoteSourceFrame(const DecodedFrame& frame);
  PostChain::PoolView CurrentPoolView();
  void PostFrameParams(PostChain::FrameParams& params) const;
  bool RecordPicture(platform::GpuCommandList* list);
  void ReleasePicture();
  void InvalidatePicturePlan();
  bool PlanUsesRtx() const;
  bool PlanIsDirect() const;
  std::uint64_t PicturesDropped() const;
  std::uint64_t DecodeFenceCompleted() const;
  void UpdateGpuStages();

  VideoSurfacePool pool;
  PostChain postChain;
  DecodedFrame current;
  bool heldPicture = false;  // a picture of the stream is held and re-shown until a newer one comes
  SourceStats source;
  bool hdrApplied = false;
  GpuTimings gpuTimings;
  // The RTX Video self-test: asked for by the user interface or auto-tune, run by the next frame
  // that plans the RTX path, its result kept for them.
  bool rtxSelfTestRequested = false;
  RtxVideo::SelfTestResult rtxSelfTestResult;

  // ---- Frame generation in the frame loop (app_frame_gen.cpp).
  // At start-up, after the post chain: whether frame generation can run at all.
  void CreateFrameGen();
  // Takes the newest picture with frame generation on, or tells which generated picture (at
  // `phase`) or repeat is due; true when a new real picture was taken.
  bool AcquireFrameFg(DecodedFrame& out, PictureKind& kind, float& phase);
  // Frame generation switched off or on, or the stream went away: pacing and the pair start over.
  void ResetFrameGen();
  // After the post chain rendered into its working texture: the effects, a new picture pushed, then
  // the generated picture or the working texture out, as this frame's choice asks.
  void RecordFrameGen(platform::GpuCommandList* list);
  // The render-loop line's and the latency stage's share of frame generation.
  const char* FrameGenModeText() const;
  void UpdateFrameGenStage();

  // This frame's choice as App::Frame acquired it, read by the picture passes.
  struct FrameChoice {
    bool fgReady = false;
    bool newPicture = false;
    PictureKind kind = PictureKind::kRepeat;
    float phase = 0.0f;
  };
  // The pacing of one source interval shown as `multiplier` outputs.
  struct FgPacing {
    int multiplier = 0;
    int index = 0;           // the next output of the interval
    std::int64_t taken = 0;  // counter ticks the interval's real picture was taken
    double outputIntervalMs = 0.0;
    bool extrapolate = false;
  };
  // Frame generation's state across frames.
  struct FrameGenState {
    bool available = false;            // found at start-up: frame generation can run at all
    bool wasReady = false;             // the last frame's answer of FrameGenReady
    bool lastOutputGenerated = false;  // the last frame showed a generated picture
    FgPacing pacing;
  };
  FrameGen frameGen;
  FrameGenState fgState;
  FrameChoice frameChoice;

  // ---- The quality bench, bench mode 3 (app_fg_quality.cpp).
  // After the post chain rendered a new picture into its working texture: odd pictures are kept as
  // the truth, even ones go into frame generation, whose middle picture of two even ones is then
  // compared with the odd one between them. The real picture stays on screen.
  void RecordFgQuality(platform::GpuCommandList* list);
  // Once after the run: the measured pairs summed up in the log; returns the logged text.
  std::string ReportFgQuality();
  struct FgQuality {
    std::array<double, FrameGen::kQualityTiles> tileSums{};  // mean squared errors, full white = 1
    int pairs = 0;
    std::uint64_t lastPushed = 0;  // sequence numbers, 0 for none yet
    std::uint64_t truth = 0;
  };
  FgQuality fgQuality;

  // The running stream session, null without one.
  std::unique_ptr<StreamSession> session;

  // ---- Updater: update checks, installer download and start (update_jobs.cpp, installer_download.cpp).

  // Hands one result from a detached update thread to the main thread. Shared between the App
  // member and the thread, so either may let go first; the worker stores `result` and then sets
  // `done` under `mutex`, the main thread tests `done` and moves `result` out under it. No other
  // lock is ever taken while `mutex` is held.
  template <class Result>
  struct UpdateJob {
    std::mutex mutex;
    bool done = false;
    Result result{};
  };

  // Once per frame on the main thread: starts the daily check and collects finished jobs.
  void PollUpdate();
  // One manifest check on a thread of its own; also the page command "checkUpdate".
  void StartUpdateCheck();
  // Seconds from the counter value `ticks` to now.
  static double SecondsSinceUpdateCheck(std::int64_t ticks);
  // What failure notices append when a newer version is out; empty otherwise.
  std::string UpdateNoticeText() const;
  // The "update" object of the launcher page's state.
  nlohmann::json UpdateStateJson() const;
  // Page command "installUpdate": downloads the available installer on a thread of its own.
  void DownloadUpdate();
  // Starts the verified installer and asks the main loop to end.
  void LaunchInstaller();
  // Page command "updatePage": the product page in the user's browser.
  void OpenProductPage();

  UpdateInfo updateInfo;      // the last successful check; a failed one leaves it
  bool updateChecked = false; // a check has completed in this run
  bool updateLastOk = false;  // the most recent completed check succeeded
  std::string updatePhase;    // "", "downloading", "starting" or "failed"
  std::string updateError;    // user-facing text of the last download or installer failure
  std::string updateCheckError;  // why the most recent completed check failed; empty after a good one
  std::shared_ptr<UpdateJob<UpdateInfo>> updateCheckJob;       // the running check, if any
  std::shared_ptr<UpdateJob<std::string>> updateDownloadJob;   // the running download, if any
  // Installer bytes received so far. Written by the download thread, read here for the progress;
  // shared with that thread, which is never joined and may outlive the App.
  std::shared_ptr<std::atomic<std::uint64_t>> updateBytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::filesystem::path installerPath;
  std::int64_t lastUpdateCheck = 0;  // counter ticks when the last check started; 0 before the first
  bool oldInstallersRemoved = false;  // the first check of this run has cleared away spent installers
  // The single-instance mutex the entry point holds (empty in bench mode); resetting it releases
  // the name so the installer's new client can start. `createSingleInstanceMutex`, set by the entry
  // point, takes the name again when the installer could not be started.
  std::shared_ptr<void> singleInstanceMutex;
  std::function<std::shared_ptr<void>()> createSingleInstanceMutex;
  bool quitRequested = false;  // the installer has started: the main loop ends
  // Bench mode as the entry point sets it: -1 for a normal run, 0 or more for a bench run.
  int benchMode = -1;
  // What the entry point found wrong with the log file, for the page's notice; empty when fine.
  std::string logProblem;

  // Bench mode's picture source: started by Init in bench mode, stopped by Shutdown (and before
  // the pool it writes into goes).
  BenchSource benchSource{pool};

  // ---- Internet play preparation (app_internet.cpp).

  // The outcome of one preparation: an error text for the user, or the target of the stream.
  struct RemotePrep {
    std::string error;    // empty on success
    PsnAccount account;   // the account as the task left it, tokens possibly renewed
    RemoteTarget target;  // both texts empty unless error is empty
  };

  // The page's "launch" over the internet: starts the preparation for `console` unless no video
  // decoder exists, a preparation is still running or a stream exists.
  void ConnectOverInternet(const RegisteredConsole& console);
  // Starts the preparation on a thread of its own with these copies and the engine link.
  std::future<RemotePrep> LaunchRemotePrep(PsnAccount account, RegisteredConsole console);
  // Main thread, every frame: takes a finished preparation once, keeps its renewed tokens and
  // either tells the user what failed or starts the stream. Never waits.
  void CollectRemotePrep();

  RegisteredConsole internetConsole;     // the console the preparation is for
  std::future<RemotePrep> internetPrep;  // the one pending preparation; invalid once collected
  std::string pendingGame;               // the game chosen at launch; a failed preparation drops it
  // Links to the stream side, which owns them: whether any video decoder exists (NVDEC or the
  // system's H.264 decoder), dropping a pending console wake, and the stream start with the
  // console, its host (empty over the internet) and the internet target. Unset means no decoder,
  // no wake to drop and no stream to start.
  std::function<bool()> hasVideoDecoder;
  std::function<void()> abandonWake;
  std::function<void(const RegisteredConsole&, const std::string&, const RemoteTarget*)> connect;

  // ---- PSN sign-ins (app_signin.cpp).

  // Page command "signIn": the remote-play sign-in in the sign-in window (or nothing while one
  // runs or its exchange has not been collected).
  void StartPsnLogin();
  // Page command "gameDetection" on: the presence sign-in (or nothing while a sign-in runs).
  void StartPresenceLogin();

  // Long operations collected every frame: sign-ins, linking, the polling-rate job, the USB status.
  BackgroundTasks tasks;
  PsnLoginWindow loginWindow;
  SignInFlow signIn;  // after the engine: it may still be asking the engine for a device uid

  // ---- The launcher page: its frames, state push and commands (app_launcher.cpp, app_page_commands.cpp).

  // The pages' share of a frame, called first by Frame: the browser's events (page messages run
  // their commands there), then the launcher frame, or the menu page's upkeep during a stream.
  // True when the launcher frame ran and nothing else belongs in this frame.
  bool PageFrame();
  // Closes the page's browser; Shutdown calls it before the engine goes.
  void ClosePage();
  void PushWebState(bool force);
  UiTheme CurrentUiTheme() const;
  // The window caption in the theme's colours.
  void ApplyUiTheme();
  // A page message: the command runs; anything it throws becomes a warning.
  void OnWebMessage(const std::string& text);
  // Starts a connection to a linked console from the page: streams at once when it is on, else wakes it.
  void LaunchConsole(const std::string& mac, bool remote, const std::string& game);
  // Pushes what a settings change altered to its owners.
  void ApplySettingsChange(const Settings& before);
  // Opens one of the client's own folders or files (the data folder's, or beside the executable)
  // with the desktop; anything else is refused with a log line. False when refused.
  bool OpenOwnPath(const std::filesystem::path& target);
  // Opens an http or https address in the user's browser; anything else is refused.
  bool OpenWebPage(const std::string& url);
  // Has the desktop open `target`; when it cannot, the page shows `failedText` (collected with the
  // background tasks).
  void StartOpener(const std::string& target, std::string failedText);
  // Hands the page, its frames, its state push and its commands the App's records and operations
  // (once; every entry point above calls it).
  void WirePage();
  void WirePageCommands();

  std::unique_ptr<WebUi> page = std::make_unique<WebUi>();
  std::filesystem::path uiFolder;  // the executable's folder plus "ui"
  WebStatePush statePush;
  WebCommands pageCommands{WebCommandHost{}};
  LauncherFrameHost launcherHost;
  double lastPathTime = 0.0;  // NowSeconds() of the last network-path description; 0 forces one

  // ---- Effects (app_effects.cpp): the user's effects on the picture between scaling and output.
  // Start-up: the chain on the presenter with its two folders (beside the program, then the data
  // folder's, made when missing).
  void InitEffects();
  // Whether this frame's picture goes through the effect step (so the post chain keeps its result).
  bool EffectsWanted() const;
  // After the post chain's passes: the effects on its working texture, then the output pass.
  void EffectStep(platform::GpuCommandList* list);
  // The effects alone, for frame generation to take the picture with them.
  void ApplyEffects(platform::GpuCommandList* list);
  // While the launcher shows (its frame's effect hook): starts and collects compiles only.
  void UpdateEffectsForLauncher();
  // The launcher state's effect files (walked at most every 3 s) and each chain entry's status.
  void GatherEffectState(std::vector<std::string>& files, std::vector<WebEffectStatus>& statuses);
  void ReleaseEffects();
  std::vector<std::string> effectFiles;
  double effectFilesAt = -1.0;  // NowSeconds() of the last walk; negative: never
  // What the effects last ran with. The effects draw over the post chain's working texture, so they
  // run only on a picture rendered afresh; a change here makes the post chain render the next one
  // afresh, whether or not a new picture came.
  struct EffectsSeen {
    std::uint64_t generation = 0;
    bool enabled = false;
    std::vector<EffectEntry> chain;
    bool ready = false;
  };
  std::optional<EffectsSeen> effectsSeen;
  // The program that compiles effects' shaders in a process of its own (quillon-shader-compiler
  // beside the client), named by the entry point; without it effects fail to compile.
  std::filesystem::path effectCompiler;
  EffectChain effects;  // last: released before the presenter it draws with

  // ---- The in-stream overlay (app_overlay.cpp): its start, frame and end, the window's events and
  // hotkeys, presets, the status feed; auto-tune joined into the frame loop (app_auto_tune.cpp).

  // Start-up step after the picture pipeline; false (after telling the user) is fatal.
  bool InitOverlay();
  // Before the frame's recording: every Dear ImGui window of this frame, the user's changes taken
  // back into the members the picture passes read. streamFrame: a stream picture is due to be
  // recorded. False when the overlay has nothing to draw into this frame.
  bool StartOverlayFrame(bool streamFrame);
  // After the picture passes, on the frame's list (null when recording failed): the started
  // overlay frame ends and is drawn over the picture.
  void DrawOverlay(platform::GpuCommandList* list);
  // The panel's RTX Video check, once the frame's picture went through the RTX path.
  void RunRequestedVsrCheck();
  void ShutdownOverlay();
  void OnWindowKey(std::uint32_t vk, bool ctrl, bool alt);
  // A packed key code from the window or the page; true when a hotkey used it.
  bool OnHotkey(std::uint32_t code);
  bool HandleHotkey(std::uint32_t code);
  void SelectPreset(Preset preset);
  void ToggleFullscreen();
  void ToggleMute();
  // The short "##toast" line (ShowToast is the titled notice).
  void FlashMessage(std::string text, double seconds);
  // At most every 0.5 s: the stream's figures and texts into `perf`, the session log's samples.
  void UpdateStreamStatus();
  // One run of the elevated polling-rate helper; PollBackgroundTasks collects it.
  void StartOverclockOp(usboc::Op op, int rateHz);
  void StartAutoTune();
  void SampleAutoTune();
  void FinishAutoTune();
  void CancelAutoTune();
  void AddAutoTuneNetworkSample(const StreamSession::Stats& stats, std::uint32_t stalls);
  float AutoTuneProgress() const;
  // "Apply selected" of the results window.
  void ApplyAutoTuneSelection();

  Overlay overlay;
  // The screens' own state (PIN field, hint, the "##toast" line); the rest is copied from and back
  // to the members above around each overlay frame.
  StreamScreenState screens;
  // The overlay's own bookkeeping, beside what its screens keep.
  struct OverlayState {
    FrameGenStatus frameGenStatus;
    std::int64_t lastStatusTick = 0;    // counter ticks of the last status step
    std::uint64_t skippedBaseline = 0;  // the pool's drop count when the session log started
    bool vsrCheckRequested = false;     // "Check if RTX VSR is working"
    VsrCheckResult vsrCheck;
    char typedGameName[kTypedGameNameBytes] = {};
    std::uint64_t targetsKey = 0;  // output size and HDR of the targets the overlay drew into
    bool autoTuneResultsShown = false;
  };
  OverlayState overlayState;
  AutoTune autoTune;

  // A stream restart at a new picture height is under way (its two steps, or waiting to be sure).
  bool Restarting() const { return restart_.active; }

 private:
  // A stream restart at a new picture height (CheckStreamResolution, RestartAtResolution).
  struct StreamRestart {
    bool active = false;
    std::int64_t time = 0;             // counter ticks of its next step
    std::int64_t deadline = 0;         // counter ticks after which the restart is over regardless
    std::int64_t heightDiffSince = 0;  // counter ticks the stream's height first differed; 0 when it matches
  };
  // The frame loop's statistics: the per-second line and the present ring for scanout latency.
  struct LoopStats {
    RenderLoopStats stats;
    std::int64_t lastStatsLine = 0;  // 0 until the first call
    PresentRing presents;
    bool scanoutMeasured = false;
  };
  // The picture path's fence and pacing bookkeeping.
  struct PictureBook {
    std::uint64_t lastDecodeWaited = 0;
    std::uint64_t releaseCounter = 0;
    std::int64_t lastTaken = 0;  // counter ticks the last real picture was taken; 0 for none
  };

  StreamRestart restart_;
  LoopStats loop_;
  PictureBook pictureBook_;
};

}  // namespace orvane
