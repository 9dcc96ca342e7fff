/*
 * Sends the hole-punch session's HTTP requests to PSN web services with libcurl and reads their
 * JSON answers with json-c. The host names and CA file are set for the whole process by
 * kestrin_psn_web_config_set under a mutex, and each request copies them once through TakeConfig.
 * A request fills a Transfer (URL, headers, body, share handle, session), and Perform runs it and
 * maps libcurl's result to a KestrinErrorCode that the caller logs in its own words. Creating the
 * session stores session_id, session_ids_header and account_id, which the start, PS4 wake-up,
 * message and delete requests then put into their URLs and bodies. Start and wake-up set
 * KESTRIN_HOLEPUNCH_STATE_DATA_SENT only after their POST succeeds.
 */
#include "services/psn_requests.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/base64.h"

namespace {

// Guards the three strings below; kestrin_psn_web_config_set writes them, and TakeConfig and
// kestrin_psn_web_config_get read them.
std::mutex g_config_mutex;
// An empty string means "not configured": requests check the host they need before sending
// anything, and an empty CA file leaves libcurl's default CA store in use.
std::string g_web_api_host;
std::string g_base_url_host;
std::string g_ca_file;

struct Config {
    std::string web_api_host;
    std::string base_url_host;
    std::string ca_file;
};

// All three values are copied under one lock, so a request keeps a consistent set even if the
// config is replaced while it runs.
Config TakeConfig() {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    return {g_web_api_host, g_base_url_host, g_ca_file};
}

constexpr const char kContentType[] = "Content-Type: application/json; charset=utf-8";
constexpr const char kUserAgent[] = "User-Agent: RpNetHttpUtilImpl";

// One transfer as every request of a hole-punch session makes it.
struct Transfer {
    const char *fn;  // the caller's name, for the set-option warnings
    std::string url;
    std::vector<std::string> headers;
    const char *post_fields = nullptr;  // makes it a POST
    // Replaces the method verb, for example "DELETE" in kestrin_psn_delete_session, while the rest
    // of the transfer is set up as usual.
    const char *custom_request = nullptr;
    // Optional libcurl share handle taken from the session; when it is null, Perform does not set
    // CURLOPT_SHARE.
    CURLSH *share = nullptr;
    // The hole-punch session whose stop (the engine's stop of the whole session) aborts the
    // transfer at once instead of at its time-out.
    KestrinHolepunchSession *session = nullptr;
    // When empty, Perform skips CURLOPT_CAINFO and libcurl verifies against its default bundle.
    std::string ca_file;

    // Filled by Perform.
    CURLcode code = CURLE_OK;
    // Set only when libcurl reports CURLE_HTTP_RETURNED_ERROR; in every other case it stays 0.
    long status = 0;
    // kestrin_psn_curl_write_cb grows this buffer; data stays null when no body bytes arrived.
    PsnResponseBuffer body = {nullptr, 0};

    // The Transfer owns the body, so pointers returned by Body() must not be used after the
    // Transfer goes out of scope.
    ~Transfer() { free(body.data); }
    // Gives an empty text instead of null, so callers can pass it straight to "%.*s" and to the
    // JSON readers.
    const char *Body() const { return body.data ? body.data : ""; }
    // Narrowed to int because the "%.*s" precision argument is an int.
    int BodyLen() const { return static_cast<int>(body.len); }
};

// A failed setopt is only logged; Perform still goes on to run the transfer.
void SetoptWarn(KestrinLog *log, const char *fn, CURLcode code, const char *option) {
    if (code != CURLE_OK)
        KESTRIN_LOGW(log, "%s: CURL setopt %s failed with CURL error %s", fn, option, curl_easy_strerror(code));
}

// KESTRIN_ERR_SUCCESS when the server answered below 400; KESTRIN_ERR_HTTP_NONOK for an error
// status (t->status), KESTRIN_ERR_NETWORK for another libcurl failure (t->code), KESTRIN_ERR_MEMORY
// when the handle or the header list cannot be made. The caller logs the failure in its own words.
}  // namespace

// libcurl progress callback. A nonzero return makes libcurl abort the transfer with
// CURLE_ABORTED_BY_CALLBACK, which Perform reports as KESTRIN_ERR_NETWORK. ws_stop is read under
// cancel_mutex because another thread sets it.
static int AbortOnStop(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *session = static_cast<KestrinHolepunchSession *>(user);
    kestrin_mutex_lock(&session->cancel_mutex);
    bool stop = session->ws_stop;
    kestrin_mutex_unlock(&session->cancel_mutex);
    return stop ? 1 : 0;
}

// libcurl calls the progress function only when CURLOPT_NOPROGRESS is 0, so all three options are
// needed together.
void kestrin_psn_curl_abort_on_stop(CURL *curl, KestrinHolepunchSession *session) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, session);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

namespace {

// Builds a new easy handle for each call, so no options carry over between requests. The handle
// and header list are released on every path, and the body stays in t for the caller.
KestrinErrorCode Perform(KestrinLog *log, Transfer *t) {
    CURL *curl = curl_easy_init();
    if (!curl) {
        KESTRIN_LOGE(log, "Curl could not init");
        return KESTRIN_ERR_MEMORY;
    }
    // The header list is built before any option is set. If an append fails, the partial list and
    // the handle are both freed before returning KESTRIN_ERR_MEMORY.
    curl_slist *list = nullptr;
    for (const std::string &header : t->headers) {
        curl_slist *next = curl_slist_append(list, header.c_str());
        if (!next) {
            curl_slist_free_all(list);
            curl_easy_cleanup(curl);
            return KESTRIN_ERR_MEMORY;
        }
        list = next;
    }
    const char *fn = t->fn;
    if (t->share) SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_SHARE, t->share), "CURLOPT_SHARE");
    // This option turns a status of 400 or above into CURLE_HTTP_RETURNED_ERROR, which is the case
    // checked after the perform below.
    SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L), "CURLOPT_FAILONERROR");
    SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_URL, t->url.c_str()), "CURLOPT_URL");
    SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_TIMEOUT, KESTRIN_PSN_REQUEST_TIMEOUT_S), "CURLOPT_TIMEOUT");
    // libcurl does not copy the list, so it must stay alive until curl_easy_perform returns; it is
    // freed right after.
    SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list), "CURLOPT_HTTPHEADER");
    // libcurl does not copy CURLOPT_POSTFIELDS. Each caller's body string therefore outlives this
    // call, and setting it makes the request a POST.
    if (t->post_fields)
        SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t->post_fields), "CURLOPT_POSTFIELDS");
    if (t->custom_request)
        SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, t->custom_request), "CURLOPT_CUSTOMREQUEST");
    if (!t->ca_file.empty())
        SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_CAINFO, t->ca_file.c_str()), "CURLOPT_CAINFO");
    SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, kestrin_psn_curl_write_cb),
               "CURLOPT_WRITEFUNCTION");
    // Bytes are appended to any data already in t->body, so a Transfer is meant to be performed
    // only once.
    SetoptWarn(log, fn, curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t->body), "CURLOPT_WRITEDATA");
    if (t->session) kestrin_psn_curl_abort_on_stop(curl, t->session);
    t->code = curl_easy_perform(curl);
    curl_slist_free_all(list);
    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
    // The status is read only in this case; for other libcurl failures t->code alone describes the
    // error.
    if (t->code == CURLE_HTTP_RETURNED_ERROR) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t->status);
        err = KESTRIN_ERR_HTTP_NONOK;
    } else if (t->code != CURLE_OK) {
        err = KESTRIN_ERR_NETWORK;
    }
    curl_easy_cleanup(curl);
    return err;
}

const char *CurlText(const Transfer &t) { return curl_easy_strerror(t.code); }

// The whole body as one JSON value; null when it is not exactly that. *memory is set when no
// tokener could be made.
json_object *ParseBody(const char *body, size_t len, bool *memory) {
    *memory = false;
    // A tokener that cannot be allocated is reported through *memory, so callers can tell it apart
    // from a body that is not JSON.
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        *memory = true;
        return nullptr;
    }
    json_object *json = json_tokener_parse_ex(tok, body, static_cast<int>(len));
    // Rejects a parse that stopped early. For example, `{"a":1} x` is 9 bytes but parsing ends at
    // 7, so the result is null. An incomplete body such as `{"a":` already returns null from
    // parse_ex.
    if (json && (json_tokener_get_error(tok) != json_tokener_success || json_tokener_get_parse_end(tok) != len)) {
        json_object_put(json);
        json = nullptr;
    }
    json_tokener_free(tok);
    return json;
}

// The answer of the call `fn` as JSON, or null with the failure logged and *err set: no tokener
// (KESTRIN_ERR_MEMORY; the line names the call where fn_in_memory_line) or no JSON
// (KESTRIN_ERR_UNKNOWN).
json_object *ParseAnswer(KestrinLog *log, const char *fn, const char *body, size_t len, bool fn_in_memory_line,
                         KestrinErrorCode *err) {
    // *err is written only on failure; callers initialise it themselves and read it only when the
    // result is null.
    bool memory = false;
    json_object *json = ParseBody(body, len, &memory);
    if (memory) {
        // When the flag is false, the memory line carries no call name; the "Parsing JSON failed"
        // line always carries one.
        if (fn_in_memory_line)
            KESTRIN_LOGE(log, "%s: Couldn't create new json tokener", fn);
        else
            KESTRIN_LOGE(log, "Couldn't create new json tokener");
        *err = KESTRIN_ERR_MEMORY;
        return nullptr;
    }
    if (!json) {
        KESTRIN_LOGE(log, "%s: Parsing JSON failed", fn);
        *err = KESTRIN_ERR_UNKNOWN;
    }
    return json;
}

// json_pointer_get returns 0 on success. A missing key or an index past the end (for example
// "/remotePlaySessions/0" on an empty array) gives null.
json_object *Pointer(json_object *json, const char *path) {
    json_object *out = nullptr;
    return json_pointer_get(json, path, &out) == 0 ? out : nullptr;
}

// An integer, or a text that is a whole decimal number; anything else is not an account id.
bool AccountId(json_object *json, int64_t *out) {
    // A JSON integer is taken as it is; a double such as 1.5 and any other type fall through to
    // the string check or are rejected.
    if (json && json_object_is_type(json, json_type_int)) {
        *out = json_object_get_int64(json);
        return true;
    }
    if (!json || !json_object_is_type(json, json_type_string)) return false;
    const char *text = json_object_get_string(json);
    // strtoll would skip leading blanks, so they are rejected here first. For example, "42" gives
    // 42, " 42" and "" are false, "42x" stops with *end at 'x', and an out-of-range number sets
    // ERANGE; "-42" and "+42" pass.
    if (!*text || isspace(static_cast<unsigned char>(*text))) return false;
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = value;
    return true;
}

// The returned text belongs to json and is valid only until json_object_put.
const char *Dump(json_object *json) { return json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN); }

// Formats into a string; false when the result is longer than max characters. A cut URL or body
// would reach the wrong resource or carry broken JSON, so such a request is not sent.
template <typename... Args>
bool FormatBounded(std::string *out, size_t max, const char *fmt, Args... args) {
    // A first snprintf with a null buffer only measures the length. max counts characters without
    // the NUL, so len == max is accepted.
    int len = snprintf(nullptr, 0, fmt, args...);
    if (len < 0 || static_cast<size_t>(len) > max) return false;
    // Room for snprintf's NUL is added and then dropped. For example, "ab" resizes to 3, is
    // written as "ab\0", then resizes to 2.
    out->resize(static_cast<size_t>(len) + 1);
    snprintf(out->data(), out->size(), fmt, args...);
    out->resize(static_cast<size_t>(len));
    return true;
}

// Every request that needs the web API host calls this first, so a missing host fails before any
// network traffic.
bool NeedWebHost(KestrinLog *log, const char *fn, const Config &config) {
    if (!config.web_api_host.empty()) return true;
    KESTRIN_LOGE(log, "%s: PSN web API host is not configured", fn);
    return false;
}

// The state flag is set and logged while state_mutex is held, so the logged state is the one just
// written.
void SetDataSent(KestrinHolepunchSession *session) {
    kestrin_mutex_lock(&session->state_mutex);
    session->state |= KESTRIN_HOLEPUNCH_STATE_DATA_SENT;
    kestrin_holepunch_log_session_state(session);
    kestrin_mutex_unlock(&session->state_mutex);
}

// data1 and data2 as 24-character base64 texts.
KestrinErrorCode EncodeData(KestrinHolepunchSession *session, const char *fn, char data1[25], char data2[25]) {
    // data2 is not encoded when data1 fails; the first error is returned, and the caller's buffers
    // are left unspecified.
    KestrinErrorCode err = kestrin_base64_encode(session->data1, sizeof(session->data1), data1, 25);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(session->log, "%s: Could not encode data1 into base64.", fn);
        return err;
    }
    err = kestrin_base64_encode(session->data2, sizeof(session->data2), data2, 25);
    if (err != KESTRIN_ERR_SUCCESS) KESTRIN_LOGE(session->log, "%s: Could not encode data2 into base64.", fn);
    return err;
}

// The ps5 flag picks the platform text used in the start command and in session messages.
const char *Platform(const KestrinHolepunchSession *session) { return session->ps5 ? "PS5" : "PS4"; }

}  // namespace

// Two lower-case digits per byte, high nibble first. For example, {0x0a, 0xff} gives "0aff", and
// len 0 gives "".
std::string kestrin_psn_hex_text(const uint8_t *bytes, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

// A null config, or any null member, clears that setting to empty, which later requests treat as
// not configured.
void kestrin_psn_web_config_set(const KestrinPsnWebConfig *config) {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    g_web_api_host = config && config->web_api_host ? config->web_api_host : "";
    g_base_url_host = config && config->base_url_host ? config->base_url_host : "";
    g_ca_file = config && config->ca_file ? config->ca_file : "";
}

// Hands out only the web API host and CA file; a null output pointer skips that value.
void kestrin_psn_web_config_get(std::string *web_api_host, std::string *ca_file) {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    if (web_api_host) *web_api_host = g_web_api_host;
    if (ca_file) *ca_file = g_ca_file;
}

// libcurl write callback. Returning less than size*nmemb makes libcurl fail the transfer with a
// write error, which Perform reports as KESTRIN_ERR_NETWORK.
size_t kestrin_psn_curl_write_cb(char *ptr, size_t size, size_t nmemb, void *user) {
    auto *buffer = static_cast<PsnResponseBuffer *>(user);
    size_t block = size * nmemb;
    // Written as a subtraction so buffer->len + block cannot overflow. Because this check holds
    // len at or below KESTRIN_PSN_RESPONSE_MAX, the subtraction itself never wraps.
    if (block > KESTRIN_PSN_RESPONSE_MAX - buffer->len) return 0;
    // One extra byte holds the NUL written below, so data is always terminated text.
    char *grown = static_cast<char *>(realloc(buffer->data, buffer->len + block + 1));
    // The old data is freed and the buffer reset, so later callbacks start empty and the Transfer
    // destructor frees nothing twice.
    if (!grown) {
        free(buffer->data);
        buffer->data = nullptr;
        buffer->len = 0;
        fputs("curl_write_cb: realloc failed\n", stderr);
        return 0;
    }
    buffer->data = grown;
    memcpy(buffer->data + buffer->len, ptr, block);
    buffer->len += block;
    buffer->data[buffer->len] = '\0';
    return block;
}

void kestrin_psn_url_host(const char *url, char *out, size_t out_size) {
    // With no room, out is left untouched instead of receiving a NUL.
    if (out_size == 0) return;
    std::string host = url;
    for (const char *scheme : {"https://", "http://"}) {
        size_t at = host.find(scheme);
        if (at != std::string::npos) host.erase(at, strlen(scheme));
    }
    for (char end : {'/', '?', '#'}) {
        size_t at = host.find(end);
        if (at != std::string::npos) host.resize(at);
    }
    snprintf(out, out_size, "%s", host.c_str());
}

// POSTs a new remote-play session naming the caller as "me" with its push context. On success it
// stores the session id, the ids header built from it, and the account id on the session.
KestrinErrorCode kestrin_psn_http_create_session(KestrinHolepunchSession *session) {
    static const char kFn[] = "http_create_session";
    KestrinLog *log = session->log;
    Config config = TakeConfig();
    // Returns KESTRIN_ERR_UNINITIALIZED before any request when the web API host is missing.
    if (!NeedWebHost(log, kFn, config)) return KESTRIN_ERR_UNINITIALIZED;

    std::string body;
    FormatBounded(&body, 1024,
                  "{\"remotePlaySessions\":[{\"members\":[{\"accountId\":\"me\",\"deviceUniqueId\":\"me\","
                  "\"platform\":\"me\",\"pushContexts\":[{\"pushContextId\":\"%s\"}]}]}]}",
                  session->push_context_id);
    KESTRIN_LOGV(log, "http_create_session: Sending JSON:\n%s", body.c_str());

    Transfer t;
    t.fn = kFn;
    t.url = "https://" + config.web_api_host + "/api/sessionManager/v1/remotePlaySessions";
    t.headers = {session->auth_header, kContentType};
    t.post_fields = body.c_str();
    t.share = session->curl_share;
    t.session = session;
    t.ca_file = config.ca_file;
    KestrinErrorCode err = Perform(log, &t);
    if (err == KESTRIN_ERR_HTTP_NONOK) {
        KESTRIN_LOGE(log, "http_create_session: Creating holepunch session failed with HTTP code %ld", t.status);
        return err;
    }
    if (err == KESTRIN_ERR_NETWORK) {
        KESTRIN_LOGE(log, "http_create_session: Creating holepunch session failed with CURL error %s", CurlText(t));
        return err;
    }
    // This is reached with KESTRIN_ERR_MEMORY from Perform; the session is left as it was.
    if (err != KESTRIN_ERR_SUCCESS) return err;

    char session_id[KESTRIN_HOLEPUNCH_UUID_SIZE];
    int64_t account_id = 0;
    // The parser gets the size_t length of the body buffer, not the int used for logging.
    err = kestrin_psn_read_created_session(log, t.Body(), t.body.len, session_id, &account_id);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    // The header is built before the session is touched, so if it fails, the previous id, header
    // and account id all stay in place.
    char *ids_header = kestrin_holepunch_make_session_ids_header(session_id);
    if (!ids_header)
        return KESTRIN_ERR_MEMORY;
    // The websocket thread reads the id (to tell deletions of other sessions from ours).
    kestrin_mutex_lock(&session->state_mutex);
    memcpy(session->session_id, session_id, KESTRIN_HOLEPUNCH_UUID_SIZE);
    kestrin_mutex_unlock(&session->state_mutex);
    // Frees any header from an earlier creation, so calling this again replaces it instead of
    // keeping both.
    free(session->session_ids_header);
    session->session_ids_header = ids_header;
    session->account_id = account_id;
    return KESTRIN_ERR_SUCCESS;
}

// Keeps the logs worded as http_create_session, whether it is called from the request above or on
// its own.
KestrinErrorCode kestrin_psn_read_created_session(KestrinLog *log, const char *body, size_t len,
                                                  char session_id_out[KESTRIN_HOLEPUNCH_UUID_SIZE],
                                                  int64_t *account_id_out) {
    KestrinErrorCode err = KESTRIN_ERR_UNKNOWN;
    json_object *json = ParseAnswer(log, "http_create_session", body, len, false, &err);
    if (!json)
        return err;
    KESTRIN_LOGV(log, "http_create_session: Received JSON:\n%s", Dump(json));

    // Only the first session and its first member are read; any other entries in the answer are
    // ignored.
    json_object *session_id = Pointer(json, "/remotePlaySessions/0/sessionId");
    int64_t account_id = 0;
    if (!session_id || !json_object_is_type(session_id, json_type_string) ||
        !AccountId(Pointer(json, "/remotePlaySessions/0/members/0/accountId"), &account_id)) {
        KESTRIN_LOGE(log, "http_create_session: Unexpected JSON schema, could not parse sessionId and accountId.");
        KESTRIN_LOGV(log, "%s", Dump(json));
    } else if (json_object_get_string_len(session_id) != KESTRIN_HOLEPUNCH_UUID_SIZE - 1) {
        KESTRIN_LOGE(log, "http_create_session: Unexpected JSON schema, sessionId is not a UUIDv4, was '%s'.",
                     json_object_get_string(session_id));
        KESTRIN_LOGV(log, "%s", Dump(json));
    } else {
        memcpy(session_id_out, json_object_get_string(session_id), KESTRIN_HOLEPUNCH_UUID_SIZE);
        *account_id_out = account_id;
        err = KESTRIN_ERR_SUCCESS;
    }
    // Releases the parsed JSON on every path after parsing; pointers taken from it are not used
    // after this.
    json_object_put(json);
    return err;
}

// A diagnostic GET whose answer is only logged. Every failure ends in a log line, and nothing is
// returned or stored on the session.
void kestrin_psn_http_check_session(KestrinHolepunchSession *session, bool with_view) {
    static const char kFn[] = "http_check_session";
    KestrinLog *log = session->log;
    Config config = TakeConfig();
    if (!NeedWebHost(log, kFn, config)) return;

    Transfer t;
    t.fn = kFn;
    t.url = "https://" + config.web_api_host + "/api/sessionManager/v1/remotePlaySessions";
    // with_view only appends the query "?view=v1.0" to the same URL.
    if (with_view) t.url += "?view=v1.0";
    t.headers = {session->auth_header};
    // Before creation there is no session to name; the header is simply left out.
    if (session->session_ids_header) t.headers.emplace_back(session->session_ids_header);
    t.share = session->curl_share;
    t.session = session;
    t.ca_file = config.ca_file;
    KestrinErrorCode err = Perform(log, &t);
    if (err == KESTRIN_ERR_HTTP_NONOK) {
        KESTRIN_LOGE(log, "http_check_session: Creating holepunch session failed with HTTP code %ld", t.status);
        return;
    }
    if (err == KESTRIN_ERR_NETWORK) {
        KESTRIN_LOGE(log, "http_check_session: Creating holepunch session failed with CURL error %s", CurlText(t));
        return;
    }
    if (err != KESTRIN_ERR_SUCCESS) return;
    // true makes the tokener-memory line name this call.
    json_object *json = ParseAnswer(log, kFn, t.Body(), t.body.len, true, &err);
    if (!json)
        return;
    KESTRIN_LOGV(log, "http_check_session: retrieved session data \n%s",
                 json_object_to_json_string_ext(json, JSON_C_TO_STRING_PRETTY));
    json_object_put(json);
}

// POSTs the remote-play command for the console's duid, with data1, data2 and the session ids as
// initial parameters. Every failure path frees the session's offer through the fail label.
KestrinErrorCode kestrin_psn_http_start_session(KestrinHolepunchSession *session) {
    static const char kFn[] = "http_start_session";
    KestrinLog *log = session->log;
    Config config = TakeConfig();
    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
    // All locals are declared before the first goto, because C++ does not allow a jump past an
    // initialised declaration.
    std::string params, body;
    char data1[25], data2[25];
    Transfer t;
    if (!NeedWebHost(log, kFn, config)) {
        err = KESTRIN_ERR_UNINITIALIZED;
        goto fail;
    }
    err = EncodeData(session, kFn, data1, data2);
    if (err != KESTRIN_ERR_SUCCESS) goto fail;

    // params is JSON placed inside a JSON string value, so its quotes appear as \" in the format.
    // Either text going over its limit (347 and 623 characters) stops the request.
    if (!FormatBounded(&params, 347,
                       "{\\\"accountId\\\":%" PRId64
                       ",\\\"roomId\\\":0,\\\"sessionId\\\":\\\"%s\\\",\\\"clientType\\\":\\\"Windows\\\","
                       "\\\"data1\\\":\\\"%s\\\",\\\"data2\\\":\\\"%s\\\"}",
                       session->account_id, session->session_id, data1, data2) ||
        !FormatBounded(&body, 623,
                       "{\"commandDetail\":{\"commandType\":\"remotePlay\",\"duid\":\"%s\","
                       "\"messageDestination\":\"SQS\",\"parameters\":{\"initialParams\":\"%s\"},"
                       "\"platform\":\"%s\"}}",
                       kestrin_psn_hex_text(session->console_duid, sizeof(session->console_duid)).c_str(),
                       params.c_str(), Platform(session))) {
        KESTRIN_LOGE(log, "http_start_session: Start command does not fit its limit");
        err = KESTRIN_ERR_UNKNOWN;
        goto fail;
    }
    KESTRIN_LOGV(log, "http_start_session: Sending JSON:\n%s", body.c_str());

    t.fn = kFn;
    t.url = "https://" + config.web_api_host + "/api/cloudAssistedNavigation/v2/users/me/commands";
    t.headers = {session->auth_header, kContentType, kUserAgent};
    t.post_fields = body.c_str();
    t.share = session->curl_share;
    t.session = session;
    t.ca_file = config.ca_file;
    err = Perform(log, &t);
    if (err == KESTRIN_ERR_HTTP_NONOK) {
        KESTRIN_LOGE(log, "http_start_session: Starting holepunch session failed with HTTP code %ld.", t.status);
        KESTRIN_LOGV(log, "Request Body: %s.", body.c_str());
        KESTRIN_LOGV(log, "Response Body: %.*s.", t.BodyLen(), t.Body());
        goto fail;
    }
    if (err == KESTRIN_ERR_NETWORK) {
        KESTRIN_LOGE(log, "http_start_session: Starting holepunch session failed with CURL error %s.", CurlText(t));
        goto fail;
    }
    if (err != KESTRIN_ERR_SUCCESS) goto fail;
    KESTRIN_LOGV(log, "http_start_session: Received JSON:\n%.*s", t.BodyLen(), t.Body());
    // DATA_SENT is set only after a successful POST, never after a failed one.
    SetDataSent(session);
    return KESTRIN_ERR_SUCCESS;

fail:
    kestrin_holepunch_session_free_offer(session);
    return err;
}

// Makes two requests. A GET on the base-URL service returns the user-profile base URL; then a POST
// to that URL's wakeUp path, with Host set to its host, carries data1, data2 and the session id.
KestrinErrorCode kestrin_psn_http_ps4_session_wakeup(KestrinHolepunchSession *session) {
    static const char kFn[] = "http_ps4_session_wakeup";
    KestrinLog *log = session->log;
    Config config = TakeConfig();
    // This call needs base_url_host rather than the web API host; missing it fails before any
    // request.
    if (config.base_url_host.empty()) {
        KESTRIN_LOGE(log, "http_ps4_session_wakeup: PSN base-URL service host is not configured");
        return KESTRIN_ERR_UNINITIALIZED;
    }

    Transfer lookup;
    lookup.fn = kFn;
    lookup.url = "https://" + config.base_url_host + "/asm/v1/apps/me/baseUrls/userProfile";
    lookup.headers = {session->auth_header, "Host: " + config.base_url_host, "Connection: Keep-Alive", kContentType,
                      kUserAgent};
    lookup.share = session->curl_share;
    lookup.session = session;
    lookup.ca_file = config.ca_file;
    KestrinErrorCode err = Perform(log, &lookup);
    // The body is logged for both a success and an HTTP error status, but not for other libcurl
    // failures.
    if (err == KESTRIN_ERR_HTTP_NONOK || err == KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGV(log, "http_ps4_session_wakeup: Received JSON:\n%.*s", lookup.BodyLen(), lookup.Body());
    if (err == KESTRIN_ERR_HTTP_NONOK) {
        KESTRIN_LOGE(log,
                     "http_ps4_session_wakeup: Retrieving profile information for PS4 wakeup command failed with "
                     "HTTP code %ld.",
                     lookup.status);
        KESTRIN_LOGV(log, "Response Body: %.*s.", lookup.BodyLen(), lookup.Body());
        return err;
    }
    if (err == KESTRIN_ERR_NETWORK) {
        KESTRIN_LOGE(log,
                     "http_ps4_session_wakeup: Retrieving profile information for PS4 wakeup command failed with "
                     "CURL error %s",
                     CurlText(lookup));
        return err;
    }
    if (err != KESTRIN_ERR_SUCCESS) return err;

    std::string base_url;
    err = kestrin_psn_read_profile_url(log, lookup.Body(), lookup.body.len, &base_url);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;

    char data1[25], data2[25];
    std::string wake_url, body;
    char host[KESTRIN_PSN_URL_MAX + 1];
    // A base URL longer than KESTRIN_PSN_URL_MAX is rejected before formatting, which also keeps
    // it within the host buffer below. A null online_id leaves that path segment empty.
    if (base_url.size() > KESTRIN_PSN_URL_MAX ||
        !FormatBounded(&wake_url, KESTRIN_PSN_URL_MAX, "%s/v1/users/%s/remoteConsole/wakeUp?platform=PS4",
                       base_url.c_str(), session->online_id ? session->online_id : "")) {
        KESTRIN_LOGE(log, "http_ps4_session_wakeup: Wake-up URL does not fit its limit");
        return KESTRIN_ERR_UNKNOWN;
    }
    // The Host header of the wake-up POST comes from the looked-up base URL, not from the
    // configured host.
    kestrin_psn_url_host(base_url.c_str(), host, sizeof(host));
    err = EncodeData(session, kFn, data1, data2);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    // The body is limited to 279 characters, and data1 and data2 are placed in it as they are.
    if (!FormatBounded(&body, 279,
                       "{\"data\":{\"clientType\":\"Windows\",\"data1\":\"%s\",\"data2\":\"%s\",\"roomId\": 0,"
                       "\"protocolVer\":\"10.0\",\"sessionId\":\"%s\"},\"dataTypeSuffix\":\"remotePlay\"}",
                       data1, data2, session->session_id)) {
        KESTRIN_LOGE(log, "http_ps4_session_wakeup: Wake-up body does not fit its limit");
        return KESTRIN_ERR_UNKNOWN;
    }
    KESTRIN_LOGV(log, "http_ps4_session_wakeup: Sending JSON:\n%s", body.c_str());

    Transfer wake;
    wake.fn = kFn;
    wake.url = wake_url;
    wake.headers = {session->auth_header, std::string("Host: ") + host, "Connection: Keep-Alive", kContentType,
                    kUserAgent};
    wake.post_fields = body.c_str();
    wake.share = session->curl_share;
    wake.session = session;
    wake.ca_file = config.ca_file;
    err = Perform(log, &wake);
    if (err == KESTRIN_ERR_HTTP_NONOK || err == KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGV(log, "http_ps4_session_wakeup: Received JSON:\n%.*s", wake.BodyLen(), wake.Body());
    if (err == KESTRIN_ERR_HTTP_NONOK) {
        KESTRIN_LOGE(log, "http_ps4_session_wakeup: Waking up ps4 console failed with HTTP code %ld.", wake.status);
        KESTRIN_LOGV(log, "Request Body: %s.", body.c_str());
        KESTRIN_LOGV(log, "Response Body: %.*s.", wake.BodyLen(), wake.Body());
        // After a 404, an extra error line suggests checking the console's registration and power
        // state.
        if (wake.status == 404)
            KESTRIN_LOGE(log,
                         "http_ps4_session_wakeup: Please make sure PS4 is registered to your account and on or in "
                         "rest mode.");
        return err;
    }
    if (err == KESTRIN_ERR_NETWORK) {
        KESTRIN_LOGE(log, "http_ps4_session_wakeup: Waking up ps4 console failed with CURL error %s", CurlText(wake));
        return err;
    }
    if (err != KESTRIN_ERR_SUCCESS) return err;
    SetDataSent(session);
    return KESTRIN_ERR_SUCCESS;
}

// Reads the "url" string of the lookup answer into *url_out. A missing, non-string or empty url
// gives KESTRIN_ERR_UNKNOWN.
KestrinErrorCode kestrin_psn_read_profile_url(KestrinLog *log, const char *body, size_t len, std::string *url_out) {
    KestrinErrorCode err = KESTRIN_ERR_UNKNOWN;
    json_object *json = ParseAnswer(log, "http_ps4_session_wakeup", body, len, false, &err);
    if (!json)
        return err;
    json_object *url_json = Pointer(json, "/url");
    if (!url_json || !json_object_is_type(url_json, json_type_string)) {
        KESTRIN_LOGE(log, "http_ps4_session_wakeup: Unexpected JSON schema, could not parse user profile url");
        KESTRIN_LOGV(log, "%s", Dump(json));
        json_object_put(json);
        return KESTRIN_ERR_UNKNOWN;
    }
    *url_out = json_object_get_string(url_json);
    json_object_put(json);
    // Even after a failure here, *url_out is left holding the empty string.
    if (url_out->empty()) {
        KESTRIN_LOGE(log, "http_ps4_session_wakeup: Could not extract user profile url string.");
        return KESTRIN_ERR_UNKNOWN;
    }
    return KESTRIN_ERR_SUCCESS;
}

// POSTs one message to the console over the session's "remote_play:1" channel. short_form picks
// the bare body text; otherwise the full message is serialised with the account id.
KestrinErrorCode kestrin_psn_http_send_session_message(KestrinHolepunchSession *session,
                                                       const KestrinHolepunchMessage *message, bool short_form) {
    static const char kFn[] = "http_send_session_message";
    KestrinLog *log = session->log;
    Config config = TakeConfig();
    if (!NeedWebHost(log, kFn, config)) return KESTRIN_ERR_UNINITIALIZED;

    std::string url;
    // The URL includes session_id, so this request depends on a session that was created earlier.
    if (!FormatBounded(&url, KESTRIN_PSN_URL_MAX, "https://%s/api/sessionManager/v1/remotePlaySessions/%s/sessionMessage",
                       config.web_api_host.c_str(), session->session_id)) {
        KESTRIN_LOGE(log, "http_send_session_message: URL does not fit its limit");
        return KESTRIN_ERR_UNKNOWN;
    }
    // Without a message text there is nothing to send: an empty payload would reach the console as
    // a message it cannot read.
    char *text = nullptr;
    size_t text_len = 0;
    KestrinErrorCode err = short_form
                               ? kestrin_session_message_format_body(message, &text, &text_len)
                               : kestrin_session_message_serialize(log, session->account_id, message, &text, &text_len);
    if (err != KESTRIN_ERR_SUCCESS || !text) {
        KESTRIN_LOGE(log, "http_send_session_message: Could not build the session message");
        free(text);
        return err != KESTRIN_ERR_SUCCESS ? err : KESTRIN_ERR_UNKNOWN;
    }
    std::string body;
    // With SIZE_MAX as the limit, only an snprintf error can make this fail. The message text goes
    // into the payload string as it is.
    FormatBounded(&body, SIZE_MAX,
                  "{\"channel\":\"remote_play:1\",\"payload\":\"ver=1.0, type=text, body=%s\","
                  "\"to\":[{\"accountId\":\"%" PRId64 "\",\"deviceUniqueId\":\"%s\",\"platform\":\"%s\"}]}",
                  text, session->account_id,
                  kestrin_psn_hex_text(session->console_duid, sizeof(session->console_duid)).c_str(),
                  Platform(session));
    // The message text is needed only to build the body, so it is freed before the request is
    // sent.
    free(text);
    KESTRIN_LOGV(log, "Message to send: %s", body.c_str());

    Transfer t;
    t.fn = kFn;
    t.url = url;
    t.headers = {session->auth_header, kContentType};
    t.post_fields = body.c_str();
    t.share = session->curl_share;
    t.session = session;
    t.ca_file = config.ca_file;
    err = Perform(log, &t);
    if (err == KESTRIN_ERR_HTTP_NONOK) {
        KESTRIN_LOGE(log, "http_send_session_message: Sending holepunch session message failed with HTTP code %ld.",
                     t.status);
        KESTRIN_LOGV(log, "Request Body: %s.", body.c_str());
    } else if (err == KESTRIN_ERR_NETWORK) {
        KESTRIN_LOGE(log, "http_send_session_message: Sending holepunch session message failed with CURL error %s.",
                     CurlText(t));
    }
    // Returns Perform's result directly; the body of a successful answer is not read.
    return err;
}

// Sends DELETE for the caller's membership ("members/me") of the stored session; a failure is
// logged and returned.
KestrinErrorCode kestrin_psn_delete_session(KestrinHolepunchSession *session) {
    static const char kFn[] = "delete_session";
    KestrinLog *log = session->log;
    Config config = TakeConfig();
    if (!NeedWebHost(log, kFn, config)) return KESTRIN_ERR_UNINITIALIZED;

    Transfer t;
    t.fn = kFn;
    // The URL is formatted straight into the Transfer, and one longer than KESTRIN_PSN_URL_MAX
    // stops the request before it is sent.
    if (!FormatBounded(&t.url, KESTRIN_PSN_URL_MAX, "https://%s/api/sessionManager/v1/remotePlaySessions/%s/members/me",
                       config.web_api_host.c_str(), session->session_id)) {
        KESTRIN_LOGE(log, "delete_session: URL does not fit its limit");
        return KESTRIN_ERR_UNKNOWN;
    }
    t.headers = {session->auth_header, kContentType};
    t.custom_request = "DELETE";
    t.share = session->curl_share;
    t.session = session;
    t.ca_file = config.ca_file;
    KestrinErrorCode err = Perform(log, &t);
    if (err == KESTRIN_ERR_HTTP_NONOK)
        KESTRIN_LOGE(log, "delete_session: Deleting holepunch session failed with HTTP code %ld", t.status);
    else if (err == KESTRIN_ERR_NETWORK)
        KESTRIN_LOGE(log, "delete_session: Deleting holepunch session failed with CURL error %s", CurlText(t));
    return err;
}
