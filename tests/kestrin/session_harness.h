// A library session as the engine host drives it, for tests against the simulated console:
// records events, display calls and log lines, and enters queued PINs when asked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/session.h"
#include "tests/simconsole/sim_session.h"
#include "tests/support/loopback.h"

namespace sessiontest {

constexpr int kWaitMs = 20000;  // generous: ASan on a loaded CI machine

// The fields a test checks, copied inside the event callback; only those for the event's type are
// filled, and the rest keep their defaults.
struct RecordedEvent {
    uint32_t type = 0;
    bool pin_incorrect = false;
    uint32_t quit_reason = 0;
    bool has_text = false;
    std::string text;  // keyboard text or quit reason text
};

// Both the console config and the connect info are filled here, so the two sides hold the same
// keys. The regist key is eight ASCII bytes followed by zeros. rp_key[i] is 0x31 * i + 7 cut to a
// byte; for i = 15, 742 gives 0xe6.
inline void FillKeys(uint8_t regist_key[16], uint8_t rp_key[16]) {
    memset(regist_key, 0, 16);
    memcpy(regist_key, "a1b2c3d4", 8);  // registration keys are ASCII texts
    for (int i = 0; i < 16; i++)
        rp_key[i] = static_cast<uint8_t>(0x31 * i + 7);
}

// The same address and keys as Info, so the simulated console accepts the session built from it.
inline simconsole::SimConsoleConfig ConsoleConfig() {
    simconsole::SimConsoleConfig config;
    config.address = testsupport::TestLoopbackAddress();
    FillKeys(config.regist_key, config.rp_key);
    return config;
}

// The ctrl message with which a console hands out its session id.
inline simconsole::SimCtrlMessage SessionIdMessage(const std::string &id) {
    simconsole::SimCtrlMessage msg;
    msg.type = 0x33;
    // The payload is a leading 0x4a byte followed by the id; for "ab" it holds 0x4a, 0x61, 0x62.
    msg.payload.assign(1 + id.size(), 0x4a);
    std::copy(id.begin(), id.end(), msg.payload.begin() + 1);
    return msg;
}

class SessionHarness {
public:
    // The log goes to LogCb with this harness as its user pointer.
    SessionHarness() {
        kestrin_log_init(&log_, KESTRIN_LOG_ALL, &SessionHarness::LogCb, this);
        memset(&session_, 0, sizeof(session_));
    }

    // A session still running is stopped and joined before fini. Join clears started_, so a test
    // that already joined is not joined twice. Log lines are printed only when the test has
    // failed.
    ~SessionHarness() {
        if (started_) {
            kestrin_session_stop(&session_);
            kestrin_session_join(&session_);
        }
        if (initialized_)
            kestrin_session_fini(&session_);
        if (testing::Test::HasFailure()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string &line : log_lines_)
                fprintf(stderr, "  log: %s\n", line.c_str());
        }
    }

    // ps5 selects the console type; the video profile is the 720p preset at 60 fps, and
    // packet_loss_max is 5%.
    static KestrinConnectInfo Info(bool ps5) {
        KestrinConnectInfo info;
        memset(&info, 0, sizeof(info));
        info.ps5 = ps5;
        info.host = testsupport::TestLoopbackAddress().c_str();
        FillKeys(info.regist_key, info.rp_key);
        kestrin_connect_video_profile_preset(&info.video_profile, KESTRIN_VIDEO_RESOLUTION_PRESET_720p, 60);
        info.packet_loss_max = 0.05;
        return info;
    }

    KestrinErrorCode Init(const KestrinConnectInfo &info) {
        KestrinErrorCode err = kestrin_session_init(&session_, &info, &log_);
        if (err != KESTRIN_ERR_SUCCESS)
            return err;
        // initialized_ is set only on success, so the destructor calls fini only on a session that
        // init accepted.
        initialized_ = true;
        // The callbacks are installed after init and before Start, so events from the session
        // thread reach this harness.
        session_.event_cb = &SessionHarness::EventCb;
        session_.event_cb_user = this;
        session_.display_cb = &SessionHarness::DisplayCb;
        session_.display_cb_user = this;
        return err;
    }

    void Start() {
        // A failed ASSERT returns here, leaving started_ false so the destructor does not stop or
        // join.
        ASSERT_EQ(kestrin_session_start(&session_), KESTRIN_ERR_SUCCESS);
        started_ = true;
    }

    void Stop() { kestrin_session_stop(&session_); }

    void Join() {
        ASSERT_EQ(kestrin_session_join(&session_), KESTRIN_ERR_SUCCESS);
        started_ = false;
    }

    // PINs entered in order, each when the session asks for one.
    void QueuePins(std::vector<std::string> pins) {
        std::lock_guard<std::mutex> lock(mutex_);
        pins_ = std::move(pins);
    }

    // Waits for the n-th event of the given type, counted from 1 in arrival order. With types A,
    // B, A and n = 2, it matches the second A. n = 0 never matches. Returns false on timeout.
    bool WaitForEvent(uint32_t type, size_t n, RecordedEvent *out = nullptr, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        const RecordedEvent *found = nullptr;
        bool ok = cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            size_t seen = 0;
            for (const RecordedEvent &event : events_)
                if (event.type == type && ++seen == n) {
                    found = &event;
                    return true;
                }
            return false;
        });
        if (ok && out)
            *out = *found;
        return ok;
    }

    // Waits for the quit event and joins the thread.
    RecordedEvent WaitQuit(int timeout_ms = kWaitMs) {
        RecordedEvent quit;
        EXPECT_TRUE(WaitForEvent(KESTRIN_EVENT_QUIT, 1, &quit, timeout_ms)) << "no quit event";
        // The join happens even when no quit event came, since the check above does not return.
        Join();
        return quit;
    }

    std::vector<RecordedEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Copies through Events, so the lock is held only for that copy.
    std::vector<uint32_t> EventTypes() {
        std::vector<uint32_t> types;
        for (const RecordedEvent &event : Events())
            types.push_back(event.type);
        return types;
    }

    bool WaitForDisplayCalls(size_t n, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return display_calls_.size() >= n; });
    }

    std::vector<bool> DisplayCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return display_calls_;
    }

    bool WaitForLog(const std::string &needle, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const std::string &line : log_lines_)
                if (line.find(needle) != std::string::npos)
                    return true;
            return false;
        });
    }

    // With a zero timeout, wait_for checks the predicate once and does not wait.
    bool LogContains(const std::string &needle) { return WaitForLog(needle, 0); }

    KestrinSession *session() { return &session_; }

private:
    static void LogCb(uint32_t, const char *line, void *user) {
        auto *self = static_cast<SessionHarness *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->log_lines_.emplace_back(line);
        }
        // Every wait shares cond_, so each notification wakes all waiters and each one rechecks
        // its own predicate.
        self->cond_.notify_all();
    }

    static void EventCb(KestrinEvent *event, void *user) {
        auto *self = static_cast<SessionHarness *>(user);
        RecordedEvent recorded;
        recorded.type = event->type;
        std::string pin;
        bool enter_pin = false;
        switch (event->type) {
        case KESTRIN_EVENT_LOGIN_PIN_REQUEST:
            recorded.pin_incorrect = event->login_pin_request.pin_incorrect;
            break;
        case KESTRIN_EVENT_KEYBOARD_OPEN:
        case KESTRIN_EVENT_KEYBOARD_TEXT_CHANGE:
            recorded.has_text = event->keyboard.text_str != nullptr;
            if (recorded.has_text)
                recorded.text = event->keyboard.text_str;
            break;
        case KESTRIN_EVENT_QUIT:
            recorded.quit_reason = event->quit.reason;
            recorded.text = kestrin_quit_reason_string(static_cast<KestrinQuitReason>(event->quit.reason));
            break;
        default:
            break;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(recorded);
            // Each queued PIN is used once, in order; requests after the queue runs out get no
            // PIN.
            if (event->type == KESTRIN_EVENT_LOGIN_PIN_REQUEST && self->pins_used_ < self->pins_.size()) {
                pin = self->pins_[self->pins_used_++];
                enter_pin = true;
            }
        }
        // As the engine host does: the PIN is entered from the callback's thread.
        if (enter_pin)
            kestrin_session_set_login_pin(&self->session_, reinterpret_cast<const uint8_t *>(pin.data()), pin.size());
        self->cond_.notify_all();
    }

    static void DisplayCb(void *user, bool cant_display) {
        auto *self = static_cast<SessionHarness *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // The cant_display flags are kept in call order.
            self->display_calls_.push_back(cant_display);
        }
        self->cond_.notify_all();
    }

    KestrinLog log_;
    KestrinSession session_;
    bool initialized_ = false;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> log_lines_;
    std::vector<RecordedEvent> events_;
    std::vector<bool> display_calls_;
    std::vector<std::string> pins_;
    // Index of the next PIN in pins_ to enter; guarded by mutex_.
    size_t pins_used_ = 0;
};

}  // namespace sessiontest
