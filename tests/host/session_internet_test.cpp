// ctest: TIMEOUT 300
// Internet play's SessionStart through the real engine: the "PSN connect" steps with their
// progress texts, the failed step as the client sees it, and a stop during the steps.
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/session_start.h"
#include "tests/host/engine_client.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/test_pki.h"

using namespace sessionhost;
using testsupport::Frame;
using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using State = ove::SessionState;

namespace {

ove::SessionStartRequest InternetRequest() {
    ove::SessionStartRequest request = Request("");
    request.internet = true;
    request.access_token = "psn-access-token";
    for (int i = 0; i < 32; i++) request.console_duid[i] = static_cast<uint8_t>(0xc0 + i);
    return request;
}

void ExpectStopped(Client &client) {
    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    std::optional<Frame> f = client.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg(), ove::Msg::SessionStopped);
}

// The shipped engine knows no PSN web host: the steps run until the PSN session cannot be made,
// and that step is reported by name. The context stays until the client stops it.
TEST(InternetSessionStart, ReportsTheStepThatFailed) {
    Client client;
    ASSERT_TRUE(client.Start());
    ove::Writer start = StartMessage(InternetRequest());
    ASSERT_TRUE(client.Send(start));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Checking your router (UPnP)..."}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Creating the PSN session..."}));
    std::optional<Status> failed = client.NextStatus();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, State::Ended);
    EXPECT_TRUE(failed->error);
    EXPECT_EQ(failed->text.rfind("internet connection failed (PSN session: ", 0), 0u) << failed->text;
    EXPECT_TRUE(client.WaitForLog("Connecting to the console over the internet (PS5, 720p"));
    EXPECT_TRUE(client.WaitForLog("Internet play: UPnP discovery ok"));
    ExpectStopped(client);
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// A PSN that takes every request and never answers: a stop during the steps cancels them silently
// (no failure status) and is answered at once, not after the requests' time-outs.
TEST(InternetSessionStart, StopDuringTheStepsEndsAtOnce) {
    signal(SIGPIPE, SIG_IGN);
    auto root = testsupport::MakeCert("Quillon Test Root", nullptr, true, "");
    auto leaf = testsupport::MakeCert("psn.test", root.get(), false, "");
    SSL_CTX *tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls, leaf->cert);
    SSL_CTX_use_PrivateKey(tls, leaf->key);
    char ca_path[] = "/tmp/session_internet_ca_XXXXXX";
    int fd = mkstemp(ca_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, root->pem.data(), root->pem.size()), static_cast<ssize_t>(root->pem.size()));
    close(fd);

    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    int held = 0;
    auto peer = std::make_unique<HttpPeer>(
        [&](const HttpRequest &) {
            std::unique_lock<std::mutex> lock(mutex);
            held++;
            cond.notify_all();
            cond.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            return HttpReply{};
        },
        tls);
    const std::string host = testsupport::TestLoopbackAddress() + ":" + std::to_string(peer->port());

    Client client;
    ASSERT_TRUE(client.Start({"--test-psn-web", host, ca_path}, ORVANE_ENGINE_TEST_PATH));
    ove::Writer start = StartMessage(InternetRequest());
    ASSERT_TRUE(client.Send(start));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Checking your router (UPnP)..."}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Creating the PSN session..."}));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return held > 0; }));
    }
    auto stop_at = std::chrono::steady_clock::now();
    ExpectStopped(client);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(2));

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    client.engine().CloseStdin();
    ExpectExit(client, 0);
    peer.reset();
    SSL_CTX_free(tls);
    unlink(ca_path);
}

}  // namespace
