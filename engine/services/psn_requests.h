// The PSN web requests of a hole-punch session: the session manager (create, read, message, leave),
// the console start command of a PS5 and the wake-up of a PS4. Every request blocks for at most
// its time-out and is not retried.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "kestrin/error.h"
#include "services/holepunch.h"

#define KESTRIN_PSN_REQUEST_TIMEOUT_S 10L
#define KESTRIN_PSN_URL_MAX 127

// Where the requests go. Host texts are "name" or "name:port".
struct KestrinPsnWebConfig {
    const char *web_api_host;   // session manager and commands
    const char *base_url_host;  // the base-URL service (PS4 wake-up)
    // The CA file libcurl verifies servers with; null keeps libcurl's default.
    const char *ca_file;
};

// Copies the texts; null clears the configuration. A request made without its host fails with
// KESTRIN_ERR_UNINITIALIZED.
void kestrin_psn_web_config_set(const KestrinPsnWebConfig *config);
// Lower-case hex of the bytes, as PSN writes device ids.
std::string kestrin_psn_hex_text(const uint8_t *bytes, size_t len);
// Copies of the web API host and the CA file ("" when not set), for requests made outside this unit.
void kestrin_psn_web_config_get(std::string *web_api_host, std::string *ca_file);

// The largest PSN answer kept: real ones are a few kilobytes, and a server must not be able to
// make the engine hold whatever it sends.
#define KESTRIN_PSN_RESPONSE_MAX (1024 * 1024)

// libcurl write callback: appends to a PsnResponseBuffer, keeping it NUL-terminated. An answer
// that grows past KESTRIN_PSN_RESPONSE_MAX ends the transfer with a write error.
struct PsnResponseBuffer {
    char *data;  // malloc'd
    size_t len;
};
size_t kestrin_psn_curl_write_cb(char *ptr, size_t size, size_t nmemb, void *user);

// Ties a transfer to the session's stop (the engine's stop while internet play is being set up):
// the transfer then ends at once instead of at its time-out.
void kestrin_psn_curl_abort_on_stop(CURL *curl, KestrinHolepunchSession *session);

KestrinErrorCode kestrin_psn_http_create_session(KestrinHolepunchSession *session);
void kestrin_psn_http_check_session(KestrinHolepunchSession *session, bool with_view);
KestrinErrorCode kestrin_psn_http_start_session(KestrinHolepunchSession *session);
KestrinErrorCode kestrin_psn_http_ps4_session_wakeup(KestrinHolepunchSession *session);
KestrinErrorCode kestrin_psn_http_send_session_message(KestrinHolepunchSession *session,
                                                       const KestrinHolepunchMessage *message, bool short_form);
KestrinErrorCode kestrin_psn_delete_session(KestrinHolepunchSession *session);

// The readers of PSN's answers. The session creation's: the session id (a UUID, NUL-terminated)
// and our account id. The profile lookup of a PS4 wake-up's: the user profile base URL (not empty).
// KESTRIN_ERR_UNKNOWN for an answer of another shape, KESTRIN_ERR_MEMORY out of memory.
KestrinErrorCode kestrin_psn_read_created_session(KestrinLog *log, const char *body, size_t len,
                                                  char session_id_out[KESTRIN_HOLEPUNCH_UUID_SIZE],
                                                  int64_t *account_id_out);
KestrinErrorCode kestrin_psn_read_profile_url(KestrinLog *log, const char *body, size_t len, std::string *url_out);

// The host (and port) of a URL: the text after the scheme, up to the first "/", "?" or "#".
void kestrin_psn_url_host(const char *url, char *out, size_t out_size);
