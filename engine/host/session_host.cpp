/*
 * Runs the engine's one remote-play session from the main thread. StartSession reads the client's
 * request, fills the library's connect info, initialises the library session and the Opus sink,
 * and points every library callback at the context. On the LAN it then starts the session itself;
 * in internet play it hands the start to a PSN-connect thread that walks the hole-punch steps. The
 * library threads call the callbacks here, and each callback turns what it gets into one framed
 * message for the client, while a statistics thread reports counters once a second while
 * connected. StopSession undoes it in a fixed order: statistics thread, PSN-connect thread,
 * library session, then FinishAndFree, with g_session pointing at the context in between.
 */
#include "host/session_host.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "host/engine_io.h"
#include "kestrin/error.h"
#include "kestrin/videoreceiver.h"
#include "protocol/messages.h"
#include "protocol/pad_state.h"
#include "protocol/session_start.h"
#include "protocol/writer.h"

namespace {

// The nice value asked for the threads that deliver video and audio. Without CAP_SYS_NICE (or a
// raised RLIMIT_NICE) Linux refuses it; the stream then runs at normal priority.
constexpr int kMediaThreadNice = -10;

// The one session context; touched by the main thread (and the at-exit clean-up) only.
SessionContext *g_session = nullptr;
// See SetUpnpDiscoverySocket; written before the read loop, read by the main thread.
const char *g_upnp_discovery_socket = nullptr;

// The write order (state byte, error flag, text) is the layout the client reads, so reordering
// these calls changes the wire format.
void SendSessionStatus(ove::SessionState state, bool error, const std::string &text) {
    ove::Writer msg(ove::Msg::SessionStatus);
    msg.U8(ove::WireValue(state));
    msg.Bool(error);
    msg.Str(text);
    WriteFrame(msg);
}

// Carries no payload; it answers Msg::SessionStop, and StopSession sends it even when there was no
// session.
void SendSessionStopped() {
    ove::Writer msg(ove::Msg::SessionStopped);
    WriteFrame(msg);
}

// The first time a thread delivers media, ask for a higher priority for it: a late video or audio
// callback stalls the Takion thread that feeds it. Best effort: a refusal is logged once per thread.
void BoostMediaThread() {
    // Being thread_local, the flag is kept per library thread, and it is set before the attempt,
    // so a thread that was refused is never retried and logs at most once.
    thread_local bool boosted = false;
    if (boosted) return;
    boosted = true;
    // The kernel thread id is fetched because setpriority with PRIO_PROCESS and a Linux thread id
    // changes only that thread's nice value, not the whole process's.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kMediaThreadNice) != 0) {
        std::string reason = std::generic_category().message(errno);
        SendLog(ove::LogLevel::Info, "Media thread keeps its priority: %s", reason.c_str());
    }
}

// Each bound includes the preset's own height: 360 gives 360p, 361 to 540 gives 540p, 600 gives
// 720p, and 721 or more, including anything above 1080, gives 1080p.
uint32_t PresetForHeight(uint32_t height) {
    if (height < 361) return KESTRIN_VIDEO_RESOLUTION_PRESET_360p;
    if (height < 541) return KESTRIN_VIDEO_RESOLUTION_PRESET_540p;
    if (height < 721) return KESTRIN_VIDEO_RESOLUTION_PRESET_720p;
    return KESTRIN_VIDEO_RESOLUTION_PRESET_1080p;
}

// Used only in the connecting log line; any codec other than the two HEVC values is logged as
// H.264.
const char *CodecLogName(uint32_t codec) {
    switch (codec) {
        case KESTRIN_CODEC_H265_HDR: return "HEVC HDR10";
        case KESTRIN_CODEC_H265: return "HEVC";
        default: return "H.264";
    }
}

// The client's codec as the library names it; a value outside the list asks for H.264.
KestrinCodec LibraryCodec(ove::VideoCodec codec) {
    switch (codec) {
        case ove::VideoCodec::H265: return KESTRIN_CODEC_H265;
        case ove::VideoCodec::H265Hdr: return KESTRIN_CODEC_H265_HDR;
        default: return KESTRIN_CODEC_H264;
    }
}

// The library's intensity values (off, then strong to weak) as the client counts them (off, then
// weak to strong); an unknown value counts as strong.
ove::FeedbackIntensity ClientIntensity(uint32_t library_value) {
    switch (library_value) {
        case KESTRIN_INTENSITY_OFF: return ove::FeedbackIntensity::Off;
        case KESTRIN_INTENSITY_WEAK: return ove::FeedbackIntensity::Weak;
        case KESTRIN_INTENSITY_MEDIUM: return ove::FeedbackIntensity::Medium;
        default: return ove::FeedbackIntensity::Strong;
    }
}

void FillConnectInfo(const ove::SessionStartRequest &request, KestrinConnectInfo *info) {
    // The memset leaves every field not set below at zero, including holepunch_ops, which only the
    // internet path in StartSession fills.
    memset(info, 0, sizeof(*info));
    info->ps5 = request.is_ps5;
    // The host pointer points into request.host's buffer, so the request has to outlive every use
    // of info.
    info->host = request.host.c_str();
    memcpy(info->regist_key, request.regist_key, sizeof(info->regist_key));
    memcpy(info->rp_key, request.rp_key, sizeof(info->rp_key));
    memcpy(info->psn_account_id, request.account_id, sizeof(info->psn_account_id));
    // An fps of 30 or less asks for 30 and anything above it, e.g. 45, asks for 60; the preset's
    // bitrate stands unless the client sent a non-zero one.
    kestrin_connect_video_profile_preset(&info->video_profile, PresetForHeight(request.height),
                                         request.fps < 31 ? 30 : 60);
    if (request.bitrate_kbps != 0) info->video_profile.bitrate = request.bitrate_kbps;
    info->video_profile.codec = LibraryCodec(request.codec);
    info->video_profile_auto_downgrade = true;
    info->enable_keyboard = false;
    info->enable_dualsense = request.dualsense;
    info->audio_video_disabled = 0;
    info->auto_regist = false;
    info->holepunch_session = nullptr;
    info->packet_loss_max = 0.05;
    info->enable_idr_on_fec_failure = true;
}

// --- Library callbacks (library threads) ---

void OnAudioFormat(uint32_t channels, uint32_t rate, void *user) {
    // Stores the channel count that OnAudioSamples needs to size each PCM block, then passes
    // channels and rate on to the client.
    auto *ctx = static_cast<SessionContext *>(user);
    ctx->audio_channels = channels;
    ove::Writer msg(ove::Msg::AudioFormat);
    msg.U32(channels);
    msg.U32(rate);
    WriteFrame(msg);
}

void OnAudioSamples(int16_t *pcm, size_t frames, void *user) {
    auto *ctx = static_cast<SessionContext *>(user);
    BoostMediaThread();
    ove::Writer msg(ove::Msg::AudioSamples);
    // frames counts sample frames, so the length is frames × channels × 2 bytes; 480 stereo frames
    // give 1920 bytes.
    msg.Bytes(pcm, frames * ctx->audio_channels * sizeof(int16_t));
    WriteFrame(msg);
}

void OnHaptics(const uint8_t *buf, size_t size, void *) {
    // Empty haptics frames are dropped instead of being sent as zero-length messages.
    if (size == 0) return;
    ove::Writer msg(ove::Msg::Haptics);
    msg.Bytes(buf, size);
    WriteFrame(msg);
}

void OnPictureStopped(void *, bool stopped) {
    ove::Writer msg(ove::Msg::PictureStopped);
    msg.Bool(stopped);
    WriteFrame(msg);
}

// The library asks for an IDR frame itself; waiting_for_idr false means that its request could
// not be sent, so the host asks once more and holds the P-frames back until the IDR frame comes.
void OnFecFailure(SessionContext *ctx, bool waiting_for_idr) {
    ctx->fec_failures++;
    if (!waiting_for_idr) {
        kestrin_session_request_idr(&ctx->session);
        if (KestrinVideoReceiver *receiver = ctx->session.stream_connection.video_receiver)
            kestrin_video_receiver_set_waiting_for_idr(receiver, true);
    }
    // The counter grows once for every FEC failure, whether or not the host sent a request of its
    // own, and HandleKeyframeRequest adds to the same total.
    ctx->keyframe_requests++;
}

// --- Statistics thread ---

void StatsThread(SessionContext *ctx) {
    // The lock is held only while waiting. It is released around the library read and the write,
    // so StopSession can set stop_stats and notify without waiting behind a slow write.
    std::unique_lock<std::mutex> lock(ctx->stats_mutex);
    while (true) {
        // With a predicate, wait_for returns true only when stop_stats is set, so a stop ends the
        // loop at once rather than after the second is up.
        if (ctx->stats_cond.wait_for(lock, std::chrono::seconds(1), [ctx] { return ctx->stop_stats; })) return;
        // Nothing is reported before the connected event or after the quit, but the loop goes on
        // waiting so that it still sees stop_stats.
        if (!ctx->connected) continue;
        lock.unlock();
        // Counts since the previous read of either reader (this thread or the congestion control).
        uint64_t received = 0, lost = 0;
        kestrin_packet_stats_get(&ctx->session.stream_connection.packet_stats, true, &received, &lost);
        ove::Writer msg(ove::Msg::Stats);
        msg.U64(received);
        msg.U64(lost);
        // The round-trip time is narrowed to 32 bits for the message.
        msg.U32(static_cast<uint32_t>(ctx->session.rtt_us));
        msg.U64(ctx->fec_failures.load());
        msg.U64(ctx->keyframe_requests.load());
        WriteFrame(msg);
        lock.lock();
    }
}

// Finalises what init made and frees the context. The library session must not be running.
// The steps of internet play up to the control hole, then the library session, which punches the
// data hole itself. A step that fails is reported unless the client asked to stop.
void FailInternetConnect(SessionContext *ctx, const char *step, KestrinErrorCode err) {
    // A failure after the client's cancel is neither logged nor reported. Any other failure goes
    // to the log and into the Ended text, e.g. "internet connection failed (offer: <error>)".
    if (ctx->cancel_internet) return;
    SendLog(ove::LogLevel::Warning, "Internet play: %s failed: %s", step, kestrin_error_string(err));
    SendSessionStatus(ove::SessionState::Ended, true,
                      std::string("internet connection failed (") + step + ": " + kestrin_error_string(err) + ")");
}

void PsnConnectSteps(SessionContext *ctx);

// psn_connect_running goes false only once the steps have returned; StopSession checks it before
// cancelling the hole-punch session.
void PsnConnectThread(SessionContext *ctx) {
    pthread_setname_np(pthread_self(), "PSN connect");
    PsnConnectSteps(ctx);
    ctx->psn_connect_running = false;
}

// Each step is preceded by a Connecting status carrying its progress text and followed by an ok
// log line. A cancel is checked only between steps, and the first failing step ends the walk.
void PsnConnectSteps(SessionContext *ctx) {
    KestrinHolepunchSession *holepunch = ctx->holepunch;
    struct Step {
        const char *name;
        const char *progress;
    };
    static const Step kSteps[] = {
        {"UPnP discovery", "Checking your router (UPnP)..."},
        {"PSN session", "Creating the PSN session..."},
        {"offer", "Sending connection offer..."},
        {"console start", "Waiting for the console to answer..."},
        {"control hole punch", "Punching through the routers..."},
        {"session start", "Starting the stream..."},
    };
    for (size_t i = 0; i < sizeof(kSteps) / sizeof(kSteps[0]); i++) {
        if (ctx->cancel_internet) return;
        SendSessionStatus(ove::SessionState::Connecting, false, kSteps[i].progress);
        KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
        // The index into kSteps selects the call, so the table's order and these cases must stay
        // matched.
        switch (i) {
            case 0: err = kestrin_holepunch_upnp_discover(&holepunch->upnp); break;
            case 1: err = kestrin_holepunch_session_create(holepunch); break;
            case 2: err = kestrin_holepunch_session_create_offer(holepunch); break;
            case 3:
                err = kestrin_holepunch_session_start(holepunch, ctx->console_duid,
                                                      kestrin_target_is_ps5(ctx->session.target));
                break;
            case 4: err = kestrin_holepunch_session_punch_holes(holepunch, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL); break;
            case 5:
                err = kestrin_session_start(&ctx->session);
                // Only this last step marks the session started, so a failure at any earlier step
                // leaves nothing for StopSession to stop or join.
                if (err == KESTRIN_ERR_SUCCESS) ctx->started = true;
                break;
        }
        if (err != KESTRIN_ERR_SUCCESS) {
            FailInternetConnect(ctx, kSteps[i].name, err);
            return;
        }
        SendLog(ove::LogLevel::Info, "Internet play: %s ok", kSteps[i].name);
    }
}

// Used on both the LAN and the internet path; if the thread cannot be created, StopSession(false)
// tears everything down, and the Ended status is the client's only notice.
void StartStatsThread(SessionContext *ctx) {
    try {
        ctx->stats_thread = std::thread(StatsThread, ctx);
    } catch (const std::system_error &e) {
        // Without statistics the session would run blind for the client; end it plainly.
        SendLog(ove::LogLevel::Error, "Could not start the statistics thread: %s", e.what());
        StopSession(false);
        SendSessionStatus(ove::SessionState::Ended, true, "could not start the statistics thread");
    }
}

// Every step is guarded by the flag its own init set, so this serves each partial start in
// StartSession. holepunch is only dropped here, with no call of its own, and g_session is cleared
// only when it points at this context.
void FinishAndFree(SessionContext *ctx) {
    if (ctx->initialised) kestrin_session_fini(&ctx->session);
    ctx->holepunch = nullptr;
    if (ctx->opus_initialised) kestrin_opus_decoder_fini(&ctx->opus_sink);
    if (g_session == ctx) g_session = nullptr;
    delete ctx;
}

// At exit the context is freed only when no thread can still use it. main exits with status 3 on a
// broken input stream with the session still running; its threads then end with the process, and
// freeing the context under them would hand them freed memory. (A failed write ends the process
// without the at-exit list.)
void DestroySessionAtExit() {
    SessionContext *ctx = g_session;
    if (!ctx) return;
    if (ctx->started || ctx->stats_thread.joinable() || ctx->psn_connect_thread.joinable()) return;
    FinishAndFree(ctx);
}

// The constant exists only to run std::atexit during static initialisation.
[[maybe_unused]] const int g_at_exit_registered = std::atexit(DestroySessionAtExit);

}  // namespace

// The frame is stamped with QpcNow as soon as the callback runs, before the payload is copied; the
// message carries stamp, frames lost, recovered flag and then the frame bytes.
bool OnVideoFrame(uint8_t *buf, size_t size, uint32_t frames_lost, bool frame_recovered, void *) {
    uint64_t now = QpcNow();
    BoostMediaThread();
    ove::Writer msg(ove::Msg::VideoFrame);
    msg.U64(now);
    msg.U32(frames_lost);
    msg.Bool(frame_recovered);
    msg.Bytes(buf, size);
    WriteFrame(msg);
    return true;
}

void OnSessionEvent(KestrinEvent *event, void *user) {
    auto *ctx = static_cast<SessionContext *>(user);
    switch (event->type) {
        case KESTRIN_EVENT_CONNECTED:
            // connected gates pad input, keyframe requests and statistics; it is set before the
            // status goes out, so input is accepted as soon as the client hears Connected.
            ctx->connected = true;
            SendSessionStatus(ove::SessionState::Connected, false, "");
            break;
        case KESTRIN_EVENT_LOGIN_PIN_REQUEST: {
            ove::Writer msg(ove::Msg::LoginPinRequest);
            msg.Bool(event->login_pin_request.pin_incorrect);
            WriteFrame(msg);
            break;
        }
        case KESTRIN_EVENT_NICKNAME_RECEIVED: {
            ove::Writer msg(ove::Msg::ConsoleNickname);
            // server_nickname is a fixed array that may lack a terminator, so strnlen keeps the
            // copy within its size.
            msg.Str(std::string(event->server_nickname, strnlen(event->server_nickname, sizeof(event->server_nickname))));
            WriteFrame(msg);
            break;
        }
        case KESTRIN_EVENT_RUMBLE: {
            ove::Writer msg(ove::Msg::Rumble);
            msg.U8(event->rumble.left);
            msg.U8(event->rumble.right);
            WriteFrame(msg);
            break;
        }
        case KESTRIN_EVENT_QUIT: {
            // Cleared first, so pad states and keyframe requests stop reaching a session that is
            // quitting.
            ctx->connected = false;
            uint32_t reason = event->quit.reason;
            std::string text = kestrin_quit_reason_string(static_cast<KestrinQuitReason>(reason));
            // A non-empty detail string from the library is appended, giving "<reason>: <detail>".
            if (event->quit.reason_str && event->quit.reason_str[0]) {
                text += ": ";
                text += event->quit.reason_str;
            }
            // Only a stop and a remote shutdown of the stream end without the error flag; every
            // other quit reason is reported as an error.
            bool error = reason != KESTRIN_QUIT_REASON_STOPPED && reason != KESTRIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN;
            SendSessionStatus(ove::SessionState::Ended, error, text);
            break;
        }
        case KESTRIN_EVENT_TRIGGER_EFFECTS: {
            ove::Writer msg(ove::Msg::TriggerEffects);
            msg.U8(event->trigger_effects.type_left);
            msg.U8(event->trigger_effects.type_right);
            msg.Bytes(event->trigger_effects.left, sizeof(event->trigger_effects.left));
            msg.Bytes(event->trigger_effects.right, sizeof(event->trigger_effects.right));
            WriteFrame(msg);
            break;
        }
        case KESTRIN_EVENT_HAPTIC_INTENSITY:
        case KESTRIN_EVENT_TRIGGER_INTENSITY: {
            // Both intensities are sent each time either one changes; the other keeps its last
            // value, which is Strong until the console reports it.
            ove::FeedbackIntensity value = ClientIntensity(event->intensity);
            if (event->type == KESTRIN_EVENT_HAPTIC_INTENSITY)
                ctx->haptic_intensity = value;
            else
                ctx->trigger_intensity = value;
            ove::Writer msg(ove::Msg::FeedbackIntensities);
            msg.U8(ove::WireValue(ctx->haptic_intensity));
            msg.U8(ove::WireValue(ctx->trigger_intensity));
            WriteFrame(msg);
            break;
        }
        case KESTRIN_EVENT_FEC_FAILURE:
            OnFecFailure(ctx, event->fec_failure.waiting_for_idr);
            break;
        default:
            break;
    }
}

// Sets one library bit for each client bit found in the table, and client bits missing from the
// table are dropped; Cross plus R1 gives 1 | 1 << 9 = 0x201.
uint32_t RemapButtons(uint32_t client) {
    static constexpr struct {
        ove::PadButton client;
        uint32_t library;
    } kMap[] = {
        {ove::kPadDpadUp, 1u << 6},   {ove::kPadDpadDown, 1u << 7}, {ove::kPadDpadLeft, 1u << 4},
        {ove::kPadDpadRight, 1u << 5}, {ove::kPadCross, 1u << 0},    {ove::kPadCircle, 1u << 1},
        {ove::kPadSquare, 1u << 2},    {ove::kPadTriangle, 1u << 3}, {ove::kPadL1, 1u << 8},
        {ove::kPadR1, 1u << 9},        {ove::kPadL3, 1u << 10},      {ove::kPadR3, 1u << 11},
        {ove::kPadCreate, 1u << 13},   {ove::kPadOptions, 1u << 12}, {ove::kPadTouchpad, 1u << 14},
        {ove::kPadPs, 1u << 15},
    };
    uint32_t out = 0;
    for (const auto &bit : kMap)
        if (client & bit.client) out |= bit.library;
    return out;
}

void SetUpnpDiscoverySocket(const char *path) { g_upnp_discovery_socket = path; }

void StopSession(bool answer) {
    SessionContext *ctx = g_session;
    if (!ctx) {
        if (answer) SendSessionStopped();
        return;
    }
    // Cleared first, so HandlePadState and HandleKeyframeRequest stop touching the session while
    // it is torn down.
    ctx->connected = false;
    {
        // Setting stop_stats under the mutex means the wait's predicate cannot miss it between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(ctx->stats_mutex);
        ctx->stop_stats = true;
    }
    ctx->stats_cond.notify_all();
    // Joined before anything is freed, because the thread reads the session's packet statistics
    // and the counters.
    if (ctx->stats_thread.joinable()) ctx->stats_thread.join();

    if (ctx->psn_connect_thread.joinable()) {
        // Set even when the steps have already finished, which keeps FailInternetConnect silent.
        // The join comes before the stop, so started is read only after the thread that may set it
        // has ended.
        ctx->cancel_internet = true;
        // Only while the steps run: a session that got through them keeps its websocket, so that
        // finalising it leaves the PSN session in good order.
        if (ctx->holepunch && ctx->psn_connect_running) kestrin_holepunch_session_cancel(ctx->holepunch, true);
        ctx->psn_connect_thread.join();
    }

    if (ctx->started) {
        // The quit event arrives during the join and reports SessionState::Ended.
        kestrin_session_stop(&ctx->session);
        kestrin_session_join(&ctx->session);
        ctx->started = false;
    }
    FinishAndFree(ctx);
    if (answer) SendSessionStopped();
}

void StartSession(ove::Reader &payload) {
    // Any earlier session is stopped without a SessionStopped answer; the client learns of the new
    // one from the status messages that follow.
    StopSession(false);

    ove::SessionStartRequest request;
    if (!ove::ReadSessionStartRequest(payload, &request)) {
        SendSessionStatus(ove::SessionState::Ended, true, "bad session request");
        return;
    }

    // The parentheses value-initialise the context, which zero-fills the fields that have no
    // initialiser (initialised, started, stop_stats, the counters).
    auto *ctx = new SessionContext();
    // Published at once, so every failure path below can free the context through FinishAndFree,
    // which clears g_session again.
    g_session = ctx;
    memcpy(ctx->console_duid, request.console_duid, sizeof(ctx->console_duid));
    kestrin_orientation_tracker_init(&ctx->orientation_tracker);

    KestrinConnectInfo info;
    FillConnectInfo(request, &info);

    if (request.internet) {
        ctx->holepunch = kestrin_holepunch_session_init(request.access_token.c_str(), EngineLog());
        // A null result ends the request before any library session exists, so only the context is
        // freed.
        if (!ctx->holepunch) {
            FinishAndFree(ctx);
            SendSessionStatus(ove::SessionState::Ended, true, "could not start a PSN session");
            return;
        }
        if (g_upnp_discovery_socket)
            kestrin_holepunch_upnp_set_discovery_socket(&ctx->holepunch->upnp, g_upnp_discovery_socket);
        // Handing the hole-punch session over through the connect info gives it to
        // kestrin_session_init, while ctx->holepunch stays set for the cancel in StopSession.
        info.holepunch_session = ctx->holepunch;
        info.holepunch_ops = &kestrin_holepunch_session_ops;
    }

    KestrinErrorCode err = kestrin_session_init(&ctx->session, &info, EngineLog());
    if (err != KESTRIN_ERR_SUCCESS) {
        // The library has finalised the hole-punch session it was handed.
        ctx->holepunch = nullptr;
        FinishAndFree(ctx);
        SendSessionStatus(ove::SessionState::Ended, true,
                          std::string("session init failed: ") + kestrin_error_string(err));
        return;
    }
    // Set before the Opus sink, so that every later teardown also finalises the library session.
    ctx->initialised = true;

    kestrin_opus_decoder_init(&ctx->opus_sink, EngineLog());
    ctx->opus_initialised = true;
    ctx->opus_sink.settings_cb = OnAudioFormat;
    ctx->opus_sink.frame_cb = OnAudioSamples;
    ctx->opus_sink.cb_user = ctx;
    // The Opus decoder sits between the session's audio sink and OnAudioFormat and OnAudioSamples:
    // the session feeds it, and it calls them with ctx as the user pointer.
    kestrin_opus_decoder_get_sink(&ctx->opus_sink, &ctx->session.audio_sink);
    // All callbacks are wired before either start path, since the library threads may call them as
    // soon as the session starts.
    ctx->session.video_sample_cb = OnVideoFrame;
    ctx->session.video_sample_cb_user = ctx;
    ctx->session.haptics_sink.user = ctx;
    ctx->session.haptics_sink.header_cb = nullptr;
    ctx->session.haptics_sink.frame_cb = OnHaptics;
    ctx->session.event_cb = OnSessionEvent;
    ctx->session.event_cb_user = ctx;
    ctx->session.display_cb = OnPictureStopped;
    ctx->session.display_cb_user = ctx;

    SendLog(ove::LogLevel::Info, "Connecting to %s (%s, %up, %u kbps, %s)",
            request.internet ? "the console over the internet" : request.host.c_str(), request.is_ps5 ? "PS5" : "PS4",
            request.height, info.video_profile.bitrate, CodecLogName(info.video_profile.codec));
    SendSessionStatus(ove::SessionState::Connecting, false, "");

    // Internet play returns from this branch with the session not yet started; PsnConnectSteps
    // starts it as its last step.
    if (request.internet) {
        try {
            // Set before the thread exists, so a StopSession that runs straight away still treats
            // the steps as running.
            ctx->psn_connect_running = true;
            ctx->psn_connect_thread = std::thread(PsnConnectThread, ctx);
        } catch (const std::system_error &e) {
            SendLog(ove::LogLevel::Error, "Could not start the PSN connect thread: %s", e.what());
            FinishAndFree(ctx);
            SendSessionStatus(ove::SessionState::Ended, true, "could not start session: PSN connect thread");
            return;
        }
        // The statistics thread starts next to the PSN thread, and it stays quiet until the
        // connected event.
        StartStatsThread(ctx);
        return;
    }

    err = kestrin_session_start(&ctx->session);
    if (err != KESTRIN_ERR_SUCCESS) {
        FinishAndFree(ctx);
        SendSessionStatus(ove::SessionState::Ended, true,
                          std::string("could not start session: ") + kestrin_error_string(err));
        return;
    }
    ctx->started = true;
    StartStatsThread(ctx);
}

void HandleSessionStop(ove::Reader &) { StopSession(true); }

void HandlePadState(ove::Reader &payload) {
    ove::PadState pad;
    // The pad is read before the checks; an incomplete read, no session, or a session that is not
    // yet connected drops the state.
    bool complete = ove::ReadPadState(payload, &pad);
    SessionContext *ctx = g_session;
    if (!ctx || !complete || !ctx->connected) return;

    KestrinControllerState state;
    // Starting from the idle state leaves every field not copied below at its idle value.
    kestrin_controller_state_set_idle(&state);
    state.buttons = RemapButtons(pad.buttons);
    state.l2_state = pad.l2;
    state.r2_state = pad.r2;
    state.left_x = pad.left_x;
    state.left_y = pad.left_y;
    state.right_x = pad.right_x;
    state.right_y = pad.right_y;
    for (size_t i = 0; i < KESTRIN_CONTROLLER_TOUCHES_MAX; i++) {
        // The client's kNone id becomes -1, and any other id is narrowed to int8_t.
        state.touches[i].id = pad.touches[i].id == ove::PadTouch::kNone ? -1 : static_cast<int8_t>(pad.touches[i].id);
        state.touches[i].x = pad.touches[i].x;
        state.touches[i].y = pad.touches[i].y;
    }
    if (pad.has_motion) {
        // The tracker counts time in wrapping 32-bit microseconds; the low half of the client's
        // 64-bit stamp carries every difference it needs.
        kestrin_orientation_tracker_update(&ctx->orientation_tracker, pad.gyro_x, pad.gyro_y, pad.gyro_z, pad.accel_x,
                                           pad.accel_y, pad.accel_z, &ctx->accel_zero, false,
                                           static_cast<uint32_t>(pad.sensor_time_us));
    }
    // Applied even when the report carries no motion, so every state sent holds the tracker's
    // latest orientation.
    kestrin_orientation_tracker_apply_controller_state(&ctx->orientation_tracker, &state);
    kestrin_session_set_controller_state(&ctx->session, &state);
}

void HandleLoginPin(ove::Reader &payload) {
    std::string pin = payload.Str();
    SessionContext *ctx = g_session;
    // Needs only an initialised session, not a connected one; the pin goes over as pin.size() raw
    // bytes with no terminator.
    if (!ctx || !ctx->initialised) return;
    kestrin_session_set_login_pin(&ctx->session, reinterpret_cast<const uint8_t *>(pin.data()), pin.size());
}

void HandleKeyframeRequest(ove::Reader &) {
    SessionContext *ctx = g_session;
    if (!ctx || !ctx->connected) return;
    kestrin_session_request_idr(&ctx->session);
    // Counted in the same keyframe_requests total as the requests made on FEC failures.
    ctx->keyframe_requests++;
}
