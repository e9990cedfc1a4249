// How clients find a sharing server: a server bound to the loopback interface answers the query
// on the loopback multicast group; one bound to a network interface answers discovery beacons
// there. Either way the answer is the server's 128-byte record, and only once the server knows
// its module's model.
#include <cstring>

#include "discover.h"
#include "discoverInternal.h"
#include "discoveryBeacon.h"
#include "qDebugging.h"
#include "qMulticast.h"
#include "qServer_ZeroMQInternal.h"
#include "qTime.h"
#include "discoverPlatform.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t LOOPBACK_ADDRESS = discover_IPv4Address(127, 0, 0, 1);
constexpr uint32_t MULTICAST_GROUP = discover_IPv4Address(224, 0, 0, 7);
constexpr uint8_t MULTICAST_QUERY[] = {0xBA, 0xDC, 0xCD, 0xAB};  // 0xABCDDCBA, least significant byte first
constexpr size_t DOTTED_TEXT_SIZE = 16;
constexpr int BEACON_CONFIGURE_WAIT_MS = 2000;  // the beacon's answer to its configuration

// The first free port pair: the receiver binds without address reuse, so a pair that another
// server holds fails here and the next is tried.
bool open_port_pair(qMulticast** receiver, qMulticast** sender) {
    for (uint16_t pair = 0; pair < qSERVER_MULTICAST_PORT_PAIRS; ++pair) {
        *receiver = qMulticast_Create(LOOPBACK_ADDRESS, MULTICAST_GROUP, qSERVER_MULTICAST_REQUEST_PORT + pair, 0);
        if (*receiver == nullptr) continue;
        *sender = qMulticast_Create(LOOPBACK_ADDRESS, MULTICAST_GROUP, qSERVER_MULTICAST_REPLY_PORT + pair, 1);
        if (*sender != nullptr) {
            qDebugging_Trace(qDEBUG_MULTICAST, "sharing server answers on port %d", qSERVER_MULTICAST_REQUEST_PORT + pair);
            return true;
        }
        qMulticast_Destroy(receiver);
    }
    return false;
}

void answer_query(qServer* server, qMulticast* receiver, qMulticast* sender) {
    uint8_t query[sizeof MULTICAST_QUERY + 1];  // one byte more, so that a longer datagram shows as such
    int length = qMulticast_Receive(receiver, query, sizeof query);
    if (length != static_cast<int>(sizeof MULTICAST_QUERY) || memcmp(query, MULTICAST_QUERY, sizeof MULTICAST_QUERY) != 0) {
        return;
    }
    if (server->model == 0) {
        qDebugging_Trace(qDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.");
        return;
    }
    linkSpec record;
    _createNetworkSpec(server, &record);
    qMulticast_Send(sender, &record, sizeof record);
}

}  // namespace

void _multicast_responder_task(zsock_t* pipe, void* argument) {
    qServer* server = static_cast<qServer*>(argument);
    qMulticast* receiver = nullptr;
    qMulticast* sender = nullptr;
    bool open = open_port_pair(&receiver, &sender);
    if (!open) qDebugging_Trace(qDEBUG_SERVER, "no free multicast port pair: this server cannot be discovered");
    zsock_signal(pipe, 0);
    while (true) {
        zmq_pollitem_t items[] = {
            {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
            {nullptr, open ? qMulticast_Descriptor(receiver) : -1, ZMQ_POLLIN, 0},
        };
        if (zmq_poll(items, open ? 2 : 1, qSERVER_POLL_MS) < 0 && zmq_errno() != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) break;  // $TERM
        if (open && (items[1].revents & ZMQ_POLLIN)) answer_query(server, receiver, sender);
    }
    qMulticast_Destroy(&receiver);
    qMulticast_Destroy(&sender);
}

zactor_t* _createBeacon(qServer* server) {
    char interface_text[DOTTED_TEXT_SIZE] = {};
    qDiscovery_ConvertIPv4Interface(server->networkInterface, interface_text, sizeof interface_text);
    zBeaconInterface_prepare();
    // The beacon reads the process-wide interface setting when it is configured.
    if (!zBeaconInterface_setAndLock(interface_text)) return nullptr;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (beacon != nullptr) {
        zsock_set_rcvtimeo(beacon, BEACON_CONFIGURE_WAIT_MS);
        zsock_send(beacon, "si", "CONFIGURE", qSERVER_BEACON_PORT);
        host = zstr_recv(beacon);
    }
    zBeaconInterface_unlock();
    uint32_t address = 0;
    if (host == nullptr || !discover_ParseIPv4(host, &address)) {
        qDebugging_Trace(qDEBUG_BEACON, "beacon could not be started on %s", interface_text);
        zstr_free(&host);
        zactor_destroy(&beacon);
        return nullptr;
    }
    zstr_free(&host);
    server->beaconHost = address;
    zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, strlen(DISCOVERY_BEACON_FILTER));
    zsock_set_rcvtimeo(beacon, qSERVER_BEACON_RECEIVE_WAIT_MS);
    return beacon;
}

void _handleBeaconMessage(qServer* server, bool* publishing, int64_t* publishSince) {
    zmsg_t* message = zmsg_recv(server->discovery);  // the sender's address, then the payload
    if (message == nullptr) return;
    char* sender = zmsg_popstr(message);
    zframe_t* payload = zmsg_pop(message);
    bool query = payload != nullptr && discoveryBeacon_IsQuery(zframe_data(payload), zframe_size(payload));
    if (query && server->model == 0) {
        qDebugging_Trace(qDEBUG_SERVER, "Discovery not allowed (beacon), model not set.");
    } else if (query && !*publishing) {
        linkSpec record;
        _createNetworkSpec(server, &record);
        zsock_send(server->discovery, "sbi", "PUBLISH", &record, sizeof record, qSERVER_BEACON_INTERVAL_MS);
        *publishing = true;
        *publishSince = static_cast<int64_t>(qTime_GetMSTicks());
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
    zmsg_destroy(&message);
}

void _silenceBeaconWhenDue(qServer* server, bool* publishing, int64_t publishSince) {
    if (!*publishing || static_cast<int64_t>(qTime_GetMSTicks()) - publishSince <= qSERVER_BEACON_PUBLISH_MS) return;
    zstr_sendx(server->discovery, "SILENCE", nullptr);
    *publishing = false;
}
