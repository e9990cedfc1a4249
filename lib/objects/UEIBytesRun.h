// A byte array that a module sends in answer to a get: a run of packets, each holding up to 24
// bytes and a sequence byte whose bit 7 says that another packet follows. The run is assembled
// into the receive buffer named by the record's byte-array members (data, length, count,
// sequence, more); nothing here waits. EntityClass::getUEIBytes awaits each packet with
// uei_bytes_take as its filter and asks uei_bytes_advance what to do next.
#pragma once

#include <cstdint>

#include "qError.h"
#include "qPacket.h"
#include "qUEI.h"

namespace Tolveric::Lumenvane {

// Takes the next packet of the run into the record's buffer: true when the packet belongs to the
// run. An error reply, or a packet that would overflow the buffer, ends the run with the error
// bit set in the record's specifier and the code in byteVal (qErrMemory for the overflow). A
// packet of another run, or out of sequence, gives false and leaves the record as it was.
bool uei_bytes_take(const qPacket* packet, uei* record);

// After a packet was taken (count_before: the running count before it): qErrNone with *finished
// set when the run is complete, qErrNone with *finished clear when the next packet is to be
// awaited (the expected sequence number has moved on), or the error that ends the run (the
// module's, or qErrPacket when a packet that promised more carried nothing).
qErr uei_bytes_advance(uei* record, uint64_t count_before, bool* finished);

}  // namespace Tolveric::Lumenvane
