// TCP client socket streams, used by TCP/IP links.
//
// The stream connects at creation. Get and write never block (get returns qErrNotReady when no
// byte is waiting); only the waiting read blocks, for at most qSOCKET_READ_SLICE_MS at a time. A peer that closes the connection, cleanly or with a reset, has gone away (a module
// closes its end when it restarts): every read and write from then on reports qErrConnection,
// and a link over the stream shows itself lost. Reaching the module again takes a new stream.
#pragma once

#include <cstdint>

#include "qStream.h"

#define qSOCKETCHECK 0xDEAD
#define qSOCKET_MAX_SEND_RETRY 10      // waits a write may spend for the peer to take bytes...
#define qSOCKET_RETRY_DELAY_MS 60      // ...each at most this long (it ends when there is room)
#define qSOCKET_CONNECT_TIMEOUT_MS 3000  // longest wait for a connect to complete
#define qSOCKET_READ_SLICE_MS 50         // longest a waiting read blocks before it looks up again

// A stream connected to the IPv4 address (32 bits, network byte order) and port. The out
// pointer is cleared first; qErrResource on any failure (refused, unreachable, no memory).
qErr qStream_CreateSocket(uint32_t address, uint16_t port, qStream** stream);
