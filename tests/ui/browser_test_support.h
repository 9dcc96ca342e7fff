// Shared by the tests that drive headless Chromium: running the browser events until a condition
// holds, and what the sign-in tests need of the loopback OAuth server.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/webview.h"
#include "tests/support/http_peer.h"
#include "tests/support/package_versions.h"

namespace uitest {

// What these tests see is the browser's doing as much as ours.
inline const bool kNamesBrowserPackage = (testsupport::NamePackagesOnFailure({"chromium"}), true);

// Runs the browser's events on this (the main) thread until `done` holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    orvane::platform::RunWebViewEvents();
    if (done()) return true;
    orvane::platform::WaitWebViewEvents(20);
  }
  return done();
}

// Runs the main thread's events until the condition holds or the caller's time is up.
using Pump = std::function<bool(const std::function<bool()>&)>;

// Calls one DevTools method of the page and returns its result object (null when none came).
inline nlohmann::json CallDevTools(orvane::platform::WebView& view, const std::string& method,
                                   const nlohmann::json& params, const Pump& pump) {
  // An answer that comes after the wait gave up finds this state still there.
  struct Answer {
    bool done = false;
    orvane::platform::WebViewResult code = orvane::platform::kWebViewOk;
    std::string text;
  };
  auto answer = std::make_shared<Answer>();
  view.CallDevToolsProtocolMethod(method, params.dump(),
                                  [answer](orvane::platform::WebViewResult code, const std::string& text) {
                                    answer->code = code;
                                    answer->text = text;
                                    answer->done = true;
                                  });
  if (!pump([&] { return answer->done; })) {
    ADD_FAILURE() << method << ": no answer";
    return nullptr;
  }
  EXPECT_EQ(answer->code, orvane::platform::kWebViewOk) << method << " " << answer->text;
  return nlohmann::json::parse(answer->text, nullptr, false);
}

// The value of a script expression evaluated in the page.
inline nlohmann::json EvalInPage(orvane::platform::WebView& view, const std::string& expression, const Pump& pump) {
  nlohmann::json result =
      CallDevTools(view, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, pump);
  EXPECT_FALSE(result.contains("exceptionDetails")) << expression << "\n" << result.dump();
  return result.value("result", nlohmann::json::object()).value("value", nlohmann::json());
}

// Chromium trusts the server certificate of `tls` (by the hash of its public key) for the
// profile it runs with, and for nothing else.
// A mouse click (press and release, left button) a little inside the top-left corner of the element
// `element` (a script expression) gives, as the browser delivers a real one to the page.
inline void ClickElement(orvane::platform::WebView& view, const std::string& element, const Pump& pump) {
  const nlohmann::json box = EvalInPage(
      view, "(() => { const r = " + element + ".getBoundingClientRect(); return [r.x, r.y]; })()", pump);
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    CallDevTools(view, "Input.dispatchMouseEvent",
                 {{"type", type},
                  {"x", box[0].get<double>() + 5},
                  {"y", box[1].get<double>() + 5},
                  {"button", "left"},
                  {"clickCount", 1}},
                 pump);
  }
}

inline std::string TrustedKeyArgument(SSL_CTX* tls) {
  X509* cert = SSL_CTX_get0_certificate(tls);
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string("--ignore-certificate-errors-spki-list=") + reinterpret_cast<char*>(encoded);
}

// An authorization server's answer that sends the browser on to `location`.
inline testsupport::HttpReply Redirect(const std::string& location) {
  testsupport::HttpReply reply;
  reply.raw = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return reply;
}

}  // namespace uitest
