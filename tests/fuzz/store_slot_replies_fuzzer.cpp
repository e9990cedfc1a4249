// libFuzzer target for a module's answers to store-slot requests: the input is a run of replies
// (a length byte, then the reply's data bytes), each read as every kind of slot reply, and the
// read replies assembled into a buffer as an unload does. No reader may look past a reply, and
// what a reader yields must be what the reply holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "StoreSlotReply.h"
#include "qPacket.h"

using namespace Tolveric::Lumenvane;

namespace {

uint8_t byte_sum(const uint8_t* data, size_t length) {
    uint8_t sum = 0;
    for (size_t at = 0; at < length; ++at) sum = static_cast<uint8_t>(sum + data[at]);
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::InputReader input(data, size);
    // The unload's buffer, exactly as large as the caller gave: a copy past it is a finding.
    const size_t wanted = input.byte();
    std::vector<uint8_t> unloaded(wanted);
    size_t read = 0;
    while (!input.empty()) {
        // Each reply in a buffer of its own length, so that a read past it is a finding too.
        const std::vector<uint8_t> reply = input.record(qPACKET_MAX_DATA);
        if (reply.empty()) continue;
        const uint8_t* bytes = reply.data();
        const size_t length = reply.size();

        const store_slot::Request request{reply.size() > 1 ? static_cast<uint8_t>(reply[1] & 0x7F) : uint8_t{0},
                                          reply.size() > 2 ? reply[2] : uint8_t{0}, reply.size() > 3 ? reply[3] : uint8_t{0}};
        if (store_slot::reply_answers(bytes, length, request) && length < store_slot::REPLY_MIN_LENGTH) abort();

        const uint8_t handle = store_slot::open_reply_handle(bytes, length);
        if (handle != store_slot::NO_HANDLE && (length <= store_slot::ADDRESSED_VALUE_BYTE || handle != reply[4])) abort();

        const bool error_reply = length > 1 && (reply[1] & store_slot::ERROR_FLAG) != 0;
        if (store_slot::close_reply_result(bytes, length) == qErrNone && (length != 4 || error_reply)) abort();

        size_t value = 0;
        if (store_slot::query_reply_value(bytes, length, &value) == qErrNone) {
            if (error_reply || length != 6 || value != (size_t{reply[4]} << 8 | reply[5])) abort();
        }

        const uint8_t* chunk = nullptr;
        size_t count = 0;
        if (store_slot::read_reply_data(bytes, length, &chunk, &count) == qErrNone) {
            if (error_reply || count == 0 || chunk < bytes || chunk + count != bytes + length) abort();
            const size_t taken = count < wanted - read ? count : wanted - read;
            if (taken > 0) memcpy(unloaded.data() + read, chunk, taken);
            read += taken;
        }

        // A 4-byte reply confirms the sum it carries and no other; an error reply nothing.
        if (length == 4) {
            const qErr same = store_slot::write_reply_result(bytes, length, reply[3]);
            const qErr other = store_slot::write_reply_result(bytes, length, static_cast<uint8_t>(reply[3] + 1));
            if (error_reply ? (same == qErrNone || other == qErrNone) : (same != qErrNone || other != qErrIO)) abort();
        } else if (store_slot::write_reply_result(bytes, length, byte_sum(bytes, length)) != qErrNone) {
            abort();  // a reply of another length carries no sum and is taken as it stands
        }
    }
    if (read > wanted) abort();
    return 0;
}
