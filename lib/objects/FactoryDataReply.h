// What a module's answers to factory-data requests (command byte 0x5E) say, and the assembly of
// a read's replies into the caller's buffer. Nothing here waits or sends: the transfers in
// LinkFactoryData.cpp await each reply and hand its data bytes here, lengths unchecked.
// An error reply (bit 7 of byte 1) gives the module's code at byte 2, and qErrUnknown when the
// reply is cut before it or the code reads 0: an error reply is never a success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qError.h"

namespace Tolveric::Lumenvane::factory_data {

// Data byte 1 of a request: the kind in the low 4 bits, and flags.
constexpr uint8_t KIND_MASK = 0x0F;
constexpr uint8_t WRITE = 0x10;
constexpr uint8_t CLOSE = 0x20;
constexpr uint8_t FIRST_PACKET = 0x40;
constexpr uint8_t ERROR_FLAG = 0x80;  // set by the module in an error reply

// Command and kind bytes of a factory-data packet.
constexpr uint8_t COMMAND_OVERHEAD = 2;
// The closing request carries the total in 16 bits.
constexpr size_t MAX_TOTAL = 0xFFFF;

// Whether the packet data answer a request whose byte 1 was request_kind, as a plain or an
// error reply.
bool reply_answers(const uint8_t* data, size_t length, uint8_t request_kind);

// Collects a read's data, reply by reply, into a buffer that must stay strictly larger than the
// data (the module's records are taken as text and get their end there).
class ReadAssembly {
public:
    ReadAssembly(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // Appends the data of the next reply: qErrUnknown for a reply shorter than its two header
    // bytes, the module's code for an error reply, qErrOverrun when the data would reach the
    // buffer's end or pass 65535 bytes in all (nothing is appended then).
    qErr take(const uint8_t* data, size_t length);
    // Whether the last reply taken was a full packet, so that another follows.
    bool more() const { return more_; }
    size_t total() const { return total_; }

private:
    uint8_t* buffer_;
    size_t capacity_;
    size_t total_ = 0;
    bool more_ = true;
};

// What the reply to the closing request reports: the module's code when it is a 3-byte error
// reply; any other reply is taken as agreement.
qErr close_reply_result(const uint8_t* data, size_t length);

// What the reply to a write packet reports: the module's code on an error reply, qErrSize for
// a reply of any length but 2.
qErr write_reply_result(const uint8_t* data, size_t length);

}  // namespace Tolveric::Lumenvane::factory_data
