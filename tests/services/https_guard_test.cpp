// The HTTPS guard and chain recovery against real loopback peers: an HTTPS server that serves its
// leaf without the intermediate, and an HTTP server that serves issuer certificates at the
// leaf's "CA Issuers" URL. The test PKI (root -> intermediate -> leaf) is made at test time.
#include "services/https_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/cert_capture.h"
#include "kestrin/http.h"
#include "kestrin/lib.h"
#include "services/aia_openssl.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/test_pki.h"

namespace {

// ---- Test PKI ----

using testsupport::MakeCert;
using testsupport::TestCert;

// ---- Loopback servers ----

std::string HttpResponse(int status, const std::string &body, const std::string &headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// Answers one request per connection through the handler (path -> whole response). An empty
// response holds the connection open until the client goes away. With a TLS context it speaks
// HTTPS.
class LoopbackServer {
public:
    using Handler = std::function<std::string(const std::string &path)>;

    LoopbackServer(SSL_CTX *tls, Handler handler) : tls_(tls), handler_(std::move(handler)) {
        signal(SIGPIPE, SIG_IGN);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    std::string Base() const {
        return std::string(tls_ ? "https://" : "http://") + testsupport::TestLoopbackAddress() + ":" +
               std::to_string(port_);
    }
    std::string HostPort() const { return testsupport::TestLoopbackAddress() + ":" + std::to_string(port_); }
    uint16_t Port() const { return port_; }
    int Connections() const { return connections_; }

private:
    void Run() {
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            connections_++;
            timeval tv = {0, 200000};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            Serve(client);
            close(client);
        }
    }

    // recv/send through TLS or not; < 0 on a time-out or error.
    int Recv(SSL *ssl, int fd, char *buf, int size) {
        return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(recv(fd, buf, static_cast<size_t>(size), 0));
    }

    void Serve(int client) {
        SSL *ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, client);
            timeval tv = {10, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
            tv = {0, 200000};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        std::string request;
        char buf[2048];
        int idle_rounds = 0;
        while (!stop_ && request.find("\r\n\r\n") == std::string::npos && idle_rounds < 50) {
            int n = Recv(ssl, client, buf, sizeof(buf));
            if (n == 0) break;
            if (n < 0) {
                idle_rounds++;
                continue;
            }
            request.append(buf, static_cast<size_t>(n));
        }
        size_t sp1 = request.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) {
            std::string response = handler_(request.substr(sp1 + 1, sp2 - sp1 - 1));
            if (response.empty()) {
                // Hold until the client gives up.
                while (!stop_) {
                    int n = Recv(ssl, client, buf, sizeof(buf));
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
                }
            } else if (ssl) {
                SSL_write(ssl, response.data(), static_cast<int>(response.size()));
            } else {
                send(client, response.data(), response.size(), MSG_NOSIGNAL);
            }
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    SSL_CTX *tls_;
    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// ---- Fixture ----

// One PKI for the whole program: root -> intermediate -> leaf, the leaf naming the intermediate's
// URL on the issuer server. Certificates whose URL must point at the server are made per test.
class HttpsGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
        issuers_ = std::make_unique<LoopbackServer>(nullptr, [this](const std::string &path) { return Route(path); });
        root_ = MakeCert("Quillon Test Root", nullptr, true, "");
        intermediate_ = MakeCert("Quillon Test Intermediate", root_.get(), true, "");
        leaf_ = MakeCert("leaf.test", intermediate_.get(), false, Url("/int.der"));
        store_ = X509_STORE_new();
        X509_STORE_add_cert(store_, root_->cert);
        guard_.allow_loopback = true;
    }

    void TearDown() override {
        // The server's thread reads routes_, which goes before issuers_ when the fixture ends.
        issuers_.reset();
        X509_STORE_free(store_);
        kestrin_cert_capture_clear();
    }

    std::string Url(const std::string &path) const { return issuers_->Base() + path; }

    // Runs on the server's thread.
    std::string Route(const std::string &path) {
        {
            std::lock_guard<std::mutex> lock(routes_mutex_);
            auto found = routes_.find(path);
            if (found != routes_.end()) return found->second;
        }
        if (path == "/int.der") return HttpResponse(200, Bytes(intermediate_->der));
        if (path == "/int.pem") return HttpResponse(200, intermediate_->pem);
        return HttpResponse(404, "");
    }

    static std::string Bytes(const std::vector<uint8_t> &der) { return std::string(der.begin(), der.end()); }

    std::vector<uint8_t> Fetch(const std::string &url, bool *ok) {
        uint8_t *der = nullptr;
        size_t len = 0;
        *ok = kestrin_aia_fetch_issuer(url.c_str(), &der, &len, &guard_);
        std::vector<uint8_t> out(der, der + (der ? len : 0));
        free(der);
        return out;
    }

    std::unique_ptr<LoopbackServer> issuers_;
    void SetRoute(const std::string &path, const std::string &response) {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        routes_[path] = response;
    }
    std::mutex routes_mutex_;  // the server thread reads routes_ while a test adds to it
    std::map<std::string, std::string> routes_;
    std::unique_ptr<TestCert> root_, intermediate_, leaf_;
    X509_STORE *store_ = nullptr;
    KestrinCurlGuard guard_ = {};
};

// ---- Address rule ----

TEST(HttpsGuardAddressTest, PublicIpv4Ranges) {
    struct Case {
        const char *addr;
        bool is_public;
    };
    const Case cases[] = {
        {"0.255.255.255", false}, {"1.0.0.0", true},         {"8.8.8.8", true},          {"10.200.1.1", false},
        {"100.63.255.255", true}, {"100.64.0.0", false},     {"100.127.255.255", false}, {"100.128.0.1", true},
        {"127.0.0.1", false},     {"169.254.169.254", false}, {"172.15.255.255", true},  {"172.31.0.1", false},
        {"172.32.0.1", true},     {"192.0.0.9", false},      {"192.0.2.7", false},       {"192.0.3.1", true},
        {"192.88.99.1", false},   {"192.168.1.1", false},    {"198.17.255.255", true},   {"198.19.255.255", false},
        {"198.20.0.1", true},     {"198.51.100.1", false},   {"203.0.113.9", false},     {"223.255.255.255", true},
        {"224.0.0.1", false},     {"240.0.0.1", false},      {"255.255.255.255", false},
    };
    for (const Case &c : cases) {
        in_addr addr;
        ASSERT_EQ(inet_pton(AF_INET, c.addr, &addr), 1);
        EXPECT_EQ(kestrin_curl_guard_is_public_ipv4(ntohl(addr.s_addr)), c.is_public) << c.addr;
    }
}

TEST(HttpsGuardAddressTest, OpenSocketRefusesAllButOrdinaryPublicIpv4) {
    struct Case {
        const char *what;
        curlsocktype purpose;
        int family;
        const char *addr;
        bool allow_loopback;
        bool opens;
    };
    const Case cases[] = {
        {"public address", CURLSOCKTYPE_IPCXN, AF_INET, "8.8.8.8", false, true},
        {"loopback", CURLSOCKTYPE_IPCXN, AF_INET, "127.0.0.1", false, false},
        {"loopback allowed for tests", CURLSOCKTYPE_IPCXN, AF_INET, "127.0.0.1", true, true},
        {"private stays refused for tests", CURLSOCKTYPE_IPCXN, AF_INET, "10.0.0.1", true, false},
        {"link-local stays refused for tests", CURLSOCKTYPE_IPCXN, AF_INET, "169.254.169.254", true, false},
        {"accepted socket", CURLSOCKTYPE_ACCEPT, AF_INET, "8.8.8.8", false, false},
        {"IPv6", CURLSOCKTYPE_IPCXN, AF_INET6, "8.8.8.8", false, false},
    };
    for (const Case &c : cases) {
        KestrinCurlGuard guard = {};
        guard.allow_loopback = c.allow_loopback;
        curl_sockaddr address = {};
        address.family = c.family;
        address.socktype = SOCK_STREAM;
        address.protocol = IPPROTO_TCP;
        address.addrlen = sizeof(sockaddr_in);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, c.addr, &sin.sin_addr);
        memcpy(&address.addr, &sin, sizeof(sin));
        curl_socket_t fd = kestrin_curl_guard_opensocket_cb(&guard, c.purpose, &address);
        EXPECT_EQ(fd != CURL_SOCKET_BAD, c.opens) << c.what;
        if (fd != CURL_SOCKET_BAD) close(fd);
    }
    // A guard that says abort opens nothing.
    KestrinCurlGuard cancelled = {};
    cancelled.cancel_cb = [](void *) { return true; };
    curl_sockaddr address = {};
    address.family = AF_INET;
    address.socktype = SOCK_STREAM;
    address.addrlen = sizeof(sockaddr_in);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x08080808);
    memcpy(&address.addr, &sin, sizeof(sin));
    EXPECT_EQ(kestrin_curl_guard_opensocket_cb(&cancelled, CURLSOCKTYPE_IPCXN, &address), CURL_SOCKET_BAD);
}

// ---- Cancel check and deadline ----

TEST(HttpsGuardAbortTest, CancelAndDeadline) {
    static bool cancel_answer;
    struct Case {
        const char *what;
        bool has_cancel;
        bool cancel;
        int64_t deadline_from_now_ms;  // 0: none
        bool aborts;
    };
    const Case cases[] = {
        {"no cancel, no deadline", false, false, 0, false},
        {"cancel says go on", true, false, 0, false},
        {"cancel says stop", true, true, 0, true},
        {"deadline ahead", false, false, 60000, false},
        {"deadline passed", false, false, -1, true},
        {"cancel says go on, deadline passed", true, false, -1, true},
    };
    EXPECT_FALSE(kestrin_curl_guard_should_abort(nullptr));
    for (const Case &c : cases) {
        KestrinCurlGuard guard = {};
        cancel_answer = c.cancel;
        if (c.has_cancel) guard.cancel_cb = [](void *) { return cancel_answer; };
        if (c.deadline_from_now_ms != 0) {
            guard.deadline_ms = static_cast<uint64_t>(static_cast<int64_t>(kestrin_time_now_monotonic_ms()) +
                                                      c.deadline_from_now_ms);
        }
        EXPECT_EQ(kestrin_curl_guard_should_abort(&guard), c.aborts) << c.what;
        EXPECT_EQ(kestrin_curl_guard_xferinfo_cb(&guard, 0, 0, 0, 0) != 0, c.aborts) << c.what;
        CURL *curl = curl_easy_init();
        EXPECT_EQ(kestrin_curl_guard_apply(curl, &guard), !c.aborts) << c.what;
        curl_easy_cleanup(curl);
    }
}

TEST_F(HttpsGuardTest, DeadlineAndCancelEndATransferThatHangs) {
    SetRoute("/hang", "");  // the server holds the connection without answering
    KestrinCurlGuard deadline = {};
    deadline.allow_loopback = true;
    deadline.deadline_ms = kestrin_time_now_monotonic_ms() + 1500;
    uint8_t *der = nullptr;
    size_t len = 0;
    EXPECT_FALSE(kestrin_aia_fetch_issuer(Url("/hang").c_str(), &der, &len, &deadline));
    EXPECT_GE(kestrin_time_now_monotonic_ms(), deadline.deadline_ms - 50);

    // The cancel check turns true once the server holds the request.
    struct Flag {
        LoopbackServer *server;
        int before;
    } flag = {issuers_.get(), issuers_->Connections()};
    KestrinCurlGuard cancel = {};
    cancel.allow_loopback = true;
    cancel.cancel_user = &flag;
    cancel.cancel_cb = [](void *user) {
        auto *f = static_cast<Flag *>(user);
        return f->server->Connections() > f->before;
    };
    CURL *curl = curl_easy_init();
    ASSERT_TRUE(kestrin_curl_guard_apply(curl, &cancel));
    curl_easy_setopt(curl, CURLOPT_URL, Url("/hang").c_str());
    EXPECT_EQ(curl_easy_perform(curl), CURLE_ABORTED_BY_CALLBACK);
    curl_easy_cleanup(curl);
}

// ---- Guarded transfers against real peers ----

TEST_F(HttpsGuardTest, IssuerFetchBodiesAndRedirects) {
    std::string big(70000, 'A');
    big[0] = 0x30;
    SetRoute("/big", HttpResponse(200, big));
    SetRoute("/garbage", HttpResponse(200, "not a certificate"));
    SetRoute("/empty", HttpResponse(200, ""));
    SetRoute("/hop", HttpResponse(302, "", "Location: /int.der\r\n"));
    SetRoute("/r1", HttpResponse(302, "", "Location: /r2\r\n"));
    SetRoute("/r2", HttpResponse(302, "", "Location: /r3\r\n"));
    SetRoute("/r3", HttpResponse(302, "", "Location: /r4\r\n"));
    SetRoute("/r4", HttpResponse(302, "", "Location: /int.der\r\n"));
    struct Case {
        const char *path;
        bool ok;
    };
    const Case cases[] = {
        {"/int.der", true}, {"/int.pem", true}, {"/hop", true},   {"/missing", false},
        {"/big", false},    {"/garbage", false}, {"/empty", false}, {"/r1", false},  // 4 redirects
    };
    for (const Case &c : cases) {
        bool ok = false;
        std::vector<uint8_t> der = Fetch(Url(c.path), &ok);
        EXPECT_EQ(ok, c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(der, intermediate_->der) << c.path;
        }
    }
}

TEST_F(HttpsGuardTest, LoopbackPeersAreRefusedWithoutTheTestAllowance) {
    int before = issuers_->Connections();
    guard_.allow_loopback = false;
    bool ok = true;
    Fetch(Url("/int.der"), &ok);
    EXPECT_FALSE(ok);

    // A host name that resolves to the loopback peer: reached only with the allowance.
    std::string resolve = "issuer.test:" + std::to_string(issuers_->Port()) + ":" + testsupport::TestLoopbackAddress();
    std::string url = "http://issuer.test:" + std::to_string(issuers_->Port()) + "/int.der";
    for (bool allow : {false, true}) {
        guard_.allow_loopback = allow;
        CURL *curl = curl_easy_init();
        curl_slist *hosts = curl_slist_append(nullptr, resolve.c_str());
        ASSERT_TRUE(kestrin_curl_guard_apply(curl, &guard_));
        curl_easy_setopt(curl, CURLOPT_RESOLVE, hosts);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t n, void *) { return size * n; });
        EXPECT_EQ(curl_easy_perform(curl), allow ? CURLE_OK : CURLE_COULDNT_CONNECT) << allow;
        curl_easy_cleanup(curl);
        curl_slist_free_all(hosts);
    }
    EXPECT_EQ(issuers_->Connections(), before + 1);
}

// 10.0.0.0/8 is not reachable from here either way, so the redirect's connection is watched at
// the guard's socket filter, which must be the one that turns it away.
TEST_F(HttpsGuardTest, RedirectToAPrivateAddressIsRefusedAtTheSocket) {
    SetRoute("/to-private", HttpResponse(302, "", "Location: http://10.1.2.3/int.der\r\n"));
    struct Watch {
        KestrinCurlGuard *guard;
        std::vector<std::string> refused;
    } watch = {&guard_, {}};
    CURL *curl = curl_easy_init();
    ASSERT_TRUE(kestrin_curl_guard_apply(curl, &guard_));
    curl_easy_setopt(curl, CURLOPT_URL, Url("/to-private").c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(
        curl, CURLOPT_OPENSOCKETFUNCTION, +[](void *user, curlsocktype purpose, curl_sockaddr *address) {
            auto *w = static_cast<Watch *>(user);
            curl_socket_t fd = kestrin_curl_guard_opensocket_cb(w->guard, purpose, address);
            if (fd == CURL_SOCKET_BAD) {
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&address->addr)->sin_addr, text, sizeof(text));
                w->refused.emplace_back(text);
            }
            return fd;
        });
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &watch);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_COULDNT_CONNECT);
    curl_easy_cleanup(curl);
    EXPECT_EQ(watch.refused, std::vector<std::string>{"10.1.2.3"});

    // Only HTTP and HTTPS, whatever the address.
    curl = curl_easy_init();
    ASSERT_TRUE(kestrin_curl_guard_apply(curl, &guard_));
    curl_easy_setopt(curl, CURLOPT_URL, ("ftp://" + issuers_->HostPort() + "/int.der").c_str());
    EXPECT_EQ(curl_easy_perform(curl), CURLE_UNSUPPORTED_PROTOCOL);
    curl_easy_cleanup(curl);
}

// ---- Certificate capture ----

TEST_F(HttpsGuardTest, CaptureCollectsPemTextsOnly) {
    // kestrin_lib_init created the capture (SetUp).
    uint32_t generation = kestrin_cert_capture_generation();
    std::string pem = intermediate_->pem;
    std::string no_newline = root_->pem.substr(0, root_->pem.size() - 1);

    EXPECT_FALSE(kestrin_cert_capture_add("-----BEGIN CERTIFICATE----", 26));
    EXPECT_FALSE(kestrin_cert_capture_add("-----BEGIN PRIVATE KEY-----\nabc\n", 32));
    EXPECT_EQ(kestrin_cert_capture_generation(), generation);
    size_t len = 7;
    EXPECT_EQ(kestrin_cert_capture_take(&len), nullptr);
    EXPECT_EQ(len, 0u);

    ASSERT_TRUE(kestrin_cert_capture_add(pem.data(), pem.size()));
    ASSERT_TRUE(kestrin_cert_capture_add(no_newline.data(), no_newline.size()));
    EXPECT_EQ(kestrin_cert_capture_generation(), generation + 2);
    std::string expected = pem + no_newline + "\n";
    EXPECT_EQ(kestrin_cert_capture_size(), expected.size());
    char *taken = kestrin_cert_capture_take(&len);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(std::string(taken, len), expected);
    EXPECT_EQ(taken[len], '\0');
    free(taken);

    // The bundle puts the CA file (longer than one read block) in front of the collected text.
    std::string file_text(5000, 'x');
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    fwrite(file_text.data(), 1, file_text.size(), file);
    rewind(file);
    char *bundle = kestrin_cert_capture_bundle(file, &len);
    fclose(file);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(std::string(bundle, len), file_text + "\n" + expected);
    free(bundle);

    kestrin_cert_capture_clear();
    EXPECT_EQ(kestrin_cert_capture_size(), 0u);
    EXPECT_EQ(kestrin_cert_capture_generation(), generation + 3);
    EXPECT_EQ(kestrin_cert_capture_bundle(nullptr, &len), nullptr);
}

// ---- Chain recovery ----

TEST_F(HttpsGuardTest, RecoveryFollowsIssuerLinks) {
    // leaf2 -> intermediate2 -> intermediate -> root: two hops to walk.
    auto intermediate2 = MakeCert("Quillon Test Intermediate 2", intermediate_.get(), true, Url("/int.der"));
    SetRoute("/int2.der", HttpResponse(200, Bytes(intermediate2->der)));
    auto two_hop_leaf = MakeCert("two.test", intermediate2.get(), false, Url("/int2.der"));
    auto direct_leaf = MakeCert("direct.test", root_.get(), false, Url("/int.der"));
    auto ldap_leaf = MakeCert("ldap.test", intermediate_.get(), false, "ldap://ldap.test/cn=Intermediate");
    auto no_aia_leaf = MakeCert("noaia.test", intermediate_.get(), false, "");
    auto missing_leaf = MakeCert("missing.test", intermediate_.get(), false, Url("/missing"));
    auto other_root = MakeCert("Other Root", nullptr, true, "");
    auto stranger = MakeCert("Stranger Intermediate", other_root.get(), true, "");
    SetRoute("/stranger.der", HttpResponse(200, Bytes(stranger->der)));
    auto stranger_leaf = MakeCert("stranger.test", intermediate_.get(), false, Url("/stranger.der"));

    struct Case {
        const char *what;
        const TestCert *leaf;
        KestrinErrorCode err;
        std::string bundle;
        const char *log;
    };
    const Case cases[] = {
        {"one hop", leaf_.get(), KESTRIN_ERR_SUCCESS, intermediate_->pem, "aia: path complete after 1 hop(s)"},
        {"two hops", two_hop_leaf.get(), KESTRIN_ERR_SUCCESS, intermediate2->pem + intermediate_->pem,
         "aia: path complete after 2 hop(s)"},
        {"already complete", direct_leaf.get(), KESTRIN_ERR_SUCCESS, "",
         "aia: chain already complete, nothing to recover"},
        {"ldap issuer", ldap_leaf.get(), KESTRIN_ERR_INVALID_DATA, "", "aia: refusing non-http issuer URL"},
        {"no issuer link", no_aia_leaf.get(), KESTRIN_ERR_INVALID_DATA, "",
         "aia: certificate names no issuer to fetch, cannot continue"},
        {"issuer missing", missing_leaf.get(), KESTRIN_ERR_INVALID_DATA, "", "aia: issuer fetch failed"},
        {"wrong issuer", stranger_leaf.get(), KESTRIN_ERR_INVALID_DATA, "",
         "aia: could not complete the chain after 1 fetch(es)"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        char *bundle = nullptr;
        size_t len = 99;
        KestrinErrorCode err = kestrin_aia_recover_chain_with_store(c.leaf->der.data(), c.leaf->der.size(),
                                                                    kestrin_aia_fetch_issuer, &guard_, nullptr, 0,
                                                                    &bundle, &len, &log.log, store_);
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(bundle ? std::string(bundle, len) : std::string(), c.bundle) << c.what;
        if (!bundle) {
            EXPECT_EQ(len, 0u) << c.what;
        }
        EXPECT_TRUE(log.Contains(c.log)) << c.what << "\n" << log.All();
        free(bundle);
    }

    // Without a store the extra trusted certificates are the anchors.
    KestrinAiaDer extra = {root_->der.data(), root_->der.size()};
    char *bundle = nullptr;
    size_t len = 0;
    EXPECT_EQ(kestrin_aia_recover_chain(leaf_->der.data(), leaf_->der.size(), kestrin_aia_fetch_issuer, &guard_,
                                        &extra, 1, &bundle, &len, nullptr),
              KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(std::string(bundle ? bundle : "", len), intermediate_->pem);
    free(bundle);
    EXPECT_EQ(kestrin_aia_recover_chain_with_store(nullptr, 0, kestrin_aia_fetch_issuer, &guard_, nullptr, 0, &bundle,
                                                   &len, nullptr, store_),
              KESTRIN_ERR_INVALID_DATA);
}

TEST_F(HttpsGuardTest, CertificateConversions) {
    char *url = kestrin_aia_issuer_url(leaf_->der.data(), leaf_->der.size());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url), Url("/int.der"));
    free(url);
    EXPECT_EQ(kestrin_aia_issuer_url(root_->der.data(), root_->der.size()), nullptr);

    char *desc = kestrin_aia_describe(leaf_->der.data(), leaf_->der.size());
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(desc, "/CN=leaf.test (issued by /CN=Quillon Test Intermediate)");
    free(desc);
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(kestrin_aia_describe(junk, sizeof(junk)), nullptr);

    uint8_t *der = nullptr;
    size_t len = 0;
    ASSERT_TRUE(kestrin_aia_pem_to_der(leaf_->pem.data(), leaf_->pem.size(), &der, &len));
    EXPECT_EQ(std::vector<uint8_t>(der, der + len), leaf_->der);
    free(der);
    EXPECT_FALSE(kestrin_aia_pem_to_der("junk", 4, &der, &len));
    char *pem = nullptr;
    ASSERT_TRUE(kestrin_aia_der_to_pem(leaf_->der.data(), leaf_->der.size(), &pem, &len));
    EXPECT_EQ(std::string(pem, len), leaf_->pem);
    free(pem);
}

// The whole repair as the push websocket runs it: the served leaf does not verify against the
// connection's CA file, recovery fetches the intermediate, the capture takes it, and a transfer
// with the capture's bundle as CA blob verifies.
TEST_F(HttpsGuardTest, RepairOfAServerThatLeavesOutItsIntermediate) {
    // The server's context outlives the server thread.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate(tls.get(), leaf_->cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(tls.get(), leaf_->key), 1);
    LoopbackServer https(tls.get(), [](const std::string &) { return HttpResponse(200, "ok"); });

    char root_path[] = "/tmp/quillon-root-XXXXXX";
    int root_fd = mkstemp(root_path);
    ASSERT_GE(root_fd, 0);
    ASSERT_EQ(write(root_fd, root_->pem.data(), root_->pem.size()), static_cast<ssize_t>(root_->pem.size()));
    close(root_fd);

    auto get = [&](const std::string &blob, std::string *body) {
        CURL *curl = curl_easy_init();
        EXPECT_TRUE(kestrin_curl_guard_apply(curl, &guard_));
        curl_easy_setopt(curl, CURLOPT_URL, (https.Base() + "/").c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, root_path);
        curl_blob ca = {const_cast<char *>(blob.data()), blob.size(), CURL_BLOB_COPY};
        if (!blob.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t n, void *user) {
                static_cast<std::string *>(user)->append(data, size * n);
                return size * n;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
        CURLcode res = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return res;
    };
    std::string body;
    EXPECT_EQ(get("", &body), CURLE_PEER_FAILED_VERIFICATION);

    LogCapture log;
    uint8_t *served = nullptr;
    size_t served_len = 0;
    ASSERT_TRUE(kestrin_aia_read_served_certificate(https.HostPort().c_str(), &served, &served_len, &log.log, &guard_));
    EXPECT_EQ(std::vector<uint8_t>(served, served + served_len), leaf_->der);

    guard_.curl = curl_easy_init();
    guard_.ca_file = root_path;
    char *bundle = nullptr;
    size_t bundle_len = 0;
    EXPECT_EQ(kestrin_aia_recover_chain_for_connection(served, served_len, &bundle, &bundle_len, &log.log, &guard_),
              KESTRIN_ERR_SUCCESS)
        << log.All();
    ASSERT_NE(bundle, nullptr);
    ASSERT_TRUE(kestrin_cert_capture_add(bundle, bundle_len));
    free(bundle);

    FILE *ca_file = fopen(root_path, "rb");
    size_t blob_len = 0;
    char *blob = kestrin_cert_capture_bundle(ca_file, &blob_len);
    fclose(ca_file);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(get(std::string(blob, blob_len), &body), CURLE_OK);
    EXPECT_EQ(body, "ok");
    free(blob);

    // A CA file that cannot be loaded leaves recovery without a trust store.
    guard_.ca_file = "/nonexistent/quillon-ca.pem";
    guard_.ca_path = "/nonexistent/quillon-ca.d";
    bundle = nullptr;
    EXPECT_EQ(kestrin_aia_recover_chain_for_connection(served, served_len, &bundle, &bundle_len, &log.log, &guard_),
              KESTRIN_ERR_INVALID_DATA);
    EXPECT_TRUE(log.Contains("aia: could not load the connection trust store"));
    curl_easy_cleanup(guard_.curl);
    free(served);

    // Reading the served certificate obeys the address rule too.
    guard_.allow_loopback = false;
    EXPECT_FALSE(kestrin_aia_read_served_certificate(https.HostPort().c_str(), &served, &served_len, &log.log, &guard_));
    EXPECT_TRUE(log.Contains("aia: could not read the certificate served by " + https.HostPort()));
    unlink(root_path);
}

}  // namespace
