// libFuzzer target for byte arrays a module sends as runs of packets: the first input byte sets
// the receive buffer's size, the rest is the packets a get is offered, each a flags byte (bit 0:
// from another module) and a length byte with that many data bytes. The run takes and assembles
// them as getUEIBytes does until it ends. The buffer is exactly the size given, so a write past
// it is a finding; what the run counted must be the payloads of the packets it took, in order.
// Last, the input's bytes are sent as a proper run and must come back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "UEIBytesRun.h"
#include "qPacket.h"
#include "qUEI.h"

using namespace Tolveric::Lumenvane;

namespace {

constexpr uint8_t MODULE = 6;
constexpr uint8_t OTHER_MODULE = 8;
constexpr uint8_t COMMAND = 3;
constexpr uint8_t OPTION = 0x20;
constexpr uint8_t INDEX = 1;

qPacket packet_of(uint8_t address, const std::vector<uint8_t>& data) {
    qPacket packet{};
    packet.valid = qPACKETCHECK;
    packet.address = address;
    packet.length = static_cast<uint8_t>(data.size());
    if (!data.empty()) memcpy(packet.data, data.data(), data.size());
    return packet;
}

uei run_record(std::vector<uint8_t>& buffer, uint64_t* count) {
    uei record{};
    record.module = MODULE;
    record.command = COMMAND;
    record.option = OPTION;
    record.specifier = INDEX;
    record.value.bytes.data = buffer.data();
    record.value.bytes.length = buffer.size();
    record.value.bytes.count = count;
    return record;
}

// Plays packets into a run; returns the run's result (qErrTimeout: still awaiting a packet).
qErr play(const std::vector<qPacket>& packets, uei* record, std::vector<uint8_t>* taken_payloads) {
    for (const qPacket& packet : packets) {
        const uint64_t before = *record->value.bytes.count;
        const uint8_t* write_at = record->value.bytes.data;
        if (!uei_bytes_take(&packet, record)) {
            if (*record->value.bytes.count != before || record->value.bytes.data != write_at) abort();
            continue;
        }
        const uint64_t added = *record->value.bytes.count - before;
        if (added > 0) {
            // Only a packet of the run with room for its payload adds to it, and adds exactly that.
            if (packet.length < qUEI_BYTES_OVERHEAD || added != packet.length - qUEI_BYTES_OVERHEAD) abort();
            taken_payloads->insert(taken_payloads->end(), packet.data + qUEI_HEADER_LENGTH,
                                   packet.data + qUEI_HEADER_LENGTH + added);
        }
        bool finished = true;
        const qErr result = uei_bytes_advance(record, before, &finished);
        if (result != qErrNone || finished) return result;
    }
    return qErrTimeout;
}

// The bytes as a module sends them: up to 24 a packet, numbered, bit 7 while more follow.
std::vector<qPacket> encode_run(const std::vector<uint8_t>& bytes) {
    std::vector<qPacket> packets;
    size_t sent = 0;
    uint8_t sequence = 0;
    do {
        const size_t chunk = bytes.size() - sent < qUEI_BYTES_PER_PACKET ? bytes.size() - sent : qUEI_BYTES_PER_PACKET;
        std::vector<uint8_t> data = {COMMAND, OPTION, INDEX};
        data.insert(data.end(), bytes.begin() + sent, bytes.begin() + sent + chunk);
        sent += chunk;
        const bool more = sent < bytes.size();
        data.push_back(static_cast<uint8_t>((sequence & qUEI_BYTES_SEQUENCE_MASK) | (more ? qUEI_BYTES_CONTINUE : 0)));
        packets.push_back(packet_of(MODULE, data));
        ++sequence;
    } while (sent < bytes.size());
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::InputReader input(data, size);
    const size_t capacity = size_t{input.byte()} + 1;
    std::vector<qPacket> packets;
    while (!input.empty()) {
        const uint8_t flags = input.byte();
        packets.push_back(packet_of((flags & 1) ? OTHER_MODULE : MODULE, input.record(qPACKET_MAX_DATA)));
    }

    std::vector<uint8_t> buffer(capacity);
    uint64_t count = 0;
    uei record = run_record(buffer, &count);
    std::vector<uint8_t> taken;
    const qErr result = play(packets, &record, &taken);
    if (count > capacity || count != taken.size()) abort();
    // An error takes the value's place for its code; until then the write position follows the count.
    if (!(record.specifier & qUEI_INDEX_ERROR) && record.value.bytes.data != buffer.data() + count) abort();
    if (count > 0 && memcmp(buffer.data(), taken.data(), count) != 0) abort();
    if (result == qErrNone && (record.specifier & qUEI_INDEX_ERROR)) abort();

    // A proper run of the input's bytes, into a buffer just large enough, comes back whole.
    const std::vector<uint8_t> sent(data, data + size);
    std::vector<uint8_t> whole(sent.size() > 0 ? sent.size() : 1);
    uint64_t whole_count = 0;
    uei whole_record = run_record(whole, &whole_count);
    std::vector<uint8_t> whole_taken;
    if (play(encode_run(sent), &whole_record, &whole_taken) != qErrNone) abort();
    if (whole_count != sent.size() || (size > 0 && memcmp(whole.data(), data, size) != 0)) abort();
    return 0;
}
