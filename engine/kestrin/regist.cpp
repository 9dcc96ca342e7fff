#include "kestrin/regist.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin/base64.h"
#include "kestrin/http.h"
#include "kestrin/protocol_constants.h"
#include "kestrin/random.h"
#include "kestrin/rudp.h"

static const char kRegistHostLan[] = "10.0.2.15";
// Key positions of the registration tables; the console uses the same ones.
static const size_t kKeyPosCrypt = 1;
static const size_t kKeyPosAmbassador = 8;

static const char *rp_version_text(uint32_t target) {
    switch (target) {
        case 800: return "8.0";
        case 900: return "9.0";
        case 1000: return "10.0";
        case 1000100: return "1.0";
        default: return nullptr;
    }
}

static const char *application_reason_text(uint32_t reason) {
    switch (reason) {
        case 0x80108b02: return "Invalid PSN ID";
        case 0x80108b09: return "Regist failed, probably invalid PIN";
        case 0x80108b10: return "Remote is already in use";
        case 0x80108b11: return "RP-Version mismatch";
        case 0x80108b15: return "Remote Play on Console crashed";
        default: return "unknown";
    }
}

static bool is_ps5_target(uint32_t target) { return target > 999999; }

const char *kestrin_regist_path(uint32_t target) {
    switch (target) {
        case 800:
        case 900: return "/sce/rp/regist";
        case 1000000:
        case 1000100: return "/sie/ps5/rp/sess/rgst";
        default: return "/sie/ps4/rp/sess/rgst";
    }
}

KestrinErrorCode kestrin_regist_format_payload(const KestrinRegistInfo *info, const uint8_t *ambassador,
                                               uint8_t *buf, size_t buf_size, size_t *payload_size,
                                               KestrinRpCrypt *crypt) {
    if (buf_size < KESTRIN_REGIST_PAYLOAD_PREFIX_SIZE) return KESTRIN_ERR_BUF_TOO_SMALL;
    memset(buf, 'A', KESTRIN_REGIST_PAYLOAD_PREFIX_SIZE);

    KestrinErrorCode err;
    if (info->target < 1000) {
        err = kestrin_rpcrypt_init_regist_legacy(crypt, ambassador, info->pin);
        if (err != KESTRIN_ERR_SUCCESS) return err;
        kestrin_rpcrypt_encode_ambassador_legacy(buf + 284, ambassador);
    } else {
        const KestrinHolepunchRegistInfo *psn = info->holepunch_info;
        if (psn)
            err = kestrin_rpcrypt_init_regist_psn(crypt, info->target, ambassador, kKeyPosCrypt, psn->data1,
                                                  psn->data2, psn->custom_data1);
        else
            err = kestrin_rpcrypt_init_regist(crypt, info->target, ambassador, kKeyPosCrypt, info->pin);
        if (err != KESTRIN_ERR_SUCCESS) return err;
        uint8_t encoded[16];
        if (psn)
            err = kestrin_rpcrypt_encode_ambassador_psn(info->target, kKeyPosAmbassador, encoded, ambassador);
        else
            err = kestrin_rpcrypt_encode_ambassador(info->target, kKeyPosAmbassador, encoded, ambassador);
        if (err != KESTRIN_ERR_SUCCESS) return err;
        memcpy(buf + 199, encoded + 8, 8);
        memcpy(buf + 401, encoded, 8);
    }

    char *text = reinterpret_cast<char *>(buf + KESTRIN_REGIST_PAYLOAD_PREFIX_SIZE);
    size_t text_capacity = buf_size - KESTRIN_REGIST_PAYLOAD_PREFIX_SIZE;
    int text_len;
    if (info->target < 1000 && info->psn_online_id) {
        text_len = snprintf(text, text_capacity, "Client-Type: Windows\r\nNp-Online-Id: %s\r\n", info->psn_online_id);
    } else {
        char account_id_b64[16];
        err = kestrin_base64_encode(info->psn_account_id, sizeof(info->psn_account_id), account_id_b64,
                                    sizeof(account_id_b64));
        if (err != KESTRIN_ERR_SUCCESS) return err;
        const char *client_type = "Windows";
        // From target 1000 on the console accepts only its own client identifier as Client-Type.
        if (info->target >= 1000)
            client_type = info->client_id ? info->client_id : kestrin_protocol_constants()->regist_client_id;
        text_len = snprintf(text, text_capacity, "Client-Type: %s\r\nNp-AccountId: %s\r\n", client_type,
                            account_id_b64);
    }
    if (text_len < 0 || static_cast<size_t>(text_len) >= text_capacity) return KESTRIN_ERR_BUF_TOO_SMALL;

    err = kestrin_rpcrypt_encrypt(crypt, 0, reinterpret_cast<uint8_t *>(text), reinterpret_cast<uint8_t *>(text),
                                  static_cast<size_t>(text_len));
    if (err != KESTRIN_ERR_SUCCESS) return err;
    *payload_size = KESTRIN_REGIST_PAYLOAD_PREFIX_SIZE + static_cast<size_t>(text_len);
    return KESTRIN_ERR_SUCCESS;
}

int kestrin_regist_format_request_header(char *buf, size_t buf_size, uint32_t target, const char *host_text,
                                         size_t payload_size) {
    int len = snprintf(buf, buf_size,
                       "POST %s HTTP/1.1\r\n HTTP/1.1\r\nHOST: %s\r\nUser-Agent: remoteplay Windows\r\n"
                       "Connection: close\r\nContent-Length: %llu\r\n",
                       kestrin_regist_path(target), host_text, static_cast<unsigned long long>(payload_size));
    if (len < 0 || static_cast<size_t>(len) >= buf_size) return -1;
    // Target 1000000 has no RP-Version text of its own: its request goes without the line.
    const char *rp_version = rp_version_text(target);
    if (target >= 900 && rp_version) {
        int n = snprintf(buf + len, buf_size - static_cast<size_t>(len), "RP-Version: %s\r\n", rp_version);
        if (n < 0 || static_cast<size_t>(n) >= buf_size - static_cast<size_t>(len)) return -1;
        len += n;
    }
    int n = snprintf(buf + len, buf_size - static_cast<size_t>(len), "\r\n");
    if (n < 0 || static_cast<size_t>(n) >= buf_size - static_cast<size_t>(len)) return -1;
    return len + n;
}

// ---------------------------------------------------------------------------------------------
// Response payload

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes exactly len hex digits (len even) into out; false on any other character.
static bool hex_decode(const char *text, size_t len, uint8_t *out) {
    if (len % 2) return false;
    for (size_t i = 0; i < len; i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

static void copy_text(KestrinLog *log, const char *key, const char *value, char *out, size_t out_size) {
    size_t len = strlen(value);
    if (len >= out_size) {
        KESTRIN_LOGE(log, "Regist value for %s in response is too long", key);
        out[0] = '\0';
        return;
    }
    memcpy(out, value, len + 1);
}

KestrinErrorCode kestrin_regist_parse_response_payload(KestrinLog *log, uint32_t target,
                                                       KestrinRegisteredHost *host, char *buf, size_t buf_size) {
    KestrinHttpHeader *headers = nullptr;
    if (kestrin_http_header_parse(&headers, buf, buf_size) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "Regist failed to parse response payload HTTP header");
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    const bool ps5 = is_ps5_target(target);
    const char *nickname_key = ps5 ? "PS5-Nickname" : "PS4-Nickname";
    const char *regist_key_key = ps5 ? "PS5-RegistKey" : "PS4-RegistKey";
    const char *mac_key = ps5 ? "PS5-Mac" : "PS4-Mac";
    bool regist_key_valid = false;
    bool key_valid = false;
    bool mac_valid = false;

    for (KestrinHttpHeader *header = headers; header; header = header->next) {
        const char *key = header->key;
        const char *value = header->value;
        size_t value_len = strlen(value);
        if (strcmp(key, "AP-Ssid") == 0) {
            copy_text(log, key, value, host->ap_ssid, sizeof(host->ap_ssid));
        } else if (strcmp(key, "AP-Bssid") == 0) {
            copy_text(log, key, value, host->ap_bssid, sizeof(host->ap_bssid));
        } else if (strcmp(key, "AP-Key") == 0) {
            copy_text(log, key, value, host->ap_key, sizeof(host->ap_key));
        } else if (strcmp(key, "AP-Name") == 0) {
            copy_text(log, key, value, host->ap_name, sizeof(host->ap_name));
        } else if (strcmp(key, nickname_key) == 0) {
            copy_text(log, key, value, host->server_nickname, sizeof(host->server_nickname));
        } else if (strcmp(key, regist_key_key) == 0) {
            memset(host->rp_regist_key, 0, sizeof(host->rp_regist_key));
            regist_key_valid = value_len <= 2 * sizeof(host->rp_regist_key) &&
                               hex_decode(value, value_len, host->rp_regist_key);
            if (!regist_key_valid) {
                KESTRIN_LOGE(log, "Regist received invalid RegistKey in response");
                memset(host->rp_regist_key, 0, sizeof(host->rp_regist_key));
            }
        } else if (strcmp(key, "RP-KeyType") == 0) {
            host->rp_key_type = static_cast<uint32_t>(strtoul(value, nullptr, 0));
        } else if (strcmp(key, "RP-Key") == 0) {
            key_valid = value_len == 2 * sizeof(host->rp_key) && hex_decode(value, value_len, host->rp_key);
            if (!key_valid) {
                KESTRIN_LOGE(log, "Regist received invalid key in response");
                memset(host->rp_key, 0, sizeof(host->rp_key));
            }
        } else if (strcmp(key, mac_key) == 0) {
            mac_valid = value_len == 2 * sizeof(host->server_mac) && hex_decode(value, value_len, host->server_mac);
            if (!mac_valid) {
                KESTRIN_LOGE(log, "Regist received invalid MAC Address in response");
                memset(host->server_mac, 0, sizeof(host->server_mac));
            }
        } else if (strcmp(key, "RP-SupportCmd") == 0) {
            KESTRIN_LOGI(log, "RP-Support Cmd: %u", static_cast<unsigned>(strtoul(value, nullptr, 0)));
        } else {
            KESTRIN_LOGI(log, "Regist received unknown key %s in response payload", key);
        }
    }
    kestrin_http_header_free(headers);

    if (!regist_key_valid) {
        KESTRIN_LOGE(log, "Regist response is missing RegistKey (or it was invalid)");
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    if (!key_valid) {
        KESTRIN_LOGE(log, "Regist response is missing key (or it was invalid)");
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    if (!mac_valid) {
        KESTRIN_LOGE(log, "Regist response is missing MAC Adress (or it was invalid)");
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    return KESTRIN_ERR_SUCCESS;
}

// The decrypted answer holds the session keys and the Wi-Fi password: the dump shows their
// lines with the values blanked, so that no log level ever carries them.
static void log_payload_redacted(KestrinLog *log, const char *buf, size_t size) {
    if (!log || !kestrin_log_enabled(log, KESTRIN_LOG_VERBOSE)) return;
    static const char *const secret_keys[] = {"AP-Key", "PS4-RegistKey", "PS5-RegistKey", "RP-Key"};
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    if (!copy) return;
    memcpy(copy, buf, size);
    size_t line_start = 0;
    while (line_start < size) {
        size_t line_end = line_start;
        while (line_end < size && copy[line_end] != '\r' && copy[line_end] != '\n') line_end++;
        const char *colon = static_cast<const char *>(memchr(copy + line_start, ':', line_end - line_start));
        if (colon) {
            size_t key_len = static_cast<size_t>(colon - (copy + line_start));
            for (const char *secret : secret_keys) {
                if (strlen(secret) == key_len && memcmp(copy + line_start, secret, key_len) == 0) {
                    for (char *p = const_cast<char *>(colon) + 1; p < copy + line_end; p++)
                        if (*p != ' ') *p = '*';
                }
            }
        }
        line_start = line_end + 1;
    }
    kestrin_log_hexdump(log, KESTRIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(copy), size);
    free(copy);
}

// ---------------------------------------------------------------------------------------------
// Search

static kestrin_socket_t regist_search_socket(KestrinRegist *regist, addrinfo *addrinfos, sockaddr_storage *addr,
                                             socklen_t *addr_len) {
    for (addrinfo *ai = addrinfos; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(*addr)) continue;
        memcpy(addr, ai->ai_addr, ai->ai_addrlen);
        *addr_len = ai->ai_addrlen;
        if (ai->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(KESTRIN_REGIST_PORT);
        else
            reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(KESTRIN_REGIST_PORT);

        kestrin_socket_t sock = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (!KESTRIN_SOCKET_IS_VALID(sock)) {
            KESTRIN_LOGE(regist->log, "Regist failed to create socket for search");
            continue;
        }
        if (regist->info.broadcast) {
            if (ai->ai_family == AF_INET) {
                const int broadcast = 1;
                if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof(broadcast)) != 0) {
                    KESTRIN_LOGE(regist->log, "Regist failed to setsockopt SO_BROADCAST, error %u",
                                 static_cast<unsigned>(errno));
                    close(sock);
                    continue;
                }
            }
            sockaddr_storage any = {};
            any.ss_family = static_cast<sa_family_t>(ai->ai_family);
            socklen_t any_len = ai->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (bind(sock, reinterpret_cast<sockaddr *>(&any), any_len) != 0) {
                KESTRIN_LOGE(regist->log, "Regist failed to bind socket, trying next address...");
                close(sock);
                continue;
            }
        } else if (connect(sock, reinterpret_cast<sockaddr *>(addr), *addr_len) != 0) {
            KESTRIN_LOGE(regist->log, "Regist connect failed, error %u. Trying next address...",
                         static_cast<unsigned>(errno));
            close(sock);
            continue;
        }
        return sock;
    }
    KESTRIN_LOGI(regist->log, "Regist connect failed: tried all addresses");
    return KESTRIN_INVALID_SOCKET;
}

static KestrinErrorCode regist_search(KestrinRegist *regist, addrinfo *addrinfos, sockaddr_storage *recv_addr,
                                      socklen_t *recv_addr_len) {
    KESTRIN_LOGI(regist->log, "Regist starting search");
    sockaddr_storage send_addr;
    socklen_t send_addr_len = 0;
    kestrin_socket_t sock = regist_search_socket(regist, addrinfos, &send_addr, &send_addr_len);
    if (!KESTRIN_SOCKET_IS_VALID(sock)) {
        KESTRIN_LOGE(regist->log, "Regist eventually failed to connect for search");
        return KESTRIN_ERR_NETWORK;
    }

    const bool ps5 = is_ps5_target(regist->info.target);
    const char search[5] = {'S', 'R', 'C', ps5 ? '3' : '2', '\0'};
    const char *expected = ps5 ? "RES3" : "RES2";
    KESTRIN_LOGI(regist->log, "Regist sending search packet");
    ssize_t sent = regist->info.broadcast
                       ? sendto(sock, search, sizeof(search), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&send_addr),
                                send_addr_len)
                       : send(sock, search, sizeof(search), MSG_NOSIGNAL);
    if (sent < 0) {
        KESTRIN_LOGE(regist->log, "Regist failed to send search: %s", strerror(errno));
        close(sock);
        return KESTRIN_ERR_NETWORK;
    }

    KestrinErrorCode err = KESTRIN_ERR_TIMEOUT;
    uint64_t deadline_ms = kestrin_time_now_monotonic_ms() + KESTRIN_REGIST_TIMEOUT_MS;
    while (true) {
        uint64_t now_ms = kestrin_time_now_monotonic_ms();
        if (now_ms >= deadline_ms) {
            KESTRIN_LOGE(regist->log, "Regist timed out waiting for search response");
            err = KESTRIN_ERR_TIMEOUT;
            break;
        }
        err = kestrin_stop_pipe_select_single(&regist->stop_pipe, sock, false,
                                              static_cast<int64_t>(deadline_ms - now_ms));
        if (err == KESTRIN_ERR_TIMEOUT) continue;
        if (err != KESTRIN_ERR_SUCCESS) break;

        uint8_t buf[256];
        *recv_addr_len = sizeof(*recv_addr);
        ssize_t n = recvfrom(sock, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr *>(recv_addr), recv_addr_len);
        if (n < 0) {
            // Without broadcast, an ICMP port-unreachable from the console shows up here.
            KESTRIN_LOGE(regist->log, "Regist failed to receive search response: %s", strerror(errno));
            err = KESTRIN_ERR_NETWORK;
            break;
        }
        if (n == 0) {
            KESTRIN_LOGE(regist->log, "Regist failed to receive search response");
            err = KESTRIN_ERR_NETWORK;
            break;
        }
        KESTRIN_LOGV(regist->log, "Regist received packet: %zd >= %zu", n, static_cast<size_t>(4));
        kestrin_log_hexdump(regist->log, KESTRIN_LOG_VERBOSE, buf, static_cast<size_t>(n));
        if (n < 4 || memcmp(buf, expected, 4) != 0) continue;

        char addr_text[INET6_ADDRSTRLEN] = "?";
        if (recv_addr->ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(recv_addr)->sin_addr, addr_text, sizeof(addr_text));
        else if (recv_addr->ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(recv_addr)->sin6_addr, addr_text,
                      sizeof(addr_text));
        KESTRIN_LOGI(regist->log, "Regist received search response from %s", addr_text);
        err = KESTRIN_ERR_SUCCESS;
        break;
    }
    close(sock);
    return err;
}

// ---------------------------------------------------------------------------------------------
// Request and answer

static KestrinErrorCode regist_request_connect(KestrinRegist *regist, const sockaddr_storage *addr,
                                               socklen_t addr_len, kestrin_socket_t *out) {
    kestrin_socket_t sock = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (!KESTRIN_SOCKET_IS_VALID(sock)) {
        KESTRIN_LOGE(regist->log, "Regist failed to create request socket: %s", strerror(errno));
        return KESTRIN_ERR_NETWORK;
    }
    if (kestrin_socket_set_nonblock(sock, true) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist failed to set request socket non-blocking: %s", strerror(errno));
        close(sock);
        return KESTRIN_ERR_UNKNOWN;
    }
    KestrinErrorCode err = kestrin_stop_pipe_connect(&regist->stop_pipe, sock, reinterpret_cast<const sockaddr *>(addr),
                                                     addr_len, KESTRIN_REGIST_TIMEOUT_MS);
    if (err == KESTRIN_ERR_CANCELED) {
        KESTRIN_LOGI(regist->log, "Regist canceled while connecting request socket");
        close(sock);
        return err;
    }
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist connect failed: %u", static_cast<unsigned>(err));
        close(sock);
        return err;
    }
    *out = sock;
    return KESTRIN_ERR_SUCCESS;
}

static const char *find_header(const KestrinHttpHeader *header, const char *key) {
    for (; header; header = header->next)
        if (strcmp(header->key, key) == 0) return header->value;
    return nullptr;
}

// The answer whose header (and perhaps some content) is in buf. On the local network the rest of
// the content is received from sock; over PSN (no socket) it must all have arrived already.
static KestrinErrorCode regist_check_response(KestrinRegist *regist, KestrinRegisteredHost *host, char *buf,
                                              size_t buf_size, size_t header_size, size_t received,
                                              kestrin_socket_t sock, const KestrinRpCrypt *crypt) {
    KestrinErrorCode err;
    KESTRIN_LOGV(regist->log, "Regist response HTTP header:");
    kestrin_log_hexdump(regist->log, KESTRIN_LOG_VERBOSE, reinterpret_cast<uint8_t *>(buf), header_size);

    KestrinHttpResponse response;
    err = kestrin_http_response_parse(&response, buf, header_size);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist failed to pare response HTTP header");
        return err;
    }
    if (response.code != 200) {
        KESTRIN_LOGE(regist->log, "Regist received HTTP code %d", static_cast<int>(response.code));
        const char *reason = find_header(response.headers, "RP-Application-Reason");
        if (reason) {
            uint32_t code = static_cast<uint32_t>(strtoul(reason, nullptr, 16));
            KESTRIN_LOGE(regist->log, "Reported Application Reason: %#x (%s)", code, application_reason_text(code));
        }
        kestrin_http_response_fini(&response);
        return KESTRIN_ERR_UNKNOWN;
    }
    const char *content_length_text = find_header(response.headers, "Content-Length");
    unsigned long long content_length = content_length_text ? strtoull(content_length_text, nullptr, 0) : 0;
    kestrin_http_response_fini(&response);
    if (content_length == 0) {
        KESTRIN_LOGE(regist->log, "Regist response does not contain or contains invalid Content-Length");
        return KESTRIN_ERR_INVALID_RESPONSE;
    }
    if (content_length > buf_size - header_size) {
        KESTRIN_LOGE(regist->log, "Regist response content too big");
        return KESTRIN_ERR_BUF_TOO_SMALL;
    }
    const size_t total = header_size + static_cast<size_t>(content_length);
    if (!KESTRIN_SOCKET_IS_VALID(sock) && received < total) {
        KESTRIN_LOGE(regist->log, "Received %zu which is less than content + header of size %zu", received, total);
        return KESTRIN_ERR_NETWORK;
    }

    uint64_t deadline_ms = kestrin_time_now_monotonic_ms() + KESTRIN_REGIST_TIMEOUT_MS;
    while (received < total) {
        uint64_t now_ms = kestrin_time_now_monotonic_ms();
        if (now_ms >= deadline_ms) {
            KESTRIN_LOGE(regist->log, "Regist timed out receiving response content");
            return KESTRIN_ERR_TIMEOUT;
        }
        err = kestrin_stop_pipe_select_single(&regist->stop_pipe, sock, false,
                                              static_cast<int64_t>(deadline_ms - now_ms));
        if (err == KESTRIN_ERR_TIMEOUT) continue;
        if (err != KESTRIN_ERR_SUCCESS) return err;
        ssize_t n = recv(sock, buf + received, total - received, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            KESTRIN_LOGE(regist->log, "Regist failed to receive response content");
            return KESTRIN_ERR_NETWORK;
        }
        received += static_cast<size_t>(n);
    }

    uint8_t *content = reinterpret_cast<uint8_t *>(buf + header_size);
    err = kestrin_rpcrypt_decrypt(crypt, 0, content, content, static_cast<size_t>(content_length));
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist failed to decrypt response payload");
        return err;
    }
    KESTRIN_LOGI(regist->log, "Regist response payload (decrypted):");
    log_payload_redacted(regist->log, reinterpret_cast<char *>(content), static_cast<size_t>(content_length));

    err = kestrin_regist_parse_response_payload(regist->log, regist->info.target, host,
                                                reinterpret_cast<char *>(content),
                                                static_cast<size_t>(content_length));
    if (err != KESTRIN_ERR_SUCCESS) KESTRIN_LOGE(regist->log, "Regist failed to parse response payload");
    return err;
}

static KestrinErrorCode regist_recv_response(KestrinRegist *regist, KestrinRegisteredHost *host,
                                             kestrin_socket_t sock, const KestrinRpCrypt *crypt) {
    char buf[KESTRIN_REGIST_RESPONSE_SIZE];
    size_t header_size = 0;
    size_t received = 0;
    KestrinErrorCode err = kestrin_recv_http_header(sock, buf, sizeof(buf), &header_size, &received,
                                                    &regist->stop_pipe, KESTRIN_REGIST_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err != KESTRIN_ERR_CANCELED) KESTRIN_LOGE(regist->log, "Regist failed to receive response HTTP header");
        return err;
    }
    return regist_check_response(regist, host, buf, sizeof(buf), header_size, received, sock, crypt);
}

// Registration over PSN: the RUDP handshake on the control hole, the request as a session message
// whose answer arrives as a ctrl message, and the closing exchange.
static KestrinErrorCode regist_run_psn(KestrinRegist *regist, KestrinRegisteredHost *host, const uint8_t *request,
                                       size_t request_size, const KestrinRpCrypt *crypt) {
    KestrinRudp *rudp = regist->info.rudp;
    KESTRIN_LOGI(regist->log, "REGIST - Starting RUDP session");
    KestrinRudpMessage message;
    KestrinErrorCode err = kestrin_rudp_send_recv(rudp, &message, nullptr, 0, 0, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST,
                                                  KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8, 3);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "REGIST - Failed to init rudp");
        return err;
    }
    KestrinRudpMessage cookie_answer;
    err = kestrin_rudp_send_recv(rudp, &cookie_answer, message.data + 8, message.data_size - 8, 0,
                                 KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST, KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE, 2, 3);
    kestrin_rudp_message_free(&message);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "REGIST - Failed to pass rudp cookie");
        return err;
    }
    uint16_t remote_counter = cookie_answer.remote_counter;
    kestrin_rudp_message_free(&cookie_answer);

    char buf[KESTRIN_REGIST_RESPONSE_SIZE];
    size_t header_size = 0;
    size_t received = 0;
    err = kestrin_rudp_recv_http_header(rudp, regist->log, &remote_counter, request, request_size, buf, sizeof(buf),
                                        &header_size, &received);
    if (err == KESTRIN_ERR_SUCCESS && header_size == 0)
        err = KESTRIN_ERR_INVALID_RESPONSE;
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err != KESTRIN_ERR_CANCELED) KESTRIN_LOGE(regist->log, "Regist failed to receive response HTTP header");
        return err;
    }
    KestrinRudpMessage finish;
    if (kestrin_rudp_send_recv(rudp, &finish, nullptr, 0, remote_counter, KESTRIN_RUDP_PACKET_TYPE_ACK,
                               KESTRIN_RUDP_PACKET_TYPE_FINISH, 0, 3) == KESTRIN_ERR_SUCCESS)
        kestrin_rudp_message_free(&finish);
    else
        KESTRIN_LOGW(regist->log, "REGIST - Failed to finish rudp, continuing...");
    return regist_check_response(regist, host, buf, sizeof(buf), header_size, received, KESTRIN_INVALID_SOCKET,
                                 crypt);
}

// ---------------------------------------------------------------------------------------------
// Thread

static KestrinErrorCode regist_run(KestrinRegist *regist, KestrinRegisteredHost *host) {
    uint8_t ambassador[16];
    if (kestrin_random_bytes(ambassador, sizeof(ambassador)) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist failed to generate random ambassador");
        return KESTRIN_ERR_UNKNOWN;
    }
    KestrinRpCrypt crypt;
    uint8_t payload[KESTRIN_REGIST_PAYLOAD_SIZE];
    size_t payload_size = 0;
    if (kestrin_regist_format_payload(&regist->info, ambassador, payload, sizeof(payload), &payload_size, &crypt) !=
        KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist failed to format payload");
        return KESTRIN_ERR_UNKNOWN;
    }
    char request_header[256];
    const KestrinHolepunchRegistInfo *psn = regist->info.holepunch_info;
    int request_header_size = kestrin_regist_format_request_header(
        request_header, sizeof(request_header), regist->info.target, psn ? psn->regist_local_ip : kRegistHostLan,
        payload_size);
    if (request_header_size < 0) {
        KESTRIN_LOGE(regist->log, "Regist failed to format request");
        return KESTRIN_ERR_UNKNOWN;
    }
    KESTRIN_LOGV(regist->log, "Regist formatted request header:");
    kestrin_log_hexdump(regist->log, KESTRIN_LOG_VERBOSE, reinterpret_cast<uint8_t *>(request_header),
                        static_cast<size_t>(request_header_size));

    if (psn) {
        uint8_t request[sizeof(request_header) + KESTRIN_REGIST_PAYLOAD_SIZE];
        memcpy(request, request_header, static_cast<size_t>(request_header_size));
        memcpy(request + request_header_size, payload, payload_size);
        KestrinErrorCode err = regist_run_psn(regist, host, request, static_cast<size_t>(request_header_size) + payload_size,
                                              &crypt);
        if (err == KESTRIN_ERR_CANCELED) return err;
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(regist->log, "Regist eventually failed");
            return err;
        }
        KESTRIN_LOGI(regist->log, "Regist successfully received response");
        return KESTRIN_ERR_SUCCESS;
    }

    addrinfo hints = {};
    hints.ai_family = strchr(regist->info.host, ':') ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *addrinfos = nullptr;
    if (getaddrinfo(regist->info.host, nullptr, &hints, &addrinfos) != 0) {
        KESTRIN_LOGE(regist->log, "Regist failed to getaddrinfo on %s", regist->info.host);
        return KESTRIN_ERR_NETWORK;
    }
    sockaddr_storage console_addr;
    socklen_t console_addr_len = 0;
    KestrinErrorCode err = regist_search(regist, addrinfos, &console_addr, &console_addr_len);
    freeaddrinfo(addrinfos);
    if (err == KESTRIN_ERR_CANCELED) return err;
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist search failed");
        return err;
    }
    // Give the console a moment to open its request port after answering the search.
    err = kestrin_stop_pipe_sleep(&regist->stop_pipe, 100);
    if (err == KESTRIN_ERR_CANCELED) return err;

    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    err = regist_request_connect(regist, &console_addr, console_addr_len, &sock);
    if (err == KESTRIN_ERR_CANCELED) return err;
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist eventually failed to connect for request");
        return err;
    }
    char addr_text[INET6_ADDRSTRLEN] = "?";
    if (console_addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&console_addr)->sin_addr, addr_text, sizeof(addr_text));
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&console_addr)->sin6_addr, addr_text, sizeof(addr_text));
    KESTRIN_LOGI(regist->log, "Regist connected to %s, sending request", addr_text);

    err = kestrin_socket_send_all(sock, reinterpret_cast<uint8_t *>(request_header),
                                  static_cast<size_t>(request_header_size), &regist->stop_pipe,
                                  KESTRIN_REGIST_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err == KESTRIN_ERR_CANCELED)
            KESTRIN_LOGI(regist->log, "Regist canceled while sending request header");
        else
            KESTRIN_LOGE(regist->log, "Regist failed to send request header: %u", static_cast<unsigned>(errno));
        close(sock);
        return err;
    }
    err = kestrin_socket_send_all(sock, payload, payload_size, &regist->stop_pipe, KESTRIN_REGIST_TIMEOUT_MS);
    if (err != KESTRIN_ERR_SUCCESS) {
        if (err == KESTRIN_ERR_CANCELED)
            KESTRIN_LOGI(regist->log, "Regist canceled while sending payload");
        else
            KESTRIN_LOGE(regist->log, "Regist failed to send payload: %u", static_cast<unsigned>(errno));
        close(sock);
        return err;
    }
    KESTRIN_LOGI(regist->log, "Regist waiting for response");

    err = regist_recv_response(regist, host, sock, &crypt);
    close(sock);
    if (err == KESTRIN_ERR_CANCELED) return err;
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(regist->log, "Regist eventually failed");
        return err;
    }
    KESTRIN_LOGI(regist->log, "Regist successfully received response");
    return KESTRIN_ERR_SUCCESS;
}

static void *regist_thread_func(void *user) {
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_REGIST);
    auto *regist = static_cast<KestrinRegist *>(user);
    KestrinRegisteredHost host;
    memset(&host, 0, sizeof(host));
    host.target = regist->info.target;
    KestrinErrorCode err = regist_run(regist, &host);

    KestrinRegistEvent event = {};
    if (err == KESTRIN_ERR_CANCELED) {
        KESTRIN_LOGI(regist->log, "Regist canceled");
        event.type = KESTRIN_REGIST_EVENT_TYPE_FINISHED_CANCELED;
    } else if (err != KESTRIN_ERR_SUCCESS) {
        event.type = KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED;
    } else {
        host.console_pin = regist->info.console_pin;
        event.type = KESTRIN_REGIST_EVENT_TYPE_FINISHED_SUCCESS;
        event.registered_host = &host;
    }
    regist->cb(&event, regist->cb_user);
    // The keys do not outlive the callback on this stack.
    explicit_bzero(&host, sizeof(host));
    return nullptr;
}

KestrinErrorCode kestrin_regist_start(KestrinRegist *regist, KestrinLog *log, const KestrinRegistInfo *info,
                                      KestrinRegistCb cb, void *cb_user) {
    memset(regist, 0, sizeof(*regist));
    regist->log = log;
    regist->info = *info;
    regist->cb = cb;
    regist->cb_user = cb_user;
    regist->info.host = nullptr;
    regist->info.psn_online_id = nullptr;
    regist->info.client_id = nullptr;

    regist->info.holepunch_info = nullptr;

    KestrinErrorCode err = KESTRIN_ERR_MEMORY;
    if (info->holepunch_info) {
        // Over PSN the host is the punched hole; the text is not needed.
        if (!info->rudp) return KESTRIN_ERR_INVALID_DATA;
        regist->holepunch_info = *info->holepunch_info;
        regist->info.holepunch_info = &regist->holepunch_info;
    } else {
        if (!info->host) return KESTRIN_ERR_INVALID_DATA;
        regist->info.host = strdup(info->host);
        if (!regist->info.host) goto error;
    }
    if (info->psn_online_id) {
        regist->info.psn_online_id = strdup(info->psn_online_id);
        if (!regist->info.psn_online_id) goto error;
    }
    if (info->client_id) {
        regist->info.client_id = strdup(info->client_id);
        if (!regist->info.client_id) goto error;
    }
    err = kestrin_stop_pipe_init(&regist->stop_pipe);
    if (err != KESTRIN_ERR_SUCCESS) goto error;
    err = kestrin_thread_create(&regist->thread, regist_thread_func, regist);
    if (err != KESTRIN_ERR_SUCCESS) {
        kestrin_stop_pipe_fini(&regist->stop_pipe);
        goto error;
    }
    kestrin_thread_set_name(&regist->thread, "Kestrin Regist");
    return KESTRIN_ERR_SUCCESS;

error:
    free(const_cast<char *>(regist->info.host));
    free(const_cast<char *>(regist->info.psn_online_id));
    free(const_cast<char *>(regist->info.client_id));
    regist->info.host = regist->info.psn_online_id = regist->info.client_id = nullptr;
    return err;
}

void kestrin_regist_stop(KestrinRegist *regist) {
    kestrin_stop_pipe_stop(&regist->stop_pipe);
    if (regist->info.rudp)
        kestrin_stop_pipe_stop(&regist->info.rudp->stop_pipe);
}

void kestrin_regist_fini(KestrinRegist *regist) {
    kestrin_thread_join(&regist->thread, nullptr);
    kestrin_stop_pipe_fini(&regist->stop_pipe);
    free(const_cast<char *>(regist->info.host));
    free(const_cast<char *>(regist->info.psn_online_id));
    free(const_cast<char *>(regist->info.client_id));
    regist->info.host = regist->info.psn_online_id = regist->info.client_id = nullptr;
}
