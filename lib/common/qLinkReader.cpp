// The link's reader thread: turns received bytes into packets, keeps the stream in step with
// the module's packet boundaries, answers heartbeats and queues everything else.
//
// Bytes are taken from the stream in bursts but fed to the packet assembly and the sync state
// machine one at a time, checking the running flag before each, exactly as if each had been
// read on its own. Between bursts the reader waits for the stream to become readable. On a
// stream whose waits can be interrupted it waits without a time limit (a stop or a sync request
// interrupts it), so an idle link wakes only when its module sends something; other streams are
// waited on for at most READER_WAIT_MS at a time.
//
// A caller waiting for a reply on an interruptible stream takes the read role itself (see
// qLink_AwaitFirst): it feeds the bytes through the same assembly, and the reader thread stays
// out of the way until callers have left the stream alone for CALLER_READ_LINGER.
#include <algorithm>
#include <vector>

#include "qDebugging.h"
#include "qLinkManagerInternal.h"
#include "qModuleContract.h"
#include "qTime.h"

namespace {

// Longest wait for readability before the reader looks at its running flag again, on streams
// whose waits cannot be interrupted; on the others, a bound that only guards against a lost wake.
constexpr uint32_t READER_WAIT_MS = 250;
constexpr uint32_t READER_IDLE_WAIT_MS = 60000;
// After a caller gave the read role back, the reader thread waits this long before it reads
// again: a caller that sends its next request at once finds the stream free, and bytes that
// arrive while no caller waits (heartbeats, a module closing its end) wait at most this long.
constexpr auto CALLER_READ_LINGER = std::chrono::milliseconds(20);
// A silent module is sent a new round of sync requests at most this often. Bytes that break a
// synchronisation restart it at once; only empty reads are paced.
constexpr auto SYNC_RETRY_INTERVAL = std::chrono::milliseconds(1000);
// Streams that cannot report readiness are polled with pauses growing between these bounds
// while nothing arrives, and at the shortest again as soon as something does.
constexpr uint64_t IDLE_PAUSE_MIN_MS = 1;
constexpr uint64_t IDLE_PAUSE_MAX_MS = 16;
// One burst; a USB transfer brings at most 1024 bytes too.
constexpr size_t READER_BURST = 1024;

const char* sync_label(int state) {
    switch (state) {
        case kSyncStateStart: return "kSyncStateStart";
        case kSyncStateByte1: return "kSyncStateByte1";
        case kSyncStateByte2: return "kSyncStateByte2";
        case kSyncStateByte3: return "kSyncStateByte3";
        case kSyncStateByte4: return "kSyncStateByte4";
        default: return "(idle)";
    }
}

bool is_module_address(uint8_t byte) { return byte != 0 && (byte & 1) == 0; }

void sStartSync(qLinkRecord* link) {
    qDebugging_Trace(qDEBUG_LINK, "syncStart");
    link->status = qLinkStatusSynchronising;
    link->syncState = kSyncStateStart;
    link->syncStartedAt = std::chrono::steady_clock::now();
    qPacket_Reset(link->currentPacket);
    qPacket* request = qPacket_Create();
    if (request == nullptr) return;
    request->address = qADDR_SYNC;
    request->length = 0;
    request->count = qPACKET_HEADER_SIZE;
    qErr result = qErrNone;
    for (int i = 0; i < qSYNC_REQUEST_COUNT; ++i) result = qPacketFifo_Put(link->outbound, request);
    qPacket_Destroy(&request);
    // When the requests could not all be queued the next byte or empty read tries again.
    if (result == qErrNone) link->syncState = kSyncStateByte1;
}

// The module answers the sync requests with zero-length packets from its own address; two in a
// row (address, 0, address, 0) put the reader back in step. Anything else starts over.
void sSyncByte(qLinkRecord* link, uint8_t byte) {
    qDebugging_Trace(qDEBUG_LINK, "%s 0x%02X", sync_label(link->syncState), byte);
    switch (link->syncState) {
        case kSyncStateStart:
            sStartSync(link);
            break;
        case kSyncStateByte1:
            if (is_module_address(byte)) {
                qDebugging_Trace(qDEBUG_LINK, "sync2");
                link->syncAddress = byte;
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            qDebugging_Trace(qDEBUG_LINK, "sync3");
            link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
            break;
        case kSyncStateByte3:
            qDebugging_Trace(qDEBUG_LINK, "sync4");
            link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            if (byte == 0) {
                qDebugging_Trace(qDEBUG_LINK, "synced");
                link->syncState = kSyncStateIdle;
                link->status = qLinkStatusRunning;
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        default:
            qDebugging_Trace(qDEBUG_LINK, "sync default");
            sStartSync(link);
            break;
    }
}

bool is_heartbeat(const qPacket* packet) {
    return packet->length == qHEARTBEAT_LENGTH && packet->data[0] == cmdHEARTBEAT;
}

// Answers to the same address with the heartbeat's value + 2 (up 0 -> 2, down 1 -> 3).
qErr sHandleHBBackChannel(qLinkRecord* link, const qPacket* heartbeat) {
    uint8_t value = heartbeat->data[qHEARTBEAT_VALUE_BYTE];
    if (value == qHEARTBEAT_UP) qDebugging_Trace(qDEBUG_PACKETS, "sending HB UP");
    if (value == qHEARTBEAT_DOWN) qDebugging_Trace(qDEBUG_PACKETS, "sending HB DOWN");
    uint8_t answer[qHEARTBEAT_LENGTH] = {cmdHEARTBEAT, static_cast<uint8_t>(value + qHEARTBEAT_ANSWER_OFFSET)};
    qPacket* reply = qPacket_CreateWithData(heartbeat->address, qHEARTBEAT_LENGTH, answer);
    if (reply == nullptr) return qErrMemory;
    // Straight to the stream when nothing is queued: an idle link then wakes once per heartbeat.
    const qPacket* const packets[] = {reply};
    qErr result = sSendPackets(link, packets, 1);
    qPacket_Destroy(&reply);
    return result;
}

bool offer_to_user_filter(qLinkRecord* link, const qPacket* packet) {
    if (qMutex_Lock(link->userFilterMutex) != qErrNone) return false;
    bool consumed = link->userFilter != nullptr && link->userFilter(packet, link->userFilterReference);
    qMutex_Unlock(link->userFilterMutex);
    return consumed;
}

qErr sHandlePacket(qLinkRecord* link) {
    qPacket* packet = link->currentPacket;
    if (!qPacket_IsComplete(packet)) return qErrNone;
    sLogPacket(link, qPacketLogReceived, packet);
    qErr result = qErrNone;
    if (offer_to_user_filter(link, packet)) {
        // consumed
    } else if (is_heartbeat(packet)) {
        result = sHandleHBBackChannel(link, packet);
    } else {
        qDebugging_Trace(qDEBUG_PACKETS, "packet from 0x%02X, %u bytes", packet->address, packet->length);
        result = qPacketFifo_Put(link->inbound, packet);
    }
    qPacket_Reset(packet);
    return result;
}

void feed_byte(qLinkRecord* link, uint8_t byte) {
    if (link->status == qLinkStatusSynchronising) {
        sSyncByte(link, byte);
        return;
    }
    if (qPacket_AddByte(link->currentPacket, byte) != qErrNone) {
        // A byte that cannot belong to a packet: the packet boundary is lost.
        qDebugging_Trace(qDEBUG_LINK, "Out of sync");
        sStartSync(link);
        return;
    }
    if (sHandlePacket(link) != qErrNone) link->status = qLinkStatusDeliveryFailed;
}

// While synchronising, an empty read sends a new round of requests, unless a round is still
// waiting for its answers and went out less than SYNC_RETRY_INTERVAL ago.
void restart_sync_when_due(qLinkRecord* link) {
    bool round_pending = link->syncState != kSyncStateIdle && link->syncState != kSyncStateStart;
    if (round_pending && std::chrono::steady_clock::now() - link->syncStartedAt < SYNC_RETRY_INTERVAL) return;
    sStartSync(link);
}

// Bytes read ahead but not fed when the reader stops go back to the stream in front of what its
// push-back buffer still holds, so whoever reads it next sees every byte in order.
void give_back_unfed(qStream* stream, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    std::vector<uint8_t> ordered(bytes, bytes + count);
    size_t held = stream->buffered;
    if (held > 0) {
        // Asking for exactly the held bytes takes them from the push-back buffer alone.
        std::vector<uint8_t> rest(held);
        size_t taken = 0;
        if (qStream_ReadAvailable(stream, rest.data(), held, &taken) == qErrNone) {
            ordered.insert(ordered.end(), rest.begin(), rest.begin() + static_cast<long>(taken));
        }
    }
    for (uint8_t byte : ordered) qStreamBufferChar(stream, byte);
}

}  // namespace

bool sIsDead(int status) { return status != qLinkStatusRunning && status != qLinkStatusSynchronising; }

qErr sServiceStream(qLinkRecord* link, uint32_t timeout_ms) {
    if (link->status == qLinkStatusSynchronising) {
        restart_sync_when_due(link);
        timeout_ms = std::min<uint32_t>(timeout_ms, static_cast<uint32_t>(SYNC_RETRY_INTERVAL.count()));
    }
    // One waiting read: a caller comes here right after sending its request, when the answer is
    // not there yet.
    uint8_t burst[READER_BURST];
    size_t count = 0;
    qErr result = qStream_ReadWaiting(link->stream, burst, sizeof burst, &count, timeout_ms);
    if (result == qErrNone) {
        for (size_t i = 0; i < count; ++i) feed_byte(link, burst[i]);
        return qErrNone;
    }
    if (result == qErrTimeout || result == qErrNotReady) return qErrTimeout;
    // A connection the peer closed or reset never delivers again: the link is lost.
    link->status = qLinkStatusIOError;
    if (result == qErrConnection) qDebugging_Trace(qDEBUG_LINK, "link %u lost its connection", link->ID);
    return result;
}

namespace {

// The reader thread keeps away from the stream while callers read it, and a moment after.
// Returns false when the link stops meanwhile.
bool wait_for_read_role(qLinkRecord* link) {
    std::unique_lock<std::mutex> role(link->roleMutex);
    for (;;) {
        if (!link->running) return false;
        if (link->callersReading > 0) {
            // Callers do not wake the reader when they give the role back (that would cost a
            // wake per request); it looks again after the linger instead.
            link->roleChanged.wait_for(role, CALLER_READ_LINGER);
            continue;
        }
        auto resume_at = link->lastCallerRead + CALLER_READ_LINGER;
        if (std::chrono::steady_clock::now() >= resume_at) return true;
        link->roleChanged.wait_until(role, resume_at);
    }
}

// Waits for readability with the reader's role announced, so a caller that wants the stream
// interrupts the wait. False when a caller wants the role (or the link stops) before it.
qErr reader_wait(qLinkRecord* link, uint32_t timeout_ms) {
    {
        std::lock_guard<std::mutex> role(link->roleMutex);
        if (!link->running || link->callersReading > 0) return qErrCancel;
        link->readerWaiting = true;
    }
    qErr waited = qStream_WaitReadable(link->stream, timeout_ms);
    std::lock_guard<std::mutex> role(link->roleMutex);
    link->readerWaiting = false;
    return waited;
}

// A lost connection stays lost: the reader has nothing left to do until the link stops.
void wait_for_stop(qLinkRecord* link) {
    std::unique_lock<std::mutex> role(link->roleMutex);
    link->roleChanged.wait(role, [&] { return !link->running; });
}

}  // namespace

void* sInPipeProcess(void* argument) {
    qLinkRecord* link = static_cast<qLinkRecord*>(argument);
    link->readerStarted = 1;
    link->status = qLinkStatusRunning;
    link->syncState = kSyncStateIdle;

    const bool interruptible = qStream_CanInterrupt(link->stream);
    const uint32_t wait_ms = interruptible ? READER_IDLE_WAIT_MS : READER_WAIT_MS;
    uint8_t burst[READER_BURST];
    size_t held = 0;
    size_t next = 0;
    uint64_t idle_pause_ms = IDLE_PAUSE_MIN_MS;
    std::unique_lock<std::mutex> reading(link->readMutex, std::defer_lock);
    while (link->running) {
        if (next < held) {
            feed_byte(link, burst[next++]);
            continue;
        }
        held = next = 0;
        if (reading.owns_lock()) reading.unlock();
        if (interruptible && !wait_for_read_role(link)) break;
        reading.lock();
        size_t count = 0;
        qErr result = qStream_ReadAvailable(link->stream, burst, sizeof burst, &count);
        if (result == qErrNone) {
            held = count;
            idle_pause_ms = IDLE_PAUSE_MIN_MS;
            continue;
        }
        if (result == qErrConnection) {
            link->status = qLinkStatusIOError;
            qDebugging_Trace(qDEBUG_LINK, "link %u lost its connection", link->ID);
            reading.unlock();
            wait_for_stop(link);
            break;
        }
        if (result != qErrNotReady) {
            link->status = qLinkStatusIOError;
            reading.unlock();
            qTime_MSSleep(qLINK_READ_ERROR_PAUSE_MS);
            continue;
        }
        uint32_t timeout_ms = wait_ms;
        if (link->status == qLinkStatusSynchronising) {
            restart_sync_when_due(link);
            timeout_ms = static_cast<uint32_t>(SYNC_RETRY_INTERVAL.count());
        }
        reading.unlock();
        if (reader_wait(link, timeout_ms) == qErrUnimplemented) {
            qTime_MSSleep(idle_pause_ms);
            idle_pause_ms = std::min(idle_pause_ms * 2, IDLE_PAUSE_MAX_MS);
        }
    }
    if (!reading.owns_lock()) reading.lock();
    give_back_unfed(link->stream, burst + next, held - next);
    return nullptr;
}
