/*
 * Runs the feedback sender: a thread that sends state and history packets while other threads
 * report controller states. kestrin_feedback_sender_set_controller_state works out the history
 * events at once, in the caller's thread, and queues a formatted history packet. It then flags the
 * change and wakes the thread. The thread sends one queued history packet per pass, and sends a
 * state packet when sticks or motion differ from the last one sent or 200 ms have passed. All
 * shared fields are guarded by state_mutex. The thread releases the mutex only while it sends.
 */
#include <cmath>

#include "kestrin/feedback.h"
#include "kestrin/http.h"
#include "kestrin/log.h"
#include "kestrin/takion.h"

static void *feedback_sender_thread_func(void *user);

// Creates the history ring, mutex, condition and thread in that order. A failure undoes what was
// already built, in reverse order. The thread is created last, because it locks the mutex and
// reads the fields set above as soon as it runs.
KestrinErrorCode kestrin_feedback_sender_init(KestrinFeedbackSender *sender, KestrinTakion *takion) {
    sender->log = takion->log;
    sender->takion = takion;
    sender->state_seq_num = 0;
    sender->history_seq_num = 0;
    sender->history_packets_begin = 0;
    sender->history_packets_count = 0;
    sender->should_stop = false;
    kestrin_controller_state_set_idle(&sender->controller_state_prev);
    kestrin_controller_state_set_idle(&sender->controller_state_history);
    kestrin_controller_state_set_idle(&sender->controller_state);
    sender->controller_state_changed = false;
    sender->history_changed = false;

    KestrinErrorCode err = kestrin_feedback_history_buffer_init(&sender->history_buf, KESTRIN_FEEDBACK_HISTORY_CAPACITY);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    err = kestrin_mutex_init(&sender->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_history;
    err = kestrin_cond_init(&sender->state_cond);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_mutex;
    err = kestrin_thread_create(&sender->thread, feedback_sender_thread_func, sender);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_cond;
    kestrin_thread_set_name(&sender->thread, "Kestrin Feedback Sender");
    return KESTRIN_ERR_SUCCESS;

error_cond:
    kestrin_cond_fini(&sender->state_cond);
error_mutex:
    kestrin_mutex_fini(&sender->state_mutex);
error_history:
    kestrin_feedback_history_buffer_fini(&sender->history_buf);
    return err;
}

// should_stop is set under the mutex so the thread's predicate cannot miss it. The join comes
// before the condition, mutex and ring are destroyed, because the thread uses all three until it
// exits.
void kestrin_feedback_sender_fini(KestrinFeedbackSender *sender) {
    kestrin_mutex_lock(&sender->state_mutex);
    sender->should_stop = true;
    kestrin_mutex_unlock(&sender->state_mutex);
    kestrin_cond_signal(&sender->state_cond);
    kestrin_thread_join(&sender->thread, nullptr);
    kestrin_cond_fini(&sender->state_cond);
    kestrin_mutex_fini(&sender->state_mutex);
    kestrin_feedback_history_buffer_fini(&sender->history_buf);
}

// A button that cannot be formatted is logged and skipped. The other events of the same change are
// still pushed.
static void push_button_event(KestrinFeedbackSender *sender, uint64_t button, uint8_t value, const char *fail_msg) {
    KestrinFeedbackHistoryEvent event;
    if (kestrin_feedback_history_event_set_button(&event, button, value) != KESTRIN_ERR_SUCCESS) {
        if (fail_msg)
            KESTRIN_LOGE(sender->log, "%s", fail_msg);
        else
            KESTRIN_LOGE(sender->log, "Feedback Sender failed to format button history event for button id %llu",
                         (unsigned long long)button);
        return;
    }
    kestrin_feedback_history_buffer_push(&sender->history_buf, &event);
    sender->history_changed = true;
}

// Events of the change from the reference state r to the new state n, oldest change first.
static void feedback_sender_push_history(KestrinFeedbackSender *sender, const KestrinControllerState *r,
                                         const KestrinControllerState *n) {
    // Per touch slot, an id change with a valid old id produces a lift at the old position.
    // Otherwise, a valid new id that appeared or moved produces a touch-down at the new position.
    // For example, if id 3 becomes id 5, only the lift of 3 is pushed.
    for (size_t i = 0; i < KESTRIN_CONTROLLER_TOUCHES_MAX; i++) {
        const KestrinControllerTouch &rt = r->touches[i];
        const KestrinControllerTouch &nt = n->touches[i];
        KestrinFeedbackHistoryEvent event;
        if (rt.id != nt.id && rt.id >= 0) {
            // A finger replaced by another in one state: only the lift is told.
            kestrin_feedback_history_event_set_touchpad(&event, false, (uint8_t)rt.id, rt.x, rt.y);
        } else if (nt.id >= 0 && (rt.id != nt.id || rt.x != nt.x || rt.y != nt.y)) {
            kestrin_feedback_history_event_set_touchpad(&event, true, (uint8_t)nt.id, nt.x, nt.y);
        } else {
            continue;
        }
        kestrin_feedback_history_buffer_push(&sender->history_buf, &event);
        sender->history_changed = true;
    }

    uint32_t changed = r->buttons ^ n->buttons;
    // Only the 16 digital bits 0x1-0x8000 are checked. Pressed maps to 0xff and released to 0. The
    // triggers are handled separately because they carry analog values.
    for (uint64_t bit = 1; bit <= 0x8000; bit <<= 1) {
        if (changed & bit)
            push_button_event(sender, bit, (n->buttons & bit) ? 0xff : 0, nullptr);
    }
    if (r->l2_state != n->l2_state)
        push_button_event(sender, KESTRIN_FEEDBACK_BUTTON_L2, n->l2_state,
                          "Feedback Sender failed to format button history event for L2");
    if (r->r2_state != n->r2_state)
        push_button_event(sender, KESTRIN_FEEDBACK_BUTTON_R2, n->r2_state,
                          "Feedback Sender failed to format button history event for R2");
}

// Appends the formatted ring to the packet queue at begin + count. When the queue holds 64
// packets, that slot is the oldest packet's, so begin advances past it.
static void feedback_sender_queue_history(KestrinFeedbackSender *sender) {
    if (!sender->history_changed)
        return;
    size_t slot = (sender->history_packets_begin + sender->history_packets_count) % KESTRIN_FEEDBACK_HISTORY_QUEUE;
    KestrinFeedbackHistoryPacket *packet = &sender->history_packets[slot];
    size_t len = sizeof(packet->buf);
    // On failure, history_changed stays set and the ring is not trimmed, so the events are
    // formatted again on the next change.
    if (kestrin_feedback_history_buffer_format(&sender->history_buf, packet->buf, &len) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(sender->log, "Feedback Sender failed to format history buffer");
        return;
    }
    packet->len = len;
    if (sender->history_packets_count < KESTRIN_FEEDBACK_HISTORY_QUEUE) {
        sender->history_packets_count++;
    } else {
        // The slot written was the oldest one's.
        sender->history_packets_begin = (sender->history_packets_begin + 1) % KESTRIN_FEEDBACK_HISTORY_QUEUE;
        KESTRIN_LOGW(sender->log, "Feedback Sender history packet queue overflow");
    }
    // Each later packet repeats the newest events so that one lost packet loses no change.
    if (sender->history_buf.len > KESTRIN_FEEDBACK_HISTORY_REPEAT)
        sender->history_buf.len = KESTRIN_FEEDBACK_HISTORY_REPEAT;
    sender->history_changed = false;
}

// Called from any thread. An identical state returns without touching the history or waking the
// thread. The history is diffed against controller_state_history, which is then advanced. So each
// change is turned into events exactly once, whether or not the thread has sent anything yet.
KestrinErrorCode kestrin_feedback_sender_set_controller_state(KestrinFeedbackSender *sender,
                                                              const KestrinControllerState *state) {
    KestrinErrorCode err = kestrin_mutex_lock(&sender->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    if (kestrin_controller_state_equals(&sender->controller_state, state)) {
        kestrin_mutex_unlock(&sender->state_mutex);
        return KESTRIN_ERR_SUCCESS;
    }
    sender->controller_state = *state;
    feedback_sender_push_history(sender, &sender->controller_state_history, state);
    feedback_sender_queue_history(sender);
    sender->controller_state_history = *state;
    sender->controller_state_changed = true;
    kestrin_mutex_unlock(&sender->state_mutex);
    // Signalled after unlocking, so the woken thread can take the mutex at once.
    kestrin_cond_signal(&sender->state_cond);
    return KESTRIN_ERR_SUCCESS;
}

static bool motion_differs(float a, float b) { return std::fabs(a - b) > 1e-7f; }

// Only sticks and motion travel in state packets; buttons go through the history.
static bool feedback_sender_state_equal(const KestrinControllerState *a, const KestrinControllerState *b) {
    // Sticks must match exactly. Each motion and orientation value may differ by up to 1e-7.
    if (a->left_x != b->left_x || a->left_y != b->left_y || a->right_x != b->right_x || a->right_y != b->right_y)
        return false;
    const float av[] = {a->gyro_x,  a->gyro_y,  a->gyro_z,  a->accel_x, a->accel_y,
                        a->accel_z, a->orient_x, a->orient_y, a->orient_z, a->orient_w};
    const float bv[] = {b->gyro_x,  b->gyro_y,  b->gyro_z,  b->accel_x, b->accel_y,
                        b->accel_z, b->orient_x, b->orient_y, b->orient_z, b->orient_w};
    for (size_t i = 0; i < 10; i++) {
        if (motion_differs(av[i], bv[i]))
            return false;
    }
    return true;
}

static bool feedback_sender_wake_pred(void *user) {
    KestrinFeedbackSender *sender = (KestrinFeedbackSender *)user;
    return sender->should_stop || sender->controller_state_changed;
}

// The sequence number advances even when the send fails.
static void feedback_sender_send_state(KestrinFeedbackSender *sender, const KestrinControllerState *state) {
    KestrinFeedbackState fs;
    fs.gyro_x = state->gyro_x;
    fs.gyro_y = state->gyro_y;
    fs.gyro_z = state->gyro_z;
    fs.accel_x = state->accel_x;
    fs.accel_y = state->accel_y;
    fs.accel_z = state->accel_z;
    fs.orient_x = state->orient_x;
    fs.orient_y = state->orient_y;
    fs.orient_z = state->orient_z;
    fs.orient_w = state->orient_w;
    fs.left_x = state->left_x;
    fs.left_y = state->left_y;
    fs.right_x = state->right_x;
    fs.right_y = state->right_y;
    if (kestrin_takion_send_feedback_state(sender->takion, sender->state_seq_num, &fs) != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(sender->log, "FeedbackSender failed to send Feedback State");
    sender->state_seq_num++;
}

// The mutex is held for the whole loop except around the sends. On exit, whether by should_stop or
// a wait error, the mutex is held and is released after the loop.
static void *feedback_sender_thread_func(void *user) {
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_FEEDBACK_SENDER);
    KestrinFeedbackSender *sender = (KestrinFeedbackSender *)user;

    if (kestrin_mutex_lock(&sender->state_mutex) != KESTRIN_ERR_SUCCESS)
        return nullptr;
    uint64_t last_state_ms = kestrin_time_now_monotonic_ms();
    for (;;) {
        // The thread waits only when no history packet is queued, so a backlog drains one packet
        // per pass without waiting. The wait ends at the next 200 ms mark: for example, 150 ms
        // after the last state it waits 50 ms.
        if (sender->history_packets_count == 0) {
            uint64_t since = kestrin_time_now_monotonic_ms() - last_state_ms;
            uint64_t wait_ms = since >= 200 ? 200 : 200 - since;
            KestrinErrorCode err = kestrin_cond_timedwait_pred(&sender->state_cond, &sender->state_mutex, wait_ms,
                                                               feedback_sender_wake_pred, sender);
            if (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT)
                break;
        }
        if (sender->should_stop)
            break;

        // The timer alone decides a state send. A pending change replaces that decision with a
        // comparison to the last state sent, so a change confined to buttons sends no state packet
        // on this pass.
        bool send_state = kestrin_time_now_monotonic_ms() - last_state_ms >= 200;
        if (sender->controller_state_changed) {
            sender->controller_state_changed = false;
            send_state = !feedback_sender_state_equal(&sender->controller_state, &sender->controller_state_prev);
        }
        // State and history are copied out under the lock, so set_controller_state can run while
        // the sends are in progress.
        KestrinControllerState state = sender->controller_state;
        KestrinFeedbackHistoryPacket history;
        bool send_history = false;
        if (sender->history_packets_count > 0) {
            history = sender->history_packets[sender->history_packets_begin];
            sender->history_packets_begin = (sender->history_packets_begin + 1) % KESTRIN_FEEDBACK_HISTORY_QUEUE;
            sender->history_packets_count--;
            send_history = true;
        }
        kestrin_mutex_unlock(&sender->state_mutex);

        if (send_state)
            feedback_sender_send_state(sender, &state);
        if (send_history) {
            kestrin_takion_send_feedback_history(sender->takion, sender->history_seq_num, history.buf, history.len);
            sender->history_seq_num++;
        }

        // controller_state_prev and the timer advance only when a state was sent, and both are
        // updated after the send.
        kestrin_mutex_lock(&sender->state_mutex);
        if (send_state) {
            sender->controller_state_prev = state;
            last_state_ms = kestrin_time_now_monotonic_ms();
        }
    }
    kestrin_mutex_unlock(&sender->state_mutex);
    return nullptr;
}
