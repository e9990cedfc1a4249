// The sharing server's request task: feeds the clients' packets into the shared link one at a
// time and collects each one's reply, so that every reply belongs to exactly one request.
//
// Each outcome goes back to the broker as one message whose first frame is the 3-byte command:
// SERVER_CMD_DROPPED_PACKET alone, or SERVER_CMD_INCOMING_PACKETS followed by its reply packet
// frames. The broker reads the command from the first frame only, so a reply packet of three
// bytes (one data byte) is never taken for a command, and clients receive the packet frames
// exactly as they came from the module.
#include <algorithm>
#include <vector>

#include "qDebugging.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"
#include "qServer_ZeroMQInternal.h"
#include "qTime.h"

namespace {

bool accept_every_packet(const qPacket*, void*) { return true; }

void send_dropped(qServer* server) {
    const uint8_t command[SERVER_CMD_LENGTH] = {SERVER_CMD_DROPPED_PACKET, 0, 0};
    _sendBytes(server->requestsTaskEnd, command, sizeof command, 0);
}

void send_replies(qServer* server, std::vector<qPacket*>& replies) {
    const uint8_t command[SERVER_CMD_LENGTH] = {SERVER_CMD_INCOMING_PACKETS, static_cast<uint8_t>(replies.size() >> 8),
                                                static_cast<uint8_t>(replies.size() & 0xFF)};
    zmsg_t* message = zmsg_new();
    zmsg_addmem(message, command, sizeof command);
    for (qPacket* reply : replies) {
        zframe_t* frame = _qPacket_To_zFrame(reply);
        zmsg_append(message, &frame);
    }
    if (zmsg_send(&message, server->requestsTaskEnd) != 0) zmsg_destroy(&message);
}

// The next packet from the link, waiting up to the reply time in slices; none when the time
// passed, the link was lost or the server is stopping.
qPacket* await_reply(qServer* server) {
    uint64_t deadline = qTime_GetMSTicks() + qSERVER_REPLY_WAIT_MS;
    while (!server->stopping && !_isLinkLost(server->linkID)) {
        uint64_t now = qTime_GetMSTicks();
        if (now >= deadline) break;
        uint64_t slice = std::min<uint64_t>(deadline - now, qSERVER_WAIT_SLICE_MS);
        qPacket* reply = qLink_AwaitPacket(server->linkID, static_cast<uint32_t>(slice));
        if (reply != nullptr) return reply;
    }
    return nullptr;
}

// The link's queue to the module empties itself when it overflows: the parts of a long byte array
// are fed to it no faster than the module takes them (each wait bounded like a reply).
void wait_for_room(qServer* server) {
    uint64_t deadline = qTime_GetMSTicks() + qSERVER_REPLY_WAIT_MS;
    while (!server->stopping && qTime_GetMSTicks() < deadline) {
        qLinkRecord* link = sGetLink(server->linkID);
        if (link == nullptr || qPacketFifo_GetLength(link->outbound) < qSERVER_OUTBOUND_ROOM) return;
        qTime_MSSleep(qSERVER_OUTBOUND_PAUSE_MS);
    }
}

void handle_request(qServer* server, const uint8_t* bytes, size_t size) {
    qPacket* request = _zFrame_To_qPacket(bytes, size);
    if (request == nullptr) {
        qDebugging_Trace(qDEBUG_SERVER, "bad packet");  // the broker checks frames: nobody waits for it
        return;
    }
    bool needs_reply = _isResponseRequired(request);
    if (needs_reply) {
        // Whatever waits in the link now answers a request given up earlier: it must not pass for
        // this request's reply.
        size_t stale = qLink_DrainPackets(server->linkID, accept_every_packet, nullptr);
        if (stale > 0) qDebugging_Trace(qDEBUG_SERVER, "%zu late replies dropped", stale);
    }
    wait_for_room(server);
    qErr put = _isLinkLost(server->linkID) ? qErrConnection : qLink_PutPacket(server->linkID, request);
    qPacket_Destroy(&request);
    if (!needs_reply) return;
    if (put != qErrNone) {
        send_dropped(server);
        return;
    }
    std::vector<qPacket*> replies;
    while (qPacket* reply = await_reply(server)) {
        replies.push_back(reply);
        if (!_doesPacketContinue(reply)) break;
    }
    if (replies.empty()) {
        qDebugging_Trace(qDEBUG_SERVER, "no reply within %d ms", qSERVER_REPLY_WAIT_MS);
        send_dropped(server);
    } else {
        send_replies(server, replies);
    }
    for (qPacket* reply : replies) qPacket_Destroy(&reply);
}

}  // namespace

void _request_task(zsock_t* pipe, void* argument) {
    qServer* server = static_cast<qServer*>(argument);
    zsock_signal(pipe, 0);
    while (true) {
        zmq_pollitem_t items[] = {
            {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
            {zsock_resolve(server->requestsTaskEnd), 0, ZMQ_POLLIN, 0},
        };
        if (zmq_poll(items, 2, qSERVER_POLL_MS) < 0 && zmq_errno() != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) break;  // $TERM
        if (!(items[1].revents & ZMQ_POLLIN)) continue;
        zframe_t* frame = zframe_recv(server->requestsTaskEnd);
        if (frame == nullptr) continue;
        handle_request(server, zframe_data(frame), zframe_size(frame));
        zframe_destroy(&frame);
    }
}
