// The byte stream of a client link: a ZeroMQ connection to a link sharing server
// (qServer_ZeroMQ.h) in place of a USB pipe. Each write goes to the server as one frame; the
// frames the server sends back are read as one byte stream. A relay thread owns the connection,
// so the link's reader and writer threads never share a socket.
//
// The stream reports an I/O error, from then on, once the server says its link is lost (an empty
// frame) or the connection to the server drops: a client link then stops waiting for replies
// that cannot come. A reset makes a new connection.
#pragma once

#include <cstdint>

#include "qError.h"
#include "qStream.h"

// The server must accept the connection within this time.
#define qCLIENT_CONNECT_WAIT_MS 1000
// A get waits this long for the next frame.
#define qCLIENT_GET_WAIT_MS 1000

// Connects to the server at that IPv4 address (network byte order) and port. qErrParam for no
// stream pointer, qErrConnection when nobody accepts the connection in time, qErrMemory when a
// socket or the relay cannot be made, qErrResource when the stream cannot; nothing is left
// behind on failure.
qErr qStream_CreateClient(uint32_t ipAddress, uint16_t port, qStream** stream);
