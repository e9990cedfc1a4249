// libFuzzer target for a module's answers to factory-data requests: the first input byte is the
// caller's buffer size, the rest a run of replies (a length byte, then the data bytes) that a
// read assembles until a reply ends it, each also read as a close and a write reply. The buffer
// must always stay strictly larger than the data, and hold exactly the data the replies carried.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FactoryDataReply.h"
#include "FuzzSupport.h"
#include "qPacket.h"

using namespace Tolveric::Lumenvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::InputReader input(data, size);
    const size_t capacity = size_t{input.byte()} * 2;
    // Exactly the caller's size: a write past it is a finding.
    std::vector<uint8_t> buffer(capacity);
    std::vector<uint8_t> expected;
    factory_data::ReadAssembly read(buffer.data(), buffer.size());
    bool reading = true;
    while (!input.empty()) {
        const std::vector<uint8_t> reply = input.record(qPACKET_MAX_DATA);
        if (reply.empty()) continue;
        const uint8_t* bytes = reply.data();
        const size_t length = reply.size();
        const bool error_reply = length > 1 && (reply[1] & factory_data::ERROR_FLAG) != 0;

        if (factory_data::reply_answers(bytes, length, length > 1 ? reply[1] : 0) && length < 2) abort();
        if (factory_data::write_reply_result(bytes, length) == qErrNone && (error_reply || length != 2)) abort();
        if (factory_data::close_reply_result(bytes, length) != qErrNone && !(error_reply && length == 3)) abort();

        if (!reading || !read.more()) continue;
        const size_t before = read.total();
        const qErr result = read.take(bytes, length);
        if (result == qErrNone) {
            if (error_reply || length < factory_data::COMMAND_OVERHEAD) abort();
            expected.insert(expected.end(), reply.begin() + factory_data::COMMAND_OVERHEAD, reply.end());
        } else {
            if (read.total() != before) abort();  // a refused reply adds nothing
            reading = false;
        }
    }
    if (read.total() != expected.size()) abort();
    if (read.total() > factory_data::MAX_TOTAL || (capacity > 0 && read.total() >= capacity)) abort();
    if (!expected.empty() && memcmp(buffer.data(), expected.data(), expected.size()) != 0) abort();
    return 0;
}
