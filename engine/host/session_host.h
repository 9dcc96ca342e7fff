// The engine's one remote-play session: the context that holds the library session and what the
// engine keeps beside it, the client's session messages, the library callbacks that turn frames,
// audio, haptics, events and display state into messages, and the statistics thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "kestrin/controller.h"
#include "kestrin/opus_sink.h"
#include "kestrin/orientation.h"
#include "kestrin/session.h"
#include "services/holepunch_session.h"
#include "protocol/reader.h"
#include "protocol/wire_values.h"

// Allocated zero-filled by StartSession, freed by StopSession. The library gets the context as the
// user pointer of every callback; with the session as its first member the context pointer is the
// session pointer too.
struct SessionContext {
    KestrinSession session;
    KestrinOpusDecoder opus_sink;
    bool initialised;       // kestrin_session_init succeeded
    // kestrin_session_start succeeded: set on the main thread on the LAN, by the PSN-connect
    // thread in internet play (read by the main thread only after joining it).
    bool started;
    bool opus_initialised;  // the Opus sink needs kestrin_opus_decoder_fini
    std::atomic<bool> connected;  // between the connected event and the quit event (or the stop)
    // Internet play: the hole-punch session (the library's once handed over; kept for the cancel),
    // the thread that prepares it step by step, and the flag that asks that thread to give up.
    KestrinHolepunchSession *holepunch = nullptr;
    std::thread psn_connect_thread;
    std::atomic<bool> cancel_internet{false};
    std::atomic<bool> psn_connect_running{false};
    uint8_t console_duid[32];
    KestrinOrientationTracker orientation_tracker;
    KestrinAccelZero accel_zero;  // never set: the client's accelerometer has no offset to remove
    // Written and read by the library's callbacks only.
    ove::FeedbackIntensity haptic_intensity = ove::FeedbackIntensity::Strong;
    ove::FeedbackIntensity trigger_intensity = ove::FeedbackIntensity::Strong;
    uint32_t audio_channels = 2;
    std::atomic<uint64_t> fec_failures;
    std::atomic<uint64_t> keyframe_requests;

    std::thread stats_thread;
    std::mutex stats_mutex;
    std::condition_variable stats_cond;
    bool stop_stats;  // under stats_mutex
};

// Handlers of the dispatcher (main thread).
void StartSession(ove::Reader &payload);
void HandleSessionStop(ove::Reader &payload);
void HandlePadState(ove::Reader &payload);
void HandleLoginPin(ove::Reader &payload);
void HandleKeyframeRequest(ove::Reader &payload);

// Where the UPnP gateway search of every later internet session asks a local SSDP daemon first
// (kept, not copied); null: the system's. Set before the read loop starts.
void SetUpnpDiscoverySocket(const char *path);

// Stops and frees the context; with answer, Msg::SessionStopped follows, also when there was no
// session. Msg::SessionStop answers; a new SessionStart and the end of input do not.
void StopSession(bool answer);

// The library's video and event callbacks (library threads); user is the context.
bool OnVideoFrame(uint8_t *buf, size_t size, uint32_t frames_lost, bool frame_recovered, void *user);
void OnSessionEvent(KestrinEvent *event, void *user);

// Client button bits to the library's.
uint32_t RemapButtons(uint32_t client_buttons);
