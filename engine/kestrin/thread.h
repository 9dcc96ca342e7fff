// Threads, mutexes, condition variables, bool vars and stop pipes.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/socket.h"

// The returned value is kept in KestrinThread::ret and handed back through the ret argument of the
// join functions.
typedef void *(*KestrinThreadFunc)(void *user);

// The thread receives a pointer to this struct, so it must stay at one address until it is joined.
struct KestrinThread {
    pthread_t thread;
    KestrinThreadFunc func;
    void *user;
    // Written by the thread when func returns; read only after a successful join.
    void *ret;
};

// Role codes with which every library thread calls the start hook.
enum KestrinThreadRole : uint32_t {
    // These numbers are passed unchanged to the start hook as uint32_t, so renumbering them
    // changes what a hook sees.
    KESTRIN_THREAD_ROLE_CTRL = 0,
    KESTRIN_THREAD_ROLE_CONGESTION_CONTROL = 1,
    KESTRIN_THREAD_ROLE_DISCOVERY = 2,
    KESTRIN_THREAD_ROLE_DISCOVERY_SERVICE = 3,
    KESTRIN_THREAD_ROLE_TAKION = 4,
    KESTRIN_THREAD_ROLE_TAKION_SEND_BUFFER = 5,
    KESTRIN_THREAD_ROLE_RUDP_SEND_BUFFER = 6,
    KESTRIN_THREAD_ROLE_HOLEPUNCH_WS = 7,
    KESTRIN_THREAD_ROLE_FEEDBACK_SENDER = 8,
    KESTRIN_THREAD_ROLE_SESSION = 9,
    KESTRIN_THREAD_ROLE_REGIST = 10,
    KESTRIN_THREAD_ROLE_GKCRYPT = 11,
};

// Called with the role given to kestrin_thread_start_hook_run and the user pointer registered with
// the hook.
typedef void (*KestrinThreadStartHook)(uint32_t role, void *user);

KestrinErrorCode kestrin_thread_create(KestrinThread *thread, KestrinThreadFunc func, void *user);
KestrinErrorCode kestrin_thread_join(KestrinThread *thread, void **ret);
// Any failure, including a timeout, gives KESTRIN_ERR_THREAD. The deadline follows the wall clock.
KestrinErrorCode kestrin_thread_timedjoin(KestrinThread *thread, void **ret, uint64_t timeout_ms);
KestrinErrorCode kestrin_thread_set_name(KestrinThread *thread, const char *name);
void kestrin_thread_set_start_hook(KestrinThreadStartHook hook, void *user);
void kestrin_thread_start_hook_run(uint32_t role);

// Recursive: the owning thread may lock it again.
struct KestrinMutex {
    pthread_mutex_t mutex;
};

KestrinErrorCode kestrin_mutex_init(KestrinMutex *mutex);
KestrinErrorCode kestrin_mutex_fini(KestrinMutex *mutex);
KestrinErrorCode kestrin_mutex_lock(KestrinMutex *mutex);
// Gives KESTRIN_ERR_MUTEX_LOCKED without blocking when the lock is held by another thread. Any
// other failure gives the same code.
KestrinErrorCode kestrin_mutex_trylock(KestrinMutex *mutex);
KestrinErrorCode kestrin_mutex_unlock(KestrinMutex *mutex);

// Timed waits run on the monotonic clock.
struct KestrinCond {
    pthread_cond_t cond;
};

// Called while the mutex is held; returning true ends the wait with success.
typedef bool (*KestrinCheckPred)(void *user);

KestrinErrorCode kestrin_cond_init(KestrinCond *cond);
// Leaves the pthread condition in place; kestrin_bool_var_fini destroys its own condition
// directly.
KestrinErrorCode kestrin_cond_fini(KestrinCond *cond);
KestrinErrorCode kestrin_cond_wait(KestrinCond *cond, KestrinMutex *mutex);
KestrinErrorCode kestrin_cond_timedwait(KestrinCond *cond, KestrinMutex *mutex, uint64_t timeout_ms);
KestrinErrorCode kestrin_cond_wait_pred(KestrinCond *cond, KestrinMutex *mutex, KestrinCheckPred check_pred,
                                        void *check_pred_user);
KestrinErrorCode kestrin_cond_timedwait_pred(KestrinCond *cond, KestrinMutex *mutex, uint64_t timeout_ms,
                                             KestrinCheckPred check_pred, void *check_pred_user);
KestrinErrorCode kestrin_cond_signal(KestrinCond *cond);
KestrinErrorCode kestrin_cond_broadcast(KestrinCond *cond);

// pred is guarded by mutex, and cond wakes threads waiting for pred to become true.
struct KestrinBoolVar {
    KestrinCond cond;
    KestrinMutex mutex;
    bool pred;
};

KestrinErrorCode kestrin_bool_var_init(KestrinBoolVar *var);
KestrinErrorCode kestrin_bool_var_fini(KestrinBoolVar *var);
KestrinErrorCode kestrin_bool_var_lock(KestrinBoolVar *var);
KestrinErrorCode kestrin_bool_var_unlock(KestrinBoolVar *var);
// The caller must hold the lock taken with kestrin_bool_var_lock.
KestrinErrorCode kestrin_bool_var_wait(KestrinBoolVar *var);
KestrinErrorCode kestrin_bool_var_timedwait(KestrinBoolVar *var, uint64_t timeout_ms);
// Takes the lock itself. A thread already holding it may still call this, since the mutex is
// recursive.
KestrinErrorCode kestrin_bool_var_signal(KestrinBoolVar *var);
KestrinErrorCode kestrin_bool_var_signal_all(KestrinBoolVar *var);

// Level-triggered: once stopped, every wait ends with KESTRIN_ERR_CANCELED until reset.
struct KestrinStopPipe {
    // Both are -1 after a failed init or after fini.
    int fds[2];  // read end, write end (non-blocking pipe)
};

KestrinErrorCode kestrin_stop_pipe_init(KestrinStopPipe *stop_pipe);
void kestrin_stop_pipe_fini(KestrinStopPipe *stop_pipe);
void kestrin_stop_pipe_stop(KestrinStopPipe *stop_pipe);
// Empties the pipe so later waits block again. Gives KESTRIN_ERR_UNKNOWN if the write end is
// closed.
KestrinErrorCode kestrin_stop_pipe_reset(KestrinStopPipe *stop_pipe);
// fd may be KESTRIN_INVALID_SOCKET: then it is a sleep that a stop cuts short.
// timeout_ms < 0 waits without limit.
KestrinErrorCode kestrin_stop_pipe_select_single(KestrinStopPipe *stop_pipe, kestrin_socket_t fd, bool write,
                                                 int64_t timeout_ms);
// Ends with KESTRIN_ERR_CANCELED on a stop and with KESTRIN_ERR_TIMEOUT once the time is up.
static inline KestrinErrorCode kestrin_stop_pipe_sleep(KestrinStopPipe *stop_pipe, int64_t timeout_ms) {
    return kestrin_stop_pipe_select_single(stop_pipe, KESTRIN_INVALID_SOCKET, false, timeout_ms);
}
// The socket must be non-blocking.
KestrinErrorCode kestrin_stop_pipe_connect(KestrinStopPipe *stop_pipe, kestrin_socket_t fd, const sockaddr *addr,
                                           socklen_t addrlen, int64_t timeout_ms);
