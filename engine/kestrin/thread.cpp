/*
 * Wraps POSIX threads and synchronisation: threads that return their function's result through the
 * thread struct, recursive mutexes, condition variables timed on the monotonic clock, and a bool
 * var that pairs a flag with its own mutex and condition. Predicate waits loop on a check that the
 * caller supplies; the bool var functions supply one that reads the flag under the bool var's
 * mutex. A stop pipe holds a byte while stopped. The poll-based select, sleep and connect calls
 * watch its read end beside an optional socket, so a stop from any thread ends them. The start
 * hook and its user pointer are process-wide atomics.
 */
#include "kestrin/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "kestrin/clock.h"

namespace {

std::atomic<KestrinThreadStartHook> g_start_hook{nullptr};
std::atomic<void *> g_start_hook_user{nullptr};

// Entry point given to pthread_create. It writes the function's result into the KestrinThread
// instead of returning it, so the struct must stay alive at the same address until the thread is
// joined. The join functions read ret only after the join has succeeded.
void *ThreadTrampoline(void *arg) {
    auto *thread = static_cast<KestrinThread *>(arg);
    thread->ret = thread->func(thread->user);
    return nullptr;
}

// Absolute time `ms` from now on the given clock, as pthread waits want it.
timespec DeadlineAfter(clockid_t clock, uint64_t ms) {
    timespec ts;
    clock_gettime(clock, &ts);
    // Beyond a century the wait is without limit in practice; the cap keeps tv_sec from overflowing.
    constexpr uint64_t kMaxMs = 100ull * 365 * 24 * 3600 * 1000;
    if (ms > kMaxMs) ms = kMaxMs;
    // Whole seconds and the remaining nanoseconds are added separately. For example, tv_nsec
    // 900000000 plus 250 ms gives 1150000000, and the carry below turns that into one more second
    // and 150000000. The remainder adds at most 999000000, so one carry is always enough.
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

bool BoolVarIsSet(void *user) { return static_cast<KestrinBoolVar *>(user)->pred; }

}  // namespace

// ---- threads ----

KestrinErrorCode kestrin_thread_create(KestrinThread *thread, KestrinThreadFunc func, void *user) {
    // The fields are filled before pthread_create because the new thread may call func at once. On
    // failure no thread runs, and the struct must not be joined.
    thread->func = func;
    thread->user = user;
    thread->ret = nullptr;
    if (pthread_create(&thread->thread, nullptr, ThreadTrampoline, thread) != 0) return KESTRIN_ERR_THREAD;
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_thread_join(KestrinThread *thread, void **ret) {
    if (pthread_join(thread->thread, nullptr) != 0) return KESTRIN_ERR_THREAD;
    if (ret) *ret = thread->ret;
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_thread_timedjoin(KestrinThread *thread, void **ret, uint64_t timeout_ms) {
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline, so this wait follows the
    // wall clock, unlike the condition waits. A timeout and every other failure both come back as
    // KESTRIN_ERR_THREAD.
    timespec deadline = DeadlineAfter(CLOCK_REALTIME, timeout_ms);
    if (pthread_timedjoin_np(thread->thread, nullptr, &deadline) != 0) return KESTRIN_ERR_THREAD;
    if (ret) *ret = thread->ret;
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_thread_set_name(KestrinThread *, const char *) { return KESTRIN_ERR_SUCCESS; }

void kestrin_thread_set_start_hook(KestrinThreadStartHook hook, void *user) {
    // The user pointer is stored before the hook, and the run function loads the hook first. With
    // these sequentially consistent atomics, a thread that sees a new hook also sees its user
    // pointer or a later one.
    g_start_hook_user.store(user);
    g_start_hook.store(hook);
}

void kestrin_thread_start_hook_run(uint32_t role) {
    KestrinThreadStartHook hook = g_start_hook.load();
    if (hook) hook(role, g_start_hook_user.load());
}

// ---- mutexes ----

KestrinErrorCode kestrin_mutex_init(KestrinMutex *mutex) {
    // Because the mutex is recursive, a thread already holding it may lock it again, but each lock
    // needs its own unlock before other threads can take it. This lets a thread holding a bool
    // var's lock still call kestrin_bool_var_signal.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_mutex_fini(KestrinMutex *mutex) {
    pthread_mutex_destroy(&mutex->mutex);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_mutex_lock(KestrinMutex *mutex) {
    pthread_mutex_lock(&mutex->mutex);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_mutex_trylock(KestrinMutex *mutex) {
    return pthread_mutex_trylock(&mutex->mutex) == 0 ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_MUTEX_LOCKED;
}

KestrinErrorCode kestrin_mutex_unlock(KestrinMutex *mutex) {
    pthread_mutex_unlock(&mutex->mutex);
    return KESTRIN_ERR_SUCCESS;
}

// ---- condition variables ----

KestrinErrorCode kestrin_cond_init(KestrinCond *cond) {
    // Time-outs must not jump with the wall clock.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond->cond, &attr);
    pthread_condattr_destroy(&attr);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_cond_fini(KestrinCond *) { return KESTRIN_ERR_SUCCESS; }

KestrinErrorCode kestrin_cond_wait(KestrinCond *cond, KestrinMutex *mutex) {
    return pthread_cond_wait(&cond->cond, &mutex->mutex) == 0 ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_THREAD;
}

KestrinErrorCode kestrin_cond_timedwait(KestrinCond *cond, KestrinMutex *mutex, uint64_t timeout_ms) {
    // The monotonic deadline matches the clock set in kestrin_cond_init. A timeout_ms of 0 gives a
    // deadline already reached, so the call returns KESTRIN_ERR_TIMEOUT without blocking.
    timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, timeout_ms);
    int r = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
    if (r == 0) return KESTRIN_ERR_SUCCESS;
    if (r == ETIMEDOUT) return KESTRIN_ERR_TIMEOUT;
    return KESTRIN_ERR_THREAD;
}

KestrinErrorCode kestrin_cond_wait_pred(KestrinCond *cond, KestrinMutex *mutex, KestrinCheckPred check_pred,
                                        void *check_pred_user) {
    // The predicate is checked before the first wait, so a condition that is already true returns
    // at once instead of waiting for a signal sent earlier. The loop also absorbs spurious
    // wake-ups and wake-ups meant for other waiters.
    while (!check_pred(check_pred_user)) {
        KestrinErrorCode err = kestrin_cond_wait(cond, mutex);
        if (err != KESTRIN_ERR_SUCCESS) return err;
    }
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_cond_timedwait_pred(KestrinCond *cond, KestrinMutex *mutex, uint64_t timeout_ms,
                                             KestrinCheckPred check_pred, void *check_pred_user) {
    // A wake-up without the predicate waits again only for the time that is left.
    uint64_t start_ms = kestrin_time_now_monotonic_ms();
    uint64_t elapsed_ms = 0;
    while (true) {
        if (check_pred(check_pred_user)) return KESTRIN_ERR_SUCCESS;
        // timeout_ms - elapsed_ms cannot wrap, because the loop returns once elapsed reaches the
        // timeout. For example, with a 100 ms timeout, a wake-up at 30 ms with the predicate still
        // false leads to a second wait of 70 ms.
        KestrinErrorCode err = kestrin_cond_timedwait(cond, mutex, timeout_ms - elapsed_ms);
        if (err != KESTRIN_ERR_SUCCESS) return err;
        elapsed_ms = kestrin_time_now_monotonic_ms() - start_ms;
        if (elapsed_ms >= timeout_ms) return KESTRIN_ERR_TIMEOUT;
    }
}

KestrinErrorCode kestrin_cond_signal(KestrinCond *cond) {
    pthread_cond_signal(&cond->cond);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_cond_broadcast(KestrinCond *cond) {
    pthread_cond_broadcast(&cond->cond);
    return KESTRIN_ERR_SUCCESS;
}

// ---- bool vars ----

KestrinErrorCode kestrin_bool_var_init(KestrinBoolVar *var) {
    var->pred = false;
    kestrin_mutex_init(&var->mutex);
    kestrin_cond_init(&var->cond);
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_bool_var_fini(KestrinBoolVar *var) {
    kestrin_cond_fini(&var->cond);
    pthread_cond_destroy(&var->cond.cond);
    return kestrin_mutex_fini(&var->mutex);
}

KestrinErrorCode kestrin_bool_var_lock(KestrinBoolVar *var) { return kestrin_mutex_lock(&var->mutex); }

KestrinErrorCode kestrin_bool_var_unlock(KestrinBoolVar *var) { return kestrin_mutex_unlock(&var->mutex); }

KestrinErrorCode kestrin_bool_var_wait(KestrinBoolVar *var) {
    // The caller must hold the lock from kestrin_bool_var_lock, since the condition wait needs it;
    // BoolVarIsSet then reads pred under that lock. No function here sets pred back to false after
    // init, so once the var is signalled every wait returns at once.
    return kestrin_cond_wait_pred(&var->cond, &var->mutex, BoolVarIsSet, var);
}

KestrinErrorCode kestrin_bool_var_timedwait(KestrinBoolVar *var, uint64_t timeout_ms) {
    return kestrin_cond_timedwait_pred(&var->cond, &var->mutex, timeout_ms, BoolVarIsSet, var);
}

KestrinErrorCode kestrin_bool_var_signal(KestrinBoolVar *var) {
    // pred is set under the mutex, so a waiter between its predicate check and its wait cannot
    // miss the change. The wake-up is sent after unlocking.
    kestrin_mutex_lock(&var->mutex);
    var->pred = true;
    kestrin_mutex_unlock(&var->mutex);
    return kestrin_cond_signal(&var->cond);
}

KestrinErrorCode kestrin_bool_var_signal_all(KestrinBoolVar *var) {
    kestrin_mutex_lock(&var->mutex);
    var->pred = true;
    kestrin_mutex_unlock(&var->mutex);
    return kestrin_cond_broadcast(&var->cond);
}

// ---- stop pipes ----
// A pipe with a byte in it stays readable until the byte is drained, which makes the stop
// level-triggered: a stop given before a wait begins is not lost, and every wait sees it.

KestrinErrorCode kestrin_stop_pipe_init(KestrinStopPipe *stop_pipe) {
    // Non-blocking ends keep a stop from blocking on a full pipe and let reset end its reads with
    // EAGAIN. On failure both ends are set to -1, so fini closes nothing.
    if (pipe2(stop_pipe->fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        stop_pipe->fds[0] = stop_pipe->fds[1] = -1;
        return KESTRIN_ERR_UNKNOWN;
    }
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_stop_pipe_fini(KestrinStopPipe *stop_pipe) {
    if (stop_pipe->fds[0] >= 0) close(stop_pipe->fds[0]);
    if (stop_pipe->fds[1] >= 0) close(stop_pipe->fds[1]);
    stop_pipe->fds[0] = stop_pipe->fds[1] = -1;
}

void kestrin_stop_pipe_stop(KestrinStopPipe *stop_pipe) {
    // A full pipe (EAGAIN) is already readable, so the stop holds either way.
    const uint8_t one = 1;
    ssize_t r;
    do {
        r = write(stop_pipe->fds[1], &one, 1);
    } while (r < 0 && errno == EINTR);
}

KestrinErrorCode kestrin_stop_pipe_reset(KestrinStopPipe *stop_pipe) {
    // Reads in blocks of 64 bytes until the empty pipe reports EAGAIN. For example, three stops
    // leave three bytes: one read takes them all and the next read ends the loop. A read of 0
    // means the write end is closed and gives KESTRIN_ERR_UNKNOWN.
    uint8_t drain[64];
    while (true) {
        ssize_t r = read(stop_pipe->fds[0], drain, sizeof(drain));
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return KESTRIN_ERR_SUCCESS;
        return KESTRIN_ERR_UNKNOWN;
    }
}

KestrinErrorCode kestrin_stop_pipe_select_single(KestrinStopPipe *stop_pipe, kestrin_socket_t fd, bool write,
                                                 int64_t timeout_ms) {
    pollfd fds[2] = {};
    fds[0].fd = stop_pipe->fds[0];
    fds[0].events = POLLIN;
    nfds_t nfds = 1;
    if (KESTRIN_SOCKET_IS_VALID(fd)) {
        fds[1].fd = fd;
        fds[1].events = write ? POLLOUT : POLLIN;
        nfds = 2;
    }

    uint64_t deadline_ms = timeout_ms >= 0 ? kestrin_time_now_monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    while (true) {
        // The time left is recomputed on each pass, so retries after EINTR do not lengthen the
        // total wait. It is clamped because poll takes an int. For example, a 5000 ms timeout
        // interrupted at 1200 ms polls next for 3800 ms.
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            uint64_t now_ms = kestrin_time_now_monotonic_ms();
            uint64_t left_ms = now_ms < deadline_ms ? deadline_ms - now_ms : 0;
            wait_ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
        }
        int r = poll(fds, nfds, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return KESTRIN_ERR_UNKNOWN;
        }
        // The stop wins when both are ready.
        if (fds[0].revents) return KESTRIN_ERR_CANCELED;
        if (nfds == 2 && (fds[1].revents & POLLNVAL)) return KESTRIN_ERR_UNKNOWN;
        // Errors and hang-ups count as ready: the caller's next socket call reports them.
        if (nfds == 2 && fds[1].revents) return KESTRIN_ERR_SUCCESS;
        if (r == 0) {
            if (timeout_ms >= 0 && kestrin_time_now_monotonic_ms() >= deadline_ms) return KESTRIN_ERR_TIMEOUT;
            continue;
        }
        return KESTRIN_ERR_UNKNOWN;
    }
}

KestrinErrorCode kestrin_stop_pipe_connect(KestrinStopPipe *stop_pipe, kestrin_socket_t fd, const sockaddr *addr,
                                           socklen_t addrlen, int64_t timeout_ms) {
    if (connect(fd, addr, addrlen) == 0) return KESTRIN_ERR_SUCCESS;
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK)
        return errno == ECONNREFUSED ? KESTRIN_ERR_CONNECTION_REFUSED : KESTRIN_ERR_NETWORK;

    KestrinErrorCode err = kestrin_stop_pipe_select_single(stop_pipe, fd, true, timeout_ms);
    if (err != KESTRIN_ERR_SUCCESS) return err;

    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    // Writability alone does not show that the connection succeeded. getpeername succeeds only on
    // a connected socket. ENOTCONN marks a failed attempt, whose cause is then read from SO_ERROR.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0) return KESTRIN_ERR_SUCCESS;
    if (errno != ENOTCONN) return KESTRIN_ERR_UNKNOWN;

    int so_error = 0;
    socklen_t so_error_len = sizeof(so_error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_error_len) != 0) return KESTRIN_ERR_UNKNOWN;
    // Codes not listed, 0 included, give KESTRIN_ERR_UNKNOWN.
    switch (so_error) {
        case ETIMEDOUT: return KESTRIN_ERR_TIMEOUT;
        case ECONNREFUSED: return KESTRIN_ERR_CONNECTION_REFUSED;
        case EHOSTDOWN: return KESTRIN_ERR_HOST_DOWN;
        case EHOSTUNREACH: return KESTRIN_ERR_HOST_UNREACH;
        default: return KESTRIN_ERR_UNKNOWN;
    }
}
