// The link's writer thread: sends queued packets, one stream write per packet, or in pooled
// mode as many whole packets as fit in 4096 bytes per write. Write failures drop the packet;
// callers see them as missing replies.
//
// Callers that send while nothing is queued write straight to the stream instead (sSendPackets):
// a request then leaves without waking this thread. Both write under the link's write mutex, and
// this thread takes packets off the FIFO only while it holds it, so nothing overtakes a packet
// already queued.
#include <algorithm>
#include <vector>

#include "qDebugging.h"
#include "qLinkManagerInternal.h"

namespace {

// The writer waits for packets without a time limit in practice: a stop queues the final
// force-route, which wakes it. This bound only guards against a wake that never comes.
constexpr uint32_t WRITER_IDLE_WAIT_MS = 60000;
// The most packets one pooled batch can hold (all of them without data bytes).
constexpr size_t POOL_MAX_PACKETS = qLINK_POOL_BYTES / qPACKET_HEADER_SIZE;

void report_write(const qLinkRecord* link, qErr result, size_t bytes) {
    if (result != qErrNone) {
        qDebugging_Trace(qDEBUG_PACKETS, "link %u dropped %zu bytes: %s", link->ID, bytes, qError_GetErrorText(result));
    }
}

void finish_packet(qLinkRecord* link, qPacket** packet) {
    sLogPacket(link, qPacketLogWritten, *packet);
    qPacket_Destroy(packet);
}

// With the write mutex held.
void send_single(qLinkRecord* link, qPacket* packet) {
    uint8_t wire[qPACKET_MAX_WIRE];
    size_t length = sAppendWireForm(wire, packet);
    report_write(link, qStream_Write(link->stream, wire, length), length);
    finish_packet(link, &packet);
}

// With the write mutex held: takes further packets without waiting while a full-size one would
// still fit.
void send_pooled(qLinkRecord* link, qPacket* first) {
    uint8_t pool[qLINK_POOL_BYTES];
    qPacket* batch[POOL_MAX_PACKETS];
    size_t count = 0;
    size_t used = sAppendWireForm(pool, first);
    batch[count++] = first;
    while (used + qPACKET_MAX_WIRE <= qLINK_POOL_BYTES && count < POOL_MAX_PACKETS) {
        qPacket* next = qPacketFifo_Get(link->outbound);
        if (next == nullptr) break;
        used += sAppendWireForm(pool + used, next);
        batch[count++] = next;
    }
    report_write(link, qStream_Write(link->stream, pool, used), used);
    for (size_t i = 0; i < count; ++i) finish_packet(link, &batch[i]);
}

// Writes the packets as one stream write; with the write mutex held.
qErr write_run(qLinkRecord* link, const qPacket* const* packets, size_t count) {
    std::vector<uint8_t> wire;
    try {
        wire.resize(count * qPACKET_MAX_WIRE);
    } catch (const std::bad_alloc&) {
        return qErrResource;
    }
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) used += sAppendWireForm(wire.data() + used, packets[i]);
    qErr result = qStream_Write(link->stream, wire.data(), used);
    report_write(link, result, used);
    for (size_t i = 0; i < count; ++i) sLogPacket(link, qPacketLogWritten, packets[i]);
    return result;
}

}  // namespace

size_t sAppendWireForm(uint8_t* buffer, const qPacket* packet) {
    buffer[0] = packet->address;
    buffer[1] = packet->length;
    for (size_t i = 0; i < packet->length; ++i) buffer[qPACKET_HEADER_SIZE + i] = packet->data[i];
    return qPACKET_HEADER_SIZE + packet->length;
}

qErr sSendPackets(qLinkRecord* link, const qPacket* const* packets, size_t count) {
    if (count == 0) return qErrNone;
    {
        // A write under way (the writer's, or another caller's) is not waited for: these packets
        // then queue behind it and the writer thread sends them next.
        std::unique_lock<std::mutex> writing(link->writeMutex, std::try_to_lock);
        if (writing.owns_lock() && link->running && link->stream != nullptr &&
            qPacketFifo_GetLength(link->outbound) == 0) {
            return write_run(link, packets, count);
        }
    }
    // Something is queued before these: they queue behind it. A long run waits for room instead
    // of tripping the FIFO's overflow rule, which would discard the run together with the rest.
    for (size_t i = 0; i < count; ++i) {
        if (count > 1 && !qPacketFifo_AwaitRoom(link->outbound, qLINK_PACED_QUEUE_LIMIT, qLINK_PACE_WAIT_MS)) {
            qDebugging_Trace(qDEBUG_PACKETS, "link %u: the outbound queue did not drain; run given up", link->ID);
            return qErrBusy;
        }
        qErr result = qPacketFifo_Put(link->outbound, packets[i]);
        if (result != qErrNone) return result;
    }
    return qErrNone;
}

void* sOutPipeProcess(void* argument) {
    qLinkRecord* link = static_cast<qLinkRecord*>(argument);
    link->writerStarted = 1;
    while (link->running) {
        if (!qPacketFifo_AwaitNotEmpty(link->outbound, WRITER_IDLE_WAIT_MS)) continue;
        std::lock_guard<std::mutex> writing(link->writeMutex);
        qPacket* packet = qPacketFifo_Get(link->outbound);
        if (packet == nullptr) continue;
        if (link->pooled) {
            send_pooled(link, packet);
        } else {
            send_single(link, packet);
        }
    }
    sFlushOutbound(link);
    return nullptr;
}

void sFlushOutbound(qLinkRecord* link) {
    std::lock_guard<std::mutex> writing(link->writeMutex);
    while (qPacket* packet = qPacketFifo_Get(link->outbound)) send_single(link, packet);
}
