// Shared by the tests that drive headless Chromium: running the browser events until a condition
// holds, and what the sign-in tests need of the loopback OAuth server.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/webview.h"
#include "tests/support/http_peer.h"

namespace uitest {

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

// Chromium trusts the server certificate of `tls` (by the hash of its public key) for the
// profile it runs with, and for nothing else.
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
