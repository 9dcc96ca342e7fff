/*
 * Receives a console's HTTP answer from a TCP socket, parses it into a status code and a list of
 * header fields, and sends whole buffers on non-blocking sockets. kestrin_recv_http_header reads
 * until HeaderEndDetector sees the blank line, waiting through WaitReadable against one monotonic
 * deadline; the bytes up to header_size are the kind of text kestrin_http_response_parse takes,
 * and it checks the status line and hands the rest to kestrin_http_header_parse. Both parsers
 * write NUL bytes into the caller's buffer, and the header nodes point into it, so the buffer must
 * outlive the list until kestrin_http_header_free or kestrin_http_response_fini runs.
 */
#include "kestrin/http.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Tracks CR LF CR LF across received pieces: 4 means the blank line that ends a header was seen.
struct HeaderEndDetector {
    // 0 nothing matched, 1 CR, 2 CR LF, 3 CR LF CR, 4 done; the state is kept across Feed calls,
    // so an end split over two recv pieces is still found.
    int state = 0;

    void Feed(char c) {
        if (c == '\r') {
            // A CR in state 2 advances; a CR anywhere else restarts at 1, so "\r\r\n" leaves state
            // 2, not 3.
            state = state == 2 ? 3 : 1;
        } else if (c == '\n') {
            // A bare LF without its CR falls back to 0, so "\n\n" never ends a header.
            if (state == 1)
                state = 2;
            else if (state == 3)
                state = 4;
            else
                state = 0;
        } else {
            state = 0;
        }
    }
};

// With a stop pipe the wait can also end because the pipe was stopped; its result is returned as
// is.
KestrinErrorCode WaitReadable(KestrinStopPipe *stop_pipe, kestrin_socket_t sock, int64_t timeout_ms) {
    if (stop_pipe) return kestrin_stop_pipe_select_single(stop_pipe, sock, false, timeout_ms);
    // Without a stop pipe only the socket and the time-out can end the wait.
    pollfd pfd = {sock, POLLIN, 0};
    while (true) {
        // A negative time-out makes poll wait with no limit.
        int r = poll(&pfd, 1, timeout_ms < 0 ? -1 : static_cast<int>(timeout_ms));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return KESTRIN_ERR_UNKNOWN;
        // A positive count covers hang-ups and errors too; the following recv then reports them.
        return r == 0 ? KESTRIN_ERR_TIMEOUT : KESTRIN_ERR_SUCCESS;
    }
}

}  // namespace

// FIONBIO sets or clears non-blocking mode; any ioctl failure becomes KESTRIN_ERR_UNKNOWN.
KestrinErrorCode kestrin_socket_set_nonblock(kestrin_socket_t fd, bool nonblock) {
    int on = nonblock ? 1 : 0;
    return ioctl(fd, FIONBIO, &on) == 0 ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_UNKNOWN;
}

ssize_t kestrin_socket_send(kestrin_socket_t fd, const void *buf, size_t len) {
    return send(fd, buf, len, MSG_NOSIGNAL);
}

// Example: "Host: a\r\nX: b\r\n" cuts "Host" at the colon, skips the blank, ends "a" at the CR,
// skips the LF as an empty line, and returns X then Host.
KestrinErrorCode kestrin_http_header_parse(KestrinHttpHeader **header, char *buf, size_t buf_size) {
    *header = nullptr;
    KestrinHttpHeader *list = nullptr;
    size_t line_start = 0;
    const char *key = nullptr;
    size_t value_start = 0;
    bool in_value = false;
    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;

    for (size_t i = 0; i < buf_size; i++) {
        char c = buf[i];
        if (c == '\0') break;  // a line in progress is dropped
        // Inside a value a colon is ordinary text, so "Host: a:b" keeps "a:b".
        if (in_value) {
            if (c != '\r' && c != '\n') continue;
            buf[i] = '\0';
            auto *node = static_cast<KestrinHttpHeader *>(malloc(sizeof(KestrinHttpHeader)));
            if (!node) {
                err = KESTRIN_ERR_MEMORY;
                break;
            }
            // A CR or LF right after the colon (and its blank) gives an empty value.
            node->key = key;
            node->value = buf + value_start;
            node->next = list;
            list = node;
            in_value = false;
            line_start = i + 1;
        } else if (c == '\r' || c == '\n') {
            // A line end reached outside a value means no colon since line_start.
            if (i - line_start >= 2) {
                err = KESTRIN_ERR_INVALID_DATA;  // a line without a colon
                break;
            }
            line_start = i + 1;  // empty and one-character lines are ignored
        } else if (c == ':') {
            if (i == line_start) {
                err = KESTRIN_ERR_INVALID_DATA;  // empty key
                break;
            }
            buf[i] = '\0';
            key = buf + line_start;
            value_start = i + 1;
            // Only one blank is skipped; "K:  v" keeps a leading blank in its value.
            if (value_start < buf_size && buf[value_start] == ' ') value_start++;
            // A colon as the last byte, or colon and blank at the end, is refused rather than
            // pointing a value past the buffer.
            if (value_start >= buf_size) {
                err = KESTRIN_ERR_INVALID_DATA;
                break;
            }
            in_value = true;
            // The loop's increment then lands on value_start, so the skipped blank is not scanned
            // again.
            i = value_start - 1;
        }
    }

    // On failure the nodes built so far are freed and *header stays null; NULs already written
    // stay in buf.
    if (err != KESTRIN_ERR_SUCCESS) {
        kestrin_http_header_free(list);
        return err;
    }
    *header = list;
    return KESTRIN_ERR_SUCCESS;
}

// Only the nodes are freed; keys and values belong to the parsed buffer.
void kestrin_http_header_free(KestrinHttpHeader *header) {
    while (header) {
        KestrinHttpHeader *next = header->next;
        free(header);
        header = next;
    }
}

KestrinErrorCode kestrin_http_response_parse(KestrinHttpResponse *response, char *buf, size_t buf_size) {
    static const char kPrefix[] = "HTTP/1.1 ";
    constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
    // Cleared first, so after any failure kestrin_http_response_fini has nothing to free.
    response->code = 0;
    response->headers = nullptr;
    if (buf_size < kPrefixLen || memcmp(buf, kPrefix, kPrefixLen) != 0) return KESTRIN_ERR_INVALID_DATA;

    size_t lf = kPrefixLen;
    while (lf < buf_size && buf[lf] != '\n') lf++;
    // The status line must end in LF with at least one byte after it.
    if (lf >= buf_size || lf + 1 >= buf_size) return KESTRIN_ERR_INVALID_DATA;
    buf[lf] = '\0';
    // lf is at least 9 here, so lf - 1 stays inside the status line.
    if (buf[lf - 1] == '\r') buf[lf - 1] = '\0';

    // Only the status code is kept, not the reason phrase.
    uint32_t code = 0;
    // Example: "HTTP/1.1 200 OK\r\n" stops at the blank after 200; "HTTP/1.1 OK" reads no digit,
    // gives 0 and is refused below.
    for (const char *p = buf + kPrefixLen; *p >= '0' && *p <= '9'; p++) {
        code = code * 10 + static_cast<uint32_t>(*p - '0');
        // The cap keeps code * 10 + 9 inside uint32_t however long the digit run is.
        if (code > 999999) return KESTRIN_ERR_INVALID_DATA;
    }
    if (code == 0) return KESTRIN_ERR_INVALID_DATA;
    response->code = code;

    return kestrin_http_header_parse(&response->headers, buf + lf + 1, buf_size - lf - 1);
}

void kestrin_http_response_fini(KestrinHttpResponse *response) {
    if (!response) return;
    kestrin_http_header_free(response->headers);
    response->headers = nullptr;
}

KestrinErrorCode kestrin_recv_http_header(kestrin_socket_t sock, char *buf, size_t buf_size, size_t *header_size,
                                          size_t *received_size, KestrinStopPipe *stop_pipe, int64_t timeout_ms) {
    *received_size = 0;
    HeaderEndDetector detector;
    uint64_t deadline_ms = timeout_ms >= 0 ? kestrin_time_now_monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;

    // Each pass recomputes the remaining time from the fixed deadline, so retries after EINTR or
    // EAGAIN never extend the total.
    while (true) {
        int64_t wait_ms = -1;
        if (timeout_ms >= 0) {
            uint64_t now_ms = kestrin_time_now_monotonic_ms();
            if (now_ms >= deadline_ms) return KESTRIN_ERR_TIMEOUT;
            wait_ms = static_cast<int64_t>(deadline_ms - now_ms);
        }
        KestrinErrorCode err = WaitReadable(stop_pipe, sock, wait_ms);
        if (err != KESTRIN_ERR_SUCCESS) return err;

        // A header longer than the buffer is not an answer any console sends.
        if (*received_size >= buf_size) return KESTRIN_ERR_BUF_TOO_SMALL;
        // recv may read past the blank line; those bytes stay after header_size.
        ssize_t r = recv(sock, buf + *received_size, buf_size - *received_size, 0);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return KESTRIN_ERR_NETWORK;
        }
        // The peer closed before the header ended.
        if (r == 0) return KESTRIN_ERR_DISCONNECTED;

        size_t start = *received_size;
        *received_size += static_cast<size_t>(r);
        for (size_t i = start; i < *received_size; i++) {
            detector.Feed(buf[i]);
            if (detector.state == 4) {
                *header_size = i + 1;
                return KESTRIN_ERR_SUCCESS;
            }
        }
    }
}

KestrinErrorCode kestrin_socket_send_all(kestrin_socket_t fd, const uint8_t *buf, size_t size,
                                         KestrinStopPipe *stop_pipe, uint64_t timeout_ms) {
    // One deadline for the whole buffer, however many waits it takes.
    uint64_t deadline_ms = kestrin_time_now_monotonic_ms() + timeout_ms;
    size_t sent = 0;
    while (sent < size) {
        size_t piece = size - sent;
        // No single send is asked for more than INT32_MAX bytes; the loop sends the remainder
        // afterwards.
        if (piece > INT32_MAX)
            piece = INT32_MAX;
        ssize_t r = kestrin_socket_send(fd, buf + sent, piece);
        // Partial sends just advance the offset.
        if (r > 0) {
            sent += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // The socket buffer is full: wait for room until the deadline, or until the stop pipe ends
        // the wait.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t now_ms = kestrin_time_now_monotonic_ms();
            if (now_ms >= deadline_ms)
                return KESTRIN_ERR_TIMEOUT;
            KestrinErrorCode err = kestrin_stop_pipe_select_single(stop_pipe, fd, true, (int64_t)(deadline_ms - now_ms));
            if (err != KESTRIN_ERR_SUCCESS)
                return err;
            continue;
        }
        // Any other error, or a zero return, ends with KESTRIN_ERR_NETWORK.
        return KESTRIN_ERR_NETWORK;
    }
    return KESTRIN_ERR_SUCCESS;
}
