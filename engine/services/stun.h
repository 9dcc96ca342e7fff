// STUN client of internet play: the external address and port that the NAT gives the offer socket,
// and how the NAT allocates ports for successive destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/socket.h"

#define KESTRIN_STUN_SERVERS_MAX 10
#define KESTRIN_STUN_BUILTIN_COUNT 11
#define KESTRIN_STUN_ADDR_SIZE 65
#define KESTRIN_STUN_RECV_TIMEOUT_MS 5000
// Public list of STUN servers, one "host:port" a line.
#define KESTRIN_STUN_SERVER_LIST_URL \
    "https://raw.githubusercontent.com/pradt2/always-online-stun/master/valid_ipv4s.txt"

struct KestrinHolepunchStunServer {
    char *host;  // owned (the built-in list's are static)
    uint16_t port;
};

// Asked while STUN waits (each answer may take KESTRIN_STUN_RECV_TIMEOUT_MS, the list fetch
// seconds more): true ends the wait and the search at once, so that a stop of the session is not
// held up by servers that do not answer. Null: nothing cancels.
struct KestrinStunCancel {
    bool (*canceled)(void *user);
    void *user;
};

// Fetches the server list from list_url into servers (KESTRIN_STUN_SERVERS_MAX entries), replacing
// what they held. A bad line ends the list with the servers read before it.
KestrinErrorCode kestrin_stun_get_servers(KestrinLog *log, const char *list_url, KestrinHolepunchStunServer *servers,
                                          size_t *count, const KestrinStunCancel *cancel = nullptr);
// The list's body as fetched: appends its servers to servers (*count of them already there, at most
// KESTRIN_STUN_SERVERS_MAX in all). A bad line ends the list with KESTRIN_ERR_INVALID_DATA, keeping
// the servers read before it.
KestrinErrorCode kestrin_stun_servers_parse(KestrinLog *log, const std::string &body,
                                            KestrinHolepunchStunServer *servers, size_t *count);
void kestrin_stun_servers_clear(KestrinHolepunchStunServer *servers, size_t *count);

// One RFC 5389 binding request from sock. A send error closes *sock and sets it invalid.
bool kestrin_stun_binding_request(KestrinLog *log, const KestrinHolepunchStunServer *server, char *address,
                                  uint16_t *port, kestrin_socket_t *sock, const KestrinStunCancel *cancel = nullptr);

bool kestrin_stun_get_external_address(KestrinLog *log, char *address, uint16_t *port,
                                       const KestrinHolepunchStunServer *servers, size_t count, kestrin_socket_t *sock,
                                       const KestrinStunCancel *cancel = nullptr);

bool kestrin_stun_get_external_address_and_allocation(KestrinLog *log, char *address, uint16_t *port,
                                                      int32_t *increment, bool *random_allocation,
                                                      const KestrinHolepunchStunServer *servers, size_t count,
                                                      kestrin_socket_t *sock,
                                                      const KestrinStunCancel *cancel = nullptr);

// The port, increment and random-allocation flag from 1 to 4 answers (address texts and ports in
// the order they came).
void kestrin_stun_allocation_compute(KestrinLog *log, const char (*addresses)[KESTRIN_STUN_ADDR_SIZE],
                                     const uint16_t *ports, size_t answers, uint16_t *port, int32_t *increment,
                                     bool *random_allocation);

// The session's view: measures the allocation while *allocation_increment is -1 (fetching the list
// from list_url first), afterwards a simple lookup.
bool kestrin_stun_get_client_addr_remote(KestrinLog *log, const char *list_url, KestrinHolepunchStunServer *servers,
                                         size_t *servers_count, int32_t *allocation_increment, bool *random_allocation,
                                         char *address, uint16_t *port, kestrin_socket_t *sock,
                                         const KestrinStunCancel *cancel = nullptr);

// Tests point the built-in list at their own servers (KESTRIN_STUN_BUILTIN_COUNT entries, kept by the
// caller); null restores the public servers.
// Reads a binding answer of `size` bytes: true with the mapped address (text, at most
// KESTRIN_STUN_ADDR_SIZE bytes with its NUL) and port when it is a success answer to our
// transaction_id (12 bytes) that carries one; false, with the reason logged, otherwise.
bool kestrin_stun_parse_response(KestrinLog *log, const uint8_t *buf, size_t size, const uint8_t *transaction_id,
                                 char *address, uint16_t *port);

void kestrin_stun_builtin_servers_set(const KestrinHolepunchStunServer *servers);
// Where the server list is fetched from for the first offer of a session; null restores
// KESTRIN_STUN_SERVER_LIST_URL. Tests point it at their own.
void kestrin_stun_server_list_url_set(const char *url);
std::string kestrin_stun_server_list_url();
