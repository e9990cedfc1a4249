// What a module's answers to store-slot requests (command byte 4) say. Each reader takes one
// reply's data bytes as received, checks every length before it reads a byte, and neither waits
// nor sends: the store-slot transfers in LinkStoreSlots.cpp await the replies and hand them here.
// An error reply (bit 7 of the operation) gives the module's code, and qErrUnknown when that code
// reads 0: an error reply is never a success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qError.h"

namespace Tolveric::Lumenvane::store_slot {

// Data byte 1 of a slot packet: the operation; the module sets bit 7 on an error reply.
enum Operation : uint8_t {
    CAPACITY = 1,
    SIZE = 2,
    OPEN_READ = 3,
    OPEN_WRITE = 4,
    READ = 6,
    WRITE = 7,
    CLOSE = 8,
};
constexpr uint8_t ERROR_FLAG = 0x80;
// Operations up to this one name a store and slot; the later ones a handle.
constexpr uint8_t LAST_ADDRESSED_OPERATION = OPEN_WRITE;

constexpr size_t COMMAND_BYTE = 0;
constexpr size_t OPERATION_BYTE = 1;
constexpr size_t STORE_BYTE = 2;
constexpr size_t HANDLE_BYTE = 2;
constexpr size_t NUMBER_BYTE = 3;
constexpr size_t ADDRESSED_VALUE_BYTE = 4;  // handle, 16-bit size or error code after store and slot
constexpr size_t HANDLED_VALUE_BYTE = 3;    // data, sum, status or error code after the handle

constexpr size_t REPLY_MIN_LENGTH = 4;
constexpr size_t HANDLED_HEADER = 3;  // 4, op, handle

constexpr uint8_t NO_HANDLE = 255;

// The request a reply answers: operation, then store and slot, or the handle alone.
struct Request {
    uint8_t operation;
    uint8_t first;   // store, or handle
    uint8_t second;  // slot
};

// Whether the packet data answer the request, as a plain or an error reply.
bool reply_answers(const uint8_t* data, size_t length, const Request& request);

// The handle an open reply grants; NO_HANDLE for an error reply or one cut before its handle.
uint8_t open_reply_handle(const uint8_t* data, size_t length);

// What a close reply reports: qErrIO unless it has exactly 4 bytes (without the status nobody
// knows whether the slot kept the data), the module's code on an error reply.
qErr close_reply_result(const uint8_t* data, size_t length);

// The 16-bit capacity or size a query reply carries into *value; the module's code on an error
// reply (qErrUnknown when cut before it), qErrUnknown for a reply of another length.
qErr query_reply_value(const uint8_t* data, size_t length, size_t* value);

// The data bytes of a read reply: *bytes points into `data`, *count bytes long (at least 1);
// qErrUnknown for a reply without data, the module's code on an error reply.
qErr read_reply_data(const uint8_t* data, size_t length, const uint8_t** bytes, size_t* count);

// Whether a write reply confirms a chunk whose 8-bit sum is chunk_sum: qErrIO when the module
// counted another sum, its code on an error reply. Only a 4-byte reply carries a sum; one of
// another length is taken as it stands, and the close then says whether the slot kept the data.
qErr write_reply_result(const uint8_t* data, size_t length, uint8_t chunk_sum);

}  // namespace Tolveric::Lumenvane::store_slot
