// The sharing server's life: creation for a link, start (frontend, pipes, threads, discovery,
// the link's stream samples), the accessors, and the stop that undoes the start.
#include <cstring>
#include <new>

#include "discover.h"
#include "discoverInternal.h"
#include "qDebugging.h"
#include "qLinkManagerInternal.h"
#include "qModuleContract.h"
#include "qServer_ZeroMQInternal.h"
#include "qUEI.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t LOOPBACK_ADDRESS = discover_IPv4Address(127, 0, 0, 1);
constexpr size_t DOTTED_TEXT_SIZE = 16;
constexpr size_t ENDPOINT_TEXT_SIZE = 32;

// 127.0.0.0/8; the address is in network byte order, so its first byte is the first number.
bool is_loopback(uint32_t address) {
    uint8_t first = 0;
    memcpy(&first, &address, 1);
    return first == 127;
}

bool accept_every_packet(const qPacket*, void*) { return true; }

void flush_samples(qServer* server) {
    if (server->streamBytes == 0) return;
    // The reader thread must never wait here: a broker that cannot take samples now loses them.
    if (zmq_send(zsock_resolve(server->samplesFilterEnd), server->streamBuffer, server->streamBytes, ZMQ_DONTWAIT) < 0) {
        qDebugging_Trace(qDEBUG_SERVER, "stream samples dropped: the broker is busy");
    }
    server->streamBytes = 0;
}

// The link's user filter, on its reader thread: stream samples are gathered and sent to the
// broker in one frame at each heartbeat, or sooner when the buffer fills; every other packet but a
// heartbeat goes to the broker at once, which matches it with the request it answers.
bool _streamingPacketFilter(const qPacket* packet, void* reference) {
    qServer* server = static_cast<qServer*>(reference);
    if (qUEI_isStreamPacket(packet)) {
        size_t size = qPACKET_HEADER_SIZE + packet->length;
        if (server->streamBytes + size > qSERVER_STREAM_BUFFER_SIZE) flush_samples(server);
        uint8_t* at = server->streamBuffer + server->streamBytes;
        at[0] = packet->address;
        at[1] = packet->length;
        memcpy(at + qPACKET_HEADER_SIZE, packet->data, packet->length);
        server->streamBytes = static_cast<uint16_t>(server->streamBytes + size);
        if (server->streamBytes > qSERVER_STREAM_FLUSH_ABOVE) flush_samples(server);
        return true;
    }
    if (packet->length == qHEARTBEAT_LENGTH && packet->data[0] == cmdHEARTBEAT) {
        flush_samples(server);
        return false;  // heartbeats are still answered by the link
    }
    PacketBytes wire = _wireOf(packet);
    // The reader thread must never wait here either: a reply the broker cannot take now is lost,
    // and its request is given up in time.
    if (zmq_send(zsock_resolve(server->repliesLinkEnd), wire.bytes, wire.size, ZMQ_DONTWAIT) < 0) {
        qDebugging_Trace(qDEBUG_SERVER, "a reply dropped: the broker is busy");
    }
    return true;
}

// The interface the server binds to: the one given, or for a server that is not local-only and
// was given none (or the loopback), the host's first other interface. A host with none but the
// loopback leaves the server on the loopback, found by the multicast query.
void _chooseInterface(qServer* server) {
    if (server->localOnly || !is_loopback(server->networkInterface)) return;
    uint32_t interfaces[qSERVER_INTERFACE_LIST_LIMIT];
    int count = qDiscovery_GetIPv4Interfaces(interfaces, qSERVER_INTERFACE_LIST_LIMIT);
    for (int i = 0; i < count; ++i) {
        if (!is_loopback(interfaces[i])) {
            server->networkInterface = interfaces[i];
            return;
        }
    }
    server->networkInterface = LOOPBACK_ADDRESS;
}

// A beacon on a network interface, or the loopback multicast responder. Started once the port is
// known: both hand it out.
bool _configureInterface(qServer* server) {
    if (!server->localOnly && !is_loopback(server->networkInterface)) {
        server->discovery = _createBeacon(server);
        server->beaconActive = server->discovery != nullptr;
        return server->beaconActive;
    }
    server->beaconHost = LOOPBACK_ADDRESS;
    server->discovery = zactor_new(_multicast_responder_task, server);
    return server->discovery != nullptr;
}

int _findPortAndBindSocket(qServer* server) {
    char address[DOTTED_TEXT_SIZE] = "127.0.0.1";
    if (!server->localOnly && !is_loopback(server->networkInterface)) {
        qDiscovery_ConvertIPv4Interface(server->networkInterface, address, sizeof address);
    }
    char endpoint[ENDPOINT_TEXT_SIZE];
    snprintf(endpoint, sizeof endpoint, "tcp://%s:*", address);
    return zsock_bind(server->frontend, "%s", endpoint);
}

bool _initServer(qServer* server) {
    zBeaconInterface_prepare();  // the messaging library leaves the process's signals alone
    server->frontend = zsock_new(ZMQ_ROUTER);
    // The internal pipes are in-process: no other program can reach the link past the broker.
    server->repliesBrokerEnd = zsys_create_pipe(&server->repliesLinkEnd);
    server->samplesBrokerEnd = zsys_create_pipe(&server->samplesFilterEnd);
    if (server->frontend == nullptr || server->repliesBrokerEnd == nullptr || server->samplesBrokerEnd == nullptr) {
        return false;
    }
    // Sends to a client that has gone fail instead of vanishing, so the broker can forget it.
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_linger(server->frontend, qSERVER_FRONTEND_LINGER_MS);
    if (server->localOnly || is_loopback(server->networkInterface)) server->networkInterface = LOOPBACK_ADDRESS;
    _chooseInterface(server);
    int port = _findPortAndBindSocket(server);
    if (port <= 0) {
        qDebugging_Trace(qDEBUG_SERVER, "Could not find open port");
        return false;
    }
    server->port = static_cast<uint16_t>(port);
    bool discovery = _configureInterface(server);
    server->broker = zactor_new(_broker_task, server);
    if (server->broker == nullptr || !discovery) return false;
    if (qLink_InstallUserPacketFilter(server->linkID, _streamingPacketFilter, server) != qErrNone) return false;
    server->filterInstalled = true;
    qLink_DrainPackets(server->linkID, accept_every_packet, nullptr);
    qDebugging_Trace(qDEBUG_SERVER, "sharing server for link %u on port %u", server->linkID, server->port);
    return true;
}

void _deinitServer(qServer* server) {
    // The link may already be gone from the table (its teardown destroys the server), and then
    // its reader has stopped and its filter was taken away with it.
    if (server->filterInstalled) qLink_InstallUserPacketFilter(server->linkID, nullptr, nullptr);
    server->filterInstalled = false;
    zactor_destroy(&server->broker);
    zactor_destroy(&server->discovery);
    server->beaconActive = false;
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->repliesBrokerEnd);
    zsock_destroy(&server->repliesLinkEnd);
    zsock_destroy(&server->samplesBrokerEnd);
    zsock_destroy(&server->samplesFilterEnd);
}

}  // namespace

qServer* qServer_Create(qLinkID linkReference, uint32_t networkInterface, bool localOnly) {
    qLinkEntry* entry = sLookupEntryByID(linkReference);
    if (entry == nullptr) {
        qDebugging_Trace(qDEBUG_SERVER, "Could not find device Item");
        return nullptr;
    }
    qServer* server = new (std::nothrow) qServer;
    if (server == nullptr) return nullptr;
    server->linkID = linkReference;
    server->serialNumber = entry->identifier;
    server->localOnly = localOnly;
    server->networkInterface = networkInterface == 0 ? LOOPBACK_ADDRESS : networkInterface;
    return server;
}

qErr qServer_Start(qServer* server) {
    if (server == nullptr) return qErrParam;
    if (_initServer(server)) return qErrNone;
    _deinitServer(server);
    return qErrResource;
}

qErr qServer_Destroy(qServer** server) {
    if (server == nullptr || *server == nullptr) return qErrParam;
    _deinitServer(*server);
    delete *server;
    *server = nullptr;
    return qErrNone;
}

qErr qServer_GetPort(qServer* server, uint16_t* port) {
    if (server == nullptr || port == nullptr) return qErrParam;
    *port = server->port;
    return qErrNone;
}

qErr qServer_GetInterface(qServer* server, uint32_t* networkInterface) {
    if (server == nullptr || networkInterface == nullptr) return qErrParam;
    *networkInterface = server->networkInterface;
    return qErrNone;
}

qErr qServer_SetModuleAddress(qServer* server, uint8_t address) {
    if (server == nullptr) return qErrParam;
    server->moduleAddress = address;
    return qErrNone;
}

qErr qServer_SetModel(qServer* server, uint8_t model) {
    if (server == nullptr) return qErrParam;
    server->model = model;
    return qErrNone;
}

qErr qServer_FlushFIFO(qServer* server) {
    if (server == nullptr || server->broker == nullptr) return qErrParam;
    return zsock_signal(server->broker, qSERVER_SIGNAL_FLUSH) == 0 ? qErrNone : qErrResource;
}
