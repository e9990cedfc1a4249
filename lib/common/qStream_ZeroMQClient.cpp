/*
 * Carries a byte stream over a ZeroMQ DEALER connection to a server. Creation makes the socket, a
 * monitor on it and two in-process pipes, and waits for the connection to be accepted. It then
 * starts a relay actor, which is the only code that touches the server socket: frames the writer
 * thread sends into the outgoing pipe go to the server, and server frames go through the incoming
 * pipe to the reader. The reader keeps the current frame and a position in it, and hands out its
 * bytes singly or in chunks. An empty frame on the incoming pipe marks the link lost for good.
 */
#include "qStream_ZeroMQClient.h"

#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "qDebugging.h"
#include "qTime.h"
#include "discover.h"
#include "zBeaconInterface.h"

namespace {

// A frame to a full pipe is tried this many times, this far apart, before it is dropped.
constexpr int SEND_ATTEMPTS = 100;
// With 100 attempts this far apart, a frame waits on a full pipe for at least about 100 ms before
// it is dropped.
constexpr uint64_t SEND_PAUSE_MS = 1;
// The relay looks at its own pipe at least this often.
constexpr int RELAY_POLL_MS = 1000;
constexpr size_t DOTTED_TEXT_SIZE = 16;
constexpr size_t ENDPOINT_TEXT_SIZE = 64;
// What the connection's monitor reports.
constexpr int MONITORED_EVENTS = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED;

struct ClientStream {
    // The relay's: the connection to the server, its monitor, and its ends of the two pipes.
    zsock_t* server = nullptr;
    zsock_t* monitor = nullptr;
    zsock_t* outgoingRelayEnd = nullptr;
    zsock_t* incomingRelayEnd = nullptr;
    zactor_t* relay = nullptr;
    // The writer thread's end of the outgoing pipe; the reader thread's end of the incoming one,
    // the frame it is reading and how far.
    zsock_t* outgoing = nullptr;
    zsock_t* incoming = nullptr;
    zframe_t* frame = nullptr;
    size_t position = 0;
    // Set only by the reader thread, in have_bytes, and never cleared.
    bool lost = false;
};

// Sends without blocking, so a full peer cannot stall the relay or the writer. Any error other
// than EAGAIN gives up at once; so does the last of SEND_ATTEMPTS EAGAIN results.
bool send_retrying(zsock_t* socket, const void* bytes, size_t size) {
    for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
        if (zmq_send(zsock_resolve(socket), bytes, size, ZMQ_DONTWAIT) >= 0) return true;
        if (zmq_errno() != EAGAIN) return false;
        qTime_MSSleep(SEND_PAUSE_MS);
    }
    return false;
}

// The next event of the connection's monitor (0 when none came in time).
int next_event(zsock_t* monitor, int timeout_ms) {
    zmq_pollitem_t item = {zsock_resolve(monitor), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeout_ms) <= 0) return 0;
    zmsg_t* message = zmsg_recv(monitor);  // event number and value, then the endpoint
    int event = 0;
    zframe_t* first = message != nullptr ? zmsg_first(message) : nullptr;
    // A frame too short to hold the event number reads as 0, the same as a timeout.
    if (first != nullptr && zframe_size(first) >= sizeof(uint16_t)) {
        uint16_t number = 0;
        memcpy(&number, zframe_data(first), sizeof number);
        event = number;
    }
    zmsg_destroy(&message);
    return event;
}

// The relay: frames written by the link go to the server, frames from the server to the link.
void _broker_task(zsock_t* pipe, void* argument) {
    ClientStream* client = static_cast<ClientStream*>(argument);
    // zactor_new does not return until the actor signals its pipe, so this must come before the
    // loop.
    zsock_signal(pipe, 0);
    while (true) {
        zmq_pollitem_t items[] = {
            {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
            {zsock_resolve(client->outgoingRelayEnd), 0, ZMQ_POLLIN, 0},
            {zsock_resolve(client->server), 0, ZMQ_POLLIN, 0},
            {zsock_resolve(client->monitor), 0, ZMQ_POLLIN, 0},
        };
        // Every revents starts at 0, so an interrupted poll passes through with nothing handled.
        if (zmq_poll(items, 4, RELAY_POLL_MS) < 0 && zmq_errno() != EINTR) break;
        // zactor_destroy sends a message here; any message ends the relay without reading it.
        if (items[0].revents & ZMQ_POLLIN) break;  // $TERM
        if (items[1].revents & ZMQ_POLLIN) {
            zframe_t* frame = zframe_recv(client->outgoingRelayEnd);
            if (frame != nullptr && !send_retrying(client->server, zframe_data(frame), zframe_size(frame))) {
                qDebugging_Trace(qDEBUG_CLIENT_STREAM, "frame to the server dropped");
            }
            zframe_destroy(&frame);
        }
        if (items[2].revents & ZMQ_POLLIN) {
            zframe_t* frame = zframe_recv(client->server);
            if (frame != nullptr && !send_retrying(client->incomingRelayEnd, zframe_data(frame), zframe_size(frame))) {
                qDebugging_Trace(qDEBUG_CLIENT_STREAM, "frame from the server dropped");
            }
            zframe_destroy(&frame);
        }
        // A zero timeout takes the event that is already waiting. Events other than DISCONNECTED
        // are read and ignored, one per pass.
        if ((items[3].revents & ZMQ_POLLIN) && next_event(client->monitor, 0) == ZMQ_EVENT_DISCONNECTED) {
            qDebugging_Trace(qDEBUG_CLIENT_STREAM, "connection to the server lost");
            // Without this marker the reader would keep waiting on a dead connection. An empty
            // frame from the server takes the same path and is also read as lost.
            send_retrying(client->incomingRelayEnd, "", 0);  // read as "lost" by the stream
        }
    }
}

// Also frees a partly built client: each destroy call clears its pointer and does nothing for
// null. The relay is stopped first so it never polls a closed socket. The monitor is detached from
// the server before its own socket closes.
void release(ClientStream* client) {
    zactor_destroy(&client->relay);
    if (client->server != nullptr && client->monitor != nullptr) zmq_socket_monitor(zsock_resolve(client->server), nullptr, 0);
    zsock_destroy(&client->monitor);
    zsock_destroy(&client->server);
    zsock_destroy(&client->outgoing);
    zsock_destroy(&client->outgoingRelayEnd);
    zsock_destroy(&client->incoming);
    zsock_destroy(&client->incomingRelayEnd);
    zframe_destroy(&client->frame);
    delete client;
}

// Makes sure a frame with unread bytes is at hand, waiting up to `timeout_ms` for one.
qErr have_bytes(ClientStream* client, int timeout_ms) {
    if (client->lost) return qErrIO;
    if (client->frame != nullptr && client->position < zframe_size(client->frame)) return qErrNone;
    zframe_destroy(&client->frame);
    zmq_pollitem_t item = {zsock_resolve(client->incoming), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeout_ms) <= 0) return qErrNotReady;
    client->frame = zframe_recv(client->incoming);
    client->position = 0;
    if (client->frame == nullptr) return qErrNotReady;
    if (zframe_size(client->frame) == 0) {
        qDebugging_Trace(qDEBUG_CLIENT_STREAM, "the server's link is lost");
        client->lost = true;
        zframe_destroy(&client->frame);
        return qErrIO;
    }
    return qErrNone;
}

qErr client_get(uint8_t* byte, void* reference) {
    ClientStream* client = static_cast<ClientStream*>(reference);
    // With nothing arriving, this returns qErrNotReady after qCLIENT_GET_WAIT_MS.
    qErr result = have_bytes(client, qCLIENT_GET_WAIT_MS);
    if (result != qErrNone) return result;
    *byte = zframe_data(client->frame)[client->position++];
    return qErrNone;
}

qErr client_put(const uint8_t*, void*) { return qErrUnimplemented; }

qErr client_write(const uint8_t* data, size_t length, void* reference) {
    ClientStream* client = static_cast<ClientStream*>(reference);
    // Each write becomes exactly one frame. Only the writer thread uses this socket, so no lock is
    // needed. The result is qErrIO once the retry budget runs out.
    return send_retrying(client->outgoing, data, length) ? qErrNone : qErrIO;
}

qErr client_destroy(void* reference) {
    release(static_cast<ClientStream*>(reference));
    return qErrNone;
}

qErr client_read_available(uint8_t* buffer, size_t capacity, size_t* count, void* reference) {
    ClientStream* client = static_cast<ClientStream*>(reference);
    *count = 0;
    qErr result = have_bytes(client, 0);
    if (result != qErrNone) return result;
    // For a 10-byte frame at position 4 and capacity 4, 4 bytes are copied and position becomes 8;
    // the next call copies the last 2.
    size_t left = zframe_size(client->frame) - client->position;
    *count = std::min(left, capacity);
    memcpy(buffer, zframe_data(client->frame) + client->position, *count);
    client->position += *count;
    return qErrNone;
}

qErr client_wait_readable(uint32_t timeout_ms, void* reference) {
    ClientStream* client = static_cast<ClientStream*>(reference);
    // A lost link counts as readable so that the following read reports qErrIO at once. Bytes left
    // in the current frame also count, without polling the pipe.
    if (client->lost || (client->frame != nullptr && client->position < zframe_size(client->frame))) return qErrNone;
    zmq_pollitem_t item = {zsock_resolve(client->incoming), 0, ZMQ_POLLIN, 0};
    // A poll error is reported as a timeout, too.
    return zmq_poll(&item, 1, static_cast<long>(timeout_ms)) > 0 ? qErrNone : qErrTimeout;
}

// Connects the relay's socket and waits until the server has accepted the connection.
qErr connect_to_server(ClientStream* client, uint32_t ipAddress, uint16_t port) {
    // Gives each client its own in-process monitor endpoint, even when clients are created from
    // several threads.
    static std::atomic<unsigned> monitors{0};
    char monitor_endpoint[ENDPOINT_TEXT_SIZE];
    snprintf(monitor_endpoint, sizeof monitor_endpoint, "inproc://lumenvane-client-monitor-%u", monitors.fetch_add(1));
    // The monitor is attached before connecting, so the CONNECTED event cannot come before anyone
    // listens.
    if (zmq_socket_monitor(zsock_resolve(client->server), monitor_endpoint, MONITORED_EVENTS) != 0) return qErrMemory;
    char attach[ENDPOINT_TEXT_SIZE + 1];
    // The leading '>' makes czmq connect the pair socket rather than bind it; attach has one extra
    // byte for it.
    snprintf(attach, sizeof attach, ">%s", monitor_endpoint);
    client->monitor = zsock_new_pair(attach);
    if (client->monitor == nullptr) return qErrMemory;
    char address[DOTTED_TEXT_SIZE] = {};
    if (qDiscovery_ConvertIPv4Interface(ipAddress, address, sizeof address) == 0) return qErrConnection;
    if (zsock_connect(client->server, "tcp://%s:%u", address, static_cast<unsigned>(port)) != 0) return qErrConnection;
    uint64_t deadline = qTime_GetMSTicks() + qCLIENT_CONNECT_WAIT_MS;
    // Each wait gets only the time left: if an unrelated event arrives after 300 ms of a 1000 ms
    // budget, the next wait gets 700 ms.
    for (uint64_t now = qTime_GetMSTicks(); now < deadline; now = qTime_GetMSTicks()) {
        int event = next_event(client->monitor, static_cast<int>(deadline - now));
        if (event == ZMQ_EVENT_CONNECTED) return qErrNone;
        if (event == ZMQ_EVENT_CONNECT_RETRIED) break;  // refused: nobody listens there
    }
    qDebugging_Trace(qDEBUG_CLIENT_STREAM, "no sharing server at %s:%u", address, static_cast<unsigned>(port));
    return qErrConnection;
}

}  // namespace

qErr qStream_CreateClient(uint32_t ipAddress, uint16_t port, qStream** stream) {
    if (stream == nullptr) return qErrParam;
    *stream = nullptr;
    zBeaconInterface_prepare();  // the messaging library leaves the process's signals alone
    ClientStream* client = new (std::nothrow) ClientStream;
    if (client == nullptr) return qErrMemory;
    client->server = zsock_new(ZMQ_DEALER);
    // The first pipe's returned end is the writer's. The second pipe's returned end goes to the
    // relay, and the reader gets its out-parameter end.
    client->outgoing = zsys_create_pipe(&client->outgoingRelayEnd);
    client->incomingRelayEnd = zsys_create_pipe(&client->incoming);
    qErr result = qErrNone;
    if (client->server == nullptr || client->outgoing == nullptr || client->incomingRelayEnd == nullptr) {
        result = qErrMemory;
    }
    if (result == qErrNone) {
        // A linger of 0 means closing the server socket discards unsent frames instead of waiting
        // on them.
        zsock_set_linger(client->server, 0);
        result = connect_to_server(client, ipAddress, port);
    }
    if (result == qErrNone) {
        // Started only after the connection is made, so connect_to_server alone reads the monitor
        // until now. From here the relay thread shares the client record.
        client->relay = zactor_new(_broker_task, client);
        if (client->relay == nullptr) result = qErrMemory;
    }
    if (result == qErrNone) {
        *stream = qStream_Create(client_get, client_put, client_write, client_destroy, client);
        if (*stream == nullptr) result = qErrResource;
    }
    if (result != qErrNone) {
        release(client);
        return result;
    }
    qStream_SetReadyOperations(*stream, client_read_available, client_wait_readable);
    return qErrNone;
}
