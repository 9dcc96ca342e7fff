// The consoles on the user's PSN account, so that the client can offer internet play to a console
// it has never seen on the LAN, and fresh client device uids.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"

#define KESTRIN_HOLEPUNCH_DEVICE_NAME_SIZE 32
#define KESTRIN_HOLEPUNCH_DEVICE_DUID_SIZE 32
#define KESTRIN_HOLEPUNCH_CLIENT_DEVICE_UID_SIZE 49  // 48 characters and a NUL
#define KESTRIN_HOLEPUNCH_DEVICE_LIST_TIMEOUT_S 5L
#define KESTRIN_HOLEPUNCH_DEVICE_LIST_URL_MAX 132

enum KestrinHolepunchConsoleType : uint32_t {
    KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS4 = 0,
    KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5 = 1,
};

struct KestrinHolepunchDeviceInfo {
    uint32_t device_type;  // KestrinHolepunchConsoleType; only PS5 is ever listed
    char name[KESTRIN_HOLEPUNCH_DEVICE_NAME_SIZE];  // not terminated when it has 32 characters
    uint8_t duid[KESTRIN_HOLEPUNCH_DEVICE_DUID_SIZE];
    uint8_t remote_play;  // 1 when the device lists the feature "remotePlay"
};

// One GET to the web API host (see kestrin_psn_web_config_set). On success *devices is a malloc'd
// array of *count records (null with a count of 0 for an empty list), freed with
// kestrin_holepunch_free_device_list; on failure *devices is null and *count 0. Only PS5 can be
// listed: any other type gives KESTRIN_ERR_INVALID_DATA without a request.
KestrinErrorCode kestrin_holepunch_list_devices(const char *access_token, uint32_t console_type,
                                                KestrinHolepunchDeviceInfo **devices, size_t *count, KestrinLog *log);
void kestrin_holepunch_free_device_list(KestrinHolepunchDeviceInfo **devices);
// Reads the device list's answer into *devices and *count as kestrin_holepunch_list_devices gives
// them; KESTRIN_ERR_UNKNOWN for an answer of another shape.
KestrinErrorCode kestrin_holepunch_read_device_list(const char *body, size_t len, KestrinHolepunchDeviceInfo **devices,
                                                    size_t *count, KestrinLog *log);

// "0000000700410080" and 16 random bytes as 32 lower-case hex digits, NUL-terminated; the buffer
// needs at least 49 bytes.
KestrinErrorCode kestrin_holepunch_generate_client_device_uid(char *out, size_t out_size);

// Two hex digits a byte over the first 64 characters of text (fewer when it is shorter; the bytes
// not reached are left alone). KESTRIN_ERR_INVALID_DATA when a digit is not hex.
KestrinErrorCode kestrin_holepunch_duid_hex_to_bytes(const char *text, uint8_t out[KESTRIN_HOLEPUNCH_DEVICE_DUID_SIZE]);
