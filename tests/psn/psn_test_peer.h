// A loopback HTTPS server that plays every PSN endpoint of the client at once, and a capture of the
// client's log. The PSN configuration points all hosts at the server while a PsnTestPeer lives.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_request.h"
#include "client/psn/psn_config.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/http_peer.h"
#include "tests/support/test_pki.h"

namespace orvane::psntest {

inline testsupport::TestServerPki& Pki() {
  static testsupport::TestServerPki pki("Quillon PSN Test Root", "Quillon PSN Test Server");
  return pki;
}

inline testsupport::HttpReply Reply(int status, std::string body) {
  testsupport::HttpReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = std::move(body);
  return reply;
}

// Answers with the test's handler and keeps every request it saw; tests wait for a request count
// instead of sleeping.
class PsnTestPeer {
 public:
  using Handler = std::function<testsupport::HttpReply(const testsupport::HttpRequest&)>;

  explicit PsnTestPeer(Handler handler = nullptr)
      : handler_(std::move(handler)),
        peer_([this](const testsupport::HttpRequest& r) { return Handle(r); }, Pki().tls()) {
    platform::SetHttpTrustFile(Pki().ca_file());
    const std::string host = peer_.Url("").substr(std::string("https://").size());
    PsnConfig config;
    config.authServerHost = host;
    config.accountServerHost = host;
    config.userProfileHost = host;
    SetPsnConfig(config);
  }
  ~PsnTestPeer() {
    SetPsnConfig(PsnConfig{});
    platform::SetHttpTrustFile("");
  }

  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<testsupport::HttpRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  testsupport::HttpReply Handle(const testsupport::HttpRequest& r) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
      handler = handler_;
    }
    seen_.notify_all();
    return handler ? handler(r) : Reply(404, "{}");
  }

  std::mutex mutex_;
  std::condition_variable seen_;
  Handler handler_;
  std::vector<testsupport::HttpRequest> requests_;
  testsupport::HttpPeer peer_;  // last: its thread stops before the members above go
};

// The lines the default logger writes from its construction on. The sink is added once and stays,
// so a poll thread that was let go can still log safely while later tests run.
class LogCapture {
 public:
  std::size_t Count(const std::string& text) { return static_cast<std::size_t>(capture_.Count(text)); }
  std::size_t CountExact(const std::string& text) { return static_cast<std::size_t>(capture_.CountExact(text)); }

 private:
  testsupport::ClientLogCapture capture_{testsupport::ClientLogCapture::KeptSink{}};
};

}  // namespace orvane::psntest
