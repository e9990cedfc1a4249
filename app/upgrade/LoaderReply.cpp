/*
 * Reads the fields of a loader's upgrade replies. Each reader turns a null pointer, a short reply
 * or a refused status into an error code, -1 or a failing verdict.
 */
#include "LoaderReply.h"

#include "qByteOrder.h"

namespace loader_reply {

namespace {

// Index 2 is the first byte after the command and sub-command. An INIT reply {cmd, sub, b0, b1,
// b2, b3} carries its load base in bytes 2 to 5, hence a minimum length of 6.
constexpr size_t REPLY_FIELD = 2;            // INIT load base, DATA count, status byte
constexpr size_t INIT_REPLY_MIN_LENGTH = 6;  // command, sub-command, load base
constexpr size_t PREPARE_BLOCK_SIZE = 3;     // after the status byte
constexpr size_t PREPARE_REPLY_LENGTH = 5;
constexpr size_t SUM_VALUE = 3;              // after the status byte
constexpr size_t SUM_REPLY_LENGTH = 7;
constexpr uint8_t STATUS_OK = 0;
constexpr uint8_t STATUS_MISSING = 0xFF;

// Byte 2 exists only when the length is at least 3, so a null or two-byte reply counts as refused.
bool status_ok(const uint8_t* bytes, size_t length) {
    return bytes != nullptr && length > REPLY_FIELD && bytes[REPLY_FIELD] == STATUS_OK;
}

}  // namespace

qErr load_base(const uint8_t* bytes, size_t length, uint32_t* base) {
    if (bytes == nullptr || base == nullptr) return qErrParam;
    if (length < INIT_REPLY_MIN_LENGTH) return qErrPacket;
    *base = 0;
    qByteOrder_GetBig32(bytes, length, REPLY_FIELD, base);
    return qErrNone;
}

qErr block_size(const uint8_t* bytes, size_t length, uint16_t* size) {
    if (size == nullptr) return qErrParam;
    if (!status_ok(bytes, length)) return qErrInvalidOption;
    // A status of 0 without the block size is no answer to go on from.
    if (length < PREPARE_REPLY_LENGTH) return qErrPacket;
    qByteOrder_GetBig16(bytes, length, PREPARE_BLOCK_SIZE, size);
    return qErrNone;
}

int accepted_count(const uint8_t* bytes, size_t length) {
    // The count is one byte (0 to 255), so -1 cannot be mistaken for an accepted count of 0.
    return bytes != nullptr && length > REPLY_FIELD ? bytes[REPLY_FIELD] : -1;
}

SumCheck sum_check(const uint8_t* bytes, size_t length, uint32_t sum) {
    // These defaults never pass: 0xFF is not OK, and ~sum never equals sum (sum 0x10 gives
    // 0xFFFFFFEF).
    SumCheck check{STATUS_MISSING, ~sum, false};
    if (bytes == nullptr) return check;
    if (length > REPLY_FIELD) check.status = bytes[REPLY_FIELD];
    qByteOrder_GetBig32(bytes, length, SUM_VALUE, &check.loader_sum);
    // The sum occupies bytes 3 to 6, so a reply shorter than 7 bytes cannot confirm.
    check.confirmed = check.status == STATUS_OK && length >= SUM_REPLY_LENGTH && check.loader_sum == sum;
    return check;
}

bool write_confirmed(const uint8_t* bytes, size_t length) { return status_ok(bytes, length); }

}  // namespace loader_reply
