// The sharing server's requests on their way to the module and back: the broker's alone.
//
// Requests go into the shared link in the order the clients' packets reached the broker. Several
// may be at the module at once; the module answers them in the order they came, so a reply
// belongs to the oldest request still waiting whose header it carries (module address, UEI
// command, option code and index). A request whose reply carries no such header (a raw command)
// goes alone: nothing else is sent while it waits, and whatever comes then is its reply.
//
// A request gets each packet of its reply within qSERVER_REPLY_WAIT_MS or is given up (dropped).
// A given-up request stays known for that long again, so that its late reply is thrown away
// rather than taken for the reply of a later request with the same header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "qServer_ZeroMQInternal.h"

using ClientIdentity = std::string;

// Where the outcomes of requests go: the broker, which knows the clients.
class RequestOutcomes {
public:
    virtual ~RequestOutcomes() = default;
    // One packet of the reply to the client's request (a reply may have several).
    virtual void deliver(const ClientIdentity& client, const uint8_t* bytes, size_t size) = 0;
    // The request was not accepted by the link, or no reply came in time.
    virtual void dropped(const ClientIdentity& client) = 0;
};

class RequestPipeline {
public:
    RequestPipeline(qLinkID link, RequestOutcomes& outcomes) : link_(link), outcomes_(outcomes) {}

    // Queues packets of one client that go to the module together; `awaitsReply` when the module
    // answers the last of them. They go at the next service().
    void submit(const ClientIdentity& client, const PacketBytes* packets, size_t count, bool awaitsReply);
    // A packet from the module that is not a stream sample or heartbeat.
    void takeReply(const uint8_t* bytes, size_t size, uint64_t now);
    // Gives up requests whose time is over and sends what may go now, in one write.
    void service(uint64_t now);
    // How long the broker may wait before service() has work (at most `limit`).
    long waitMs(uint64_t now, long limit) const;
    // The clients waiting now get no reply: replies still owed to them are thrown away.
    void forgetClients();
    // The link is lost: every request still waiting or queued is dropped.
    void dropAll();

private:
    struct Header {
        uint8_t address = 0;
        uint8_t command = 0;
        uint8_t option = 0;
        uint8_t index = 0;
    };
    struct Queued {
        ClientIdentity client;
        std::vector<PacketBytes> packets;
        bool awaitsReply = false;
        bool alone = false;  // its reply carries no header to match
        Header header;
        bool forgotten = false;
    };
    struct InFlight {
        ClientIdentity client;
        bool alone = false;
        Header header;
        uint64_t deadline = 0;
        bool givenUp = false;  // kept only to recognise its late reply
        bool forgotten = false;
    };

    bool maySend(const Queued& request) const;
    bool roomInLink(size_t count) const;
    // Puts the batch into the link; when the link refuses it, the requests from inFlight_[firstSent]
    // on are dropped.
    void flush(std::vector<PacketBytes>& batch, size_t firstSent);
    void giveUp(InFlight& request, uint64_t now);
    size_t waitingCount() const;

    qLinkID link_;
    RequestOutcomes& outcomes_;
    std::deque<Queued> queued_;
    std::deque<InFlight> inFlight_;  // in the order they went to the module
    bool waitingForRoom_ = false;
};
