// libFuzzer target for the loader's answers to the upgrade command: the input is a run of
// replies (a length byte, then the packet's data bytes), each read as every kind of loader
// reply. A field may be read only when the reply holds all of it, and a status or sum reply
// built from what was read must read back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "LoaderReply.h"
#include "qByteOrder.h"
#include "qPacket.h"

namespace {

// A status reply as a loader sends it to SUM: 5F 07, the status, the 32-bit sum big-endian.
std::vector<uint8_t> sum_reply(uint8_t status, uint32_t sum) {
    std::vector<uint8_t> reply = {0x5F, 0x07, status, 0, 0, 0, 0};
    qByteOrder_PutBig32(reply.data(), reply.size(), 3, sum);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::InputReader input(data, size);
    while (!input.empty()) {
        const std::vector<uint8_t> reply = input.record(qPACKET_MAX_DATA);
        if (reply.empty()) continue;
        const uint8_t* bytes = reply.data();
        const size_t length = reply.size();

        uint32_t base = 0;
        if (loader_reply::load_base(bytes, length, &base) == qErrNone) {
            uint32_t expected = 0;
            if (length < 6 || !qByteOrder_GetBig32(bytes, length, 2, &expected) || base != expected) abort();
        }

        uint16_t block_size = 0;
        const qErr prepared = loader_reply::block_size(bytes, length, &block_size);
        if (prepared == qErrNone && (length < 5 || bytes[2] != 0 || block_size != (uint16_t{bytes[3]} << 8 | bytes[4]))) {
            abort();
        }
        if (loader_reply::write_confirmed(bytes, length) != (length > 2 && bytes[2] == 0)) abort();
        // Whatever the loader refused or left out, the block size is never taken from it.
        if (prepared != qErrNone && loader_reply::write_confirmed(bytes, length) && length >= 5) abort();

        const int accepted = loader_reply::accepted_count(bytes, length);
        if (accepted != (length > 2 ? bytes[2] : -1)) abort();

        // The sum the reply carries, checked against itself and against another.
        uint32_t carried = 0;
        const bool whole = qByteOrder_GetBig32(bytes, length, 3, &carried);
        const loader_reply::SumCheck own = loader_reply::sum_check(bytes, length, carried);
        if (own.confirmed != (whole && bytes[2] == 0)) abort();
        if (loader_reply::sum_check(bytes, length, carried + 1).confirmed) abort();
        if (!whole && own.loader_sum != ~carried) abort();

        // What was read, sent back as a loader would, reads the same.
        const std::vector<uint8_t> rebuilt = sum_reply(own.status, own.loader_sum);
        const loader_reply::SumCheck again = loader_reply::sum_check(rebuilt.data(), rebuilt.size(), own.loader_sum);
        if (again.status != own.status || again.loader_sum != own.loader_sum || again.confirmed != (own.status == 0)) {
            abort();
        }
    }
    return 0;
}
