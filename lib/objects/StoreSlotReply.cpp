/*
 * Reads the data bytes of one store-slot reply and checks each length before any index is used;
 * nothing here sends or waits. The error flag in the operation byte turns a reply into the
 * module's error code.
 */
#include "StoreSlotReply.h"

#include "qModuleContract.h"
#include "qUEI.h"

namespace Tolveric::Lumenvane::store_slot {

namespace {

constexpr size_t QUERY_REPLY_LENGTH = 6;  // 4, op, store, slot, 16-bit value
constexpr size_t OPEN_REPLY_LENGTH = 5;   // 4, op, store, slot, handle
constexpr size_t CLOSE_REPLY_LENGTH = 4;  // 4, 8, handle, status
constexpr size_t WRITE_REPLY_LENGTH = 4;  // 4, 7, handle, sum (or error code)

// The operation byte must exist, so a reply of 0 or 1 bytes is never an error reply.
bool is_error_reply(const uint8_t* data, size_t length) {
    return length > OPERATION_BYTE && (data[OPERATION_BYTE] & ERROR_FLAG) != 0;
}

// An error reply is never a success, whatever code it carries.
qErr module_error(uint8_t code) { return code == qErrNone ? qErrUnknown : static_cast<qErr>(code); }

}  // namespace

bool reply_answers(const uint8_t* data, size_t length, const Request& request) {
    if (data == nullptr || length < REPLY_MIN_LENGTH || data[COMMAND_BYTE] != cmdSLOT) return false;
    // The error flag is masked off, so an error reply still answers its request: 04 87 05 00
    // passes for the request {WRITE, 5}.
    if ((data[OPERATION_BYTE] & ~ERROR_FLAG) != request.operation) return false;
    if (data[STORE_BYTE] != request.first) return false;
    // Handle operations (READ, WRITE, CLOSE) carry no slot, so byte 3 is compared only for
    // CAPACITY through OPEN_WRITE.
    return request.operation > LAST_ADDRESSED_OPERATION || data[NUMBER_BYTE] == request.second;
}

uint8_t open_reply_handle(const uint8_t* data, size_t length) {
    if (data == nullptr || is_error_reply(data, length) || length < OPEN_REPLY_LENGTH) return NO_HANDLE;
    return data[ADDRESSED_VALUE_BYTE];
}

qErr close_reply_result(const uint8_t* data, size_t length) {
    if (data == nullptr || length != CLOSE_REPLY_LENGTH) return qErrIO;
    if (is_error_reply(data, length)) return module_error(data[HANDLED_VALUE_BYTE]);
    return qErrNone;
}

qErr query_reply_value(const uint8_t* data, size_t length, size_t* value) {
    if (data == nullptr || value == nullptr) return qErrParam;
    if (is_error_reply(data, length)) {
        return length > ADDRESSED_VALUE_BYTE ? module_error(data[ADDRESSED_VALUE_BYTE]) : qErrUnknown;
    }
    // A plain reply must be exactly 6 bytes long, with the 16-bit value in bytes 4 and 5.
    if (length != QUERY_REPLY_LENGTH) return qErrUnknown;
    *value = qUEI_RetrieveShort(&data[ADDRESSED_VALUE_BYTE]);
    return qErrNone;
}

qErr read_reply_data(const uint8_t* data, size_t length, const uint8_t** bytes, size_t* count) {
    if (data == nullptr || bytes == nullptr || count == nullptr) return qErrParam;
    if (length <= HANDLED_HEADER) return qErrUnknown;
    if (is_error_reply(data, length)) return module_error(data[HANDLED_VALUE_BYTE]);
    *bytes = &data[HANDLED_VALUE_BYTE];
    *count = length - HANDLED_HEADER;
    return qErrNone;
}

qErr write_reply_result(const uint8_t* data, size_t length, uint8_t chunk_sum) {
    if (data == nullptr) return qErrParam;
    // A reply of any other length yields qErrNone with no sum check, even when it is an error
    // reply.
    if (length != WRITE_REPLY_LENGTH) return qErrNone;
    const uint8_t answer = data[HANDLED_VALUE_BYTE];
    if (is_error_reply(data, length)) return module_error(answer);
    return answer == chunk_sum ? qErrNone : qErrIO;
}

}  // namespace Tolveric::Lumenvane::store_slot
