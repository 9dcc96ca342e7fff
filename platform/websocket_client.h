// A websocket client over a libcurl connection: libcurl makes the (guarded, verified) TLS
// connection in connect-only mode, the upgrade handshake is ours, and wslay frames the traffic.
// Calls mirror libcurl's own websocket calls, which Debian's libcurl is built without.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace orvane::platform {

// Frame kinds, as bits of the flags a received frame comes with.
enum QuillonWsFlags : int {
    QUILLON_WS_TEXT = 1 << 0,
    QUILLON_WS_BINARY = 1 << 1,
    QUILLON_WS_CLOSE = 1 << 3,
    QUILLON_WS_PING = 1 << 4,
    QUILLON_WS_PONG = 1 << 6,
};

struct QuillonWs;

// Sets CURLOPT_URL from a "wss://" (or "ws://") URL: libcurl makes the connection under the
// matching "https://" ("http://") scheme.
CURLcode quillon_ws_set_url(CURL *curl, const char *url);

// Performs the connect of `curl` (which the caller has set up with CURLOPT_URL "wss://host/path",
// CURLOPT_CONNECT_ONLY 1 and its options), then sends the upgrade request with the headers of
// `headers` (in their order) and reads the answer. An answer of 400 or more gives
// CURLE_HTTP_RETURNED_ERROR with *http_status set; any other answer than a valid 101 gives
// CURLE_WEIRD_SERVER_REPLY. *out is set only on CURLE_OK and is released with quillon_ws_free
// (which leaves the easy handle to the caller).
CURLcode quillon_ws_connect(CURL *curl, const curl_slist *headers, QuillonWs **out, long *http_status);
void quillon_ws_free(QuillonWs *ws);

// Sends one whole frame of the kind given (QUILLON_WS_TEXT, _BINARY, _PING, _PONG or _CLOSE),
// masked as a client must. Waits for the socket up to 5 s when it cannot take the frame at once.
CURLcode quillon_ws_send(QuillonWs *ws, const void *data, size_t len, int kind);

// Receives one frame, or the next `size` bytes of a frame larger than the buffer, without
// blocking: CURLE_AGAIN when no complete frame is there yet. CURLE_GOT_NOTHING when the peer
// closed the connection; CURLE_RECV_ERROR on a framing violation.
CURLcode quillon_ws_recv(QuillonWs *ws, void *buffer, size_t size, size_t *nread, int *flags);

}  // namespace orvane::platform
