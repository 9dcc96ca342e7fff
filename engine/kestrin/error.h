// Result codes of every library operation, and their texts.
//
// One line per code says what went wrong; for the codes a user can meet (in a session, discovery,
// wake, registration or PSN message) it names the likely cause after "User:". An outcome that is
// not a failure (a frame not complete yet) has a result enum of its own, never a code from here.
#pragma once

#include <cstdint>

enum KestrinErrorCode : uint32_t {
    // The operation did what was asked.
    KESTRIN_ERR_SUCCESS = 0,
    // No code of its own; the log line before names the step. User: console refused registration (wrong PIN).
    KESTRIN_ERR_UNKNOWN = 1,
    // The console's address did not resolve. User: a mistyped address or name, or no name server.
    KESTRIN_ERR_PARSE_ADDR = 2,
    // A thread, mutex or condition-variable call failed (system limits reached).
    KESTRIN_ERR_THREAD = 3,
    // An allocation failed.
    KESTRIN_ERR_MEMORY = 4,
    // A bounded store is full or a size computation overflowed; text "Unknown".
    KESTRIN_ERR_OVERFLOW = 5,
    // A socket or transfer call failed. User: network adapter gone, firewall, or PSN server unreachable.
    KESTRIN_ERR_NETWORK = 6,
    // The peer refused the connection. User: Remote Play is off on the console, or it is still starting.
    KESTRIN_ERR_CONNECTION_REFUSED = 7,
    // The peer is down. User: the console is switched off, or asleep without network in rest mode.
    KESTRIN_ERR_HOST_DOWN = 8,
    // No route to the peer. User: a wrong address, or PC and console on networks that do not reach each other.
    KESTRIN_ERR_HOST_UNREACH = 9,
    // The peer closed the connection or the socket is closed. User: the console ended the stream or lost network.
    KESTRIN_ERR_DISCONNECTED = 10,
    // An argument or received data is malformed, out of range or inconsistent.
    KESTRIN_ERR_INVALID_DATA = 11,
    // The caller's buffer cannot hold the result, or received data is shorter than its format.
    KESTRIN_ERR_BUF_TOO_SMALL = 12,
    // Try-lock only: another thread holds the mutex.
    KESTRIN_ERR_MUTEX_LOCKED = 13,
    // A stop or cancel request, which the caller made, ended the operation early.
    KESTRIN_ERR_CANCELED = 14,
    // No answer came in time. User: the console is unreachable, asleep, or behind heavy packet loss.
    KESTRIN_ERR_TIMEOUT = 15,
    // The peer answered, but not as its protocol says. User: console software that answers in an unknown way.
    KESTRIN_ERR_INVALID_RESPONSE = 16,
    // A received packet's MAC did not verify: damaged on the way, or keys that do not match.
    KESTRIN_ERR_INVALID_MAC = 17,
    // Called before what it needs exists (a connection, a session, a configured server).
    KESTRIN_ERR_UNINITIALIZED = 18,
    // FEC could not rebuild a frame's lost units. User: heavy packet loss on the way from the console.
    KESTRIN_ERR_FEC_FAILED = 19,
    // The console refused our RP-Version (one retry with its own follows); text "Unknown". User: newer console.
    KESTRIN_ERR_VERSION_MISMATCH = 20,
    // A PSN web request got an HTTP error status; text "Unknown". User: sign-in expired, or console not on account.
    KESTRIN_ERR_HTTP_NONOK = 21,
};

// Never null; "Unknown" for KESTRIN_ERR_UNKNOWN, KESTRIN_ERR_OVERFLOW, KESTRIN_ERR_VERSION_MISMATCH,
// KESTRIN_ERR_HTTP_NONOK and every value outside the list.
const char *kestrin_error_string(KestrinErrorCode code);
