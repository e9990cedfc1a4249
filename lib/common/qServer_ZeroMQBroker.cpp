// The sharing server's broker: the one thread that talks to the clients. It takes their packets
// from the frontend, keeps each client's multi-packet byte array together, feeds requests into the
// shared link and routes each reply back to the client that asked; stream samples go to every
// subscribed client. Discovery beacons are answered here too.
#include <algorithm>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "qDebugging.h"
#include "qModuleContract.h"
#include "qServer_ZeroMQInternal.h"
#include "qServer_ZeroMQRequests.h"
#include "qTime.h"
#include "qUEI.h"

namespace {

// A stream subscription: command 0x5D, option "set enable", 7 bytes.
constexpr uint8_t STREAM_ENABLE_OPTION = 0x81;
constexpr uint8_t STREAM_ENABLE_LENGTH = 7;
// Packets one frontend frame may carry (a client's pooled write: at most 4096 bytes).
constexpr size_t PACKETS_PER_FRAME = qSERVER_STREAM_BUFFER_SIZE / qPACKET_HEADER_SIZE;
// Clients remembered for the goodbye when the link is lost; the oldest are forgotten first.
constexpr size_t KNOWN_CLIENTS_LIMIT = 1024;
// Replies taken from the link, and client messages taken from the frontend, in one go before the
// other sockets get their turn.
constexpr int REPLIES_PER_TURN = 64;
constexpr int CLIENT_MESSAGES_PER_TURN = 32;
// The CZMQ signal message: this value plus the status, as 8 bytes.
constexpr uint64_t SIGNAL_BASE = 0x7766554433221100ULL;

using Identity = ClientIdentity;

// One client's byte array being collected.
struct Pool {
    Identity identity;
    std::vector<PacketBytes> packets;
    uint8_t sequence = 0;  // of the last part taken
    int timeToLive = qSERVER_POOL_TIME_TO_LIVE;
};

class Broker : private RequestOutcomes {
public:
    Broker(qServer* server, zsock_t* pipe) : server_(server), pipe_(pipe), requests_(server->linkID, *this) {}

    void run() {
        zsock_signal(pipe_, 0);
        bool running = true;
        while (running) {
            zmq_pollitem_t items[] = {
                {zsock_resolve(pipe_), 0, ZMQ_POLLIN, 0},
                {zsock_resolve(server_->repliesBrokerEnd), 0, ZMQ_POLLIN, 0},
                {zsock_resolve(server_->frontend), 0, ZMQ_POLLIN, 0},
                {zsock_resolve(server_->samplesBrokerEnd), 0, ZMQ_POLLIN, 0},
                {server_->beaconActive ? zsock_resolve(server_->discovery) : nullptr, 0, ZMQ_POLLIN, 0},
            };
            int item_count = server_->beaconActive ? 5 : 4;
            long timeout = requests_.waitMs(qTime_GetMSTicks(), poll_timeout());
            if (zmq_poll(items, item_count, timeout) < 0 && zmq_errno() != EINTR) break;
            if (items[0].revents & ZMQ_POLLIN) running = handle_pipe();
            if (!running) break;
            if (items[1].revents & ZMQ_POLLIN) handle_replies();
            if (items[2].revents & ZMQ_POLLIN) handle_clients();
            if (items[3].revents & ZMQ_POLLIN) handle_samples();
            if (item_count == 5 && (items[4].revents & ZMQ_POLLIN)) {
                _handleBeaconMessage(server_, &publishing_, &publishSince_);
            }
            if (server_->beaconActive) _silenceBeaconWhenDue(server_, &publishing_, publishSince_);
            watch_link();
            requests_.service(qTime_GetMSTicks());
        }
        // The clients learn that this server is gone instead of waiting out their time-outs.
        say_goodbye();
    }

private:
    long poll_timeout() const {
        if (!publishing_) return qSERVER_POLL_MS;
        int64_t left = publishSince_ + qSERVER_BEACON_PUBLISH_MS + 1 - static_cast<int64_t>(qTime_GetMSTicks());
        return std::clamp<long>(left, 0, qSERVER_POLL_MS);
    }

    // false: end the broker.
    bool handle_pipe() {
        zmsg_t* message = zmsg_recv(pipe_);
        if (message == nullptr) return false;
        zframe_t* first = zmsg_first(message);
        bool flush = false;
        if (zmsg_size(message) == 1 && first != nullptr && zframe_size(first) == sizeof(uint64_t)) {
            uint64_t value = 0;
            memcpy(&value, zframe_data(first), sizeof value);
            flush = value == SIGNAL_BASE + qSERVER_SIGNAL_FLUSH;
        }
        zmsg_destroy(&message);
        if (!flush) return false;
        qDebugging_Trace(qDEBUG_SERVER, "Flushing FIFO");
        requests_.forgetClients();
        return true;
    }

    // Packets from the module, one per frame, as the link's reader thread took them.
    void handle_replies() {
        void* replies = zsock_resolve(server_->repliesBrokerEnd);
        for (int turn = 0; turn < REPLIES_PER_TURN; ++turn) {
            uint8_t bytes[qPACKET_MAX_WIRE];
            int size = zmq_recv(replies, bytes, sizeof bytes, ZMQ_DONTWAIT);
            if (size < 0) return;
            if (size > static_cast<int>(sizeof bytes)) continue;  // never sent by the reader
            requests_.takeReply(bytes, static_cast<size_t>(size), qTime_GetMSTicks());
        }
    }

    void deliver(const Identity& client, const uint8_t* bytes, size_t size) override { send_to(client, bytes, size); }

    void dropped(const Identity& client) override {
        qDebugging_Trace(qDEBUG_SERVER, "request dropped");
        // A client whose request failed because the link is gone learns so now.
        if (_isLinkLost(server_->linkID)) send_to(client, "", 0);
    }

    // Every message waiting now, up to a turn's worth: requests that came together go to the
    // module together.
    void handle_clients() {
        for (int turn = 0; turn < CLIENT_MESSAGES_PER_TURN; ++turn) {
            if (turn > 0 && !(zsock_events(server_->frontend) & ZMQ_POLLIN)) return;
            handle_client();
        }
    }

    // [identity, packet frame] from a client; a frame may hold several whole packets.
    void handle_client() {
        zmsg_t* message = zmsg_recv(server_->frontend);
        if (message == nullptr) return;
        zframe_t* identity_frame = zmsg_pop(message);
        Identity identity(reinterpret_cast<const char*>(zframe_data(identity_frame)), zframe_size(identity_frame));
        zframe_destroy(&identity_frame);
        remember(identity);
        while (zframe_t* frame = zmsg_pop(message)) {
            qPacket* packets[PACKETS_PER_FRAME];
            size_t count = 0;
            if (_splitPackets(zframe_data(frame), zframe_size(frame), packets, PACKETS_PER_FRAME, &count)) {
                for (size_t i = 0; i < count; ++i) {
                    handle_packet(identity, packets[i]);
                    qPacket_Destroy(&packets[i]);
                }
            } else {
                qDebugging_Trace(qDEBUG_SERVER, "bad packet frame of %zu bytes dropped", zframe_size(frame));
            }
            zframe_destroy(&frame);
        }
        zmsg_destroy(&message);
    }

    void handle_packet(const Identity& identity, const qPacket* packet) {
        _handleStreamEnable(identity, packet);
        if (_handleSetUEIBytes(identity, packet)) return;
        if (_isBlacklistedPacket(packet)) {
            qDebugging_Trace(qDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
            return;
        }
        PacketBytes wire = _wireOf(packet);
        requests_.submit(identity, &wire, 1, _isResponseRequired(packet));
    }

    void _handleStreamEnable(const Identity& identity, const qPacket* packet) {
        if (packet->length != STREAM_ENABLE_LENGTH || packet->data[0] != cmdSTREAM) return;
        if (packet->data[1] != STREAM_ENABLE_OPTION) {
            qDebugging_Trace(qDEBUG_SERVER, "unknown stream enable: %d", packet->data[1]);
            return;
        }
        if (std::find(subscribers_.begin(), subscribers_.end(), identity) == subscribers_.end()) {
            subscribers_.push_back(identity);
        }
    }

    // Keeps a client's multi-packet byte array together: its parts are held until the last one
    // has come and then go to the module in one piece, so no other client's packet comes between.
    bool _handleSetUEIBytes(const Identity& identity, const qPacket* packet) {
        if (!qUEI_isUEIPayload(packet)) return false;
        for (auto pool = pools_.begin(); pool != pools_.end();) {
            if (pool->timeToLive-- == 0) {
                qDebugging_Trace(qDEBUG_SERVER, "setUEIBytes is stale, destroying");
                pool = pools_.erase(pool);
            } else {
                ++pool;
            }
        }
        auto pool = std::find_if(pools_.begin(), pools_.end(), [&](const Pool& p) { return p.identity == identity; });
        bool more = _doesPacketContinue(packet);
        uint8_t sequence = qUEI_getBytesSequence(packet);
        if (pool == pools_.end()) {
            if (!more || sequence != 0) return false;
            Pool started;
            started.identity = identity;
            started.packets.push_back(_wireOf(packet));
            pools_.push_back(std::move(started));
            return true;
        }
        // Sequence numbers count modulo 128 through long arrays.
        uint8_t expected = (pool->sequence + 1) & qUEI_BYTES_SEQUENCE_MASK;
        if (sequence == 0 && more && expected != 0) {
            // A new array from a client that gave up its last one: that one is abandoned.
            qDebugging_Trace(qDEBUG_SERVER, "setUEIBytes started again, the unfinished array is dropped");
            pool->packets.clear();
            pool->packets.push_back(_wireOf(packet));
            pool->sequence = 0;
            pool->timeToLive = qSERVER_POOL_TIME_TO_LIVE;
            return true;
        }
        if (sequence != expected) {
            qDebugging_Trace(qDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
            return true;
        }
        pool->packets.push_back(_wireOf(packet));
        pool->sequence = sequence;
        // The time to live counts other clients' messages since this array last grew, so a long
        // array is never cut off while its client is still sending it.
        pool->timeToLive = qSERVER_POOL_TIME_TO_LIVE;
        if (more) return true;
        requests_.submit(identity, pool->packets.data(), pool->packets.size(), true);
        pools_.erase(pool);
        return true;
    }

    void handle_samples() {
        zframe_t* frame = zframe_recv(server_->samplesBrokerEnd);
        if (frame == nullptr) return;
        for (auto subscriber = subscribers_.begin(); subscriber != subscribers_.end();) {
            if (send_to(*subscriber, zframe_data(frame), zframe_size(frame))) {
                ++subscriber;
            } else {
                subscriber = subscribers_.erase(subscriber);  // the client has left
            }
        }
        zframe_destroy(&frame);
    }

    // false only when the client is no longer connected; a client too slow to take the frame now
    // misses it but stays known.
    bool send_to(const Identity& identity, const void* bytes, size_t size) {
        void* frontend = zsock_resolve(server_->frontend);
        if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            if (zmq_errno() != EHOSTUNREACH) {
                qDebugging_Trace(qDEBUG_SERVER, "a frame for a busy client dropped");
                return true;
            }
            forget(identity);
            return false;
        }
        zmq_send(frontend, bytes, size, ZMQ_DONTWAIT);
        return true;
    }

    void remember(const Identity& identity) {
        if (std::find(known_.begin(), known_.end(), identity) != known_.end()) return;
        if (known_.size() == KNOWN_CLIENTS_LIMIT) known_.pop_front();
        known_.push_back(identity);
    }

    void forget(const Identity& identity) {
        known_.erase(std::remove(known_.begin(), known_.end(), identity), known_.end());
    }

    // A link that is lost is announced once to every client with an empty frame.
    void watch_link() {
        bool lost = _isLinkLost(server_->linkID);
        if (lost && !lostAnnounced_) {
            qDebugging_Trace(qDEBUG_SERVER, "link lost: telling %zu clients", known_.size());
            requests_.dropAll();
            announce_loss();
        }
        lostAnnounced_ = lost;
    }

    void announce_loss() {
        std::deque<Identity> clients = known_;
        for (const Identity& client : clients) send_to(client, "", 0);
    }

    void say_goodbye() { announce_loss(); }

    qServer* server_;
    zsock_t* pipe_;
    RequestPipeline requests_;
    std::vector<Identity> subscribers_;
    std::deque<Identity> known_;
    std::list<Pool> pools_;
    bool publishing_ = false;
    int64_t publishSince_ = 0;
    bool lostAnnounced_ = false;
};

}  // namespace

void _broker_task(zsock_t* pipe, void* server) {
    Broker broker(static_cast<qServer*>(server), pipe);
    broker.run();
}
