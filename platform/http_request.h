#pragma once

// The client's own blocking HTTP(S) request: the update manifest and installer, the PSN token
// exchanges and look-ups. The engine has an HTTP stack of its own; this one serves the client only.
// Called on background threads, never on the frame path.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

struct HttpResponse {
  int status = 0;     // 0 when no answer arrived or the answer exceeded the size limit
  std::string body;   // as received, never decoded
  std::string error;  // empty when the exchange completed; the caller judges status and body
};

// One request and its complete answer. `headers` are whole header lines without line ends (a line
// holding CR, LF or NUL fails the request with "could not open request" before anything is sent);
// `timeoutMs` bounds each wait (resolve, connect, send, receive) on its own, 0 for none;
// `maxBytes` is the largest body accepted, 0 for no limit; `progress`, when set, receives the
// number of body bytes received so far after every read. Keeps no state between calls and may
// run on several threads at once.
HttpResponse HttpRequest(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, std::uint32_t timeoutMs, std::uint64_t maxBytes,
                         std::atomic<std::uint64_t>* progress);

// Percent-encodes every byte that is not unreserved (letters, digits, "-", ".", "_", "~");
// a space becomes "%20".
std::string UrlEncode(std::string_view text);

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string Utf8ToWide(std::string_view text);

// Replaces the system's trusted certificate authorities with the PEM file at `path` for every
// later request; an empty path goes back to the system's. Lets tests speak to a loopback HTTPS
// server whose certificate a test authority signed.
void SetHttpTrustFile(std::string path);

}  // namespace orvane::platform
