// Threads, the recursive mutex, timed predicate waits, bool vars, stop pipes and the connect with
// time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/http.h"
#include "kestrin/thread.h"
#include "tests/support/loopback.h"

using namespace std::chrono_literals;

namespace {

// Returning the argument unchanged lets the joining side check that the thread's result reaches
// the join's out pointer, by comparing it with the address given at create.
void *ReturnUser(void *user) { return user; }

// A cheap way to let a test wait for a call that must end at once, without trusting a stopwatch.
template <typename Fn>
auto RunWithGenerousLimit(Fn fn) {
    // With std::launch::async, fn runs on its own thread, so a call that blocks forever shows up
    // as a failed expectation instead of a silent stall. The f.get() that follows still waits for
    // the result whatever wait_for reported.
    auto f = std::async(std::launch::async, fn);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << "the call hung";
    return f.get();
}

int TcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Closes every descriptor handed to Add when it is destroyed, so a test that stops early on an
// ASSERT still releases its sockets.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) close(fd);
    }
    // Returns the descriptor so that a creation call can be wrapped inline, as in
    // fds_.Add(TcpSocket()).
    int Add(int fd) {
        fds.push_back(fd);
        return fd;
    }
};

}  // namespace

TEST(Thread, JoinDeliversTheResult) {
    int marker = 0;
    KestrinThread t;
    ASSERT_EQ(kestrin_thread_create(&t, ReturnUser, &marker), KESTRIN_ERR_SUCCESS);
    void *ret = nullptr;
    ASSERT_EQ(kestrin_thread_join(&t, &ret), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(ret, &marker);

    // The same KestrinThread is created again only after the join above, so each create starts
    // from a joined handle.
    ASSERT_EQ(kestrin_thread_create(&t, ReturnUser, &marker), KESTRIN_ERR_SUCCESS);
    // A null out pointer is accepted: the thread's result is simply not reported.
    EXPECT_EQ(kestrin_thread_join(&t, nullptr), KESTRIN_ERR_SUCCESS);

    ASSERT_EQ(kestrin_thread_create(&t, ReturnUser, &marker), KESTRIN_ERR_SUCCESS);
    ret = nullptr;
    EXPECT_EQ(kestrin_thread_timedjoin(&t, &ret, 30000), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(ret, &marker);
    // Naming is checked on the handle that the timed join just finished with.
    EXPECT_EQ(kestrin_thread_set_name(&t, "Kestrin Session"), KESTRIN_ERR_SUCCESS);
}

TEST(Thread, StartHookGetsTheRole) {
    // These are static because the hook is a captureless lambda converted to a function pointer,
    // which can reach only static storage, not locals.
    static uint32_t seen_role = 99;
    static void *seen_user = nullptr;
    int user = 0;
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_CTRL);  // no hook: nothing happens
    kestrin_thread_set_start_hook(
        [](uint32_t role, void *u) {
            seen_role = role;
            seen_user = u;
        },
        &user);
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_GKCRYPT);
    // Clearing the hook keeps later runs from calling this lambda with a pointer to `user`, which
    // goes out of scope when the test returns.
    kestrin_thread_set_start_hook(nullptr, nullptr);
    EXPECT_EQ(seen_role, 11u);
    EXPECT_EQ(seen_user, &user);
}

TEST(Mutex, OwnerMayLockAgainOthersMayNot) {
    KestrinMutex m;
    kestrin_mutex_init(&m);
    kestrin_mutex_lock(&m);
    // The owner's second lock succeeds, so the mutex now needs two unlocks before another thread
    // can take it.
    EXPECT_EQ(kestrin_mutex_trylock(&m), KESTRIN_ERR_SUCCESS);  // the owner, again
    // The trylock must run on another thread, because on this one it would succeed as the owner
    // again.
    EXPECT_EQ(RunWithGenerousLimit([&] { return kestrin_mutex_trylock(&m); }), KESTRIN_ERR_MUTEX_LOCKED);
    // One unlock leaves one hold, so another thread still sees the mutex as locked.
    kestrin_mutex_unlock(&m);
    EXPECT_EQ(RunWithGenerousLimit([&] { return kestrin_mutex_trylock(&m); }), KESTRIN_ERR_MUTEX_LOCKED);
    kestrin_mutex_unlock(&m);
    EXPECT_EQ(RunWithGenerousLimit([&] {
                  KestrinErrorCode err = kestrin_mutex_trylock(&m);
                  // The unlock runs on the thread that took the lock, since the lock belongs to
                  // that thread.
                  if (err == KESTRIN_ERR_SUCCESS) kestrin_mutex_unlock(&m);
                  return err;
              }),
              KESTRIN_ERR_SUCCESS);
    kestrin_mutex_fini(&m);
}

TEST(Cond, TimedPredicateWaits) {
    KestrinMutex m;
    KestrinCond c;
    kestrin_mutex_init(&m);
    kestrin_cond_init(&c);
    bool flag = true;
    // Captureless, so it converts to the plain function pointer the wait takes, and it reads the
    // flag through the user pointer.
    auto pred = [](void *user) { return *static_cast<bool *>(user); };

    // A predicate that already holds returns at once, also with no time at all.
    kestrin_mutex_lock(&m);
    EXPECT_EQ(kestrin_cond_timedwait_pred(&c, &m, 0, pred, &flag), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_cond_wait_pred(&c, &m, pred, &flag), KESTRIN_ERR_SUCCESS);
    kestrin_mutex_unlock(&m);

    // Wake-ups without the predicate do not restart the clock: the wait ends with a time-out
    // no earlier than its limit.
    flag = false;
    std::atomic<bool> waiting_done{false};
    // It broadcasts every 5 ms, well inside the 200 ms limit, and each wake-up finds the flag
    // still false. A wait that restarted its timeout on each wake-up would never end.
    auto nagger = std::async(std::launch::async, [&] {
        while (!waiting_done) {
            // The nagger can take m only while the waiter is inside the wait, which releases m.
            kestrin_mutex_lock(&m);
            kestrin_cond_broadcast(&c);
            kestrin_mutex_unlock(&m);
            std::this_thread::sleep_for(5ms);
        }
    });
    kestrin_mutex_lock(&m);
    uint64_t start = kestrin_time_now_monotonic_ms();
    EXPECT_EQ(kestrin_cond_timedwait_pred(&c, &m, 200, pred, &flag), KESTRIN_ERR_TIMEOUT);
    EXPECT_GE(kestrin_time_now_monotonic_ms() - start, 200u);
    kestrin_mutex_unlock(&m);
    // Set after the unlock, so the nagger can still take m and see the flag on its next round.
    waiting_done = true;
    nagger.get();

    kestrin_mutex_lock(&m);
    EXPECT_EQ(kestrin_cond_timedwait(&c, &m, 10), KESTRIN_ERR_TIMEOUT);
    kestrin_mutex_unlock(&m);
    kestrin_cond_fini(&c);
    kestrin_mutex_fini(&m);
}

TEST(BoolVar, SignalEndsTheWaitAndTheFlagStays) {
    KestrinBoolVar var;
    kestrin_bool_var_init(&var);
    kestrin_bool_var_lock(&var);
    EXPECT_EQ(kestrin_bool_var_timedwait(&var, 20), KESTRIN_ERR_TIMEOUT);
    kestrin_bool_var_unlock(&var);

    // The signal may come before or after the lock below. Because the flag keeps the signal, the
    // wait ends in either order.
    auto signaller = std::async(std::launch::async, [&] { return kestrin_bool_var_signal(&var); });
    kestrin_bool_var_lock(&var);
    EXPECT_EQ(kestrin_bool_var_timedwait(&var, 30000), KESTRIN_ERR_SUCCESS);
    EXPECT_TRUE(var.pred);
    EXPECT_EQ(kestrin_bool_var_wait(&var), KESTRIN_ERR_SUCCESS);  // still set
    // Cleared under the lock, so the wait further down can succeed only through signal_all.
    var.pred = false;
    kestrin_bool_var_unlock(&var);
    EXPECT_EQ(signaller.get(), KESTRIN_ERR_SUCCESS);

    auto all = std::async(std::launch::async, [&] { return kestrin_bool_var_signal_all(&var); });
    kestrin_bool_var_lock(&var);
    EXPECT_EQ(kestrin_bool_var_wait(&var), KESTRIN_ERR_SUCCESS);
    kestrin_bool_var_unlock(&var);
    EXPECT_EQ(all.get(), KESTRIN_ERR_SUCCESS);
    kestrin_bool_var_fini(&var);
}

// Provides a stop pipe plus a connected AF_UNIX socket pair: pair_[0] is the watched end and
// pair_[1] is the end the tests write to.
class StopPipeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kestrin_stop_pipe_init(&stop_), KESTRIN_ERR_SUCCESS);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    }
    void TearDown() override {
        kestrin_stop_pipe_fini(&stop_);
        close(pair_[0]);
        close(pair_[1]);
    }
    KestrinStopPipe stop_;
    int pair_[2];
};

TEST_F(StopPipeTest, StopCancelsABlockedWaitAtOnce) {
    auto waiting = std::async(std::launch::async, [&] {
        // With nothing ever written to the pair and no time limit, only the stop can end this
        // wait.
        return kestrin_stop_pipe_select_single(&stop_, pair_[0], false, -1);
    });
    kestrin_stop_pipe_stop(&stop_);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), KESTRIN_ERR_CANCELED);
    EXPECT_STREQ(kestrin_error_string(KESTRIN_ERR_CANCELED), "Canceled");

    // No reset has run since the stop, so even an unlimited sleep that starts after it returns at
    // once.
    auto sleeping = std::async(std::launch::async, [&] { return kestrin_stop_pipe_sleep(&stop_, -1); });
    ASSERT_EQ(sleeping.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sleeping.get(), KESTRIN_ERR_CANCELED);
}

TEST_F(StopPipeTest, StopHoldsUntilResetAndWinsOverAReadySocket) {
    ASSERT_EQ(write(pair_[1], "x", 1), 1);  // the socket is readable
    kestrin_stop_pipe_stop(&stop_);
    // A double stop must not linger: after one reset the pipe waits normally again.
    kestrin_stop_pipe_stop(&stop_);
    // Three rounds show that reporting the stop does not use it up, and that it wins over the
    // readable socket in each call.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(kestrin_stop_pipe_select_single(&stop_, pair_[0], false, 0), KESTRIN_ERR_CANCELED);
        EXPECT_EQ(kestrin_stop_pipe_select_single(&stop_, pair_[0], true, 1000), KESTRIN_ERR_CANCELED);
        EXPECT_EQ(kestrin_stop_pipe_sleep(&stop_, 1000), KESTRIN_ERR_CANCELED);
    }
    EXPECT_EQ(kestrin_stop_pipe_reset(&stop_), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_stop_pipe_select_single(&stop_, pair_[0], false, 1000), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_stop_pipe_select_single(&stop_, pair_[0], true, 1000), KESTRIN_ERR_SUCCESS);
    char c;
    // Draining the byte leaves the socket unreadable, so the next read wait can end only by its 20
    // ms limit.
    ASSERT_EQ(read(pair_[0], &c, 1), 1);
    EXPECT_EQ(kestrin_stop_pipe_select_single(&stop_, pair_[0], false, 20), KESTRIN_ERR_TIMEOUT);
    EXPECT_EQ(kestrin_stop_pipe_sleep(&stop_, 20), KESTRIN_ERR_TIMEOUT);
    // A reset with no stop pending still reports success.
    EXPECT_EQ(kestrin_stop_pipe_reset(&stop_), KESTRIN_ERR_SUCCESS);  // resetting an unstopped pipe
}

// Connects on the test's own loopback address.
class StopPipeConnectTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kestrin_stop_pipe_init(&stop_), KESTRIN_ERR_SUCCESS); }
    void TearDown() override { kestrin_stop_pipe_fini(&stop_); }

    // The descriptor is registered in fds_, so it stays open until the fixture is destroyed.
    int NonBlockingClient() {
        int fd = fds_.Add(TcpSocket());
        EXPECT_EQ(kestrin_socket_set_nonblock(fd, true), KESTRIN_ERR_SUCCESS);
        return fd;
    }

    // A listener bound to a free port of the test's address.
    sockaddr_in Listen(int backlog, int *fd_out) {
        int fd = fds_.Add(TcpSocket());
        // Port 0 makes the kernel pick a free port; the getsockname below writes the chosen port
        // back into sa.
        sockaddr_in sa = testsupport::TestLoopbackSockaddr(0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        *fd_out = fd;
        return sa;
    }

    // A port that never answers, and works offline: a listener whose accept queue is full and
    // never drained. Linux drops a SYN that arrives at a listener with a full accept queue (no
    // reset, no SYN-ACK), so a connect to it stays pending until the client gives up. The queue
    // is filled until a filler itself stays pending.
    sockaddr_in SilentPort() {
        int listener;
        sockaddr_in sa = Listen(0, &listener);
        // Up to 16 fillers are tried. Each one stays open in fds_, so the queue stays full for the
        // rest of the test.
        for (int i = 0; i < 16; i++) {
            int filler = NonBlockingClient();
            int r = connect(filler, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
            if (r != 0 && errno != EINPROGRESS) ADD_FAILURE() << "filler connect: " << errno;
            // A filler the kernel answered becomes writable within 200 ms; poll returning 0 means
            // its SYN got no reply.
            pollfd pfd = {filler, POLLOUT, 0};
            if (poll(&pfd, 1, 200) == 0) return sa;  // this one got no answer: the queue is full
        }
        ADD_FAILURE() << "the accept queue never filled";
        return sa;
    }

    KestrinErrorCode Connect(int fd, const sockaddr_in &sa, int64_t timeout_ms) {
        return kestrin_stop_pipe_connect(&stop_, fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa), timeout_ms);
    }

    KestrinStopPipe stop_;
    Fds fds_;
};

TEST_F(StopPipeConnectTest, ConnectsToAListener) {
    int listener;
    sockaddr_in sa = Listen(8, &listener);
    // The 30 s limit is only a bound against a hang; a listener with room in its queue answers at
    // once.
    EXPECT_EQ(Connect(NonBlockingClient(), sa, 30000), KESTRIN_ERR_SUCCESS);
}

TEST_F(StopPipeConnectTest, RefusedPort) {
    // Bound but not listening: the port exists and refuses.
    int fd = fds_.Add(TcpSocket());
    sockaddr_in sa = testsupport::TestLoopbackSockaddr(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    EXPECT_EQ(Connect(NonBlockingClient(), sa, 30000), KESTRIN_ERR_CONNECTION_REFUSED);
}

TEST_F(StopPipeConnectTest, SilentPortTimesOut) {
    sockaddr_in sa = SilentPort();
    // The 300 ms limit runs out while the SYN stays unanswered, which gives a time-out and not a
    // refusal.
    EXPECT_EQ(Connect(NonBlockingClient(), sa, 300), KESTRIN_ERR_TIMEOUT);
}

TEST_F(StopPipeConnectTest, StopCancelsAPendingConnect) {
    sockaddr_in sa = SilentPort();
    int fd = NonBlockingClient();
    // With no limit and a port that never answers, only the stop below can end the connect. fd and
    // sa are captured by reference and outlive the call because the test waits on the future.
    auto connecting = std::async(std::launch::async, [&] { return Connect(fd, sa, -1); });
    kestrin_stop_pipe_stop(&stop_);
    ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), KESTRIN_ERR_CANCELED);
}

TEST_F(StopPipeConnectTest, ImmediateFailureIsANetworkError) {
    // An IPv4 address on an IPv6 socket fails inside connect() itself.
    int fd = fds_.Add(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(kestrin_socket_set_nonblock(fd, true), KESTRIN_ERR_SUCCESS);
    sockaddr_in sa = testsupport::TestLoopbackSockaddr(9);
    EXPECT_EQ(Connect(fd, sa, 1000), KESTRIN_ERR_NETWORK);
}
