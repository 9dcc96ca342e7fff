/*
 * Formats log lines and hands each to the log's callback, or to the console printer when there is
 * no log or callback, after checking the level against an atomically read mask. kestrin_log
 * formats into a 256-byte stack buffer and allocates only for longer text; the hex helpers build
 * their text first and then go through kestrin_log, so they obey the same mask. A sniffer is a log
 * whose callback appends lines of its own mask to a growing heap string and passes every line on
 * to a forward log.
 */
#include "kestrin/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Plain stores: initialise before other threads use the log.
void kestrin_log_init(KestrinLog *log, uint32_t level_mask, KestrinLogCb cb, void *user) {
    log->level_mask = level_mask;
    log->cb = cb;
    log->user = user;
}

// The mask may change while other threads log (a test or the host turning verbose logging on), so
// it is read and written atomically; no ordering with other data is needed.
void kestrin_log_set_level(KestrinLog *log, uint32_t level_mask) {
    __atomic_store_n(&log->level_mask, level_mask, __ATOMIC_RELAXED);
}

bool kestrin_log_enabled(const KestrinLog *log, uint32_t level) {
    // With a combined level any shared bit counts as enabled.
    return __atomic_load_n(&log->level_mask, __ATOMIC_RELAXED) & level;
}

// Only single levels have a letter; a combination gives '?'.
char kestrin_log_level_char(uint32_t level) {
    switch (level) {
        case KESTRIN_LOG_ERROR: return 'E';
        case KESTRIN_LOG_WARNING: return 'W';
        case KESTRIN_LOG_INFO: return 'I';
        case KESTRIN_LOG_VERBOSE: return 'V';
        case KESTRIN_LOG_DEBUG: return 'D';
        default: return '?';
    }
}

// Errors, warnings and debug lines get an ANSI colour escape; info, verbose and unknown levels
// print plain.
void kestrin_log_cb_print(uint32_t level, const char *line, void *) {
    const char *color = nullptr;
    switch (level) {
        case KESTRIN_LOG_ERROR: color = "31"; break;
        case KESTRIN_LOG_WARNING: color = "33"; break;
        case KESTRIN_LOG_DEBUG: color = "34"; break;
        default: break;
    }
    char c = kestrin_log_level_char(level);
    if (color)
        printf("\033[38;5;%sm[%c] \033[0m%s\n", color, c, line);
    else
        printf("[%c] %s\n", c, line);
}

void kestrin_log(KestrinLog *log, uint32_t level, const char *fmt, ...) {
    // A null log skips the level check, so every line is printed.
    if (log && !kestrin_log_enabled(log, level)) return;

    char stack_buf[256];
    char *heap_buf = nullptr;
    const char *line = stack_buf;

    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the full length needed; 256 or more means the stack copy was cut, e.g. 300
    // characters asks for a 301-byte heap buffer.
    int len = vsnprintf(stack_buf, sizeof(stack_buf), fmt, args);
    va_end(args);
    if (len < 0) return;

    if (static_cast<size_t>(len) >= sizeof(stack_buf)) {
        heap_buf = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
        if (!heap_buf) return;
        // The list was consumed by the first vsnprintf, so it is started again.
        va_start(args, fmt);
        int len2 = vsnprintf(heap_buf, static_cast<size_t>(len) + 1, fmt, args);
        va_end(args);
        if (len2 < 0) {
            free(heap_buf);
            return;
        }
        line = heap_buf;
    }

    if (log && log->cb)
        log->cb(level, line, log->user);
    else
        kestrin_log_cb_print(level, line, nullptr);
    free(heap_buf);
}

void kestrin_log_hexdump(KestrinLog *log, uint32_t level, const uint8_t *buf, size_t len) {
    if (log && !kestrin_log_enabled(log, level)) return;
    static const char hex[] = "0123456789abcdef";

    // Column heading first, then one line per 16 bytes.
    kestrin_log(log, level, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
    // Example: 20 bytes give lines at offsets 0 and 10 (hex), the second with 4 cells and 12
    // blanks.
    for (size_t offset = 0; offset < len; offset += 16) {
        char cells[16 * 3 + 1];
        char ascii[16 + 1];
        for (size_t i = 0; i < 16; i++) {
            if (offset + i < len) {
                uint8_t b = buf[offset + i];
                cells[i * 3] = hex[b >> 4];
                cells[i * 3 + 1] = hex[b & 0xf];
                cells[i * 3 + 2] = ' ';
                // Blank, control and non-ASCII bytes show as '.'.
                ascii[i] = (b >= 0x21 && b <= 0x7e) ? static_cast<char>(b) : '.';
            } else {
                cells[i * 3] = cells[i * 3 + 1] = cells[i * 3 + 2] = ' ';
                ascii[i] = ' ';
            }
        }
        // 16 cells fill 48 characters, so the terminator goes at index 48.
        cells[sizeof(cells) - 1] = '\0';
        ascii[sizeof(ascii) - 1] = '\0';
        kestrin_log(log, level, "%6zx %s%s", offset, cells, ascii);
    }
}

// The whole buffer becomes one line without separators, e.g. {0xab, 0x01} logs "ab01".
void kestrin_log_hex(KestrinLog *log, uint32_t level, const uint8_t *buf, size_t len) {
    if (log && !kestrin_log_enabled(log, level)) return;
    static const char hex[] = "0123456789abcdef";
    char *text = static_cast<char *>(malloc(len * 2 + 1));
    if (!text) return;
    for (size_t i = 0; i < len; i++) {
        text[i * 2] = hex[buf[i] >> 4];
        text[i * 2 + 1] = hex[buf[i] & 0xf];
    }
    text[len * 2] = '\0';
    kestrin_log(log, level, "%s", text);
    free(text);
}

KestrinErrorCode kestrin_log_sniffer_init(KestrinLogSniffer *sniffer, uint32_t level_mask, KestrinLog *forward_log) {
    sniffer->forward_log = forward_log;
    // The inner log lets every level through to the callback; the sniff mask filters there
    // instead.
    kestrin_log_init(&sniffer->sniff_log, KESTRIN_LOG_ALL, kestrin_log_sniffer_cb, sniffer);
    sniffer->sniff_level_mask = level_mask;
    sniffer->buf = static_cast<char *>(malloc(1));
    if (!sniffer->buf) return KESTRIN_ERR_MEMORY;
    // buf always holds a terminated string, empty at first.
    sniffer->buf[0] = '\0';
    sniffer->buf_len = 0;
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_log_sniffer_fini(KestrinLogSniffer *sniffer) {
    free(sniffer->buf);
    sniffer->buf = nullptr;
    sniffer->buf_len = 0;
}

void kestrin_log_sniffer_cb(uint32_t level, const char *line, void *user) {
    auto *sniffer = static_cast<KestrinLogSniffer *>(user);
    if (level & sniffer->sniff_level_mask) kestrin_log_sniffer_push(sniffer, level, line);
    // forward_log applies its own mask to the forwarded line.
    if (sniffer->forward_log) kestrin_log(sniffer->forward_log, level, "%s", line);
}

void kestrin_log_sniffer_push(KestrinLogSniffer *sniffer, uint32_t level, const char *line) {
    size_t line_len = strlen(line);
    // Empty lines are not kept.
    if (line_len == 0) return;
    bool had_text = sniffer->buf_len > 0;
    // Example: buf "[I] ab" (6) plus line "cd" gives 6 + 1 + 4 + 2 = 13, "[I] ab\n[W] cd".
    size_t new_len = sniffer->buf_len + (had_text ? 1 : 0) + 4 + line_len;
    char *grown = static_cast<char *>(realloc(sniffer->buf, new_len + 1));
    // When growing fails the line is dropped and the earlier text stays.
    if (!grown) return;
    sniffer->buf = grown;
    char *p = grown + sniffer->buf_len;
    if (had_text) *p++ = '\n';
    *p++ = '[';
    *p++ = kestrin_log_level_char(level);
    *p++ = ']';
    *p++ = ' ';
    // line_len + 1 copies the terminator too.
    memcpy(p, line, line_len + 1);
    sniffer->buf_len = new_len;
}
