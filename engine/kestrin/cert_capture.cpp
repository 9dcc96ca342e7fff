/*
 * Keeps one process-wide, growable text of PEM certificates behind a mutex that exists only
 * between init and fini. Each public call takes the lock through CaptureLock, and it does nothing
 * or returns null or 0 when the capture is not initialised or the lock fails. Additions append and
 * bump the generation, clearing frees the text and bumps it too, and readers get heap copies,
 * never a pointer into the shared text.
 */
#include "kestrin/cert_capture.h"

#include <cstdlib>
#include <cstring>

#include "kestrin/thread.h"

namespace {

const char kPemCertBegin[] = "-----BEGIN CERTIFICATE-----";

struct CertCapture {
    bool initialized = false;
    KestrinMutex mutex;
    char *text = nullptr;  // NUL-terminated; null when empty
    size_t len = 0;
    uint32_t generation = 0;
};

CertCapture g_capture;

// Every entry point below is a no-op before start-up: the lock does not exist yet.
struct CaptureLock {
    bool held;
    CaptureLock() : held(g_capture.initialized && kestrin_mutex_lock(&g_capture.mutex) == KESTRIN_ERR_SUCCESS) {}
    ~CaptureLock() {
        if (held) kestrin_mutex_unlock(&g_capture.mutex);
    }
};

// The caller must hold the lock. Returns null for an empty capture or a failed allocation, and
// leaves *len_out untouched then.
char *CopyLocked(size_t *len_out) {
    if (!g_capture.text || g_capture.len == 0) return nullptr;
    char *copy = static_cast<char *>(malloc(g_capture.len + 1));
    if (!copy) return nullptr;
    memcpy(copy, g_capture.text, g_capture.len + 1);
    if (len_out) *len_out = g_capture.len;
    return copy;
}

}  // namespace

KestrinErrorCode kestrin_cert_capture_init() {
    if (g_capture.initialized) return KESTRIN_ERR_SUCCESS;
    KestrinErrorCode err = kestrin_mutex_init(&g_capture.mutex);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    g_capture.text = nullptr;
    g_capture.len = 0;
    g_capture.initialized = true;
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_cert_capture_fini() {
    if (!g_capture.initialized) return;
    // Clearing runs while initialized is still true, because CaptureLock needs the mutex; only
    // then is the flag dropped and the mutex destroyed.
    kestrin_cert_capture_clear();
    g_capture.initialized = false;
    kestrin_mutex_fini(&g_capture.mutex);
}

bool kestrin_cert_capture_add(const char *text, size_t len) {
    const size_t begin_len = sizeof(kPemCertBegin) - 1;
    // The prefix is checked before locking, so a refused text never touches the shared state.
    if (!text || len < begin_len || memcmp(text, kPemCertBegin, begin_len) != 0) return false;
    CaptureLock lock;
    if (!lock.held) return false;
    bool add_newline = text[len - 1] != '\n';
    size_t new_len = g_capture.len + len + (add_newline ? 1 : 0);
    // A failed realloc leaves the old text valid and unchanged. Example: 10 bytes held plus 20
    // added without a trailing newline give new_len 31 and a 32-byte buffer with the NUL.
    char *grown = static_cast<char *>(realloc(g_capture.text, new_len + 1));
    if (!grown) return false;
    memcpy(grown + g_capture.len, text, len);
    if (add_newline) grown[new_len - 1] = '\n';
    grown[new_len] = '\0';
    g_capture.text = grown;
    g_capture.len = new_len;
    g_capture.generation++;
    return true;
}

char *kestrin_cert_capture_take(size_t *len_out) {
    if (len_out) *len_out = 0;
    CaptureLock lock;
    if (!lock.held) return nullptr;
    return CopyLocked(len_out);
}

void kestrin_cert_capture_clear() {
    CaptureLock lock;
    if (!lock.held) return;
    free(g_capture.text);
    g_capture.text = nullptr;
    g_capture.len = 0;
    g_capture.generation++;
}

size_t kestrin_cert_capture_size() {
    CaptureLock lock;
    return lock.held ? g_capture.len : 0;
}

uint32_t kestrin_cert_capture_generation() {
    CaptureLock lock;
    return lock.held ? g_capture.generation : 0;
}

char *kestrin_cert_capture_bundle(FILE *ca_file, size_t *len_out) {
    if (len_out) *len_out = 0;
    CaptureLock lock;
    if (!lock.held) return nullptr;
    if (!g_capture.text || g_capture.len == 0) return nullptr;
    if (!ca_file) return CopyLocked(len_out);

    char *buf = nullptr;
    size_t len = 0;
    char block[4096];
    for (;;) {
        size_t got = fread(block, 1, sizeof(block), ca_file);
        if (got > 0) {
            char *grown = static_cast<char *>(realloc(buf, len + got));
            if (!grown) {
                free(buf);
                return nullptr;
            }
            buf = grown;
            memcpy(buf + len, block, got);
            len += got;
        }
        // A short read means end of file or an error; ferror tells them apart, and on error the
        // partial buffer is freed.
        if (got < sizeof(block)) {
            if (ferror(ca_file)) {
                free(buf);
                return nullptr;
            }
            break;
        }
    }
    // Example: a 10-byte file and 5 collected bytes give total 16, with the newline at 10, the
    // text at 11..15 and the NUL at 16. An empty file leaves buf null, and realloc then allocates
    // anew.
    size_t total = len + 1 + g_capture.len;
    char *bundle = static_cast<char *>(realloc(buf, total + 1));
    if (!bundle) {
        free(buf);
        return nullptr;
    }
    bundle[len] = '\n';
    memcpy(bundle + len + 1, g_capture.text, g_capture.len);
    bundle[total] = '\0';
    if (len_out) *len_out = total;
    return bundle;
}
