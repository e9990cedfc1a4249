/*
 * Matches the module's replies to the requests that clients send through one shared link. submit
 * queues a client's packets and, for the last one, records the header its reply must echo. service
 * gives up overdue requests, then puts what may go into the link in one batch and moves each
 * request that awaits a reply into inFlight_ with a deadline. takeReply gives each module packet
 * to the earliest-sent in-flight request that accepts it, and waitMs tells the broker when service
 * next has work. Replies reach the broker through outcomes_.deliver and failures through
 * outcomes_.dropped, except for forgotten clients.
 */
#include "qServer_ZeroMQRequests.h"

#include <algorithm>

#include "qDebugging.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"
#include "qModuleContract.h"
#include "qUEI.h"

namespace {

constexpr size_t DATA = qPACKET_HEADER_SIZE;  // where the data bytes begin in a packet's wire form
// Packets put into the link in one go at most.
constexpr size_t BATCH_LIMIT = qSERVER_OUTBOUND_ROOM / 2;

// Only even, non-zero addresses other than qADDR_SYNC pass; for example, 4 passes and 3 does not.
bool is_module_address(uint8_t address) { return address != 0 && address % 2 == 0 && address != qADDR_SYNC; }

// A UEI message from a module address, long enough to carry its header.
bool carries_header(const uint8_t* bytes, size_t size) {
    // The size and address tests need no parsing, so only a frame that passes them is turned into
    // a packet.
    if (size < DATA + qUEI_HEADER_LENGTH || !is_module_address(bytes[0])) return false;
    qPacket* packet = _zFrame_To_qPacket(bytes, size);
    bool uei = packet != nullptr && qUEI_isUEIPayload(packet);
    qPacket_Destroy(&packet);
    return uei;
}

// True when the packet says more of the same reply follows; takeReply then extends the request's
// deadline instead of ending it.
bool continues(const uint8_t* bytes, size_t size) {
    qPacket* packet = _zFrame_To_qPacket(bytes, size);
    bool more = packet != nullptr && _doesPacketContinue(packet);
    qPacket_Destroy(&packet);
    return more;
}

}  // namespace

void RequestPipeline::submit(const ClientIdentity& client, const PacketBytes* packets, size_t count, bool awaitsReply) {
    // An empty submit queues nothing, so no reply is owed and nothing is ever dropped for it.
    if (count == 0) return;
    Queued request;
    request.client = client;
    request.packets.assign(packets, packets + count);
    request.awaitsReply = awaitsReply;
    // Only the last packet is answered, so its header is the one a reply must carry.
    const PacketBytes& answered = packets[count - 1];
    request.alone = awaitsReply && !carries_header(answered.bytes, answered.size);
    if (!request.alone) {
        // Option and index are masked here and in takeReply alike, so bits outside the masks never
        // affect a match.
        request.header = {answered.bytes[0], answered.bytes[DATA + qUEI_COMMAND_BYTE],
                          static_cast<uint8_t>(answered.bytes[DATA + qUEI_OPTION_BYTE] & qUEI_OPTION_CODE_MASK),
                          static_cast<uint8_t>(answered.bytes[DATA + qUEI_INDEX_BYTE] & qUEI_INDEX_MASK)};
    }
    queued_.push_back(std::move(request));
}

// Given-up requests stay only to catch late replies, so they do not count toward
// qSERVER_REQUESTS_IN_FLIGHT.
size_t RequestPipeline::waitingCount() const {
    return static_cast<size_t>(
        std::count_if(inFlight_.begin(), inFlight_.end(), [](const InFlight& request) { return !request.givenUp; }));
}

bool RequestPipeline::maySend(const Queued& request) const {
    size_t waiting = waitingCount();
    bool alone_waiting = std::any_of(inFlight_.begin(), inFlight_.end(),
                                     [](const InFlight& other) { return other.alone && !other.givenUp; });
    // While an alone request waits, nothing at all is sent, not even packets that expect no reply.
    if (alone_waiting) return false;
    if (request.alone) return waiting == 0;
    return !request.awaitsReply || waiting < qSERVER_REQUESTS_IN_FLIGHT;
}

bool RequestPipeline::roomInLink(size_t count) const {
    qLinkRecord* link = sGetLink(link_);
    if (link == nullptr) return true;  // the put fails, and the request is dropped
    size_t queued = qPacketFifo_GetLength(link->outbound);
    // The first test keeps the subtraction from wrapping; with room 32 and 30 queued, a count of 3
    // fails.
    return queued < qSERVER_OUTBOUND_ROOM && count <= qSERVER_OUTBOUND_ROOM - queued;
}

void RequestPipeline::flush(std::vector<PacketBytes>& batch, size_t firstSent) {
    if (batch.empty()) return;
    std::vector<qPacket*> packets;
    for (const PacketBytes& wire : batch) packets.push_back(_zFrame_To_qPacket(wire.bytes, wire.size));
    bool made = std::none_of(packets.begin(), packets.end(), [](qPacket* packet) { return packet == nullptr; });
    // One packet that fails to convert refuses the whole batch, as a lost link does.
    qErr put = !made || _isLinkLost(link_) ? qErrConnection : qLink_PutPackets(link_, packets.data(), packets.size());
    for (qPacket*& packet : packets) qPacket_Destroy(&packet);
    batch.clear();
    if (put == qErrNone) return;
    // Not accepted by the link: none of these requests is answered.
    for (size_t i = firstSent; i < inFlight_.size(); ++i) {
        if (!inFlight_[i].forgotten) outcomes_.dropped(inFlight_[i].client);
    }
    // Entries before firstSent were sent in earlier calls and stay waiting.
    inFlight_.erase(inFlight_.begin() + static_cast<long>(firstSent), inFlight_.end());
}

void RequestPipeline::giveUp(InFlight& request, uint64_t now) {
    qDebugging_Trace(qDEBUG_SERVER, "no reply within %d ms", qSERVER_REPLY_WAIT_MS);
    if (!request.forgotten) outcomes_.dropped(request.client);
    request.givenUp = true;
    // The deadline restarts, so the given-up entry lives one more wait period before service
    // erases it.
    request.deadline = now + qSERVER_REPLY_WAIT_MS;
}

void RequestPipeline::service(uint64_t now) {
    for (auto request = inFlight_.begin(); request != inFlight_.end();) {
        if (request->deadline > now) {
            ++request;
        } else if (request->givenUp || request->alone) {
            // A raw command's late reply cannot be told from any other packet: it is not waited for.
            if (!request->givenUp) giveUp(*request, now);
            request = inFlight_.erase(request);
        } else {
            // A matchable request stays after its first timeout, marked given up, so its late
            // reply is thrown away.
            giveUp(*request, now);
            ++request;
        }
    }
    waitingForRoom_ = false;
    // Whatever may go now goes in one write, so that requests that came together reach the module
    // together. A long byte array is fed no faster than the module takes it, and always in order.
    std::vector<PacketBytes> batch;
    // Marks where this pass's new in-flight entries begin, so flush can drop just them if the put
    // fails.
    size_t first_sent = inFlight_.size();
    while (!queued_.empty() && maySend(queued_.front()) && batch.size() < BATCH_LIMIT) {
        Queued& next = queued_.front();
        // A request too large for the batch is split; with BATCH_LIMIT 16, 10 packets already in
        // the batch and 20 queued, 6 go now and 14 stay at the front, and it enters inFlight_ only
        // once its last packet goes.
        size_t take = std::min(next.packets.size(), BATCH_LIMIT - batch.size());
        if (!roomInLink(batch.size() + take)) break;
        batch.insert(batch.end(), next.packets.begin(), next.packets.begin() + static_cast<long>(take));
        if (take < next.packets.size()) {
            next.packets.erase(next.packets.begin(), next.packets.begin() + static_cast<long>(take));
            break;
        }
        if (next.awaitsReply) {
            InFlight sent;
            sent.client = std::move(next.client);
            sent.alone = next.alone;
            sent.header = next.header;
            sent.deadline = now + qSERVER_REPLY_WAIT_MS;
            // A forgotten request still waits, so its reply is consumed instead of being matched
            // to a later request.
            sent.forgotten = next.forgotten;
            inFlight_.push_back(std::move(sent));
        }
        queued_.pop_front();
    }
    flush(batch, first_sent);
    // A batch cut short by the link's room or its own size goes on shortly.
    waitingForRoom_ = !queued_.empty() && maySend(queued_.front());
}

void RequestPipeline::takeReply(const uint8_t* bytes, size_t size, uint64_t now) {
    bool with_header = carries_header(bytes, size);
    auto accepts = [&](const InFlight& request) {
        if (request.alone) return true;
        return with_header && bytes[0] == request.header.address && bytes[DATA + qUEI_COMMAND_BYTE] == request.header.command &&
               (bytes[DATA + qUEI_OPTION_BYTE] & qUEI_OPTION_CODE_MASK) == request.header.option &&
               (bytes[DATA + qUEI_INDEX_BYTE] & qUEI_INDEX_MASK) == request.header.index;
    };
    // inFlight_ is in send order, so the earliest-sent request that accepts the packet takes it.
    auto request = std::find_if(inFlight_.begin(), inFlight_.end(), accepts);
    if (request == inFlight_.end()) {
        qDebugging_Trace(qDEBUG_SERVER, "a packet no request waits for: dropped");
    } else if (request->givenUp) {
        qDebugging_Trace(qDEBUG_SERVER, "a reply that came after its request was given up: dropped");
        // The rest of a late byte array is just as late.
        if (continues(bytes, size)) {
            // A continuing part of a late reply keeps the given-up entry, so the following parts
            // are thrown away too.
            request->deadline = now + qSERVER_REPLY_WAIT_MS;
        } else {
            inFlight_.erase(request);
        }
    } else {
        if (!request->forgotten) outcomes_.deliver(request->client, bytes, size);
        if (continues(bytes, size)) {
            request->deadline = now + qSERVER_REPLY_WAIT_MS;
        } else {
            inFlight_.erase(request);
        }
    }
}

long RequestPipeline::waitMs(uint64_t now, long limit) const {
    long wait = waitingForRoom_ ? std::min<long>(limit, qSERVER_OUTBOUND_PAUSE_MS) : limit;
    for (const InFlight& request : inFlight_) {
        // An overdue deadline gives 0, so the broker calls service at once.
        long left = request.deadline > now ? static_cast<long>(request.deadline - now) : 0;
        // Nothing tells the broker that the link was lost: while a client waits, it looks often.
        if (!request.givenUp) left = std::min<long>(left, qSERVER_WAIT_SLICE_MS);
        wait = std::min(wait, left);
    }
    return wait;
}

void RequestPipeline::forgetClients() {
    // Entries are kept, so owed replies are still consumed and matched, just not delivered.
    for (InFlight& request : inFlight_) request.forgotten = true;
    for (Queued& request : queued_) request.forgotten = true;
}

void RequestPipeline::dropAll() {
    for (const InFlight& request : inFlight_) {
        // Given-up requests were already reported by giveUp, and queued ones that await no reply
        // are owed nothing.
        if (!request.givenUp && !request.forgotten) outcomes_.dropped(request.client);
    }
    for (const Queued& request : queued_) {
        if (request.awaitsReply && !request.forgotten) outcomes_.dropped(request.client);
    }
    inFlight_.clear();
    queued_.clear();
}
