/*
 * Fetches the account's PS5 consoles from the PSN web API and turns the JSON reply into a heap
 * array of KestrinHolepunchDeviceInfo, which the caller releases with
 * kestrin_holepunch_free_device_list. kestrin_holepunch_list_devices performs the HTTPS request
 * and hands the body to kestrin_holepunch_read_device_list, which reads each "clients" element
 * through ReadDevice and the hex duid decoder. Both fill their out parameters only on full success
 * and leave null and zero otherwise. The file also builds a client device UID from a fixed prefix
 * followed by random bytes in hex.
 */
#include "services/psn_device_list.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrin/random.h"
#include "services/psn_requests.h"

namespace {

// Prefix of the log lines, so the fetch and the parse report under one function name.
constexpr const char kFn[] = "kestrin_holepunch_list_devices";
constexpr const char kUidPrefix[] = "0000000700410080";
// Each byte becomes two hex digits, so 16 bytes give 32 characters after the 16-character prefix.
constexpr size_t kUidRandomBytes = 16;

// Setopt failures are only logged; the request is still performed with whatever options did take.
void SetoptWarn(KestrinLog *log, CURLcode code, const char *option) {
    if (code != CURLE_OK)
        KESTRIN_LOGW(log, "%s: CURL setopt %s failed with CURL error %s", kFn, option, curl_easy_strerror(code));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills one record from one element of "clients"; false (after logging why) when it does not fit.
bool ReadDevice(json_object *client, KestrinHolepunchDeviceInfo *device, KestrinLog *log) {
    json_object *duid = nullptr;
    if (!json_object_object_get_ex(client, "duid", &duid)) {
        KESTRIN_LOGE(log, "%s: JSON does not contain \"duid\" field", kFn);
        return false;
    }
    if (!json_object_is_type(duid, json_type_string)) {
        KESTRIN_LOGE(log, "%s: JSON \"duid\" field is not a string", kFn);
        return false;
    }
    // The decoder writes straight into the record; a shorter duid leaves the remaining bytes as
    // they were.
    if (kestrin_holepunch_duid_hex_to_bytes(json_object_get_string(duid), device->duid) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "%s: Could not convert duid to bytes", kFn);
        return false;
    }
    json_object *info = nullptr;
    if (!json_object_object_get_ex(client, "device", &info)) {
        KESTRIN_LOGE(log, "%s: JSON does not contain \"device\" field", kFn);
        return false;
    }
    if (!json_object_is_type(info, json_type_object)) {
        KESTRIN_LOGE(log, "%s: JSON \"device\" field is not an object", kFn);
        return false;
    }
    json_object *features = nullptr;
    if (!json_object_object_get_ex(info, "enabledFeatures", &features)) {
        KESTRIN_LOGE(log, "%s: JSON does not contain \"enabledFeatures\" field", kFn);
        return false;
    }
    if (!json_object_is_type(features, json_type_array)) {
        KESTRIN_LOGE(log, "%s: JSON \"enabledFeatures\" field is not an array", kFn);
        return false;
    }
    // remote_play is 1 when any string element equals "remotePlay"; non-string elements are
    // skipped and do not fail the record.
    device->remote_play = 0;
    for (size_t i = 0; i < json_object_array_length(features); i++) {
        json_object *feature = json_object_array_get_idx(features, i);
        if (json_object_is_type(feature, json_type_string) && strcmp(json_object_get_string(feature), "remotePlay") == 0)
            device->remote_play = 1;
    }
    json_object *name = nullptr;
    if (!json_object_object_get_ex(info, "name", &name)) {
        KESTRIN_LOGE(log, "%s: JSON does not contain \"name\" field", kFn);
        return false;
    }
    if (!json_object_is_type(name, json_type_string)) {
        KESTRIN_LOGE(log, "%s: JSON \"name\" field is not a string", kFn);
        return false;
    }
    // The copy is cut to the field: a shorter name is zero-padded by the memset, while a name as
    // long as the field or longer fills every byte with no terminating zero.
    size_t len = static_cast<size_t>(json_object_get_string_len(name));
    if (len > sizeof(device->name)) len = sizeof(device->name);
    memset(device->name, 0, sizeof(device->name));
    memcpy(device->name, json_object_get_string(name), len);
    // Set to PS5 because only the PS5 list is requested.
    device->device_type = KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5;
    return true;
}

}  // namespace

KestrinErrorCode kestrin_holepunch_duid_hex_to_bytes(const char *text,
                                                     uint8_t out[KESTRIN_HOLEPUNCH_DEVICE_DUID_SIZE]) {
    // strnlen caps the scan at twice the output size, so no more than
    // KESTRIN_HOLEPUNCH_DEVICE_DUID_SIZE bytes are written, however long the text is.
    size_t len = strnlen(text, 2 * KESTRIN_HOLEPUNCH_DEVICE_DUID_SIZE);
    // Example: "abc" gives 0xab, then 0x0c. Bytes past the text's end keep what out held, and on a
    // bad digit the bytes before it are already written.
    for (size_t i = 0; i < len; i += 2) {
        int high = HexDigit(text[i]);
        // A lone last digit is the low half of its byte.
        int low = i + 1 < len ? HexDigit(text[i + 1]) : 0;
        if (high < 0 || low < 0) return KESTRIN_ERR_INVALID_DATA;
        out[i / 2] = static_cast<uint8_t>(i + 1 < len ? (high << 4) | low : high);
    }
    return KESTRIN_ERR_SUCCESS;
}

// Clearing the outputs first means every early return leaves null and zero.
KestrinErrorCode kestrin_holepunch_list_devices(const char *access_token, uint32_t console_type,
                                                KestrinHolepunchDeviceInfo **devices, size_t *count, KestrinLog *log) {
    *devices = nullptr;
    *count = 0;
    CURL *curl = curl_easy_init();
    if (!curl) {
        KESTRIN_LOGE(log, "Curl could not init");
        return KESTRIN_ERR_MEMORY;
    }
    if (console_type != KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5) {
        KESTRIN_LOGW(log, "Only PS5 is supported by the list devices function!");
        curl_easy_cleanup(curl);
        return KESTRIN_ERR_INVALID_DATA;
    }
    std::string host, ca_file;
    kestrin_psn_web_config_get(&host, &ca_file);
    if (host.empty()) {
        KESTRIN_LOGE(log, "%s: PSN web API host is not configured", kFn);
        curl_easy_cleanup(curl);
        return KESTRIN_ERR_UNINITIALIZED;
    }
    // A cut URL would ask another resource, so one that does not fit is not sent.
    std::string url = "https://" + host +
                      "/api/cloudAssistedNavigation/v2/users/me/clients?platform=PS5&includeFields=device&limit=10&"
                      "offset=0";
    if (url.size() > KESTRIN_HOLEPUNCH_DEVICE_LIST_URL_MAX) {
        KESTRIN_LOGE(log, "%s: URL does not fit its limit", kFn);
        curl_easy_cleanup(curl);
        return KESTRIN_ERR_UNKNOWN;
    }
    // A null token still builds a header, from the empty string. The header text is freed right
    // after appending because curl_slist_append keeps its own copy.
    char *auth_header = kestrin_holepunch_make_auth_header(access_token ? access_token : "");
    curl_slist *headers = curl_slist_append(nullptr, "Accept-Language: jp");
    // curl_slist_append returns null on failure and leaves the list it was given intact, so
    // freeing headers covers a failure of either append.
    curl_slist *with_auth = headers && auth_header ? curl_slist_append(headers, auth_header) : nullptr;
    free(auth_header);
    if (!with_auth) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return KESTRIN_ERR_MEMORY;
    }
    headers = with_auth;

    // Filled by kestrin_psn_curl_write_cb; data stays null when nothing was written.
    PsnResponseBuffer body = {nullptr, 0};
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L), "CURLOPT_FAILONERROR");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_TIMEOUT, KESTRIN_HOLEPUNCH_DEVICE_LIST_TIMEOUT_S), "CURLOPT_TIMEOUT");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers), "CURLOPT_HTTPHEADER");
    if (!ca_file.empty()) SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()), "CURLOPT_CAINFO");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, kestrin_psn_curl_write_cb), "CURLOPT_WRITEFUNCTION");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), "CURLOPT_WRITEDATA");
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The header list is freed only after perform, because libcurl reads it during the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
    // With FAILONERROR a status of 400 or above arrives as CURLE_HTTP_RETURNED_ERROR, while any
    // other status but 200 (e.g. 204) arrives as CURLE_OK; both map to KESTRIN_ERR_HTTP_NONOK, and
    // only transport failures map to KESTRIN_ERR_NETWORK.
    if (code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && status != 200)) {
        KESTRIN_LOGE(log, "%s: Fetching device list from %s failed with HTTP code %ld", kFn, url.c_str(), status);
        if (code == CURLE_HTTP_RETURNED_ERROR)
            KESTRIN_LOGV(log, "Response Body: %.*s.", static_cast<int>(body.len), body.data ? body.data : "");
        err = KESTRIN_ERR_HTTP_NONOK;
    } else if (code != CURLE_OK) {
        KESTRIN_LOGE(log, "%s: Fetching device list from %s failed with CURL error %s", kFn, url.c_str(),
                     curl_easy_strerror(code));
        err = KESTRIN_ERR_NETWORK;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        free(body.data);
        return err;
    }

    err = kestrin_holepunch_read_device_list(body.data ? body.data : "", body.len, devices, count, log);
    free(body.data);
    return err;
}

KestrinErrorCode kestrin_holepunch_read_device_list(const char *body, size_t len, KestrinHolepunchDeviceInfo **devices,
                                                    size_t *count, KestrinLog *log) {
    *devices = nullptr;
    *count = 0;
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        KESTRIN_LOGE(log, "Couldn't create new json tokener");
        return KESTRIN_ERR_MEMORY;
    }
    json_object *json = json_tokener_parse_ex(tok, body, static_cast<int>(len));
    // A parse counts only when the tokener reports success and has consumed every byte, so a reply
    // of {"clients":[]} followed by extra text is rejected.
    if (json && (json_tokener_get_error(tok) != json_tokener_success || json_tokener_get_parse_end(tok) != len)) {
        json_object_put(json);
        json = nullptr;
    }
    json_tokener_free(tok);
    if (!json) {
        KESTRIN_LOGE(log, "%s: Parsing JSON failed", kFn);
        return KESTRIN_ERR_UNKNOWN;
    }

    // clients is borrowed from the root; releasing the root below frees it as well.
    json_object *clients = nullptr;
    if (!json_object_is_type(json, json_type_object) || !json_object_object_get_ex(json, "clients", &clients)) {
        KESTRIN_LOGE(log, "%s: JSON does not contain \"clients\" field", kFn);
        json_object_put(json);
        return KESTRIN_ERR_UNKNOWN;
    }
    if (!json_object_is_type(clients, json_type_array)) {
        KESTRIN_LOGE(log, "%s: JSON \"clients\" field is not an array", kFn);
        json_object_put(json);
        return KESTRIN_ERR_UNKNOWN;
    }
    KESTRIN_LOGV(log, "PS5 devices: ");
    KESTRIN_LOGV(log, "%s: retrieved devices \n%s", kFn, json_object_to_json_string_ext(clients, JSON_C_TO_STRING_PRETTY));

    size_t n = json_object_array_length(clients);
    // An empty list is a success with null and zero, not an empty allocation.
    if (n == 0) {
        json_object_put(json);
        return KESTRIN_ERR_SUCCESS;
    }
    // calloc zeroes each record, so any field ReadDevice leaves unset starts at zero.
    auto *list = static_cast<KestrinHolepunchDeviceInfo *>(calloc(n, sizeof(KestrinHolepunchDeviceInfo)));
    if (!list) {
        KESTRIN_LOGE(log, "%s: Memory could not be allocated for %zu devices", kFn, n);
        json_object_put(json);
        return KESTRIN_ERR_MEMORY;
    }
    // One bad element fails the whole call, and the records already filled are dropped with the
    // list.
    for (size_t i = 0; i < n; i++) {
        if (!ReadDevice(json_object_array_get_idx(clients, i), &list[i], log)) {
            free(list);
            json_object_put(json);
            return KESTRIN_ERR_UNKNOWN;
        }
    }
    // The tree can be released now, because every string ReadDevice used was copied into the
    // records.
    json_object_put(json);
    *devices = list;
    *count = n;
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_holepunch_free_device_list(KestrinHolepunchDeviceInfo **devices) {
    // A null holder is ignored; resetting the pointer makes a second call free nothing.
    if (!devices) return;
    free(*devices);
    *devices = nullptr;
}

KestrinErrorCode kestrin_holepunch_generate_client_device_uid(char *out, size_t out_size) {
    if (out_size < KESTRIN_HOLEPUNCH_CLIENT_DEVICE_UID_SIZE) return KESTRIN_ERR_BUF_TOO_SMALL;
    uint8_t random[kUidRandomBytes];
    // The random bytes are drawn before out is touched, so a failed draw leaves it unchanged.
    KestrinErrorCode err = kestrin_random_bytes(random, sizeof(random));
    if (err != KESTRIN_ERR_SUCCESS) return err;
    // The prefix is copied without its terminator. Each snprintf of size 3 writes two hex digits
    // and a zero that the next pair overwrites, so the text ends with one zero after the 32nd
    // digit.
    memcpy(out, kUidPrefix, sizeof(kUidPrefix) - 1);
    for (size_t i = 0; i < sizeof(random); i++)
        snprintf(out + sizeof(kUidPrefix) - 1 + 2 * i, 3, "%02x", random[i]);
    return KESTRIN_ERR_SUCCESS;
}
