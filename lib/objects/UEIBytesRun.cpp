#include "UEIBytesRun.h"

#include <cstring>

#include "EntityImpl.h"
#include "UEIReplyMatch.h"

namespace Tolveric::Lumenvane {

bool uei_bytes_take(const qPacket* packet, uei* record) {
    switch (uei_match_reply(packet, record)) {
    case UEIReplyMatch::Other:
        return false;
    case UEIReplyMatch::Error:
        return true;
    case UEIReplyMatch::Reply:
        break;
    }
    if (packet->length < qUEI_BYTES_OVERHEAD) return false;  // no sequence byte: not part of a run

    auto& bytes = record->value.bytes;
    // The wire numbers packets modulo 128; the running number is compared the same way.
    uint8_t sequence = qUEI_getBytesSequence(packet);
    if (sequence != (bytes.sequence & qUEI_BYTES_SEQUENCE_MASK)) return false;
    size_t payload = packet->length - qUEI_BYTES_OVERHEAD;
    if (*bytes.count + payload > bytes.length) {
        record->specifier |= qUEI_INDEX_ERROR;
        record->value.byteVal = qErrMemory;
        return true;
    }
    if (payload > 0) memcpy(bytes.data, packet->data + qUEI_HEADER_LENGTH, payload);
    bytes.data += payload;
    *bytes.count += payload;
    bytes.sequence = sequence;
    bytes.more = qUEI_getBytesContinue(packet) ? 1 : 0;
    return true;
}

qErr uei_bytes_advance(uei* record, uint64_t count_before, bool* finished) {
    *finished = true;
    if (record->specifier & qUEI_INDEX_ERROR) return entity_module_error(*record);
    if (record->value.bytes.more != 1) return qErrNone;
    // A module that promised more but sent nothing would keep the run going for ever.
    if (*record->value.bytes.count == count_before) return qErrPacket;
    *finished = false;
    ++record->value.bytes.sequence;
    return qErrNone;
}

}  // namespace Tolveric::Lumenvane
