// ctest: TIMEOUT 300
// Internet play as the session library sees it: the hole-punch session it is handed (a stand-in
// here, with the punched holes as loopback sockets) and what it does over them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kestrin/session.h"
#include "tests/kestrin/session_harness.h"
#include "tests/kestrin/session_internet.h"

namespace {

using sessiontest::FakeHolepunch;
using sessiontest::OpenFdCount;

KestrinConnectInfo InternetInfo(FakeHolepunch *holepunch, bool ps5) {
    KestrinConnectInfo info = sessiontest::SessionHarness::Info(ps5);
    info.host = nullptr;  // internet play has no host to resolve
    info.holepunch_session = holepunch->record();
    info.holepunch_ops = &FakeHolepunch::kOps;
    for (int i = 0; i < 8; i++)
        info.psn_account_id[i] = static_cast<uint8_t>(0xa0 + i);
    return info;
}

TEST(SessionHolepunchOwnership, InitTakesTheRecordAndFiniFinalisesIt) {
    {
        // The library's one-time start-up keeps descriptors of its own; not counted.
        FakeHolepunch warm_up;
        KestrinLog log;
        kestrin_log_init(&log, 0, nullptr, nullptr);
        KestrinConnectInfo info = InternetInfo(&warm_up, true);
        KestrinSession session;
        ASSERT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_SUCCESS);
        kestrin_session_fini(&session);
    }
    int fds_before = OpenFdCount();
    {
        FakeHolepunch holepunch;
        holepunch.PunchLoopbackHoles();
        KestrinLog log;
        kestrin_log_init(&log, 0, nullptr, nullptr);
        KestrinConnectInfo info = InternetInfo(&holepunch, true);
        KestrinSession session;
        ASSERT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(session.holepunch_session, holepunch.record());
        EXPECT_EQ(memcmp(session.psn_account_id, info.psn_account_id, 8), 0);
        EXPECT_EQ(holepunch.fini_calls(), 0);
        kestrin_session_fini(&session);
        EXPECT_EQ(holepunch.fini_calls(), 1);
        // A second fini (the host's at-exit clean-up) finalises nothing twice.
        kestrin_session_fini(&session);
        EXPECT_EQ(holepunch.fini_calls(), 1);
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(SessionHolepunchOwnership, FailedInitFinalisesTheRecordItself) {
    FakeHolepunch holepunch;
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    KestrinConnectInfo info = InternetInfo(&holepunch, false);
    KestrinSession session;

    // No descriptor left for the stop pipe: init fails after it took the record over.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;  // the free numbers below the limit
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    KestrinErrorCode err = kestrin_session_init(&session, &info, &log);
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_NE(err, KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(holepunch.fini_calls(), 1);
    kestrin_session_fini(&session);
    EXPECT_EQ(holepunch.fini_calls(), 1);
}

TEST(SessionHolepunchOwnership, RecordWithoutOperationsIsRefused) {
    FakeHolepunch holepunch;
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    KestrinConnectInfo info = InternetInfo(&holepunch, true);
    info.holepunch_ops = nullptr;
    KestrinSession session;
    EXPECT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_INVALID_DATA);
    kestrin_session_fini(&session);
    EXPECT_EQ(holepunch.fini_calls(), 0);
}

}  // namespace
