// The socket handle of the library and the engine's console services.
#pragma once

typedef int kestrin_socket_t;
#define KESTRIN_INVALID_SOCKET (-1)
#define KESTRIN_SOCKET_IS_VALID(s) ((s) >= 0)
