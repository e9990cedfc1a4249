// Factory data: up to 16 kinds of records a module keeps from manufacture, moved in packets of
// command byte 0x5E and finished by a closing request that names the total.
#include <algorithm>
#include <cstring>

#include "FactoryDataReply.h"
#include "LinkImpl.h"
#include "qModuleContract.h"

namespace Tolveric::Lumenvane {

namespace {

using namespace factory_data;

constexpr uint8_t FACTORY_CHUNK = qPACKET_MAX_DATA - COMMAND_OVERHEAD;  // 26 bytes

bool sFactoryFilter(const qPacket* packet, void* reference) {
    return reply_answers(packet->data, packet->length, *static_cast<const uint8_t*>(reference));
}

// Sends [0x5E, kindByte, payload...] and awaits the reply.
qErr exchange(Link::impl& link, uint8_t module, uint8_t kindByte, const uint8_t* payload, uint8_t payloadLength,
              PacketCopy* reply) {
    uint8_t data[qPACKET_MAX_DATA] = {cmdFACTORY, kindByte};
    if (payloadLength > 0) memcpy(data + COMMAND_OVERHEAD, payload, payloadLength);
    qErr result = link.putPacket(module, static_cast<uint8_t>(COMMAND_OVERHEAD + payloadLength), data);
    if (result != qErrNone) return result;
    *reply = link.awaitPacket(sFactoryFilter, &kindByte, qMODULE_REPLY_TIMEOUT_MS);
    return *reply ? qErrNone : qErrTimeout;
}

// The closing request names the total; the module keeps a write only then.
qErr close_transfer(Link::impl& link, uint8_t module, size_t total) {
    const uint8_t count[2] = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    PacketCopy reply;
    qErr result = exchange(link, module, CLOSE, count, sizeof count, &reply);
    if (result != qErrNone) return result;
    return close_reply_result(reply->data, reply->length);
}

}  // namespace

qErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t bufferLength, size_t* length) {
    if (!pimpl->readyForTraffic()) return qErrConnection;
    // A kind with flag bits would be a different request (a write or a close).
    if (kind > KIND_MASK || buffer == nullptr || length == nullptr) return qErrParam;
    ReadAssembly assembly(buffer, bufferLength);
    qErr result = qErrNone;
    bool first = true;
    while (result == qErrNone && assembly.more()) {
        uint8_t kindByte = first ? static_cast<uint8_t>(kind | FIRST_PACKET) : kind;
        first = false;
        PacketCopy reply;
        result = exchange(*pimpl, module, kindByte, nullptr, 0, &reply);
        if (result != qErrNone) break;
        result = assembly.take(reply->data, reply->length);
    }
    const size_t total = assembly.total();
    if (result == qErrNone) result = close_transfer(*pimpl, module, total);
    if (result == qErrNone) *length = total;
    return result;
}

qErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length) {
    if (!pimpl->readyForTraffic()) return qErrConnection;
    if (kind > KIND_MASK || (data == nullptr && length > 0)) return qErrParam;
    if (length > MAX_TOTAL) return qErrSize;
    qErr result = qErrNone;
    size_t sent = 0;
    while (result == qErrNone && sent < length) {
        uint8_t kindByte = static_cast<uint8_t>(kind | WRITE | (sent == 0 ? FIRST_PACKET : 0));
        uint8_t chunk = static_cast<uint8_t>(std::min<size_t>(FACTORY_CHUNK, length - sent));
        PacketCopy reply;
        result = exchange(*pimpl, module, kindByte, data + sent, chunk, &reply);
        if (result != qErrNone) break;
        result = write_reply_result(reply->data, reply->length);
        sent += chunk;
    }
    if (result == qErrNone) result = close_transfer(*pimpl, module, length);
    return result;
}

}  // namespace Tolveric::Lumenvane
