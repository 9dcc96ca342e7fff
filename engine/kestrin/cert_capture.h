// The certificate capture: one process-wide text of PEM certificates that chain repair has
// collected, which HTTPS transfers hand to libcurl as an additional CA blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kestrin/error.h"

// Creates the lock; kestrin_lib_init calls it. A second call while the capture lives does nothing.
KestrinErrorCode kestrin_cert_capture_init();
// Clears the text and destroys the lock.
void kestrin_cert_capture_fini();

// Appends one PEM text (it must begin with "-----BEGIN CERTIFICATE-----"), with a newline added
// when it lacks one. False when refused or out of memory; nothing changes then.
bool kestrin_cert_capture_add(const char *text, size_t len);
// A heap copy (NUL-terminated, free()) of the collected text; null and 0 when there is none.
char *kestrin_cert_capture_take(size_t *len_out);
void kestrin_cert_capture_clear();
size_t kestrin_cert_capture_size();
// Grows with every addition and every clearing, so a user of the blob can tell it changed.
uint32_t kestrin_cert_capture_generation();
// Null when nothing is collected; without a file the collected copy; otherwise the file's whole
// content, a newline and the collected text (free()). Null when reading fails or memory runs out.
char *kestrin_cert_capture_bundle(FILE *ca_file, size_t *len_out);
