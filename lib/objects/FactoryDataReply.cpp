/*
 * Parses a module's factory-data replies: a shared error check serves each result reader, and
 * ReadAssembly appends each read reply's bytes after its two header bytes, keeping the running
 * total and whether more follows.
 */
#include "FactoryDataReply.h"

#include <cstring>

#include "qModuleContract.h"
#include "qPacket.h"

namespace Tolveric::Lumenvane::factory_data {

namespace {

constexpr size_t KIND_BYTE = 1;
constexpr size_t ERROR_CODE_BYTE = 2;
constexpr size_t CLOSE_REPLY_LENGTH = 3;

bool is_error_reply(const uint8_t* data, size_t length) {
    return length > KIND_BYTE && (data[KIND_BYTE] & ERROR_FLAG) != 0;
}

qErr module_error(const uint8_t* data, size_t length) {
    if (length <= ERROR_CODE_BYTE || data[ERROR_CODE_BYTE] == qErrNone) return qErrUnknown;
    return static_cast<qErr>(data[ERROR_CODE_BYTE]);
}

}  // namespace

// The reply carries only the kind, so the request's flag bits are masked off before matching.
bool reply_answers(const uint8_t* data, size_t length, uint8_t request_kind) {
    const uint8_t expected = request_kind & KIND_MASK;
    return data != nullptr && length >= COMMAND_OVERHEAD && data[0] == cmdFACTORY &&
           (data[KIND_BYTE] == expected || data[KIND_BYTE] == (expected | ERROR_FLAG));
}

qErr ReadAssembly::take(const uint8_t* data, size_t length) {
    if (data == nullptr || length < COMMAND_OVERHEAD) return qErrUnknown;
    if (is_error_reply(data, length)) return module_error(data, length);
    const size_t count = length - COMMAND_OVERHEAD;
    // Using >= keeps one byte free: capacity 30 with total 0 and 26 new bytes passes, but total 26
    // plus 4 overruns.
    if (total_ + count >= capacity_ || total_ + count > MAX_TOTAL) return qErrOverrun;
    if (count > 0) memcpy(buffer_ + total_, data + COMMAND_OVERHEAD, count);
    total_ += count;
    // A reply that fills the packet means another follows, and a shorter one ends the read.
    more_ = length == qPACKET_MAX_DATA;
    return qErrNone;
}

qErr close_reply_result(const uint8_t* data, size_t length) {
    if (data != nullptr && length == CLOSE_REPLY_LENGTH && is_error_reply(data, length)) {
        return module_error(data, length);
    }
    return qErrNone;
}

qErr write_reply_result(const uint8_t* data, size_t length) {
    if (data == nullptr) return qErrParam;
    if (is_error_reply(data, length)) return module_error(data, length);
    return length == COMMAND_OVERHEAD ? qErrNone : qErrSize;
}

}  // namespace Tolveric::Lumenvane::factory_data
