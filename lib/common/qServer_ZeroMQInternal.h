// What the parts of the link sharing server share: the server record, the frame conversions and
// packet rules, and the threads (actors) it runs. Not for the server's callers.
//
// Threads: the broker owns the frontend, the requests on their way to the module and back, the
// byte-array pools and the stream subscribers, and puts requests into the link's queue itself;
// discovery answers queries; the link's reader thread (the link's user filter) hands every packet
// from the module to the broker, replies one by one and stream samples gathered. They meet only
// through in-process pipes and the link's queue, and each socket is used by one thread.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "linkSpec.h"
#include "qPacket.h"
#include "qServer_ZeroMQ.h"

// A request waits this long for each packet of its reply.
#define qSERVER_REPLY_WAIT_MS 2000
// Nothing tells the broker that the link was lost: while a client waits, it looks this often.
#define qSERVER_WAIT_SLICE_MS 100
// The broker looks at its pipes at least this often.
#define qSERVER_POLL_MS 1000
// Packets are fed to the link only while its queue to the module holds fewer than this many; the
// queue empties itself above 1000. The broker looks again this often while packets wait for room.
#define qSERVER_OUTBOUND_ROOM 500
#define qSERVER_OUTBOUND_PAUSE_MS 1
// Requests the module may have to answer at once. Its replies come back in request order, so
// clients reading at once keep the module busy instead of waiting for each other's round trips.
#define qSERVER_REQUESTS_IN_FLIGHT 8
// A byte-array pool lives for this many UEI messages from other clients after its last part.
#define qSERVER_POOL_TIME_TO_LIVE 2000
// Stream samples are gathered up to this many bytes before they go to the broker.
#define qSERVER_STREAM_BUFFER_SIZE 4096
#define qSERVER_STREAM_FLUSH_ABOVE (qSERVER_STREAM_BUFFER_SIZE - 31)
// Goodbye frames to the clients may take this long to leave after the frontend is closed.
#define qSERVER_FRONTEND_LINGER_MS 200

// Discovery on this host: the loopback multicast group and port pairs shared with the search.
#define qSERVER_MULTICAST_GROUP_TEXT "224.0.0.7"
#define qSERVER_MULTICAST_REQUEST_PORT 9850
#define qSERVER_MULTICAST_REPLY_PORT 9950
#define qSERVER_MULTICAST_PORT_PAIRS 50
// Discovery on a network: UDP beacons.
#define qSERVER_BEACON_PORT 8585
#define qSERVER_BEACON_RECEIVE_WAIT_MS 100
#define qSERVER_BEACON_INTERVAL_MS 100
#define qSERVER_BEACON_PUBLISH_MS 2000  // a server answers one beacon for this long, then falls silent
#define qSERVER_INTERFACE_LIST_LIMIT 50

// The signal status that asks the broker to forget the clients waiting for replies.
#define qSERVER_SIGNAL_FLUSH 5

struct qServer {
    qLinkID linkID = 0;
    uint32_t serialNumber = 0;  // the module's, from the link's identifier
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t networkInterface = 0;  // network byte order
    uint16_t port = 0;

    zsock_t* frontend = nullptr;         // ROUTER, the broker's: clients connect here
    zsock_t* repliesLinkEnd = nullptr;     // reply pipe: the link's reader thread to the broker
    zsock_t* repliesBrokerEnd = nullptr;
    zsock_t* samplesFilterEnd = nullptr;   // sample pipe: the link's reader thread to the broker
    zsock_t* samplesBrokerEnd = nullptr;
    zactor_t* broker = nullptr;
    zactor_t* discovery = nullptr;  // the beacon, or the multicast responder
    bool beaconActive = false;
    uint32_t beaconHost = 0;  // the address discovery reports, network byte order
    bool filterInstalled = false;

    // Stream samples not yet sent to the broker; the link's reader thread alone uses them.
    uint16_t streamBytes = 0;
    uint8_t streamBuffer[qSERVER_STREAM_BUFFER_SIZE] = {};
};

// --- Frames and packet rules (qServer_ZeroMQFrames.cpp).

// One packet in its wire form, as the broker keeps it.
struct PacketBytes {
    uint8_t bytes[qPACKET_MAX_WIRE];
    size_t size;
};
PacketBytes _wireOf(const qPacket* packet);

// One packet as a frame: address, length, data.
zframe_t* _qPacket_To_zFrame(const qPacket* packet);
// A frame of 2 to 30 bytes whose length byte matches its size as a packet; none otherwise.
qPacket* _zFrame_To_qPacket(const uint8_t* bytes, size_t size);
// Splits bytes holding whole packets back to back; false (and nothing kept) when they do not.
// At most `maximum` packets are taken.
bool _splitPackets(const uint8_t* bytes, size_t size, qPacket** packets, size_t maximum, size_t* count);
// A client's force-route (address 0xAF, length 1) never reaches the module.
bool _isBlacklistedPacket(const qPacket* packet);
// Whether the module answers the packet: everything but a force-route and a byte-array part that
// another part follows. What the broker sends and what it waits for follow this one rule, so
// that replies and waiting clients always pair up.
bool _isResponseRequired(const qPacket* packet);
// A reply packet that another packet of the same byte array follows.
bool _doesPacketContinue(const qPacket* packet);
// The link cannot carry requests any more (a module that left, a stream that failed).
bool _isLinkLost(qLinkID link);
// The 128-byte record that discovery hands out for this server.
void _createNetworkSpec(const qServer* server, linkSpec* spec);


// --- Threads.
void _broker_task(zsock_t* pipe, void* server);           // qServer_ZeroMQBroker.cpp
void _multicast_responder_task(zsock_t* pipe, void* server);  // qServer_ZeroMQDiscovery.cpp
// Starts a beacon on the server's interface (port 8585, listening for discovery beacons) and
// sets the host it reports; none when no beacon could be started.
zactor_t* _createBeacon(qServer* server);
// The broker's beacon handling: a received discovery beacon starts publishing the record.
void _handleBeaconMessage(qServer* server, bool* publishing, int64_t* publishSince);
void _silenceBeaconWhenDue(qServer* server, bool* publishing, int64_t publishSince);
