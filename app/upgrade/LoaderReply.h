// What a module's loader answers to the upgrade command's requests. A reply is the packet's data
// as received: the upgrade command, the sub-command, then the fields, multi-byte fields
// big-endian. Each reader checks the length before it reads a field and neither waits nor
// sends: UpdaterEntity awaits the replies and hands them here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qError.h"

namespace loader_reply {

// The load base an INIT reply carries; qErrPacket when the reply ends before it.
qErr load_base(const uint8_t* bytes, size_t length, uint32_t* base);

// The block size a PREPARE status reply grants: qErrInvalidOption when the loader refused the
// block (or sent no status), qErrPacket when it accepted without saying the size.
qErr block_size(const uint8_t* bytes, size_t length, uint16_t* size);

// The number of bytes a DATA reply says the loader accepted; -1 when the reply holds no count.
int accepted_count(const uint8_t* bytes, size_t length);

// The loader's verdict on a transfer whose 32-bit byte sum is `sum`. status reads 0xFF and
// loader_sum the complement of `sum` for fields the reply lacks, so that neither can pass.
struct SumCheck {
    uint8_t status;
    uint32_t loader_sum;
    bool confirmed;  // status good, the whole sum present, and equal to ours
};
SumCheck sum_check(const uint8_t* bytes, size_t length, uint32_t sum);

// Whether a WRITE status reply says the loader wrote what it took.
bool write_confirmed(const uint8_t* bytes, size_t length);

}  // namespace loader_reply
