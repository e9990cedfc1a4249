#include "qLink.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>

#include "qDebugging.h"
#include "qLinkManagerInternal.h"
#include "qModuleContract.h"
#include "qStreamserial.h"
#include "qServer_ZeroMQ.h"
#include "qStream_ZeroMQClient.h"
#include "qStreamsocket.h"
#include "qStreamusb.h"
#include "qTime.h"
#include "qUEI.h"

namespace {

// A link-level wait looks at the link's state at least this often.
constexpr uint32_t AWAIT_SLICE_MS = 100;
// A caller that cannot read the stream itself (another caller is reading it) looks again this
// often whether the role has come free; its packets reach it through the FIFO meanwhile.
constexpr uint32_t SHARED_READ_SLICE_MS = 10;

// A new sharing server is told its module's address and model in this many tries, this far apart.
constexpr int qSERVER_CONFIGURE_ATTEMPTS = 5;
constexpr uint64_t qSERVER_CONFIGURE_PAUSE_MS = 10;

// Serial links: 8 data bits, no parity, one stop bit.
constexpr uint8_t SERIAL_NO_PARITY = 0;

// Tears down an entry that is no longer in the table.
void teardown(qLinkEntry* entry) {
    qLinkRecord* link = entry->link;
    if (link != nullptr) {
        if (link->userFilterMutex != nullptr && qMutex_Lock(link->userFilterMutex) == qErrNone) {
            link->userFilter = nullptr;
            link->userFilterReference = nullptr;
            qMutex_Unlock(link->userFilterMutex);
        }
        qLink_Stop(link);
    }
    // The server goes after the link has stopped: its broker puts requests into the link.
    if (entry->server != nullptr) qServer_Destroy(&entry->server);
    if (entry->companionID != 0) {
        qLinkID companion = entry->companionID;
        qLink_Destroy(&companion);
    }
    sReleaseLinkRecord(&entry->link);
    delete entry;
}

// Finishes a creation: a link that failed is destroyed and 0 returned.
qLinkID finish_creation(qLinkID id, qErr result, const char* step) {
    if (result == qErrNone) return id;
    qDebugging_Trace(qDEBUG_LINK, "FAIL: %s: %s", step, qError_GetErrorText(result));
    qLink_Destroy(&id);
    return 0;
}

void add_use(qLinkID id) { sChangeUseCount(sLookupEntryByID(id), +1); }

using Clock = std::chrono::steady_clock;

uint32_t milliseconds_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

bool is_dead(qLinkRecord* link) { return !link->running || sIsDead(link->status); }

// A link that is resynchronising is given up to qLINK_RESYNC_WAIT_MS (never past the caller's
// own deadline) to get back in step. True when it runs.
bool wait_out_resync(qLinkRecord* link, Clock::time_point deadline) {
    auto bound = std::min(deadline, Clock::now() + std::chrono::milliseconds(qLINK_RESYNC_WAIT_MS));
    while (link->running && link->status == qLinkStatusSynchronising && Clock::now() < bound) {
        qTime_MSSleep(1);
    }
    return link->running && link->status == qLinkStatusRunning;
}

// The read role for a caller, when the stream allows it and nobody else has it; see
// qLinkReader.cpp. A reader thread waiting on the stream is interrupted to give way.
class CallerReadRole {
public:
    explicit CallerReadRole(qLinkRecord* link) : link_(link) {
        if (!qStream_CanInterrupt(link->stream)) return;
        {
            std::lock_guard<std::mutex> role(link->roleMutex);
            if (!link->running) return;
            ++link->callersReading;
            wanted_ = true;
            if (link->readerWaiting) qStream_Interrupt(link->stream);
        }
        held_ = link->readMutex.try_lock();
    }
    ~CallerReadRole() {
        if (held_) link_->readMutex.unlock();
        if (!wanted_) return;
        std::lock_guard<std::mutex> role(link_->roleMutex);
        --link_->callersReading;
        link_->lastCallerRead = Clock::now();
    }
    CallerReadRole(const CallerReadRole&) = delete;
    CallerReadRole& operator=(const CallerReadRole&) = delete;

    // Tries again for a role that another caller held.
    bool held() {
        if (!held_ && wanted_) held_ = link_->readMutex.try_lock();
        return held_;
    }

private:
    qLinkRecord* link_;
    bool wanted_ = false;
    bool held_ = false;
};

// With the link's packet log mutex held (it exists once the log does).
template <typename Action>
qErr with_packet_log(qLinkID id, Action action) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr) return qErrParam;
    qPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (log == nullptr) return qErrNotReady;
    qMutex* mutex = link->packetLogMutex.load(std::memory_order_acquire);
    if (qMutex_Lock(mutex) != qErrNone) return qErrResource;
    qErr result = action(log);
    qMutex_Unlock(mutex);
    return result;
}

// Sends one packet and awaits the next one received, for the identification queries.
qErr exchange(qLinkID id, uint8_t address, uint8_t length, const uint8_t* data, qPacket** answer) {
    *answer = nullptr;
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr) return qErrParam;
    static const uint8_t NO_DATA = 0;
    qPacket* request = qPacket_CreateWithData(address, length, data != nullptr ? data : &NO_DATA);
    if (request == nullptr) return qErrMemory;
    qErr result = qPacketFifo_Put(link->outbound, request);
    qPacket_Destroy(&request);
    if (result != qErrNone) return result;
    *answer = qPacketFifo_Await(link->inbound, qMODULE_REPLY_TIMEOUT_MS);
    return *answer == nullptr ? qErrTimeout : qErrNone;
}

}  // namespace

qLinkID qLink_CreateUSB(uint32_t serialNumber) {
    bool found = false;
    qLinkID existing = sAddUseToExisting(serialNumber, true, &found);
    // A module served by a sharing server is reached through a client link instead.
    if (found) return existing;

    qLinkID id = sCreate(serialNumber, 0, qLinkTypeUSB);
    if (id == 0) return 0;
    qStream* stream = nullptr;
    qErr result = qStream_CreateUSB(serialNumber, &stream);
    if (qLink_Init(id, stream) != id && result == qErrNone) result = qErrConnection;
    if (result != qErrNone) return finish_creation(id, result, "qStream_CreateUSB");
    add_use(id);
    result = qLink_Start(id);
    if (result != qErrNone) return finish_creation(id, result, "qLink_Start");
    return finish_creation(id, qLink_Sync(id), "qLink_Sync");
}

qLinkID qLink_CreateTCPIP(uint32_t address, uint16_t port) {
    bool found = false;
    qLinkID existing = sAddUseToExistingEndpoint(address, port, &found);
    if (found) return existing;

    qLinkID id = sCreate(address, port, qLinkTypeTCPIP);
    if (id == 0) return 0;
    qStream* stream = nullptr;
    qStream_CreateSocket(address, port, &stream);  // a failed connect leaves no stream
    qErr result = qLink_Init(id, stream) == id ? qLink_Start(id) : qErrConnection;
    if (result != qErrNone) return finish_creation(id, result, "qLink_Start");
    add_use(id);
    return id;
}

qLinkID qLink_CreateSerial(uint32_t identifier, const char* port, uint32_t baud) {
    bool found = false;
    qLinkID existing = sAddUseToExisting(identifier, false, &found);
    if (found) return existing;
    int baud_index = qStream_SerialBaudIndex(baud);
    if (baud_index < 0 || port == nullptr) return 0;

    qLinkID id = sCreate(identifier, 0, qLinkTypeSerial);
    if (id == 0) return 0;
    qStream* stream = nullptr;
    qErr result = qStream_CreateSerial(port, baud_index, SERIAL_NO_PARITY, qSERIAL_DATA_BITS_8, qSERIAL_STOP_BITS_1,
                                       &stream);
    if (qLink_Init(id, stream) != id && result == qErrNone) result = qErrConnection;
    if (result != qErrNone) return finish_creation(id, result, "qStream_CreateSerial");
    add_use(id);
    return finish_creation(id, qLink_Start(id), "qLink_Start");
}

qLinkID qLink_Create(qStream* stream) {
    qLinkID id = sCreate(qLINK_STREAM_IDENTIFIER, 0, qLinkTypeStream);
    if (id == 0) {
        if (stream != nullptr) qStream_Destroy(&stream);
        return 0;
    }
    qErr result = qLink_Init(id, stream) == id ? qLink_Start(id) : qErrConnection;
    if (result != qErrNone) return finish_creation(id, result, "qLink_Start");
    add_use(id);
    return id;
}

qLinkID qLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface, bool localOnly) {
    if (port == nullptr || networkInterface == nullptr) return 0;
    qServer* server = nullptr;
    qLinkID usb = sAddUseToServedUSB(serialNumber, &server);
    bool shared_already = usb != 0;
    qLinkID client = 0;
    uint16_t server_port = 0;
    uint32_t server_interface = *networkInterface;
    const char* failed = nullptr;
    if (!shared_already) {
        usb = qLink_CreateUSB(serialNumber);
        if (usb == 0) failed = "qLink_CreateUSB";
        if (failed == nullptr && sLookupEntryByID(usb) == nullptr) failed = "sLookupEntryByID";
        if (failed == nullptr) {
            server = qServer_Create(usb, server_interface, localOnly);
            // Attached at once, so that destroying the USB link destroys it on every way out.
            if (server == nullptr || !sAttachServer(usb, server)) failed = "qServer_Create";
        }
        if (failed == nullptr && qServer_Start(server) != qErrNone) failed = "qServer_Start";
    }
    if (failed == nullptr && qServer_GetPort(server, &server_port) != qErrNone) failed = "qServer_GetPort";
    if (failed == nullptr && qServer_GetInterface(server, &server_interface) != qErrNone) failed = "qServer_GetInterface";
    if (failed == nullptr) {
        client = qLink_CreateClient(server_interface, server_port, 0);
        if (client == 0) failed = "qLink_CreateClient";
    }
    // From here the client link holds our use of the USB link and ends it with its own end.
    if (failed == nullptr && !sSetCompanion(client, usb)) failed = "NULL != clientItem";
    if (failed == nullptr && !shared_already) {
        qErr configured = qErrUnknown;
        for (int attempt = 0; attempt < qSERVER_CONFIGURE_ATTEMPTS && configured != qErrNone; ++attempt) {
            if (attempt > 0) qTime_MSSleep(qSERVER_CONFIGURE_PAUSE_MS);
            configured = _qLink_ConfigureServerDetails(client, server);
        }
        if (configured != qErrNone) failed = "NULL != _getDeviceInfo";
    }
    if (failed != nullptr) {
        qDebugging_Trace(qDEBUG_LINK, "FAIL: %s:", failed);
        qDebugging_Trace(qDEBUG_SERVER, "Failed to create server");
        if (client != 0 && sSetCompanion(client, 0)) qLink_Destroy(&client);
        if (usb != 0) qLink_Destroy(&usb);
        return 0;
    }
    *port = server_port;
    *networkInterface = server_interface;
    return client;
}

qLinkID qLink_CreateClient(uint32_t ipAddress, uint16_t port, qLinkID reference) {
    if (reference != 0) {
        qLinkEntry* entry = sLookupEntryByID(reference);
        if (entry == nullptr) {
            qDebugging_Trace(qDEBUG_LINK, "The provided ref is invalid.");
            return 0;
        }
        qDebugging_Trace(qDEBUG_LINK, "Using existing link - ConnectThroughLinkModule");
        add_use(reference);
        return reference;
    }
    static std::atomic<uint32_t> next_client_index{0};
    qLinkID id = sCreate2(ipAddress, port, next_client_index.fetch_add(1), qLinkTypeClient);
    if (id == 0) return 0;
    qStream* stream = nullptr;
    qErr result = qStream_CreateClient(ipAddress, port, &stream);
    if (qLink_Init(id, stream) != id && result == qErrNone) result = qErrConnection;
    if (result != qErrNone) return finish_creation(id, result, "qStream_CreateClient");
    result = qLink_Start(id);
    if (result != qErrNone) return finish_creation(id, result, "qLink_Start");
    add_use(id);
    return id;
}

qErr qLink_Destroy(qLinkID* id) {
    if (id == nullptr) return qErrParam;
    qLinkID named = *id;
    *id = 0;
    bool found = false;
    qLinkEntry* last_use = sReleaseUse(named, &found);
    if (!found) return qErrParam;
    if (last_use != nullptr) teardown(last_use);
    return qErrNone;
}

qErr qLink_Reset(qLinkID id) {
    qLinkEntry* entry = sLookupEntryByID(id);
    if (entry == nullptr) return qErrParam;
    return qLink_ResetLink(entry);
}

int qLink_GetStatus(qLinkID id) {
    qLinkRecord* link = sGetLink(id);
    return link == nullptr ? qLinkStatusNoStream : link->status.load();
}

qErr qLink_PutPacket(qLinkID id, const qPacket* packet) { return qLink_PutPackets(id, &packet, 1); }

qErr qLink_PutPackets(qLinkID id, const qPacket* const* packets, size_t count) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr || (count > 0 && packets == nullptr)) return qErrParam;
    for (size_t i = 0; i < count; ++i) {
        if (!qVALIDPACKET(packets[i])) return qErrParam;
    }
    // Packets sent into a resynchronisation would be thrown away with it.
    if (link->status == qLinkStatusSynchronising) {
        wait_out_resync(link, Clock::now() + std::chrono::milliseconds(qLINK_RESYNC_WAIT_MS));
    }
    return sSendPackets(link, packets, count);
}

qPacket* qLink_GetPacket(qLinkID id) {
    qLinkRecord* link = sGetLink(id);
    return link == nullptr ? nullptr : qPacketFifo_Get(link->inbound);
}

qPacket* qLink_AwaitPacket(qLinkID id, uint32_t timeout_ms) {
    qLinkRecord* link = sGetLink(id);
    return link == nullptr ? nullptr : qPacketFifo_Await(link->inbound, timeout_ms);
}

qPacket* qLink_GetFirst(qLinkID id, qPacketFilter filter, void* reference) {
    qLinkRecord* link = sGetLink(id);
    return link == nullptr ? nullptr : qPacketFifo_GetFirst(link->inbound, filter, reference);
}

size_t qLink_DrainPackets(qLinkID id, qPacketFilter filter, void* reference) {
    qLinkRecord* link = sGetLink(id);
    return link == nullptr ? 0 : qPacketFifo_DrainPackets(link->inbound, filter, reference);
}

qPacket* qLink_AwaitFirst(qLinkID id, qPacketFilter filter, void* reference, uint32_t timeout_ms) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr || filter == nullptr) return nullptr;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A reply that arrived before the connection went is still the caller's.
    qPacket* found = qPacketFifo_GetFirst(link->inbound, filter, reference);
    if (found != nullptr || is_dead(link)) return found;

    // The caller reads the stream itself when it can: the reply then reaches it without a
    // hand-off through the reader thread. Otherwise it waits on the FIFO, in slices, so a link
    // that stops or is lost ends the wait early. A resynchronisation does not end it.
    CallerReadRole role(link);
    for (;;) {
        uint32_t left = milliseconds_left(deadline);
        if (left == 0) break;
        if (role.held()) {
            sServiceStream(link, std::min(left, AWAIT_SLICE_MS));
            found = qPacketFifo_GetFirst(link->inbound, filter, reference);
        } else {
            uint32_t slice = std::min(left, qStream_CanInterrupt(link->stream) ? SHARED_READ_SLICE_MS : AWAIT_SLICE_MS);
            found = qPacketFifo_AwaitFirst(link->inbound, filter, reference, slice);
        }
        if (found != nullptr || is_dead(link)) break;
    }
    if (found == nullptr) found = qPacketFifo_GetFirst(link->inbound, filter, reference);
    return found;
}

qErr qLink_InstallUserPacketFilter(qLinkID id, qPacketFilter filter, void* reference) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr) return qErrParam;
    // Without a mutex (a reset that found no stream) no reader runs to race with.
    bool locked = link->userFilterMutex != nullptr;
    if (locked) {
        qErr result = qMutex_Lock(link->userFilterMutex);
        if (result != qErrNone) return result;  // a filter installing a filter lands here
    }
    link->userFilter = filter;
    link->userFilterReference = filter != nullptr ? reference : nullptr;
    if (locked) qMutex_Unlock(link->userFilterMutex);
    return qErrNone;
}

qErr qLink_EnablePooledPackets(qLinkID id, bool pooled) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr) return qErrParam;
    link->pooled = pooled ? 1 : 0;
    return qErrNone;
}

qErr qLink_PacketDebug_SetLogSize(qLinkID id, int64_t bytes) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr || bytes > qPACKETLOG_MAX_SIZE) return qErrParam;
    if (link->packetLog.load() != nullptr) return qErrBusy;
    link->packetLogSize = bytes < 0 ? 0 : bytes;
    return qErrNone;
}

qErr qLink_PacketDebug_Enable(qLinkID id) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr) return qErrParam;
    if (link->packetLogMutex.load() == nullptr) {
        char name[qMUTEX_MAX_NAME + 1];
        snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        qMutex* made = qMutex_Create(name);
        if (made == nullptr) return qErrResource;
        qMutex* expected = nullptr;
        // Two callers enabling at once: the first mutex stays.
        if (!link->packetLogMutex.compare_exchange_strong(expected, made)) qMutex_Destroy(&made);
    }
    qMutex* mutex = link->packetLogMutex.load();
    if (qMutex_Lock(mutex) != qErrNone) return qErrResource;
    qErr result = qErrNone;
    if (link->packetLog.load() == nullptr) {
        qPacketLog* log = qPacketLog_Create(static_cast<size_t>(link->packetLogSize));
        if (log == nullptr) {
            result = qErrResource;
        } else {
            link->packetLog.store(log, std::memory_order_release);
        }
    }
    qMutex_Unlock(mutex);
    return result;
}

qErr qLink_PacketDebug_Disable(qLinkID id) {
    qLinkRecord* link = sGetLink(id);
    if (link == nullptr) return qErrParam;
    return link->packetLog.load() == nullptr ? qErrNotReady : qErrNone;
}

qErr qLink_PacketDebug_Read(qLinkID id, uint8_t* kind, size_t* length, void* buffer) {
    return with_packet_log(id, [&](qPacketLog* log) { return qPacketLog_Get(log, kind, length, buffer); });
}

qErr qLink_PacketDebug_Write(qLinkID id, uint8_t kind, size_t length, const void* bytes) {
    return with_packet_log(id, [&](qPacketLog* log) { return qPacketLog_Put(log, kind, length, bytes); });
}

qErr _qLink_GetModuleAddress(qLinkID id, uint8_t* address) {
    if (address == nullptr) return qErrParam;
    qPacket* answer = nullptr;
    qErr result = exchange(id, qADDR_SYNC, 0, nullptr, &answer);
    if (result != qErrNone) return result;
    if (answer->length == 0 && answer->address != 0) {
        *address = answer->address;
    } else {
        result = qErrIO;
    }
    qPacket_Destroy(&answer);
    return result;
}

qErr _qLink_GetModel(qLinkID id, uint8_t address, uint8_t* model) {
    if (model == nullptr) return qErrParam;
    const uint8_t request[qUEI_HEADER_LENGTH] = {cmdSYSTEM, qUEI_OPERATION_GET | optSYSTEM_MODEL,
                                                 qUEI_INDEX_REQUEST | qSYSTEM_ENTITY_INDEX};
    qPacket* answer = nullptr;
    qErr result = exchange(id, address, qUEI_HEADER_LENGTH, request, &answer);
    if (result != qErrNone) return result;
    if (answer->length == qUEI_LENGTH_BYTE && answer->address == address && answer->data[qUEI_COMMAND_BYTE] == cmdSYSTEM) {
        *model = answer->data[qUEI_VALUE_BYTE];
    } else {
        result = qErrIO;
    }
    qPacket_Destroy(&answer);
    return result;
}

qErr _qLink_ConfigureServerDetails(qLinkID id, qServer* server) {
    if (server == nullptr) return qErrParam;
    uint8_t address = 0;
    uint8_t model = 0;
    qErr result = _qLink_GetModuleAddress(id, &address);
    if (result == qErrNone) result = qServer_SetModuleAddress(server, address);
    if (result == qErrNone) result = _qLink_GetModel(id, address, &model);
    if (result == qErrNone) result = qServer_SetModel(server, model);
    if (result != qErrNone) qServer_FlushFIFO(server);
    return result;
}
