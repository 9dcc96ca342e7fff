/*
 * Runs the control channel of a streaming session on its own thread, over a new TCP socket or over
 * the session's RUDP connection. After init and start, the thread connects and sends the HTTP ctrl
 * request with encrypted RP headers. It then loops: it splits received bytes into frames, decrypts
 * them and dispatches them into session state and events, sends queued messages and an entered
 * login PIN, and waits on wake_pipe when nothing is pending. Other threads hand over work through
 * notif_mutex and wake_pipe, or send directly under send_mutex, and they end the channel with stop
 * and then join before fini. The local and remote crypt counters each advance once per encrypted
 * payload, so frames must be sent and decrypted in stream order.
 */
#include "kestrin/ctrl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin/base64.h"
#include "kestrin/ctrl_messages.h"
#include "kestrin/endian.h"
#include "kestrin/http.h"
#include "kestrin/random.h"
#include "kestrin/rudp.h"
#include "kestrin/session.h"

// Room for the HTTP request and for the answer header, and also the most that the TCP message loop
// lets recv_buf hold.
#define CTRL_REQUEST_BUF_SIZE 512
// Time limit, in milliseconds, for the TCP connect, for each send and for the wait for the answer
// header.
#define CTRL_TIMEOUT_MS 5000
// One RUDP datagram's ctrl bytes are received into what is left of this much room.
#define CTRL_RUDP_RECV_ROOM 520

// Facts taken from the ctrl answer's headers. success needs HTTP 200 and an RP-Server-Type that
// decodes, if one was sent; server_type_valid needs exactly 16 decoded bytes.
struct KestrinCtrlResponse {
    bool server_type_valid;
    uint8_t rp_server_type[16];
    bool prohibit;
    bool success;
};

static void *ctrl_thread_func(void *user);
static KestrinErrorCode ctrl_request(KestrinCtrl *ctrl);
static void ctrl_message_received(KestrinCtrl *ctrl, uint16_t type, uint8_t *payload, size_t payload_size);
static void ctrl_failed(KestrinCtrl *ctrl, KestrinQuitReason reason);

// Every field the thread reads is set under notif_mutex. On failure the labels undo only what was
// already set up, in reverse order: a failing wake_pipe closes notif_pipe, then unlocks and
// finalises both mutexes.
KestrinErrorCode kestrin_ctrl_init(KestrinCtrl *ctrl, KestrinSession *session) {
    KestrinErrorCode err = kestrin_mutex_init(&ctrl->notif_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    err = kestrin_mutex_init(&ctrl->send_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_notif_mutex;
    kestrin_mutex_lock(&ctrl->notif_mutex);
    ctrl->session = session;
    ctrl->thread_started = false;
    ctrl->should_stop = false;
    ctrl->login_pin_entered = false;
    ctrl->login_pin = nullptr;
    ctrl->login_pin_size = 0;
    ctrl->msg_queue = nullptr;
    ctrl->login_pin_requested = false;
    ctrl->cant_display_announced = false;
    ctrl->cant_display_reported = false;
    ctrl->keyboard_text_counter = 0;
    ctrl->sock = KESTRIN_INVALID_SOCKET;
    ctrl->sock_ready = false;
    ctrl->recv_buf_size = 0;
    ctrl->crypt_counter_local = 0;
    ctrl->crypt_counter_remote = 0;
    err = kestrin_stop_pipe_init(&ctrl->notif_pipe);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_locked;
    err = kestrin_stop_pipe_init(&ctrl->wake_pipe);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_notif_pipe;
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    return KESTRIN_ERR_SUCCESS;

error_notif_pipe:
    kestrin_stop_pipe_fini(&ctrl->notif_pipe);
error_locked:
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    kestrin_mutex_fini(&ctrl->send_mutex);
error_notif_mutex:
    kestrin_mutex_fini(&ctrl->notif_mutex);
    return err;
}

// thread_started is set only once creation has succeeded, so join on a channel that never started
// returns at once.
KestrinErrorCode kestrin_ctrl_start(KestrinCtrl *ctrl) {
    KestrinErrorCode err = kestrin_thread_create(&ctrl->thread, ctrl_thread_func, ctrl);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    ctrl->thread_started = true;
    kestrin_thread_set_name(&ctrl->thread, "Kestrin Ctrl");
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_ctrl_stop(KestrinCtrl *ctrl) {
    // Raised before taking the lock too: the ctrl thread may be inside a send wait with the
    // lock held (heartbeat answer, feature messages), and only this pipe can end that wait.
    kestrin_stop_pipe_stop(&ctrl->notif_pipe);
    kestrin_mutex_lock(&ctrl->notif_mutex);
    // should_stop is written under the lock that the thread holds while it checks the flag, so the
    // thread sees it before it decides to wait again; raising wake_pipe ends an idle wait that is
    // already under way.
    ctrl->should_stop = true;
    kestrin_stop_pipe_stop(&ctrl->notif_pipe);
    kestrin_stop_pipe_stop(&ctrl->wake_pipe);
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    // Over RUDP the request's waits are the connection's own.
    if (ctrl->session->rudp)
        kestrin_stop_pipe_stop(&ctrl->session->rudp->stop_pipe);
    return KESTRIN_ERR_SUCCESS;
}

// thread_started is cleared only after a successful join, so a later join after a failure tries
// again.
KestrinErrorCode kestrin_ctrl_join(KestrinCtrl *ctrl) {
    if (!ctrl->thread_started)
        return KESTRIN_ERR_SUCCESS;
    KestrinErrorCode err = kestrin_thread_join(&ctrl->thread, nullptr);
    if (err == KESTRIN_ERR_SUCCESS)
        ctrl->thread_started = false;
    return err;
}

// Must come after join: the PIN and the queue are freed here without taking notif_mutex.
void kestrin_ctrl_fini(KestrinCtrl *ctrl) {
    kestrin_stop_pipe_fini(&ctrl->notif_pipe);
    kestrin_stop_pipe_fini(&ctrl->wake_pipe);
    free(ctrl->login_pin);
    ctrl->login_pin = nullptr;
    // Messages queued after the thread ended were never sent; they are dropped with the channel.
    while (ctrl->msg_queue) {
        KestrinCtrlMessage *msg = ctrl->msg_queue;
        ctrl->msg_queue = msg->next;
        free(msg->payload);
        free(msg);
    }
    kestrin_mutex_fini(&ctrl->send_mutex);
    kestrin_mutex_fini(&ctrl->notif_mutex);
}

void kestrin_ctrl_set_login_pin(KestrinCtrl *ctrl, const uint8_t *pin, size_t pin_size) {
    // An empty PIN still gets a one-byte block, so login_pin is never null once a PIN has been
    // entered. If the allocation fails, the function returns and leaves the earlier PIN state as
    // it was.
    uint8_t *copy = (uint8_t *)malloc(pin_size ? pin_size : 1);
    if (!copy)
        return;
    if (pin_size)
        memcpy(copy, pin, pin_size);
    kestrin_mutex_lock(&ctrl->notif_mutex);
    free(ctrl->login_pin);
    ctrl->login_pin = copy;
    ctrl->login_pin_size = pin_size;
    // Setting the flag and raising wake_pipe makes the thread leave its wait and send the PIN on
    // its next pass.
    ctrl->login_pin_entered = true;
    kestrin_stop_pipe_stop(&ctrl->wake_pipe);
    kestrin_mutex_unlock(&ctrl->notif_mutex);
}

// Copies the payload, so the caller may reuse its buffer at once. The message is appended at the
// tail so the thread sends messages in the order they were queued, and wake_pipe is raised to wake
// an idle thread.
KestrinErrorCode kestrin_ctrl_queue_message(KestrinCtrl *ctrl, uint16_t type, const uint8_t *payload,
                                            size_t payload_size) {
    if (payload_size && !payload)
        return KESTRIN_ERR_INVALID_DATA;
    KestrinCtrlMessage *msg = (KestrinCtrlMessage *)malloc(sizeof(KestrinCtrlMessage));
    if (!msg)
        return KESTRIN_ERR_MEMORY;
    msg->next = nullptr;
    msg->type = type;
    msg->payload = nullptr;
    msg->payload_size = payload_size;
    if (payload_size) {
        msg->payload = (uint8_t *)malloc(payload_size);
        if (!msg->payload) {
            free(msg);
            return KESTRIN_ERR_MEMORY;
        }
        memcpy(msg->payload, payload, payload_size);
    }
    kestrin_mutex_lock(&ctrl->notif_mutex);
    // The list keeps no tail pointer, so each append walks it from the head.
    KestrinCtrlMessage **tail = &ctrl->msg_queue;
    while (*tail)
        tail = &(*tail)->next;
    *tail = msg;
    kestrin_stop_pipe_stop(&ctrl->wake_pipe);
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    return KESTRIN_ERR_SUCCESS;
}

// Sends one frame. The header holds the payload size big-endian at byte 0, the type at byte 4 and
// zeros at bytes 6 and 7, and the payload follows, encrypted with the next local counter. It is
// called from the ctrl thread and from other threads, and send_mutex orders them.
KestrinErrorCode kestrin_ctrl_send_message(KestrinCtrl *ctrl, uint16_t type, const uint8_t *payload,
                                           size_t payload_size) {
    KestrinSession *session = ctrl->session;
    if (payload_size && !payload)
        return KESTRIN_ERR_INVALID_DATA;
    // The frame's size field is 32 bits wide.
    if (payload_size > UINT32_MAX)
        return KESTRIN_ERR_INVALID_DATA;
    KESTRIN_LOGV(session->log, "Ctrl sending message type %x, size %llx", type, (unsigned long long)payload_size);
    if (payload_size)
        kestrin_log_hexdump(session->log, KESTRIN_LOG_VERBOSE, payload, payload_size);

    // The payload is encrypted into a separate buffer so the caller's bytes stay unchanged, since
    // many callers pass static tables.
    uint8_t *enc = nullptr;
    if (payload_size) {
        enc = (uint8_t *)malloc(payload_size);
        if (!enc)
            return KESTRIN_ERR_MEMORY;
    }
    uint8_t header[KESTRIN_CTRL_MESSAGE_HEADER_SIZE];
    kestrin_store_be32(header, (uint32_t)payload_size);
    kestrin_store_be16(header + 4, type);
    header[6] = 0;
    header[7] = 0;

    // One sender at a time: the counter must match the order of the frames on the stream.
    kestrin_mutex_lock(&ctrl->send_mutex);
    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
    // sock_ready is set by ctrl_request once the HTTP exchange has succeeded and cleared by
    // ctrl_close_socket, both under send_mutex. Until then every send fails with
    // KESTRIN_ERR_UNINITIALIZED.
    if (!ctrl->sock_ready) {
        KESTRIN_LOGE(session->log, "Ctrl is not connected, can't send message type %x", type);
        err = KESTRIN_ERR_UNINITIALIZED;
        goto out;
    }
    // An empty payload is not encrypted and uses no counter value, which matches
    // ctrl_message_received, where only non-empty payloads are decrypted.
    if (payload_size) {
        uint64_t counter = ctrl->crypt_counter_local++;
        // Over RUDP the console decrypts the PIN with the counter's low 16 bits minus one.
        if (session->rudp && type == KESTRIN_CTRL_MESSAGE_TYPE_LOGIN_PIN_REP)
            counter = (uint64_t)(uint16_t)(counter & 0xffff) - 1;
        err = kestrin_rpcrypt_encrypt(&session->rpcrypt, counter, payload, enc, payload_size);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(session->log, "Ctrl failed to encrypt payload");
            goto out;
        }
    }
    if (session->rudp) {
        // Header and payload travel as one RUDP ctrl message.
        uint8_t *frame = (uint8_t *)malloc(sizeof(header) + payload_size);
        if (!frame) {
            err = KESTRIN_ERR_MEMORY;
            goto out;
        }
        memcpy(frame, header, sizeof(header));
        if (payload_size)
            memcpy(frame + sizeof(header), enc, payload_size);
        err = kestrin_rudp_send_ctrl_message(session->rudp, frame, sizeof(header) + payload_size);
        free(frame);
        if (err != KESTRIN_ERR_SUCCESS)
            KESTRIN_LOGE(session->log, "Failed to send Ctrl Message");
        goto out;
    }
    // Over TCP the header and the payload go out as two sends. Both can be ended by notif_pipe, so
    // a stop cuts short a send that would otherwise wait up to CTRL_TIMEOUT_MS.
    err = kestrin_socket_send_all(ctrl->sock, header, sizeof(header), &ctrl->notif_pipe, CTRL_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to send Ctrl Message Header");
        goto out;
    }
    if (payload_size) {
        err = kestrin_socket_send_all(ctrl->sock, enc, payload_size, &ctrl->notif_pipe, CTRL_TIMEOUT_MS);
        if (err != KESTRIN_ERR_SUCCESS)
            KESTRIN_LOGE(session->log, "Failed to send Ctrl Message Payload");
    }
out:
    kestrin_mutex_unlock(&ctrl->send_mutex);
    // enc is freed only after the lock is released; for an empty payload it is still null.
    free(enc);
    return err;
}

// sock_ready is cleared under send_mutex, so no sender can pick up the descriptor while it is
// being closed. A second call finds an invalid socket and only resets the fields.
static void ctrl_close_socket(KestrinCtrl *ctrl) {
    kestrin_mutex_lock(&ctrl->send_mutex);
    ctrl->sock_ready = false;
    if (KESTRIN_SOCKET_IS_VALID(ctrl->sock))
        close(ctrl->sock);
    ctrl->sock = KESTRIN_INVALID_SOCKET;
    kestrin_mutex_unlock(&ctrl->send_mutex);
}

static void ctrl_failed(KestrinCtrl *ctrl, KestrinQuitReason reason) {
    KestrinSession *session = ctrl->session;
    kestrin_mutex_lock(&session->state_mutex);
    // A stop that was asked for is why the session ends; the ctrl channel failing on its way
    // down must not replace that reason.
    if (!session->should_stop)
        session->quit_reason = reason;
    // Sets ctrl_failed and signals state_cond so that a thread waiting on the session state wakes
    // and sees it.
    session->ctrl_failed = true;
    kestrin_cond_signal(&session->state_cond);
    kestrin_mutex_unlock(&session->state_mutex);
}

// Appends a ctrl frame carried in an RUDP message when its size field agrees with what arrived;
// anything else is not a frame of ours and is left out.
static void ctrl_rudp_append(KestrinCtrl *ctrl, const uint8_t *data, size_t data_size, size_t offset,
                             size_t expected_after_size_field) {
    if (data_size < offset + KESTRIN_CTRL_MESSAGE_HEADER_SIZE)
        return;
    if (kestrin_load_be32(data + offset) != expected_after_size_field)
        return;
    // Bytes beyond recv_buf's free room are cut off, so a frame that does not fit is kept only in
    // part.
    size_t count = data_size - offset;
    if (count > sizeof(ctrl->recv_buf) - ctrl->recv_buf_size)
        count = sizeof(ctrl->recv_buf) - ctrl->recv_buf_size;
    memcpy(ctrl->recv_buf + ctrl->recv_buf_size, data + offset, count);
    ctrl->recv_buf_size += count;
}

// Where the ctrl frame starts in the data of an RUDP message of this subtype.
static size_t ctrl_rudp_payload_offset(uint8_t subtype) {
    // Any other subtype, 0x02 and 0x36 among them, puts the frame 2 bytes in.
    switch (subtype) {
    case 0x12: return 8;
    case 0x26: return 6;
    default: return 2;
    }
}

// One RUDP datagram on the control hole, with notif_mutex held. False ends the thread (the ctrl
// failure is reported here).
static bool ctrl_rudp_receive(KestrinCtrl *ctrl) {
    KestrinSession *session = ctrl->session;
    KestrinRudp *rudp = session->rudp;
    KestrinRudpMessage message;
    // room shrinks by what recv_buf already holds and stops at 0: with 500 bytes held, at most 20
    // are asked for, and with 600 held, 0.
    size_t room = CTRL_RUDP_RECV_ROOM - (ctrl->recv_buf_size < CTRL_RUDP_RECV_ROOM ? ctrl->recv_buf_size : CTRL_RUDP_RECV_ROOM);
    KestrinErrorCode err = kestrin_rudp_recv(rudp, room, &message);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to receive Rudp ctrl packet");
        ctrl_failed(ctrl, KESTRIN_QUIT_REASON_CTRL_UNKNOWN);
        return false;
    }
    // Only the first message is checked here; one of 3 bytes or fewer ends the channel.
    if (message.data_size <= 3) {
        KESTRIN_LOGE(session->log, "Rudp ctrl message response too small");
        kestrin_rudp_print_message(rudp, &message);
        kestrin_rudp_message_free(&message);
        ctrl_failed(ctrl, KESTRIN_QUIT_REASON_CTRL_UNKNOWN);
        return false;
    }
    uint16_t remote_counter = message.remote_counter;
    uint16_t last_acked = 0;
    bool finished = false;
    // The received message may chain further messages through next, and each of them is handled in
    // turn.
    for (KestrinRudpMessage *m = &message; m; m = m->next) {
        switch (m->subtype) {
        case 0x12:
        case 0x26:
        case 0x36:
            // Bytes 2 and 3 are passed to kestrin_rudp_ack_packet, and last_acked keeps them for
            // acking unknown messages later in the chain.
            if (m->data_size >= 4) {
                last_acked = kestrin_load_be16(m->data + 2);
                kestrin_rudp_ack_packet(rudp, last_acked);
            }
            // The message carries a ctrl frame as 0x02 does.
            [[fallthrough]];
        case 0x02: {
            // Each part that carries data is answered with an ack of the counter taken from the
            // first message.
            kestrin_rudp_send_ack(rudp, remote_counter);
            size_t offset = ctrl_rudp_payload_offset(m->subtype);
            // Checked here as well so that the size subtraction below cannot wrap.
            if (m->data_size >= offset + KESTRIN_CTRL_MESSAGE_HEADER_SIZE)
                ctrl_rudp_append(ctrl, m->data, m->data_size, offset,
                                 m->data_size - offset - KESTRIN_CTRL_MESSAGE_HEADER_SIZE);
            break;
        }
        case 0x24:
            if (m->data_size >= 4) {
                last_acked = kestrin_load_be16(m->data + 2);
                kestrin_rudp_ack_packet(rudp, last_acked);
            }
            break;
        // A finish part fails the channel only once, however many arrive, and the function still
        // returns true, so the thread stays in its loop until it is stopped.
        case 0xC0:
            if (!finished) {
                KESTRIN_LOGI(session->log, "Received rudp finish message, stopping ctrl.");
                ctrl_failed(ctrl, KESTRIN_QUIT_REASON_CTRL_UNKNOWN);
                finished = true;
            }
            break;
        // Unknown parts are acked too, and when they are at least 12 bytes long they are read as a
        // frame at offset 4 whose size field must equal data_size - 12.
        default:
            KESTRIN_LOGI(session->log, "Received message of unknown type: 0x%04x", m->type);
            kestrin_rudp_ack_packet(rudp, last_acked);
            kestrin_rudp_send_ack(rudp, remote_counter);
            if (m->data_size >= 12)
                ctrl_rudp_append(ctrl, m->data, m->data_size, 4, m->data_size - 12);
            break;
        }
    }
    kestrin_rudp_message_free(&message);
    return true;
}

// notif_mutex is held for the whole life of the thread, except around waits, sends and connects,
// so should_stop, the queue and the PIN fields are always read under it.
static void *ctrl_thread_func(void *user) {
    KestrinCtrl *ctrl = (KestrinCtrl *)user;
    KestrinSession *session = ctrl->session;
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_CTRL);
    kestrin_mutex_lock(&ctrl->notif_mutex);

    KestrinErrorCode err = ctrl_request(ctrl);
    if (err != KESTRIN_ERR_SUCCESS) {
        // A console that refuses the ctrl connection is told apart from one that fails later.
        ctrl_failed(ctrl, err == KESTRIN_ERR_CONNECTION_REFUSED ? KESTRIN_QUIT_REASON_CTRL_CONNECTION_REFUSED
                                                                : KESTRIN_QUIT_REASON_CTRL_CONNECT_FAILED);
        kestrin_mutex_unlock(&ctrl->notif_mutex);
        return nullptr;
    }
    KESTRIN_LOGI(session->log, "Ctrl connected");

    for (;;) {
        for (;;) {
            KestrinCtrlFrame frame;
            // Every complete frame already buffered is dispatched before any wait, because one
            // receive can bring several frames or the tail end of the HTTP answer.
            KestrinCtrlFrameStatus status = kestrin_ctrl_frame_next(ctrl->recv_buf, ctrl->recv_buf_size, &frame);
            // A frame larger than the buffer can ever hold ends the channel.
            if (status == KESTRIN_CTRL_FRAME_TOO_BIG) {
                KESTRIN_LOGE(session->log, "Ctrl buffer overflow!");
                ctrl_failed(ctrl, KESTRIN_QUIT_REASON_CTRL_UNKNOWN);
                goto end;
            }
            if (status != KESTRIN_CTRL_FRAME_COMPLETE)
                break;
            // The payload is decrypted in place inside recv_buf, directly after the header.
            ctrl_message_received(ctrl, frame.type,
                                  frame.payload_size ? ctrl->recv_buf + KESTRIN_CTRL_MESSAGE_HEADER_SIZE : nullptr,
                                  frame.payload_size);
            // The frame is removed only after dispatch, and the rest is moved to the front so that
            // the next frame again starts at offset 0.
            ctrl->recv_buf_size -= frame.frame_size;
            memmove(ctrl->recv_buf, ctrl->recv_buf + frame.frame_size, ctrl->recv_buf_size);
        }

        // The thread waits only when nothing is pending. The flags are checked and wake_pipe is
        // reset before the lock is dropped, so a queue, PIN or stop arriving in between raises the
        // pipe again and ends the wait at once.
        if (!ctrl->should_stop && !ctrl->msg_queue && !ctrl->login_pin_entered && session->rudp) {
            kestrin_stop_pipe_reset(&ctrl->wake_pipe);
            kestrin_mutex_unlock(&ctrl->notif_mutex);
            // -1 means no time limit; only data on the connection or wake_pipe ends the wait.
            err = kestrin_rudp_select(session->rudp, &ctrl->wake_pipe, -1);
            kestrin_mutex_lock(&ctrl->notif_mutex);
            // On data the new bytes are parsed before anything else. KESTRIN_ERR_CANCELED means
            // wake_pipe was raised and falls through to the queue, PIN and stop checks below.
            if (err == KESTRIN_ERR_SUCCESS) {
                if (!ctrl_rudp_receive(ctrl))
                    goto end;
                continue;
            } else if (err != KESTRIN_ERR_CANCELED) {
                KESTRIN_LOGE(session->log, "Ctrl select error: %s", kestrin_error_string(err));
                goto end;
            }
        } else if (!ctrl->should_stop && !ctrl->msg_queue && !ctrl->login_pin_entered) {
            kestrin_stop_pipe_reset(&ctrl->wake_pipe);
            kestrin_mutex_unlock(&ctrl->notif_mutex);
            err = kestrin_stop_pipe_select_single(&ctrl->wake_pipe, ctrl->sock, false, -1);
            kestrin_mutex_lock(&ctrl->notif_mutex);
            if (err == KESTRIN_ERR_SUCCESS) {
                // A frame never needs 513 bytes, so what is held is below 512 and there is room.
                assert(ctrl->recv_buf_size < CTRL_REQUEST_BUF_SIZE);
                // Over TCP the buffer is only filled up to CTRL_REQUEST_BUF_SIZE bytes in total.
                ssize_t received = recv(ctrl->sock, ctrl->recv_buf + ctrl->recv_buf_size,
                                        CTRL_REQUEST_BUF_SIZE - ctrl->recv_buf_size, 0);
                if (received > 0) {
                    KESTRIN_LOGI(session->log, "CTRL RECEIVED");
                    kestrin_log_hexdump(session->log, KESTRIN_LOG_INFO, ctrl->recv_buf + ctrl->recv_buf_size,
                                        (size_t)received);
                    ctrl->recv_buf_size += (size_t)received;
                    continue;
                }
                if (received == 0)
                    goto end;  // the console closed the connection
                // Interrupted or spurious wake-ups just go back to waiting.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                KESTRIN_LOGE(session->log, "Ctrl failed to recv: %d", errno);
                ctrl_failed(ctrl, KESTRIN_QUIT_REASON_CTRL_UNKNOWN);
                goto end;
            } else if (err != KESTRIN_ERR_CANCELED) {
                KESTRIN_LOGE(session->log, "Ctrl select error: %s", kestrin_error_string(err));
                goto end;
            }
        }

        // Each message is unlinked under the lock and sent without it, so callers can queue more
        // in the meantime. A send error is not passed on, and the message is freed either way.
        while (ctrl->msg_queue) {
            KestrinCtrlMessage *msg = ctrl->msg_queue;
            ctrl->msg_queue = msg->next;
            kestrin_mutex_unlock(&ctrl->notif_mutex);
            kestrin_ctrl_send_message(ctrl, msg->type, msg->payload, msg->payload_size);
            free(msg->payload);
            free(msg);
            kestrin_mutex_lock(&ctrl->notif_mutex);
        }

        // The PIN is taken out of the shared fields before unlocking, so a new PIN set in the
        // meantime is kept for the next pass rather than freed here.
        if (ctrl->login_pin_entered) {
            KESTRIN_LOGI(session->log, "Ctrl received entered Login PIN, sending to console");
            uint8_t *pin = ctrl->login_pin;
            size_t pin_size = ctrl->login_pin_size;
            ctrl->login_pin = nullptr;
            ctrl->login_pin_size = 0;
            ctrl->login_pin_entered = false;
            kestrin_mutex_unlock(&ctrl->notif_mutex);
            kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_LOGIN_PIN_REP, pin, pin_size);
            free(pin);
            kestrin_mutex_lock(&ctrl->notif_mutex);
            // Loops back so that frames which arrived in the meantime are dispatched before a stop
            // is checked.
            continue;
        }

        // Stop is checked last, so queued messages and a pending PIN go out first.
        if (ctrl->should_stop) {
            KESTRIN_LOGI(session->log, "Ctrl requested to stop");
            break;
        }
    }

// The socket is closed after the lock is released. sock_ready drops, so any later send fails with
// KESTRIN_ERR_UNINITIALIZED.
end:
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    ctrl_close_socket(ctrl);
    return nullptr;
}

// Called with notif_mutex held; the lock is released around the connect.
static KestrinErrorCode ctrl_connect(KestrinCtrl *ctrl) {
    KestrinSession *session = ctrl->session;
    sockaddr_storage addr;
    // A copy of the session address gets the ctrl port, which leaves connect_addr itself
    // unchanged.
    memcpy(&addr, &session->connect_addr, sizeof(addr));
    socklen_t addr_len;
    if (addr.ss_family == AF_INET) {
        ((sockaddr_in *)&addr)->sin_port = htons(KESTRIN_CTRL_PORT);
        addr_len = sizeof(sockaddr_in);
    } else if (addr.ss_family == AF_INET6) {
        ((sockaddr_in6 *)&addr)->sin6_port = htons(KESTRIN_CTRL_PORT);
        addr_len = sizeof(sockaddr_in6);
    } else {
        KESTRIN_LOGE(session->log, "Ctrl got invalid sockaddr");
        return KESTRIN_ERR_INVALID_DATA;
    }

    kestrin_socket_t sock = socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!KESTRIN_SOCKET_IS_VALID(sock)) {
        KESTRIN_LOGE(session->log, "Session ctrl socket creation failed.");
        return KESTRIN_ERR_NETWORK;
    }
    // Non-blocking so that the connect and later sends can be cut short through notif_pipe.
    KestrinErrorCode err = kestrin_socket_set_nonblock(sock, true);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to set ctrl socket to non-blocking: %s", kestrin_error_string(err));
        close(sock);
        return err;
    }

    kestrin_mutex_unlock(&ctrl->notif_mutex);
    // The lock is dropped for up to CTRL_TIMEOUT_MS so that stop can take it and raise the pipe.
    err = kestrin_stop_pipe_connect(&ctrl->notif_pipe, sock, (sockaddr *)&addr, addr_len, CTRL_TIMEOUT_MS);
    kestrin_mutex_lock(&ctrl->notif_mutex);
    if (err == KESTRIN_ERR_CANCELED) {
        if (ctrl->should_stop)
            KESTRIN_LOGI(session->log, "Ctrl requested to stop while connecting");
        else
            KESTRIN_LOGE(session->log, "Ctrl notif pipe signaled without should_stop during connect");
        close(sock);
        return err;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Ctrl connect failed: %s", kestrin_error_string(err));
        close(sock);
        return err;
    }
    KESTRIN_LOGI(session->log, "Ctrl connected to %s:%d", session->hostname, KESTRIN_CTRL_PORT);
    // sock is published under send_mutex, but sock_ready stays false until ctrl_request has
    // accepted the HTTP answer.
    kestrin_mutex_lock(&ctrl->send_mutex);
    ctrl->sock = sock;
    kestrin_mutex_unlock(&ctrl->send_mutex);
    return KESTRIN_ERR_SUCCESS;
}

// Encrypts value with the next local counter and writes its base64 text.
static KestrinErrorCode ctrl_encrypt_b64(KestrinCtrl *ctrl, const uint8_t *value, size_t size, char *out,
                                         size_t out_size) {
    // Values are at most 32 bytes. Each call uses up one counter value, so the order of the calls
    // in ctrl_request_run decides which counter encrypts each header.
    uint8_t enc[32];
    assert(size <= sizeof(enc));
    KestrinErrorCode err =
        kestrin_rpcrypt_encrypt(&ctrl->session->rpcrypt, ctrl->crypt_counter_local++, value, enc, size);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    return kestrin_base64_encode(enc, size, out, out_size);
}

// A non-200 answer leaves every flag false. An RP-Server-Type that fails to decode clears success
// and stops the header scan; one that decodes to fewer than 16 bytes leaves server_type_valid
// false. RP-Prohibit counts only when its value parses as 1.
static void ctrl_response_parse(KestrinCtrlResponse *response, KestrinHttpResponse *http_response) {
    memset(response, 0, sizeof(*response));
    if (http_response->code != 200)
        return;
    response->success = true;
    for (KestrinHttpHeader *header = http_response->headers; header; header = header->next) {
        if (strcmp(header->key, "RP-Server-Type") == 0) {
            size_t decoded_size = sizeof(response->rp_server_type);
            KestrinErrorCode err =
                kestrin_base64_decode(header->value, strlen(header->value), response->rp_server_type, &decoded_size);
            if (err != KESTRIN_ERR_SUCCESS) {
                response->success = false;
                break;
            }
            response->server_type_valid = decoded_size == sizeof(response->rp_server_type);
        } else if (strcmp(header->key, "RP-Prohibit") == 0) {
            response->prohibit = strtol(header->value, nullptr, 10) == 1;
        }
    }
}

// Sends the request and receives the answer's header. A failed send is logged here and leaves
// *send_failed set: it ends the request as it is, without the resend a receive time-out earns.
static KestrinErrorCode ctrl_send_request(KestrinCtrl *ctrl, const char *request, size_t request_size, char *buf,
                                          size_t *header_size, size_t *received_size, bool *send_failed) {
    KestrinSession *session = ctrl->session;
    *send_failed = false;
    // The lock is released around each network wait so that stop can take it; the waits themselves
    // end when notif_pipe is raised.
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    KestrinErrorCode err =
        kestrin_socket_send_all(ctrl->sock, (const uint8_t *)request, request_size, &ctrl->notif_pipe, CTRL_TIMEOUT_MS);
    kestrin_mutex_lock(&ctrl->notif_mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to send ctrl request");
        *send_failed = true;
        return err;
    }
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    // received_size may exceed header_size when the first frames came in the same read as the
    // header.
    err = kestrin_recv_http_header(ctrl->sock, buf, CTRL_REQUEST_BUF_SIZE, header_size, received_size,
                                   &ctrl->notif_pipe, CTRL_TIMEOUT_MS);
    kestrin_mutex_lock(&ctrl->notif_mutex);
    return err;
}

// The RUDP init and cookie exchanges on the control hole, with notif_mutex released around them.
static KestrinErrorCode ctrl_rudp_handshake(KestrinCtrl *ctrl, uint16_t *remote_counter) {
    KestrinSession *session = ctrl->session;
    KestrinRudp *rudp = session->rudp;
    KESTRIN_LOGI(session->log, "CTRL - Starting RUDP session");
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    KestrinRudpMessage init_answer;
    // On the init answer, data past its first 8 bytes is echoed back as the payload of the cookie
    // request.
    KestrinErrorCode err = kestrin_rudp_send_recv(rudp, &init_answer, nullptr, 0, 0, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST,
                                                  KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8, 3);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "CTRL - Failed to init rudp");
        kestrin_mutex_lock(&ctrl->notif_mutex);
        return err;
    }
    KestrinRudpMessage cookie_answer;
    err = kestrin_rudp_send_recv(rudp, &cookie_answer, init_answer.data + 8, init_answer.data_size - 8, 0,
                                 KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST, KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE, 2, 3);
    kestrin_rudp_message_free(&init_answer);
    // Only the cookie answer's counter is kept; it is the counter acked after the ctrl request.
    if (err == KESTRIN_ERR_SUCCESS) {
        *remote_counter = cookie_answer.remote_counter;
        kestrin_rudp_message_free(&cookie_answer);
    } else {
        KESTRIN_LOGE(session->log, "CTRL - Failed to pass rudp cookie");
    }
    kestrin_mutex_lock(&ctrl->notif_mutex);
    return err;
}

// Sends the request as an RUDP session message and receives the answer's header.
static KestrinErrorCode ctrl_rudp_send_request(KestrinCtrl *ctrl, const char *request, size_t request_size,
                                               char *buf, size_t *header_size, size_t *received_size,
                                               uint16_t *remote_counter) {
    KestrinSession *session = ctrl->session;
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    KestrinErrorCode err = kestrin_rudp_recv_http_header(session->rudp, session->log, remote_counter,
                                                         (const uint8_t *)request, request_size, buf,
                                                         CTRL_REQUEST_BUF_SIZE, header_size, received_size);
    kestrin_mutex_lock(&ctrl->notif_mutex);
    // A success with an empty header becomes KESTRIN_ERR_INVALID_RESPONSE, so the caller never
    // parses zero bytes.
    if (err == KESTRIN_ERR_SUCCESS && *header_size == 0)
        err = KESTRIN_ERR_INVALID_RESPONSE;
    return err;
}

static KestrinErrorCode ctrl_request_run(KestrinCtrl *ctrl) {
    KestrinSession *session = ctrl->session;
    // Both counters start at 0 with the channel. The headers below take local values 0, 1 and 2,
    // plus 3 and 4 when bitrate and streaming type are sent.
    ctrl->crypt_counter_local = 0;
    ctrl->crypt_counter_remote = 0;

    uint16_t rudp_counter = 0;  // the console's counter to acknowledge
    // RUDP reuses the session's existing connection and only runs the init and cookie exchange,
    // while TCP opens a new socket to the ctrl port.
    KestrinErrorCode err = session->rudp ? ctrl_rudp_handshake(ctrl, &rudp_counter) : ctrl_connect(ctrl);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;

    // Each buffer holds the base64 text of its value plus the terminator: the 10 ostype bytes give
    // 16 characters and 17 bytes, and 4 bytes give 8 characters and 9 bytes.
    char auth_b64[25], did_b64[45], ostype_b64[17], bitrate_b64[9], streaming_type_b64[9];
    static const uint8_t ostype[10] = {'W', 'i', 'n', '1', '0', '.', '0', '.', '0', 0};
    static const uint8_t start_bitrate[4] = {0, 0, 0, 0};
    // Targets ordered at or after KESTRIN_TARGET_PS4_10 send RP-StartBitrate, and PS5 targets also
    // send RP-StreamingType.
    bool has_bitrate = session->target >= KESTRIN_TARGET_PS4_10;
    bool has_streaming_type = kestrin_target_is_ps5(session->target);
    err = ctrl_encrypt_b64(ctrl, session->regist_key, sizeof(session->regist_key), auth_b64, sizeof(auth_b64));
    if (err == KESTRIN_ERR_SUCCESS)
        err = ctrl_encrypt_b64(ctrl, session->device_id, sizeof(session->device_id), did_b64, sizeof(did_b64));
    if (err == KESTRIN_ERR_SUCCESS)
        err = ctrl_encrypt_b64(ctrl, ostype, sizeof(ostype), ostype_b64, sizeof(ostype_b64));
    if (err == KESTRIN_ERR_SUCCESS && has_bitrate)
        err = ctrl_encrypt_b64(ctrl, start_bitrate, sizeof(start_bitrate), bitrate_b64, sizeof(bitrate_b64));
    if (err == KESTRIN_ERR_SUCCESS && has_streaming_type) {
        uint8_t streaming_type[4] = {0, 0, 0, 0};
        // The first byte is 2 for H265, 3 for H265 HDR and 1 for any other codec; the other three
        // bytes stay 0.
        switch (session->video_profile.codec) {
        case KESTRIN_CODEC_H265: streaming_type[0] = 2; break;
        case KESTRIN_CODEC_H265_HDR: streaming_type[0] = 3; break;
        default: streaming_type[0] = 1; break;
        }
        err = ctrl_encrypt_b64(ctrl, streaming_type, sizeof(streaming_type), streaming_type_b64,
                               sizeof(streaming_type_b64));
    }
    if (err != KESTRIN_ERR_SUCCESS)
        return err;

    const char *path;
    if (session->target == KESTRIN_TARGET_PS4_8 || session->target == KESTRIN_TARGET_PS4_9)
        path = "/sce/rp/session/ctrl";
    else if (!kestrin_target_is_ps5(session->target))
        path = "/sie/ps4/rp/sess/ctrl";
    else
        path = "/sie/ps5/rp/sess/ctrl";
    const char *rp_version = kestrin_rp_version_string(session->target);
    // A target with no version string sends an empty RP-Version header.
    if (!rp_version)
        rp_version = "";
    // With a holepunch session, the Host header names the port that the holepunch reports;
    // otherwise it names the fixed ctrl port.
    int port = session->holepunch_session ? session->holepunch_ops->get_ctrl_port(session->holepunch_session)
                                          : KESTRIN_CTRL_PORT;

    char request[CTRL_REQUEST_BUF_SIZE];
    // An optional header that is absent is filled in as three empty strings, and the final \r\n
    // ends the header block.
    int request_len = snprintf(
        request, sizeof(request),
        "GET %s HTTP/1.1\r\n"
        "Host: %s:%d\r\n"
        "User-Agent: remoteplay Windows\r\n"
        "Connection: keep-alive\r\n"
        "Content-Length: 0\r\n"
        "RP-Auth: %s\r\n"
        "RP-Version: %s\r\n"
        "RP-Did: %s\r\n"
        "RP-ControllerType: 3\r\n"
        "RP-ClientType: 11\r\n"
        "RP-OSType: %s\r\n"
        "RP-ConPath: 1\r\n"
        "%s%s%s%s%s%s\r\n",
        path, session->hostname, port, auth_b64, rp_version, did_b64, ostype_b64,
        has_bitrate ? "RP-StartBitrate: " : "", has_bitrate ? bitrate_b64 : "", has_bitrate ? "\r\n" : "",
        has_streaming_type ? "RP-StreamingType: " : "", has_streaming_type ? streaming_type_b64 : "",
        has_streaming_type ? "\r\n" : "");
    // A request that snprintf had to cut short counts as a failure rather than being sent
    // incomplete.
    if (request_len < 0 || (size_t)request_len >= sizeof(request))
        return KESTRIN_ERR_UNKNOWN;
    KESTRIN_LOGI(session->log, "Sending ctrl request");
    kestrin_log_hexdump(session->log, KESTRIN_LOG_VERBOSE, (const uint8_t *)request, (size_t)request_len);

    char buf[CTRL_REQUEST_BUF_SIZE];
    size_t header_size = 0, received_size = 0;
    bool send_failed = false;
    if (session->rudp) {
        // The console counts one more on its side before the first message of a PS5.
        if (kestrin_target_is_ps5(session->target))
            ctrl->crypt_counter_local++;
        // For example, a PS5 sends all five headers, which leaves crypt_counter_local at 5, so
        // after the step above the first message is encrypted with 6.
        err = ctrl_rudp_send_request(ctrl, request, (size_t)request_len, buf, &header_size, &received_size,
                                     &rudp_counter);
        // Over RUDP a time-out earns one resend on the same connection.
        if (err == KESTRIN_ERR_TIMEOUT) {
            KESTRIN_LOGI(session->log, "Initial ctrl startup request timed out, resending ...");
            memset(buf, 0, sizeof(buf));
            err = ctrl_rudp_send_request(ctrl, request, (size_t)request_len, buf, &header_size, &received_size,
                                         &rudp_counter);
        }
    } else {
        err = ctrl_send_request(ctrl, request, (size_t)request_len, buf, &header_size, &received_size, &send_failed);
    }
    // Over TCP a time-out on the answer closes the socket, connects again and sends once more; a
    // failed send gets no retry.
    if (err == KESTRIN_ERR_TIMEOUT && !send_failed && !session->rudp) {
        KESTRIN_LOGI(session->log, "Initial ctrl startup request timed out, resending ...");
        memset(buf, 0, sizeof(buf));
        ctrl_close_socket(ctrl);
        err = ctrl_connect(ctrl);
        if (err != KESTRIN_ERR_SUCCESS)
            return err;
        err = ctrl_send_request(ctrl, request, (size_t)request_len, buf, &header_size, &received_size, &send_failed);
    }
    // The failed send was already logged in ctrl_send_request.
    if (send_failed)
        return err;
    if (err == KESTRIN_ERR_CANCELED) {
        KESTRIN_LOGI(session->log, "Ctrl canceled while receiving ctrl request response");
        return err;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to receive ctrl request response: %s", kestrin_error_string(err));
        if (err == KESTRIN_ERR_NETWORK)
            KESTRIN_LOGE(session->log, "Ctrl request response network error: %d", errno);
        return err;
    }
    assert(header_size <= received_size && received_size <= sizeof(buf));
    if (session->rudp) {
        // The console's counter from the answer is acknowledged before the answer is parsed.
        err = kestrin_rudp_send_ack(session->rudp, rudp_counter);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(session->log, "CTRL - Failed to send rudp ctrl request response ack message");
            return err;
        }
    }

    // What followed the blank line is the start of the message stream; keep it before the
    // parser cuts the header apart.
    size_t extra = received_size - header_size;
    memcpy(ctrl->recv_buf, buf + header_size, extra);
    // recv_buf_size stays 0 until the answer is accepted, so a failed request leaves no bytes for
    // the loop; it becomes extra only at the very end.
    ctrl->recv_buf_size = 0;

    KESTRIN_LOGI(session->log, "Ctrl received http header as response");
    kestrin_log_hexdump(session->log, KESTRIN_LOG_VERBOSE, (const uint8_t *)buf, header_size);
    KestrinHttpResponse http_response;
    err = kestrin_http_response_parse(&http_response, buf, header_size);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Failed to parse ctrl request response");
        return err;
    }
    KESTRIN_LOGI(session->log, "Ctrl received ctrl request http response");
    KestrinCtrlResponse response;
    ctrl_response_parse(&response, &http_response);
    if (!response.success) {
        KESTRIN_LOGE(session->log, "Ctrl http response was not successful. HTTP code was %d", (int)http_response.code);
        kestrin_http_response_fini(&http_response);
        return KESTRIN_ERR_UNKNOWN;
    }
    kestrin_http_response_fini(&http_response);

    // Decrypting RP-Server-Type takes remote counter 0, so the first frame from the console is
    // decrypted with 1.
    if (response.server_type_valid) {
        err = kestrin_rpcrypt_decrypt(&session->rpcrypt, ctrl->crypt_counter_remote++, response.rp_server_type,
                                      response.rp_server_type, sizeof(response.rp_server_type));
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(session->log, "Ctrl failed to decrypt RP-Server-Type");
            response.server_type_valid = false;
        }
    }
    if (response.server_type_valid) {
        uint8_t server_type = response.rp_server_type[0];
        KESTRIN_LOGI(session->log, "Ctrl got Server Type: %u", (unsigned)server_type);
        // With server type 0 and auto-downgrade on, a 1080p profile drops to 720p. It keeps 60 fps
        // only when that was the maximum: 60 stays 60, and any other value becomes 30.
        if (server_type == 0 && session->video_profile_auto_downgrade && session->video_profile.height == 1080) {
            KESTRIN_LOGI(session->log, "1080p was selected but server would not support it. Downgrading.");
            uint32_t fps = session->video_profile.max_fps == 60 ? 60 : 30;
            kestrin_connect_video_profile_preset(&session->video_profile, KESTRIN_VIDEO_RESOLUTION_PRESET_720p, fps);
        }
        // Types 0 and 1 force H264 whether or not auto-downgrade is on.
        if (server_type <= 1 && session->video_profile.codec != KESTRIN_CODEC_H264) {
            KESTRIN_LOGI(session->log, "A codec other than H264 was selected but server would not support it. Downgrading.");
            session->video_profile.codec = KESTRIN_CODEC_H264;
        }
    } else {
        KESTRIN_LOGE(session->log, "No valid Server Type in ctrl response");
    }

    // RP-Prohibit is reported to display_cb as true, the same signal that a can't-display message
    // sends.
    if (response.prohibit && session->display_cb)
        session->display_cb(session->display_cb_user, true);

    ctrl->recv_buf_size = extra;
    return KESTRIN_ERR_SUCCESS;
}

// The socket is marked ready only after the whole exchange has succeeded, and any failure closes
// it, so no message is sent on a channel that is only half set up.
static KestrinErrorCode ctrl_request(KestrinCtrl *ctrl) {
    KestrinErrorCode err = ctrl_request_run(ctrl);
    if (err != KESTRIN_ERR_SUCCESS) {
        ctrl_close_socket(ctrl);
        return err;
    }
    kestrin_mutex_lock(&ctrl->send_mutex);
    ctrl->sock_ready = true;
    kestrin_mutex_unlock(&ctrl->send_mutex);
    return KESTRIN_ERR_SUCCESS;
}

// Raises a keyboard event with a zero-terminated copy of the console's text, or none.
static void ctrl_keyboard_event(KestrinCtrl *ctrl, KestrinEventType type, const uint8_t *text, size_t text_size) {
    char *copy = nullptr;
    if (text_size) {
        copy = (char *)malloc(text_size + 1);
        // If the copy fails, the event still goes out, with no text.
        if (copy) {
            memcpy(copy, text, text_size);
            copy[text_size] = '\0';
        }
    }
    KestrinEvent event;
    memset(&event, 0, sizeof(event));
    event.type = type;
    event.keyboard.text_str = copy;
    kestrin_session_send_event(ctrl->session, &event);
    // The text is freed once kestrin_session_send_event returns, so the event's pointer is only
    // valid during that call.
    free(copy);
}

// Logs and drops a keyboard message whose text could not be read; otherwise it raises the event
// with the text that kestrin_ctrl_message_read found.
static void ctrl_keyboard_message(KestrinCtrl *ctrl, KestrinEventType event_type, const char *name,
                                  const KestrinCtrlMessageRead *read, size_t payload_size) {
    KestrinSession *session = ctrl->session;
    switch (read->text_verdict) {
    case KESTRIN_CTRL_TEXT_SHORT_HEADER:
        KESTRIN_LOGE(session->log,
                     "Ctrl received invalid message %s with payload size %zu while expected size is at least %zu", name,
                     payload_size, read->text_header_size);
        return;
    case KESTRIN_CTRL_TEXT_BEYOND_PAYLOAD:
        KESTRIN_LOGE(session->log, "Ctrl received %s with text length %u beyond its payload of size %zu", name,
                     (unsigned)read->text_claimed_size, payload_size);
        return;
    case KESTRIN_CTRL_TEXT_OK:
        break;
    }
    ctrl_keyboard_event(ctrl, event_type, read->text, read->text_size);
}

static void ctrl_message_session_id(KestrinCtrl *ctrl, const KestrinCtrlMessageRead *read, const uint8_t *payload,
                                    size_t payload_size) {
    KestrinSession *session = ctrl->session;
    // Held throughout so that a fallback id set by the session thread meanwhile is not replaced.
    kestrin_mutex_lock(&session->state_mutex);
    // Only the first id counts, whether it came from the console or from a fallback.
    if (session->ctrl_session_id_received) {
        KESTRIN_LOGW(session->log, "Received another Session Id Message");
        kestrin_mutex_unlock(&session->state_mutex);
        return;
    }

    // An id without the mark is only logged here; it is still used if it passes the checks below.
    if (read->session_id_verdict != KESTRIN_CTRL_SESSION_ID_EMPTY && !read->session_id_marked) {
        KESTRIN_LOGW(session->log, "Received presumably invalid Session Id:");
        kestrin_log_hexdump(session->log, KESTRIN_LOG_WARNING, payload, payload_size);
    }
    switch (read->session_id_verdict) {
    case KESTRIN_CTRL_SESSION_ID_EMPTY:
        KESTRIN_LOGE(session->log, "Invalid Session Id \"%.*s\" received", (int)payload_size, payload ? (const char *)payload : "");
        break;
    case KESTRIN_CTRL_SESSION_ID_TOO_LONG:
        KESTRIN_LOGE(session->log, "Received Session Id is too long");
        break;
    case KESTRIN_CTRL_SESSION_ID_TOO_SHORT:
        KESTRIN_LOGE(session->log, "Received Session Id is too short");
        break;
    case KESTRIN_CTRL_SESSION_ID_BAD_CHARACTERS:
        KESTRIN_LOGE(session->log, "Ctrl received Session Id contains invalid characters");
        break;
    case KESTRIN_CTRL_SESSION_ID_OK:
        break;
    }
    // Any rejected id leads to a generated fallback id.
    if (read->session_id_verdict != KESTRIN_CTRL_SESSION_ID_OK) {
        kestrin_ctrl_set_fallback_session_id(ctrl);
        kestrin_mutex_unlock(&session->state_mutex);
        return;
    }

    static_assert(sizeof(read->session_id) <= sizeof(session->session_id), "a valid session id fits the record");
    // The fixed-size id buffer is copied whole into the session record.
    memcpy(session->session_id, read->session_id, sizeof(read->session_id));
    KESTRIN_LOGI(session->log, "Ctrl received valid Session Id: %s", session->session_id);
    session->ctrl_session_id_received = true;
    kestrin_cond_signal(&session->state_cond);
    kestrin_mutex_unlock(&session->state_mutex);
}

// Runs on the ctrl thread with notif_mutex held. Every non-empty payload uses one remote counter
// value, even one that then fails to decrypt, which keeps the counter in step with the stream. The
// parsed fields come from kestrin_ctrl_message_read, and each type acts on them.
static void ctrl_message_received(KestrinCtrl *ctrl, uint16_t type, uint8_t *payload, size_t payload_size) {
    KestrinSession *session = ctrl->session;
    if (payload_size) {
        KestrinErrorCode err = kestrin_rpcrypt_decrypt(&session->rpcrypt, ctrl->crypt_counter_remote++, payload,
                                                       payload, payload_size);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(session->log, "Failed to decrypt payload for Ctrl Message type %#x", type);
            return;
        }
    }
    KESTRIN_LOGV(session->log, "Ctrl received message of type %#x, size %#llx", type, (unsigned long long)payload_size);
    if (payload_size)
        kestrin_log_hexdump(session->log, KESTRIN_LOG_VERBOSE, payload, payload_size);

    KestrinCtrlMessageRead read;
    kestrin_ctrl_message_read(type, payload, payload_size, &read);
    switch (type) {
    // State 1 arms the can't-display report. State 0 disarms it and tells display_cb that the
    // stream displays again, unless a can't-display was reported and has not been cleared yet.
    case KESTRIN_CTRL_MESSAGE_TYPE_DISPLAY_STATE:
        if (!read.has_state)
            break;
        if (read.state == 1) {
            ctrl->cant_display_announced = true;
        } else if (read.state == 0 && !ctrl->cant_display_reported) {
            ctrl->cant_display_announced = false;
            KESTRIN_LOGI(session->log, "Ctrl received message that the stream can now display.");
            if (session->display_cb)
                session->display_cb(session->display_cb_user, false);
        }
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_LOGIN_PIN_REQ:
        if (payload_size)
            KESTRIN_LOGW(session->log, "Ctrl received Login PIN request with non-empty payload");
        KESTRIN_LOGI(session->log, "Ctrl received Login PIN request");
        // A PIN request after the session id has arrived ends the channel; before it, the session
        // thread is woken to ask for a PIN. The flag decides later whether a wrong PIN asks again.
        ctrl->login_pin_requested = true;
        kestrin_mutex_lock(&session->state_mutex);
        if (session->ctrl_session_id_received) {
            ctrl_failed(ctrl, KESTRIN_QUIT_REASON_CTRL_UNKNOWN);
        } else {
            session->ctrl_login_pin_requested = true;
            kestrin_cond_signal(&session->state_cond);
        }
        kestrin_mutex_unlock(&session->state_mutex);
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_LOGIN:
        if (payload_size != 1) {
            KESTRIN_LOGW(session->log, "Ctrl received Login message with payload of size %#llx",
                         (unsigned long long)payload_size);
        }
        if (!read.has_state)
            break;
        // State 0 is success and 1 a wrong PIN, which asks the session for another PIN only if one
        // was requested; any other state is only logged.
        if (read.state == 0) {
            KESTRIN_LOGI(session->log, "Ctrl received Login message: success");
            ctrl->login_pin_requested = false;
        } else if (read.state == 1) {
            KESTRIN_LOGI(session->log, "Ctrl received Login message: PIN incorrect");
            if (ctrl->login_pin_requested) {
                KESTRIN_LOGI(session->log, "Ctrl requesting PIN from Session again");
                kestrin_mutex_lock(&session->state_mutex);
                session->ctrl_login_pin_requested = true;
                kestrin_cond_signal(&session->state_cond);
                kestrin_mutex_unlock(&session->state_mutex);
            } else {
                KESTRIN_LOGW(session->log, "Ctrl Login PIN incorrect message, but PIN was not requested");
            }
        } else {
            KESTRIN_LOGI(session->log, "Ctrl received Login message with state: %#x", read.state);
        }
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_CANT_DISPLAY: {
        if (!read.has_state)
            break;
        bool clears = read.cant_display_clears;
        // A can't-display is reported once, and only after DISPLAY_STATE 1. Further messages that
        // don't clear it are ignored until one that does resets the reported flag.
        if (ctrl->cant_display_announced && !clears && !ctrl->cant_display_reported) {
            if (session->display_cb)
                session->display_cb(session->display_cb_user, true);
            KESTRIN_LOGI(session->log, "Ctrl received message that the stream can't display due to displaying some "
                                       "content that can't be streamed.");
            ctrl->cant_display_reported = true;
        }
        if (ctrl->cant_display_reported && clears)
            ctrl->cant_display_reported = false;
        break;
    }
    case KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_OPEN:
        ctrl_keyboard_message(ctrl, KESTRIN_EVENT_KEYBOARD_OPEN, "keyboard open", &read, payload_size);
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_CLOSE_REMOTE: {
        KestrinEvent event;
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_KEYBOARD_REMOTE_CLOSE;
        kestrin_session_send_event(session, &event);
        break;
    }
    case KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_TEXT_CHANGE:
        ctrl_keyboard_message(ctrl, KESTRIN_EVENT_KEYBOARD_TEXT_CHANGE, "keyboard text change", &read, payload_size);
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_SESSION_ID:
        ctrl_message_session_id(ctrl, &read, payload, payload_size);
        // Features are enabled after every session id message, even when the id was rejected.
        kestrin_ctrl_enable_features(ctrl);
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_STREAM_SWITCH_ACK: {
        if (payload_size)
            KESTRIN_LOGW(session->log, "Ctrl received Switch to Stream Connection Ack with non-empty payload");
        kestrin_mutex_lock(&session->state_mutex);
        // Only the first ack is passed on to the session; later ones are logged.
        bool already = session->stream_connection_switch_received;
        kestrin_mutex_unlock(&session->state_mutex);
        if (already)
            KESTRIN_LOGI(session->log, "Received an extra stream connection switch ACK, ignoring...");
        else
            kestrin_session_set_stream_connection_switch_received(session);
        break;
    }
    case KESTRIN_CTRL_MESSAGE_TYPE_HEARTBEAT_REQ:
        if (payload_size)
            KESTRIN_LOGW(session->log, "Ctrl received Heartbeat request with non-empty payload");
        KESTRIN_LOGI(session->log, "Ctrl received Heartbeat, sending reply");
        // Answered directly rather than queued, so the reply goes out before the thread waits
        // again.
        kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_HEARTBEAT_REP, nullptr, 0);
        break;
    default:
        // Messages of unknown type are only hexdumped.
        if (payload_size)
            kestrin_log_hexdump(session->log, KESTRIN_LOG_WARNING, payload, payload_size);
        break;
    }
}

// Builds an id from whole seconds of the monotonic clock followed by the base64 text of 48 random
// bytes: 12345 seconds gives "12345" and then 64 characters. It is stored under state_mutex only
// if no id arrived first.
KestrinErrorCode kestrin_ctrl_set_fallback_session_id(KestrinCtrl *ctrl) {
    KestrinSession *session = ctrl->session;
    char session_id[sizeof(session->session_id)];
    // snprintf is given only 16 bytes, so the time part has at most 15 digits.
    int time_len = snprintf(session_id, 16, "%lld", (long long)(kestrin_time_now_monotonic_us() / 1000000));
    if (time_len < 0 || time_len >= 16) {
        KESTRIN_LOGI(session->log, "Error writing time to fallback session id");
        return KESTRIN_ERR_UNKNOWN;
    }
    uint8_t rand_bytes[48];
    KestrinErrorCode err = kestrin_random_bytes(rand_bytes, sizeof(rand_bytes));
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Couldn't generate random bytes to use for fallback session Id with error: %s.",
                     kestrin_error_string(err));
        return err;
    }
    // The base64 text starts right after the digits and is limited to the rest of the buffer.
    err = kestrin_base64_encode(rand_bytes, sizeof(rand_bytes), session_id + time_len,
                                sizeof(session_id) - (size_t)time_len);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "Couldn't base64 encode rand_bytes for fallback session Id with error: %s",
                     kestrin_error_string(err));
        return err;
    }

    kestrin_mutex_lock(&session->state_mutex);
    if (session->ctrl_session_id_received) {
        KESTRIN_LOGW(session->log, "Aleady received session Id don't need fallback.");
    } else {
        memcpy(session->session_id, session_id, sizeof(session->session_id));
        KESTRIN_LOGI(session->log, "Ctrl set fallback session Id %s", session->session_id);
        session->ctrl_session_id_received = true;
        kestrin_cond_signal(&session->state_cond);
    }
    kestrin_mutex_unlock(&session->state_mutex);
    return KESTRIN_ERR_SUCCESS;
}

// The mute and unmute payloads differ only in their third byte: 1 for mute and 0 for unmute.
static const uint8_t kMicMute[4] = {0x00, 0x01, 0x01, 0x59};
static const uint8_t kMicUnmute[4] = {0x00, 0x01, 0x00, 0x59};

// Sends each message directly, one after another: DualSense and keyboard setup when the session
// enables them, then the mic messages and ENABLE_FEATURES. Send errors are not checked, and
// success is always returned.
KestrinErrorCode kestrin_ctrl_enable_features(KestrinCtrl *ctrl) {
    KestrinSession *session = ctrl->session;
    if (session->enable_dualsense) {
        static const uint8_t enable_dualsense[3] = {0x00, 0x40, 0x00};
        static const uint8_t dualsense_features[16] = {0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0x00, 0x00,
                                                       0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
        KESTRIN_LOGI(session->log, "Enabling DualSense features");
        kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_DUALSENSE_ENABLE, enable_dualsense,
                                  sizeof(enable_dualsense));
        kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_DUALSENSE_FEATURES, dualsense_features,
                                  sizeof(dualsense_features));
    }
    if (session->enable_keyboard) {
        static const uint8_t enable_keyboard[16] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        static const uint8_t keyboard_toggle[1] = {0x01};
        KESTRIN_LOGI(session->log, "Enabling Keyboard");
        kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_ENABLE, enable_keyboard,
                                  sizeof(enable_keyboard));
        kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_ENABLE_TOGGLE, keyboard_toggle,
                                  sizeof(keyboard_toggle));
    }
    kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_MIC_TOGGLE, kMicMute, sizeof(kMicMute));
    kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_MIC_TOGGLE, kMicMute, sizeof(kMicMute));
    static const uint8_t enable_features[4] = {0, 0, 0, 0};
    kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_ENABLE_FEATURES, enable_features,
                              sizeof(enable_features));
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_ctrl_message_0x50(KestrinCtrl *ctrl) {
    // Queued, so it goes out from the ctrl thread after any messages queued before it.
    return kestrin_ctrl_queue_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_0x50, nullptr, 0);
}

// Payload layout: the counter at 0, the text length at 4 and again at 32, zeros in between, then
// the text from 36 with no terminator. For example, "ab" gives a 38-byte payload with length 2.
KestrinErrorCode kestrin_ctrl_keyboard_set_text(KestrinCtrl *ctrl, const char *text) {
    if (!text)
        return KESTRIN_ERR_INVALID_DATA;
    size_t text_size = strlen(text);
    // The length travels as a 32-bit field and the whole payload must fit one frame's size field.
    if (text_size > UINT32_MAX - 36)
        return KESTRIN_ERR_INVALID_DATA;
    size_t payload_size = 36 + text_size;
    uint8_t *payload = (uint8_t *)calloc(1, payload_size);
    if (!payload)
        return KESTRIN_ERR_MEMORY;
    kestrin_mutex_lock(&ctrl->notif_mutex);
    // The counter goes up under notif_mutex on every call, so two callers get distinct values; the
    // first text carries 1.
    uint32_t counter = ++ctrl->keyboard_text_counter;
    kestrin_mutex_unlock(&ctrl->notif_mutex);
    kestrin_store_be32(payload, counter);
    kestrin_store_be32(payload + 4, (uint32_t)text_size);
    kestrin_store_be32(payload + 32, (uint32_t)text_size);
    memcpy(payload + 36, text, text_size);
    KestrinErrorCode err =
        kestrin_ctrl_queue_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_SET_TEXT, payload, payload_size);
    free(payload);
    return err;
}

// Accept queues a big-endian 1 and reject a 0.
static KestrinErrorCode ctrl_keyboard_accept_reject(KestrinCtrl *ctrl, bool accept) {
    uint8_t payload[4];
    kestrin_store_be32(payload, accept ? 1 : 0);
    return kestrin_ctrl_queue_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_ACCEPT_REJECT, payload,
                                      sizeof(payload));
}

KestrinErrorCode kestrin_ctrl_keyboard_accept(KestrinCtrl *ctrl) { return ctrl_keyboard_accept_reject(ctrl, true); }

KestrinErrorCode kestrin_ctrl_keyboard_reject(KestrinCtrl *ctrl) { return ctrl_keyboard_accept_reject(ctrl, false); }

// Sent directly, not queued, so it fails with KESTRIN_ERR_UNINITIALIZED until the ctrl request has
// succeeded.
KestrinErrorCode kestrin_ctrl_go_home(KestrinCtrl *ctrl) {
    static const uint8_t payload[16] = {0x00, 0xff};
    KESTRIN_LOGV(ctrl->session->log, "Ctrl sending go to home screen message");
    KestrinErrorCode err = kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_GO_HOME, payload, sizeof(payload));
    if (err != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(ctrl->session->log, "Failed to go to home screen");
    return err;
}

// Sent directly, with the same readiness rule as go_home.
KestrinErrorCode kestrin_ctrl_connect_microphone(KestrinCtrl *ctrl) {
    static const uint8_t payload[2] = {0x00, 0x00};
    KESTRIN_LOGV(ctrl->session->log, "Ctrl sending microphone connect message");
    KestrinErrorCode err =
        kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_MIC_CONNECT, payload, sizeof(payload));
    if (err != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(ctrl->session->log, "Failed to connect mic");
    return err;
}

// Uses the same mute payload that kestrin_ctrl_enable_features sends, or its unmute counterpart.
KestrinErrorCode kestrin_ctrl_toggle_microphone(KestrinCtrl *ctrl, bool unmute) {
    KESTRIN_LOGV(ctrl->session->log, "Ctrl sending toggle microphone mute message: %s", unmute ? "unmute" : "mute");
    KestrinErrorCode err = kestrin_ctrl_send_message(ctrl, KESTRIN_CTRL_MESSAGE_TYPE_MIC_TOGGLE,
                                                     unmute ? kMicUnmute : kMicMute, sizeof(kMicMute));
    if (err != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(ctrl->session->log, "Failed to toggle mic mute");
    return err;
}
