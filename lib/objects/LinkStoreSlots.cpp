// Store slots: numbered byte records a module keeps in its stores, moved through a handle in
// packets of command byte 4. Written data become the slot's contents only at the close.
#include <algorithm>
#include <cstring>

#include "LinkImpl.h"
#include "StoreSlotReply.h"
#include "qModuleContract.h"

namespace Tolveric::Lumenvane {

namespace {

using namespace store_slot;

constexpr uint8_t SLOT_WRITE_CHUNK = qPACKET_MAX_DATA - HANDLED_HEADER;  // 25 bytes
constexpr uint32_t SLOT_OPEN_TIMEOUT_MS = 3000;

// The reference is the Request that exchange holds by value, so each reply is matched against the
// operation and handle or store of the request just sent.
bool sSlotFilter(const qPacket* packet, void* reference) {
    return reply_answers(packet->data, packet->length, *static_cast<const Request*>(reference));
}

// One request and reply at a time with one module; a session keeps only the link and the module
// address, so the caller carries any handle from open to close.
class SlotSession {
public:
    SlotSession(Link::impl& link, uint8_t module) : link_(link), module_(module) {}

    // Sends [4, operation, first, second?, payload...] and awaits the matching reply.
    qErr exchange(Request request, const uint8_t* payload, uint8_t payloadLength, uint32_t timeout,
                  PacketCopy* reply) {
        uint8_t data[qPACKET_MAX_DATA];
        uint8_t length = 0;
        data[length++] = cmdSLOT;
        data[length++] = request.operation;
        data[length++] = request.first;
        // Only operations up to LAST_ADDRESSED_OPERATION carry the second byte: an open sends [4,
        // operation, store, slot], while a handled request sends [4, operation, handle] and then
        // its payload.
        if (request.operation <= LAST_ADDRESSED_OPERATION) data[length++] = request.second;
        if (payloadLength > 0) memcpy(data + length, payload, payloadLength);
        // The caller keeps header plus payload within qPACKET_MAX_DATA; loadStoreSlot sends at
        // most SLOT_WRITE_CHUNK bytes, and only with a handled request.
        length = static_cast<uint8_t>(length + payloadLength);
        qErr result = link_.putPacket(module_, length, data);
        // A request that was not queued never reached the module, so no reply is awaited.
        if (result != qErrNone) return result;
        *reply = link_.awaitPacket(sSlotFilter, &request, timeout);
        return *reply ? qErrNone : qErrTimeout;
    }

    // The handle of a slot opened for reading or writing; NO_HANDLE when it could not be opened.
    uint8_t sOpenSlot(uint8_t operation, uint8_t store, uint8_t slot) {
        PacketCopy reply;
        // A put failure and a time-out both end as NO_HANDLE, which the callers report as
        // qErrMedia.
        if (exchange({operation, store, slot}, nullptr, 0, SLOT_OPEN_TIMEOUT_MS, &reply) != qErrNone) return NO_HANDLE;
        return open_reply_handle(reply->data, reply->length);
    }

    qErr sCloseSlot(uint8_t handle) {
        PacketCopy reply;
        qErr result = exchange({CLOSE, handle, 0}, nullptr, 0, qMODULE_REPLY_TIMEOUT_MS, &reply);
        // Without the close's answer nobody knows whether the slot took the data.
        if (result != qErrNone) return result;
        return close_reply_result(reply->data, reply->length);
    }

    // Capacity or size: the 16-bit value of the reply.
    qErr query(uint8_t operation, uint8_t store, uint8_t slot, size_t* value) {
        PacketCopy reply;
        qErr result = exchange({operation, store, slot}, nullptr, 0, qMODULE_REPLY_TIMEOUT_MS, &reply);
        if (result != qErrNone) return result;
        return query_reply_value(reply->data, reply->length, value);
    }

private:
    Link::impl& link_;
    uint8_t module_;
};

// Wraps modulo 256: bytes 200 and 100 sum to 44.
uint8_t byte_sum(const uint8_t* data, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

}  // namespace

// Opens for writing, sends the data in chunks and checks each write reply against the byte sum of
// its chunk; 60 bytes go as 25, 25 and 10, while an empty record is an open followed at once by a
// close.
qErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!pimpl->readyForTraffic()) return qErrConnection;
    if (data == nullptr && length > 0) return qErrParam;
    SlotSession session(*pimpl, module);
    uint8_t handle = session.sOpenSlot(OPEN_WRITE, store, slot);
    if (handle == NO_HANDLE) return qErrMedia;

    qErr result = qErrNone;
    size_t written = 0;
    // Written advances even past a failed chunk, but the loop then ends on the error.
    while (result == qErrNone && written < length) {
        uint8_t chunk = static_cast<uint8_t>(std::min<size_t>(SLOT_WRITE_CHUNK, length - written));
        PacketCopy reply;
        result = session.exchange({WRITE, handle, 0}, data + written, chunk, qMODULE_REPLY_TIMEOUT_MS, &reply);
        if (result == qErrNone) result = write_reply_result(reply->data, reply->length, byte_sum(data + written, chunk));
        written += chunk;
    }
    // The close is sent whenever the open gave a handle, even after a failed write, so the handle
    // is released; the first error wins over the close's result.
    qErr closed = session.sCloseSlot(handle);
    return result != qErrNone ? result : closed;
}

// Queries the slot's size first, then reads until min(size, bufferLength) bytes have arrived; a
// slot of 100 bytes into a 40-byte buffer stops at 40.
qErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                           size_t* unloadedLength) {
    if (!pimpl->readyForTraffic()) return qErrConnection;
    if (buffer == nullptr && bufferLength > 0) return qErrParam;
    SlotSession session(*pimpl, module);
    size_t size = 0;
    qErr result = session.query(SIZE, store, slot, &size);
    if (result != qErrNone) return result;
    uint8_t handle = session.sOpenSlot(OPEN_READ, store, slot);
    if (handle == NO_HANDLE) return qErrMedia;

    const size_t wanted = std::min(size, bufferLength);
    size_t read = 0;
    while (result == qErrNone && read < wanted) {
        PacketCopy reply;
        result = session.exchange({READ, handle, 0}, nullptr, 0, qMODULE_REPLY_TIMEOUT_MS, &reply);
        if (result != qErrNone) break;
        const uint8_t* bytes = nullptr;
        size_t count = 0;
        result = read_reply_data(reply->data, reply->length, &bytes, &count);
        if (result != qErrNone) break;
        // A reply may carry more than is still wanted; only the remainder is copied, so the buffer
        // is never overrun.
        count = std::min(count, wanted - read);
        memcpy(buffer + read, bytes, count);
        read += count;
    }
    qErr closed = session.sCloseSlot(handle);
    // The close's error is reported only when every read succeeded.
    if (result == qErrNone) result = closed;
    if (result == qErrNone && unloadedLength != nullptr) *unloadedLength = read;
    // A slot larger than the buffer still fills the buffer and sets the unloaded length, and then
    // reports qErrOverrun.
    if (result == qErrNone && size > bufferLength) result = qErrOverrun;
    return result;
}

qErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    if (!pimpl->readyForTraffic()) return qErrConnection;
    if (size == nullptr) return qErrParam;
    // The value comes from the reply's 16-bit field, decoded by query_reply_value.
    return SlotSession(*pimpl, module).query(SIZE, store, slot, size);
}

qErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    if (!pimpl->readyForTraffic()) return qErrConnection;
    if (size == nullptr) return qErrParam;
    return SlotSession(*pimpl, module).query(CAPACITY, store, slot, size);
}

}  // namespace Tolveric::Lumenvane
