// What the session library needs of internet play's hole-punch session. The session itself lives
// above the library (it speaks HTTPS and websockets); the caller hands the library the record and
// this table of its operations, so that the library depends on nothing above it.
#pragma once

#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/socket.h"

#define KESTRIN_HOLEPUNCH_ADDR_SIZE 65
#define KESTRIN_HOLEPUNCH_DATA_SIZE 16

struct KestrinHolepunchSession;

enum KestrinHolepunchPortType : uint32_t {
    KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL = 0,
    KESTRIN_HOLEPUNCH_PORT_TYPE_DATA = 1,
};

// What registration over PSN needs of the session.
struct KestrinHolepunchRegistInfo {
    uint8_t data1[KESTRIN_HOLEPUNCH_DATA_SIZE];
    uint8_t data2[KESTRIN_HOLEPUNCH_DATA_SIZE];
    uint8_t custom_data1[KESTRIN_HOLEPUNCH_DATA_SIZE];
    char regist_local_ip[KESTRIN_HOLEPUNCH_ADDR_SIZE];
};

struct KestrinHolepunchOps {
    // Sockets, candidates and the pending offer of the next hole.
    KestrinErrorCode (*create_offer)(KestrinHolepunchSession *session);
    // The offer exchange and the candidate checks of one hole.
    KestrinErrorCode (*punch_holes)(KestrinHolepunchSession *session, KestrinHolepunchPortType type);
    // The record's slot of a punched socket; whoever takes the socket sets the slot invalid and
    // closes the socket itself. Null for another type.
    kestrin_socket_t *(*get_sock)(KestrinHolepunchSession *session, KestrinHolepunchPortType type);
    void (*get_console_addr)(KestrinHolepunchSession *session, char out[KESTRIN_HOLEPUNCH_ADDR_SIZE]);
    uint16_t (*get_ctrl_port)(KestrinHolepunchSession *session);
    void (*get_regist_info)(KestrinHolepunchRegistInfo *out, KestrinHolepunchSession *session);
    // From any thread: ends the session's waits (stop_websocket also ends its websocket).
    void (*cancel)(KestrinHolepunchSession *session, bool stop_websocket);
    // Releases the record, and the punched sockets that nobody took.
    void (*fini)(KestrinHolepunchSession *session);
};

// Takes a punched socket out of the record: from now on the caller closes it.
// KESTRIN_INVALID_SOCKET when the hole is not punched.
static inline kestrin_socket_t kestrin_holepunch_take_sock(const KestrinHolepunchOps *ops,
                                                           KestrinHolepunchSession *session,
                                                           KestrinHolepunchPortType type) {
    kestrin_socket_t *slot = ops->get_sock(session, type);
    if (!slot)
        return KESTRIN_INVALID_SOCKET;
    kestrin_socket_t sock = *slot;
    *slot = KESTRIN_INVALID_SOCKET;
    return sock;
}
