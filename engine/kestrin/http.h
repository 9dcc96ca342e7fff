// The socket mode switch and the console HTTP answer parsers (with the library's clock, which
// their callers use for deadlines).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/clock.h"
#include "kestrin/error.h"
#include "kestrin/socket.h"
#include "kestrin/thread.h"

KestrinErrorCode kestrin_socket_set_nonblock(kestrin_socket_t fd, bool nonblock);

// Sends on TCP never raise SIGPIPE: a console closing its socket must not kill the engine.
ssize_t kestrin_socket_send(kestrin_socket_t fd, const void *buf, size_t len);

// Sends all of buf on a non-blocking socket, waiting for room through the stop pipe:
// KESTRIN_ERR_SUCCESS, KESTRIN_ERR_TIMEOUT when timeout_ms pass first, KESTRIN_ERR_CANCELED when
// the pipe is stopped, KESTRIN_ERR_NETWORK on a socket error.
KestrinErrorCode kestrin_socket_send_all(kestrin_socket_t fd, const uint8_t *buf, size_t size,
                                         KestrinStopPipe *stop_pipe, uint64_t timeout_ms);

// Key and value point into the parsed buffer; the list is in reverse line order.
struct KestrinHttpHeader {
    const char *key;
    const char *value;
    KestrinHttpHeader *next;
};

struct KestrinHttpResponse {
    uint32_t code;
    KestrinHttpHeader *headers;
};

KestrinErrorCode kestrin_http_header_parse(KestrinHttpHeader **header, char *buf, size_t buf_size);
void kestrin_http_header_free(KestrinHttpHeader *header);
KestrinErrorCode kestrin_http_response_parse(KestrinHttpResponse *response, char *buf, size_t buf_size);
void kestrin_http_response_fini(KestrinHttpResponse *response);

// Receives until CR LF CR LF; bytes after the blank line stay in buf.
// timeout_ms < 0 waits without limit.
KestrinErrorCode kestrin_recv_http_header(kestrin_socket_t sock, char *buf, size_t buf_size, size_t *header_size,
                                          size_t *received_size, KestrinStopPipe *stop_pipe, int64_t timeout_ms);
