// The PSN web services of internet play on loopback: the web API and the push-server address
// service as one HTTPS server, and the push websocket, both with a certificate of the test's own CA.
// Requests are answered by rules; the notifications a rule names go out on the websocket before
// its answer, racing it as they do on the real service.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/ws_peer.h"

namespace testsupport {

inline HttpReply Json(const std::string &body, int status = 200) { return HttpReply{status, "application/json", body}; }

// The session manager's notifications about the session itself: created (for the user named by
// online_id; empty: without the "to" member) and a member joined with its device id.
inline std::string PsnSessionCreated(const std::string &session_id, const std::string &online_id) {
    std::string to = online_id.empty() ? "" : R"(,"to":{"onlineId":")" + online_id + "\"}";
    return R"({"dataType":"psn:sessionManager:sys:remotePlaySession:created")" + to +
           R"(,"body":{"data":{"sessionId":")" + session_id + "\"}}}";
}
inline std::string PsnMemberJoined(const std::string &duid) {
    return R"({"dataType":"psn:sessionManager:sys:rps:members:created","body":{"data":{"members":)"
           R"([{"deviceUniqueId":")" +
           duid + "\"}]}}}";
}

// The rule with the longest matching path prefix answers a request.
class FakePsn {
public:
    // tls: the server side of the test CA's certificate for both servers.
    FakePsn(SSL_CTX *tls, WsPeer::Options ws_options)
        : ws_(tls, ws_options), http_([this](const HttpRequest &request) { return Answer(request); }, tls) {}

    std::string Host() const { return testsupport::TestLoopbackAddress() + ":" + std::to_string(http_.port()); }
    WsPeer &ws() { return ws_; }

    void On(const std::string &method, const std::string &path, HttpReply reply,
            std::vector<std::string> pushes = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Rule &rule : rules_) {
            if (rule.method == method && rule.path == path) {
                rule.reply = reply;
                rule.pushes = pushes;
                return;
            }
        }
        rules_.push_back({method, path, reply, pushes, nullptr});
    }

    // Requests to the path are answered by the function, which returns the notifications to push.
    void OnCall(const std::string &method, const std::string &path,
                std::function<std::vector<std::string>(const HttpRequest &)> call) {
        std::lock_guard<std::mutex> lock(mutex_);
        rules_.push_back({method, path, Json("{}"), {}, std::move(call)});
    }

    // "METHOD path" of every request, in order.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const HttpRequest &request : requests_) out.push_back(request.method + " " + request.path);
        return out;
    }
    std::vector<HttpRequest> RawRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    struct Rule {
        std::string method, path;
        HttpReply reply;
        std::vector<std::string> pushes;
        std::function<std::vector<std::string>(const HttpRequest &)> call;
    };

    HttpReply Answer(const HttpRequest &request) {
        HttpReply reply = Json(R"({"error":"no such resource"})", 404);
        std::vector<std::string> pushes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            const Rule *best = nullptr;
            for (const Rule &rule : rules_) {
                if (rule.method != request.method || request.path.rfind(rule.path, 0) != 0) continue;
                if (!best || rule.path.size() > best->path.size()) best = &rule;
            }
            if (best) {
                reply = best->reply;
                pushes = best->call ? best->call(request) : best->pushes;
            }
        }
        for (const std::string &push : pushes) ws_.Send(testsupport::kWsText, push);
        return reply;
    }

    WsPeer ws_;
    std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<HttpRequest> requests_;
    HttpPeer http_;  // last: it stops first, while the rules and the websocket still exist
};

}  // namespace testsupport
