/*
 * Runs a client WebSocket over a libcurl easy handle, doing the HTTP upgrade and framing by hand
 * with wslay. quillon_ws_set_url rewrites ws/wss URLs to http/https for curl. quillon_ws_connect
 * performs the transfer, sends the upgrade request on the live socket, checks the answer, and
 * builds a wslay frame context whose callbacks read and write through the same handle. Bytes that
 * arrive after the upgrade answer are kept and fed to wslay before anything else from the socket.
 * quillon_ws_send writes one whole masked frame per call, and quillon_ws_recv hands out frames in
 * pieces no larger than the caller's buffer, tagged with their kind.
 */
#include "platform/websocket_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <wslay/wslay.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace orvane::platform {
namespace {

// The expected accept value is the SHA-1 of the client key followed by this fixed string,
// base64-encoded (see AcceptFor).
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Limits each wait for handshake bytes, not the handshake as a whole.
constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kSendWaitMs = 5000;
// If the answer passes this many bytes without a blank line, the handshake fails.
constexpr size_t kMaxAnswerHead = 16384;

// kind is one QUILLON_WS_* value. bytes holds either a whole frame payload or a slice of one.
struct Piece {
    int kind;
    std::string bytes;
};

}  // namespace

struct QuillonWs {
    CURL *curl = nullptr;
    curl_socket_t sock = CURL_SOCKET_BAD;
    wslay_frame_context_ptr frames = nullptr;
    std::string pending;  // bytes read past the upgrade answer
    bool eof = false;
    bool in_frame = false;
    int frame_kind = 0;
    int message_kind = QUILLON_WS_TEXT;  // what continuation frames continue
    // Counts the payload bytes of the current frame received so far, compared against wslay's
    // payload_length.
    uint64_t frame_received = 0;
    std::string current;
    // Pieces decoded but not yet handed to the caller, kept in arrival order.
    std::deque<Piece> ready;
};

namespace {

// True only when the socket became ready within the timeout; a timeout and a poll error both give
// false.
bool WaitSocket(curl_socket_t sock, bool write, int timeout_ms) {
    pollfd pfd = {sock, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    return poll(&pfd, 1, timeout_ms) > 0;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL, and the resize drops that NUL.
// For example, 16 bytes give 24 characters and a 20-byte SHA-1 digest gives 28.
std::string Base64(const unsigned char *bytes, size_t len) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, static_cast<int>(len));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string AcceptFor(const std::string &key) {
    std::string text = key + kAcceptGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return Base64(digest, sizeof(digest));
}

// Loops until every byte is sent, advancing past partial sends. When curl would block, it waits up
// to kSendWaitMs for writability and gives up with CURLE_SEND_ERROR if the socket never becomes
// ready.
CURLcode SendAll(QuillonWs *ws, const char *data, size_t len) {
    while (len > 0) {
        size_t sent = 0;
        CURLcode code = curl_easy_send(ws->curl, data, len, &sent);
        if (code == CURLE_AGAIN) {
            if (!WaitSocket(ws->sock, true, kSendWaitMs)) return CURLE_SEND_ERROR;
            continue;
        }
        if (code != CURLE_OK) return code;
        data += sent;
        len -= sent;
    }
    return CURLE_OK;
}

// The value of header `name` in an answer head, or "" when absent.
std::string HeaderValue(const std::string &head, const char *name) {
    size_t name_len = strlen(name);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        if (end - start > name_len && head[start + name_len] == ':' &&
            strncasecmp(head.c_str() + start, name, name_len) == 0) {
            size_t v = start + name_len + 1;
            while (v < end && (head[v] == ' ' || head[v] == '\t')) v++;
            size_t e = end;
            while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t')) e--;
            return head.substr(v, e - v);
        }
        pos = end;
    }
    return "";
}

// Maps curl's would-block to WSLAY_ERR_WANT_WRITE so quillon_ws_send can wait and retry. A send of
// zero bytes counts as failure.
ssize_t FrameSend(const uint8_t *data, size_t len, int, void *user) {
    auto *ws = static_cast<QuillonWs *>(user);
    size_t sent = 0;
    CURLcode code = curl_easy_send(ws->curl, data, len, &sent);
    if (code == CURLE_AGAIN) return WSLAY_ERR_WANT_WRITE;
    if (code != CURLE_OK || sent == 0) return -1;
    return static_cast<ssize_t>(sent);
}

// Serves bytes left over from the handshake read first, so frame data that arrived with the answer
// head is not lost. Once curl reports end of stream, eof stays set and every later call returns
// WANT_READ, which quillon_ws_recv turns into CURLE_GOT_NOTHING.
ssize_t FrameRecv(uint8_t *buf, size_t len, int, void *user) {
    auto *ws = static_cast<QuillonWs *>(user);
    if (!ws->pending.empty()) {
        size_t n = std::min(len, ws->pending.size());
        memcpy(buf, ws->pending.data(), n);
        ws->pending.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    if (ws->eof) return WSLAY_ERR_WANT_READ;
    size_t got = 0;
    CURLcode code = curl_easy_recv(ws->curl, buf, len, &got);
    if (code == CURLE_AGAIN) return WSLAY_ERR_WANT_READ;
    if (code != CURLE_OK) return -1;
    if (got == 0) {
        ws->eof = true;
        return WSLAY_ERR_WANT_READ;
    }
    return static_cast<ssize_t>(got);
}

// Each frame's masking key comes from RAND_bytes; a failure there makes wslay's send fail.
int FrameMask(uint8_t *buf, size_t len, void *) { return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : -1; }

// Continuation frames and unknown opcodes take the kind of the message in progress.
int KindOf(uint8_t opcode, int message_kind) {
    switch (opcode) {
        case WSLAY_TEXT_FRAME: return QUILLON_WS_TEXT;
        case WSLAY_BINARY_FRAME: return QUILLON_WS_BINARY;
        case WSLAY_CONNECTION_CLOSE: return QUILLON_WS_CLOSE;
        case WSLAY_PING: return QUILLON_WS_PING;
        case WSLAY_PONG: return QUILLON_WS_PONG;
        default: return message_kind;
    }
}

// Any kind that is not binary, close, ping or pong is sent as a text frame.
uint8_t OpcodeOf(int kind) {
    switch (kind) {
        case QUILLON_WS_BINARY: return WSLAY_BINARY_FRAME;
        case QUILLON_WS_CLOSE: return WSLAY_CONNECTION_CLOSE;
        case QUILLON_WS_PING: return WSLAY_PING;
        case QUILLON_WS_PONG: return WSLAY_PONG;
        default: return WSLAY_TEXT_FRAME;
    }
}

// The request target and Host value of the handle's URL.
bool TargetOf(CURL *curl, std::string *host, std::string *path) {
    const char *url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return false;
    CURLU *u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char *h = nullptr, *p = nullptr, *port = nullptr, *query = nullptr;
    if (ok) ok = curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK;
    if (ok) {
        *host = h;
        if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) *host += std::string(":") + port;
        *path = p;
        if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) *path += std::string("?") + query;
    }
    curl_free(h);
    curl_free(p);
    curl_free(port);
    curl_free(query);
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

CURLcode quillon_ws_set_url(CURL *curl, const char *url) {
    std::string text = url;
    if (text.rfind("wss://", 0) == 0)
        text = "https://" + text.substr(6);
    else if (text.rfind("ws://", 0) == 0)
        text = "http://" + text.substr(5);
    return curl_easy_setopt(curl, CURLOPT_URL, text.c_str());
}

// On success the caller owns *out and releases it with quillon_ws_free, and every failure path
// frees the half-built object itself. *http_status stays 0 unless the answer's status line was
// parsed.
CURLcode quillon_ws_connect(CURL *curl, const curl_slist *headers, QuillonWs **out, long *http_status) {
    *out = nullptr;
    if (http_status) *http_status = 0;
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) return code;

    auto *ws = new (std::nothrow) QuillonWs;
    if (!ws) return CURLE_OUT_OF_MEMORY;
    ws->curl = curl;
    std::string host, path;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &ws->sock) != CURLE_OK || ws->sock == CURL_SOCKET_BAD ||
        !TargetOf(curl, &host, &path)) {
        quillon_ws_free(ws);
        return CURLE_COULDNT_CONNECT;
    }
    // The 16 random bytes become the 24-character Sec-WebSocket-Key, and the answer's accept
    // header must match AcceptFor(key).
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
        quillon_ws_free(ws);
        return CURLE_FAILED_INIT;
    }
    std::string key = Base64(nonce, sizeof(nonce));
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    // Caller headers are appended verbatim, one per line, so each must be a complete "Name: value"
    // without its own CRLF.
    for (const curl_slist *h = headers; h; h = h->next) request += std::string(h->data) + "\r\n";
    request += "\r\n";
    code = SendAll(ws, request.data(), request.size());
    if (code != CURLE_OK) {
        quillon_ws_free(ws);
        return code;
    }

    std::string answer;
    size_t head_end = std::string::npos;
    // Reads until the blank line ending the head. Would-block waits up to kHandshakeTimeoutMs each
    // time, and a zero-byte read means the peer closed during the handshake.
    while (head_end == std::string::npos) {
        char chunk[4096];
        size_t got = 0;
        code = curl_easy_recv(curl, chunk, sizeof(chunk), &got);
        if (code == CURLE_AGAIN) {
            if (!WaitSocket(ws->sock, false, kHandshakeTimeoutMs)) code = CURLE_OPERATION_TIMEDOUT;
            else continue;
        }
        if (code == CURLE_OK && got == 0) code = CURLE_GOT_NOTHING;
        if (code != CURLE_OK) {
            quillon_ws_free(ws);
            return code;
        }
        answer.append(chunk, got);
        head_end = answer.find("\r\n\r\n");
        if (head_end == std::string::npos && answer.size() > kMaxAnswerHead) {
            quillon_ws_free(ws);
            return CURLE_WEIRD_SERVER_REPLY;
        }
    }
    // The head keeps the CRLF of its last header line so HeaderValue's line scan ends cleanly.
    // Everything after the blank line goes to pending for FrameRecv.
    std::string head = answer.substr(0, head_end + 2);
    ws->pending = answer.substr(head_end + 4);
    long status = 0;
    // For example, "HTTP/1.1 101 Switching Protocols" gives 101. An unparsable line gives 0, which
    // then fails the 101 check as a weird reply.
    if (sscanf(head.c_str(), "HTTP/1.%*d %ld", &status) != 1) status = 0;
    if (http_status) *http_status = status;
    // A status of 400 or above is reported as an HTTP error; any other status except 101 is
    // treated as a malformed upgrade.
    if (status >= 400) {
        quillon_ws_free(ws);
        return CURLE_HTTP_RETURNED_ERROR;
    }
    if (status != 101 || HeaderValue(head, "Sec-WebSocket-Accept") != AcceptFor(key) ||
        strcasecmp(HeaderValue(head, "Upgrade").c_str(), "websocket") != 0) {
        quillon_ws_free(ws);
        return CURLE_WEIRD_SERVER_REPLY;
    }
    wslay_frame_callbacks callbacks = {FrameSend, FrameRecv, FrameMask};
    if (wslay_frame_context_init(&ws->frames, &callbacks, ws) != 0) {
        quillon_ws_free(ws);
        return CURLE_OUT_OF_MEMORY;
    }
    *out = ws;
    return CURLE_OK;
}

void quillon_ws_free(QuillonWs *ws) {
    if (!ws) return;
    if (ws->frames) wslay_frame_context_free(ws->frames);
    delete ws;
}

// Sends one final, masked frame carrying the whole payload, blocking up to kSendWaitMs per wait
// when the socket is full.
CURLcode quillon_ws_send(QuillonWs *ws, const void *data, size_t len, int kind) {
    wslay_frame_iocb iocb = {};
    iocb.fin = 1;
    iocb.opcode = OpcodeOf(kind);
    iocb.mask = 1;
    iocb.payload_length = len;
    iocb.data = static_cast<const uint8_t *>(data);
    iocb.data_length = len;
    // wslay sends the header with the first payload bytes; an empty frame is done at 0.
    bool header_sent = false;
    while (!header_sent || iocb.data_length > 0) {
        ssize_t r = wslay_frame_send(ws->frames, &iocb);
        if (r == WSLAY_ERR_WANT_WRITE) {
            if (!WaitSocket(ws->sock, true, kSendWaitMs)) return CURLE_SEND_ERROR;
            continue;
        }
        if (r < 0) return CURLE_SEND_ERROR;
        header_sent = true;
        // A non-negative r counts payload bytes consumed from iocb.data.
        iocb.data += r;
        iocb.data_length -= static_cast<size_t>(r);
    }
    return CURLE_OK;
}

// Copies at most size bytes from the oldest ready piece and sets *flags to its kind. Returns
// CURLE_AGAIN when no piece is complete and the socket has nothing more, and CURLE_GOT_NOTHING
// once the peer has closed.
CURLcode quillon_ws_recv(QuillonWs *ws, void *buffer, size_t size, size_t *nread, int *flags) {
    *nread = 0;
    *flags = 0;
    while (ws->ready.empty()) {
        wslay_frame_iocb iocb = {};
        ssize_t r = wslay_frame_recv(ws->frames, &iocb);
        if (r == WSLAY_ERR_WANT_READ) return ws->eof ? CURLE_GOT_NOTHING : CURLE_AGAIN;
        if (r < 0) return CURLE_RECV_ERROR;
        if (!ws->in_frame) {
            ws->in_frame = true;
            ws->frame_kind = KindOf(iocb.opcode, ws->message_kind);
            // Kinds are tested as bit flags. Only data frames update message_kind, so a ping or
            // close arriving mid-message does not change what later continuation frames map to.
            if (ws->frame_kind & (QUILLON_WS_TEXT | QUILLON_WS_BINARY)) ws->message_kind = ws->frame_kind;
            ws->frame_received = 0;
            ws->current.clear();
        }
        ws->current.append(reinterpret_cast<const char *>(iocb.data), iocb.data_length);
        ws->frame_received += iocb.data_length;
        // A frame is complete once all of its payload is in; a zero-length frame completes at once
        // and queues an empty piece.
        if (ws->frame_received >= iocb.payload_length) {
            ws->in_frame = false;
            ws->ready.push_back({ws->frame_kind, std::move(ws->current)});
            ws->current.clear();
        } else if (size > 0 && ws->current.size() >= size) {
            ws->ready.push_back({ws->frame_kind, ws->current.substr(0, size)});
            ws->current.erase(0, size);
        }
    }
    Piece &piece = ws->ready.front();
    size_t n = std::min(size, piece.bytes.size());
    memcpy(buffer, piece.bytes.data(), n);
    *nread = n;
    *flags = piece.kind;
    // A piece longer than the buffer is handed out across several calls, so the 1976 above is read
    // as 1024 and then 952.
    if (n < piece.bytes.size()) piece.bytes.erase(0, n);
    else ws->ready.pop_front();
    return CURLE_OK;
}

}  // namespace orvane::platform
