// The link sharing server: lets several processes use one USB link at once. The process that
// owns the link runs the server; any number of clients (client links, qStream_ZeroMQClient.h)
// connect to its ZeroMQ frontend and send packets, which the server feeds into the link one
// request at a time, routing each reply back to the client that asked. Stream samples go to every
// client that switched streaming on. A server bound to the loopback interface answers the
// discovery query on the loopback multicast group; one bound to a network interface answers
// discovery beacons there.
//
// What a client receives from the frontend, frame by frame: packet frames (address, length,
// data), stream frames (packet frames one after another), and, once the server's link has been
// lost, one empty frame. A client that reads the frames as one byte stream sees only packets.
#pragma once

#include <cstdint>

#include "qError.h"
#include "qLink.h"

typedef struct qServer qServer;

// A new server for an existing link (normally a USB link), not yet started; none when no link has
// that ID ("Could not find device Item" on the debug channel) or memory is short. An interface of
// 0 stands for 127.0.0.1; `localOnly` binds the frontend to the loopback interface only.
qServer* qServer_Create(qLinkID linkReference, uint32_t networkInterface, bool localOnly);
// Binds the frontend, starts the broker and discovery, and takes the link's replies and stream
// samples. qErrParam for no server, qErrResource when any part could not be made.
qErr qServer_Start(qServer* server);
// Stops everything the server started, gives the link its samples back, frees the server and
// clears the pointer. qErrParam for none.
qErr qServer_Destroy(qServer** server);

// The frontend's TCP port and the IPv4 interface (network byte order) it is bound to.
qErr qServer_GetPort(qServer* server, uint16_t* port);
qErr qServer_GetInterface(qServer* server, uint32_t* networkInterface);
// What the server knows of its module; discovery is answered only once the model is known.
qErr qServer_SetModuleAddress(qServer* server, uint8_t address);
qErr qServer_SetModel(qServer* server, uint8_t model);
// Forgets every client waiting for a reply; their replies, if they come, are dropped.
qErr qServer_FlushFIFO(qServer* server);

// The two outcomes of a request at the broker, as three-byte server commands (the command and a
// 16-bit big-endian count). The broker now meets them as calls (RequestOutcomes), not as frames.
#define SERVER_CMD_DROPPED_PACKET 0x00    // 00 00 00: not accepted by the link, or no reply came
#define SERVER_CMD_INCOMING_PACKETS 0x01  // 01 hi lo: that many reply packet frames follow
#define SERVER_CMD_LENGTH 3
