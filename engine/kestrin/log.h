// The library's log: a level mask and a callback that receives whole lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

enum KestrinLogLevel : uint32_t {
    KESTRIN_LOG_ERROR = 1,
    KESTRIN_LOG_WARNING = 2,
    KESTRIN_LOG_INFO = 4,
    KESTRIN_LOG_VERBOSE = 8,
    KESTRIN_LOG_DEBUG = 16,
    KESTRIN_LOG_ALL = 31,
};

// A line never ends with a newline; the default callback adds one.
typedef void (*KestrinLogCb)(uint32_t level, const char *line, void *user);

struct KestrinLog {
    uint32_t level_mask;
    KestrinLogCb cb;
    void *user;
};

void kestrin_log_init(KestrinLog *log, uint32_t level_mask, KestrinLogCb cb, void *user);
void kestrin_log_set_level(KestrinLog *log, uint32_t level_mask);
// Whether a line of this level would be written; safe while another thread changes the mask.
bool kestrin_log_enabled(const KestrinLog *log, uint32_t level);
char kestrin_log_level_char(uint32_t level);
void kestrin_log_cb_print(uint32_t level, const char *line, void *user);

// log may be null: then every line is formatted and printed by kestrin_log_cb_print.
void kestrin_log(KestrinLog *log, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void kestrin_log_hexdump(KestrinLog *log, uint32_t level, const uint8_t *buf, size_t len);
void kestrin_log_hex(KestrinLog *log, uint32_t level, const uint8_t *buf, size_t len);

#define KESTRIN_LOGE(log, ...) kestrin_log((log), KESTRIN_LOG_ERROR, __VA_ARGS__)
#define KESTRIN_LOGW(log, ...) kestrin_log((log), KESTRIN_LOG_WARNING, __VA_ARGS__)
#define KESTRIN_LOGI(log, ...) kestrin_log((log), KESTRIN_LOG_INFO, __VA_ARGS__)
#define KESTRIN_LOGV(log, ...) kestrin_log((log), KESTRIN_LOG_VERBOSE, __VA_ARGS__)
#define KESTRIN_LOGD(log, ...) kestrin_log((log), KESTRIN_LOG_DEBUG, __VA_ARGS__)

// Collects the lines of a sniff mask as text and forwards every line to another log.
struct KestrinLogSniffer {
    KestrinLog *forward_log;
    KestrinLog sniff_log;
    uint32_t sniff_level_mask;
    char *buf;  // heap, NUL-terminated
    size_t buf_len;
};

KestrinErrorCode kestrin_log_sniffer_init(KestrinLogSniffer *sniffer, uint32_t level_mask,
                                          KestrinLog *forward_log);
void kestrin_log_sniffer_fini(KestrinLogSniffer *sniffer);
void kestrin_log_sniffer_cb(uint32_t level, const char *line, void *user);
void kestrin_log_sniffer_push(KestrinLogSniffer *sniffer, uint32_t level, const char *line);
